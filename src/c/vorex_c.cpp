// The C interface: each function forwards to one operation of the class.
// What this layer decides itself is only what C needs: handles, null
// refusals, buffer capacities, and that no exception crosses.
#include "vorex_c.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "vorex.h"

// One handle holds one shared pointer, as a search result is one, and the
// lock of the session's parameter cache, shared by every handle of it.
struct vorex_c_session {
    std::shared_ptr<vorex> object;
    std::shared_ptr<std::mutex> cache;
    bool owned_by_list = false;
};

struct vorex_c_session_list {
    std::vector<vorex_c_session> sessions;
};

namespace {

// The C records are the class's records byte for byte.
template <typename C, typename Cpp>
constexpr bool same_size = sizeof(C) == sizeof(Cpp);
static_assert(same_size<vorex_c_device_info_t, vorex_device_info_t>, "device record");
static_assert(offsetof(vorex_c_device_info_t, serial) == offsetof(vorex_device_info_t, serial), "serial");
static_assert(offsetof(vorex_c_device_info_t, ip_address) == offsetof(vorex_device_info_t, ip_address), "ip");
static_assert(offsetof(vorex_c_device_info_t, subnet_mask) == offsetof(vorex_device_info_t, subnet_mask), "mask");
static_assert(offsetof(vorex_c_device_info_t, data_port) == offsetof(vorex_device_info_t, data_port), "data port");
static_assert(offsetof(vorex_c_device_info_t, service_port) == offsetof(vorex_device_info_t, service_port), "port");
static_assert(offsetof(vorex_c_device_info_t, mac_address) == offsetof(vorex_device_info_t, mac_address), "mac");
static_assert(offsetof(vorex_c_device_info_t, image_packet_size) == offsetof(vorex_device_info_t, image_packet_size),
              "image packet size");
static_assert(same_size<vorex_c_user_params_t, vorex_user_params_t>, "parameter block");
static_assert(same_size<vorex_c_profile_header_t, vorex_profile_header_t>, "profile header");
static_assert(offsetof(vorex_c_profile_header_t, z_scale) == offsetof(vorex_profile_header_t, z_scale), "z_scale");
static_assert(offsetof(vorex_c_profile_header_t, x_scale) == offsetof(vorex_profile_header_t, x_scale), "x_scale");
static_assert(offsetof(vorex_c_profile_header_t, scale_divisor) == offsetof(vorex_profile_header_t, scale_divisor),
              "scale_divisor");
static_assert(same_size<vorex_c_point_t, vorex_point_t> && offsetof(vorex_c_point_t, z) == offsetof(vorex_point_t, z),
              "point");
static_assert(same_size<vorex_c_log_record_t, vorex_log_record_t>, "log record");

// The C statuses below 256 are the class's, value for value.
#define VOREX_C_SAME_STATUS(c, cpp) static_assert(c == static_cast<int>(vorex_status::cpp), #cpp)
VOREX_C_SAME_STATUS(VOREX_C_STATUS_OK, ok);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_TIMED_OUT, timed_out);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_SHORT_DATAGRAM, short_datagram);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_OVERSIZE_DATAGRAM, oversize_datagram);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_MALFORMED, malformed);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_NOT_CONNECTED, not_connected);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_SERVICE_ONLY, service_only);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_NOT_INITIALISED, not_initialised);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_INVALID_ARGUMENT, invalid_argument);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_SEND_FAILED, send_failed);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_INCOMPLETE_IMAGE, incomplete_image);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_FILE_TOO_LARGE, file_too_large);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_FILE_READ_ERROR, file_read_error);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_NOT_IMPLEMENTED, not_implemented);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_CREATE_SERVICE_SOCKET, create_service_socket);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_CREATE_DATA_SOCKET, create_data_socket);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_BIND_SERVICE_SOCKET, bind_service_socket);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_BIND_DATA_SOCKET, bind_data_socket);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_OPEN_FILE, open_file);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_CRC_MISMATCH, crc_mismatch);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_SOCKET_TIMEOUT, socket_timeout);
VOREX_C_SAME_STATUS(VOREX_C_STATUS_BUFFER_TOO_SMALL, buffer_too_small);
#undef VOREX_C_SAME_STATUS
// The last of the class's statuses this layer knows; its own begin at 256.
constexpr int last_class_status = VOREX_C_STATUS_BUFFER_TOO_SMALL;

// Whether vorex_c_init was called last, not vorex_c_cleanup: the class's
// connect opens sockets whatever the library's state, which a C caller
// must not be able to do after cleanup.
std::atomic<bool> c_running{false};

// Texts of the refusals this layer decides itself: the code is
// VOREX_C_STATUS_INVALID_ARGUMENT, the text says which argument.
constexpr const char* null_handle = "Null session handle";
constexpr const char* null_list = "Null session list";
constexpr const char* null_pointer = "Null pointer where the call needs one";
constexpr const char* bad_group = "Group index out of range";
constexpr const char* short_record = "Buffer smaller than the group's record";
constexpr const char* short_image = "Buffer smaller than the image";
constexpr const char* bad_index = "Index out of range";

// The calling thread's last error: a code and a text in static storage
// (string literals of this library or of the class's), so it needs no
// session and outlives cleanup.
struct last_error_record {
    int code = VOREX_C_STATUS_OK;
    const char* text = nullptr;
};
thread_local last_error_record last_error;

void set_last_error(int code, const char* text = nullptr) noexcept {
    last_error.code = code;
    last_error.text = text;
}

// A refusal of this layer's: 0 (or null), and why.
template <typename Result = int>
Result refuse(const char* text, Result refused = Result{}) noexcept {
    set_last_error(VOREX_C_STATUS_INVALID_ARGUMENT, text);
    return refused;
}

// The outcome of one call of the class, read from its per-thread status on
// this thread right after the call: 1 on success, else 0 with the class's
// status as the last error. A false result with an ok status (init's
// socket layer) is the caller's `otherwise`.
int settle(bool succeeded, int otherwise = VOREX_C_STATUS_INTERNAL) noexcept {
    const auto status = static_cast<int>(vorex::last_status());
    if (succeeded) {
        set_last_error(VOREX_C_STATUS_OK);
        return 1;
    }
    set_last_error(status != VOREX_C_STATUS_OK ? status : otherwise);
    return 0;
}

// Runs a forwarding call; an exception from the class (memory, a lock)
// becomes the refusal value, since none may cross into C, and the last
// error says what it was.
template <typename Result, typename Call>
Result guarded(Result refused, Call call) noexcept {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        set_last_error(VOREX_C_STATUS_OUT_OF_MEMORY);
    } catch (...) {
        set_last_error(VOREX_C_STATUS_INTERNAL);
    }
    return refused;
}

int forward(vorex_c_session* session, bool (vorex::*operation)()) {
    if (!session) return refuse(null_handle);
    return guarded(0, [&] { return settle(((*session->object).*operation)()); });
}

// The group family: the class's 22 operations by group index.
using group_call = bool (*)(vorex&, void*);
template <typename Record, bool (vorex::*Operation)(Record*)>
bool call_group(vorex& session, void* record) {
    return (session.*Operation)(static_cast<Record*>(record));
}
struct group_entry {
    std::size_t size;
    group_call read;
    group_call write;
};
#define VOREX_C_GROUP(name)                                                          \
    group_entry {                                                                    \
        sizeof(vorex_##name##_params_t), &call_group<vorex_##name##_params_t, &vorex::read_##name##_params>, \
            &call_group<vorex_##name##_params_t, &vorex::write_##name##_params>      \
    }
constexpr group_entry groups[VOREX_C_GROUP_COUNT] = {
    VOREX_C_GROUP(general),  VOREX_C_GROUP(sysmon), VOREX_C_GROUP(tavikcompat),      VOREX_C_GROUP(sensor),
    VOREX_C_GROUP(roi),      VOREX_C_GROUP(network), VOREX_C_GROUP(stream),          VOREX_C_GROUP(image_processing),
    VOREX_C_GROUP(laser),    VOREX_C_GROUP(inputs),  VOREX_C_GROUP(outputs)};
#undef VOREX_C_GROUP
static_assert(sizeof(vorex_c_user_params_t::sysmon) == sizeof(vorex_sysmon_params_t) &&
                  offsetof(vorex_c_user_params_t, sysmon) == offsetof(vorex_user_params_t, sysmon) &&
                  offsetof(vorex_c_user_params_t, outputs) == offsetof(vorex_user_params_t, outputs) &&
                  sizeof(vorex_c_user_params_t::outputs) == sizeof(vorex_outputs_params_t) &&
                  offsetof(vorex_c_user_params_t, reserved_tail) == offsetof(vorex_user_params_t, reserved_tail),
              "groups");

// The class writes a session's parameter cache under its own service lock,
// which no caller can take; every C call that reads or writes the cache
// holds this one around it instead, so a copy in or out never meets half a
// block that another thread's read is writing.
template <typename Call>
int with_cache(vorex_c_session& session, Call call) {
    std::lock_guard<std::mutex> guard(*session.cache);
    return call();
}

int group_operation(vorex_c_session* session, int group, void* record, std::size_t size, bool write) {
    if (!session) return refuse(null_handle);
    if (group < 0 || group >= VOREX_C_GROUP_COUNT) return refuse(bad_group);
    const group_entry& entry = groups[group];
    if (record && size < entry.size) return refuse(short_record);
    return guarded(0, [&] {
        return with_cache(*session, [&] { return settle((write ? entry.write : entry.read)(*session->object, record)); });
    });
}

// Both profile calls: the class decodes straight into the caller's arrays,
// with no record in between.
int take_profile(vorex_c_session* session, vorex_c_profile_header_t* header, vorex_c_point_t* points,
                 std::size_t point_capacity, std::size_t* point_count, std::uint16_t* raw_values,
                 std::size_t raw_capacity, std::size_t* raw_count, std::int64_t* received_ns) {
    if (!session) return refuse(null_handle);
    if (!header || !points || !point_count) return refuse(null_pointer);
    *point_count = 0;
    if (raw_count) *raw_count = 0;
    return guarded(0, [&] {
        vorex_profile_buffers into;
        into.header = reinterpret_cast<vorex_profile_header_t*>(header);
        into.points = reinterpret_cast<vorex_point_t*>(points);
        into.point_capacity = point_capacity;
        into.raw_values = raw_values;
        into.raw_capacity = raw_capacity;
        vorex_receive_time received{};
        const int taken = settle(session->object->get_result(into, received));
        *point_count = into.point_count;
        if (raw_count) *raw_count = into.raw_count;
        if (received_ns && received.time_since_epoch().count() != 0) *received_ns = received.time_since_epoch().count();
        return taken;
    });
}

}  // namespace

extern "C" {

int vorex_c_last_error(void) { return last_error.code; }

const char* vorex_c_last_error_text(void) {
    return last_error.text ? last_error.text : vorex_c_status_text(last_error.code);
}

const char* vorex_c_status_text(int status) {
    if (status >= 0 && status <= last_class_status) return vorex::status_text(static_cast<vorex_status>(status));
    switch (status) {
    case VOREX_C_STATUS_OUT_OF_MEMORY: return "Out of memory";
    case VOREX_C_STATUS_SOCKET_LAYER: return "The socket layer did not start";
    case VOREX_C_STATUS_INTERNAL: return "Unexpected failure inside the library";
    default: return "Unknown status";
    }
}

int vorex_c_init(void) {
    return guarded(0, [] {
        const bool started = vorex::init();
        // Set up even when the socket layer failed: cleanup is due either way.
        c_running = true;
        return settle(started, VOREX_C_STATUS_SOCKET_LAYER);
    });
}

void vorex_c_cleanup(void) {
    guarded(0, [] {
        c_running = false;
        vorex::cleanup();
        set_last_error(VOREX_C_STATUS_OK);
        return 0;
    });
}

uint32_t vorex_c_version(void) { return vorex::version(); }

uint32_t vorex_c_interface_version(void) { return VOREX_C_VERSION; }

vorex_c_session_list* vorex_c_search(int* done) {
    return guarded<vorex_c_session_list*>(nullptr, [&]() -> vorex_c_session_list* {
        auto list = std::make_unique<vorex_c_session_list>();
        bool finished = false;
        std::vector<std::shared_ptr<vorex>> found = vorex::search(&finished);
        if (done) *done = finished ? 1 : 0;
        if (!settle(vorex::last_status() == vorex_status::ok)) return nullptr;
        for (std::shared_ptr<vorex>& session : found)
            list->sessions.push_back(vorex_c_session{std::move(session), std::make_shared<std::mutex>(), true});
        return list.release();
    });
}

size_t vorex_c_list_count(const vorex_c_session_list* list) {
    if (!list) return refuse<size_t>(null_list);
    set_last_error(VOREX_C_STATUS_OK);
    return list->sessions.size();
}

vorex_c_session* vorex_c_list_session(const vorex_c_session_list* list, size_t index) {
    if (!list) return refuse<vorex_c_session*>(null_list);
    if (index >= list->sessions.size()) return refuse<vorex_c_session*>(bad_index);
    set_last_error(VOREX_C_STATUS_OK);
    return const_cast<vorex_c_session*>(&list->sessions[index]);
}

// The free functions leave the last error alone: a wrapper may free a
// handle on the very thread whose failed call it has yet to read.
void vorex_c_free_list(vorex_c_session_list* list) { delete list; }

vorex_c_session* vorex_c_open(const vorex_c_device_info_t* info, uint16_t first_counter) {
    if (!info) return refuse<vorex_c_session*>(null_pointer);
    return guarded<vorex_c_session*>(nullptr, [&] {
        vorex_device_info_t record;
        std::memcpy(&record, info, sizeof record);
        auto* made = new vorex_c_session{std::make_shared<vorex>(&record, first_counter), std::make_shared<std::mutex>()};
        set_last_error(VOREX_C_STATUS_OK);
        return made;
    });
}

vorex_c_session* vorex_c_share(const vorex_c_session* session) {
    if (!session) return refuse<vorex_c_session*>(null_handle);
    auto* shared = new (std::nothrow) vorex_c_session{session->object, session->cache};
    set_last_error(shared ? VOREX_C_STATUS_OK : VOREX_C_STATUS_OUT_OF_MEMORY);
    return shared;
}

void vorex_c_free_session(vorex_c_session* session) {
    if (session && !session->owned_by_list) delete session;
}

namespace {

int connect_session(vorex_c_session* session, bool service_only) {
    if (!session) return refuse(null_handle);
    if (!c_running) {
        set_last_error(VOREX_C_STATUS_NOT_INITIALISED);
        return 0;
    }
    return guarded(0, [&] {
        return settle(service_only ? session->object->connect(vorex::service_only) : session->object->connect());
    });
}

}  // namespace

int vorex_c_connect(vorex_c_session* session) { return connect_session(session, false); }
int vorex_c_connect_service_only(vorex_c_session* session) { return connect_session(session, true); }

void vorex_c_disconnect(vorex_c_session* session) {
    if (!session) {
        refuse(null_handle);
        return;
    }
    session->object->disconnect();
    set_last_error(VOREX_C_STATUS_OK);
}

const vorex_c_device_info_t* vorex_c_info(const vorex_c_session* session) {
    if (!session) return refuse<const vorex_c_device_info_t*>(null_handle);
    set_last_error(VOREX_C_STATUS_OK);
    return reinterpret_cast<const vorex_c_device_info_t*>(&session->object->info());
}

vorex_c_user_params_t* vorex_c_params(vorex_c_session* session) {
    if (!session) return refuse<vorex_c_user_params_t*>(null_handle);
    set_last_error(VOREX_C_STATUS_OK);
    return reinterpret_cast<vorex_c_user_params_t*>(&session->object->params());
}

// A reader of errors: it leaves the thread's last error as it was. Static
// text, never the class's process-wide one, which cleanup frees and any
// thread overwrites.
const char* vorex_c_error_msg(vorex_c_session* session) { return session ? vorex_c_last_error_text() : nullptr; }

int vorex_c_get_cached_params(vorex_c_session* session, vorex_c_user_params_t* params) {
    if (!session) return refuse(null_handle);
    if (!params) return refuse(null_pointer);
    return guarded(0, [&] {
        return with_cache(*session, [&] {
            std::memcpy(params, &session->object->params(), sizeof *params);
            set_last_error(VOREX_C_STATUS_OK);
            return 1;
        });
    });
}

int vorex_c_set_cached_params(vorex_c_session* session, const vorex_c_user_params_t* params) {
    if (!session) return refuse(null_handle);
    if (!params) return refuse(null_pointer);
    return guarded(0, [&] {
        return with_cache(*session, [&] {
            std::memcpy(&session->object->params(), params, sizeof *params);
            set_last_error(VOREX_C_STATUS_OK);
            return 1;
        });
    });
}

int vorex_c_read_params(vorex_c_session* session, vorex_c_user_params_t* params) {
    if (!session) return refuse(null_handle);
    return guarded(0, [&] {
        return with_cache(*session, [&] {
            return settle(session->object->read_params(reinterpret_cast<vorex_user_params_t*>(params)));
        });
    });
}

int vorex_c_write_params(vorex_c_session* session, vorex_c_user_params_t* params) {
    if (!session) return refuse(null_handle);
    return guarded(0, [&] {
        return with_cache(*session, [&] {
            return settle(session->object->write_params(reinterpret_cast<vorex_user_params_t*>(params)));
        });
    });
}

int vorex_c_flush_params(vorex_c_session* session) { return forward(session, &vorex::flush_params); }
int vorex_c_reset_params(vorex_c_session* session) { return forward(session, &vorex::reset_params); }
int vorex_c_reboot(vorex_c_session* session) { return forward(session, &vorex::reboot); }

size_t vorex_c_group_size(int group) {
    if (group < 0 || group >= VOREX_C_GROUP_COUNT) return refuse<size_t>(bad_group);
    set_last_error(VOREX_C_STATUS_OK);
    return groups[group].size;
}

int vorex_c_read_group(vorex_c_session* session, int group, void* record, size_t size) {
    return group_operation(session, group, record, size, false);
}

int vorex_c_write_group(vorex_c_session* session, int group, void* record, size_t size) {
    return group_operation(session, group, record, size, true);
}

int vorex_c_get_result(vorex_c_session* session, vorex_c_profile_header_t* header, vorex_c_point_t* points,
                       size_t point_capacity, size_t* point_count, uint16_t* raw_values, size_t raw_capacity,
                       size_t* raw_count) {
    return take_profile(session, header, points, point_capacity, point_count, raw_values, raw_capacity, raw_count,
                        nullptr);
}

int vorex_c_get_result_stamped(vorex_c_session* session, vorex_c_profile_header_t* header, vorex_c_point_t* points,
                               size_t point_capacity, size_t* point_count, uint16_t* raw_values, size_t raw_capacity,
                               size_t* raw_count, int64_t* received_ns) {
    return take_profile(session, header, points, point_capacity, point_count, raw_values, raw_capacity, raw_count,
                        received_ns);
}

int vorex_c_get_image(vorex_c_session* session, unsigned char* image, size_t size) {
    if (!session) return refuse(null_handle);
    if (!image) return refuse(null_pointer);
    if (size < VOREX_C_IMAGE_SIZE) return refuse(short_image);
    return guarded(0, [&] { return settle(session->object->get_image(image)); });
}

int vorex_c_write_firmware_image(vorex_c_session* session, const char* path, vorex_c_progress_fn progress,
                                 void* context) {
    if (!session) return refuse(null_handle);
    if (!path) return refuse(null_pointer);
    return guarded(0, [&] {
        if (!progress) return settle(session->object->write_firmware_image(path));
        auto report = [progress, context](std::uint64_t done, std::uint64_t total) { progress(done, total, context); };
        return settle(session->object->write_firmware_image(path, report));
    });
}

int vorex_c_flush_firmware_image(vorex_c_session* session) { return forward(session, &vorex::flush_firmware_image); }

int vorex_c_read_firmware_checksum(vorex_c_session* session, uint16_t* checksum) {
    if (!session) return refuse(null_handle);
    if (!checksum) return refuse(null_pointer);
    return guarded(0, [&] { return settle(session->object->read_firmware_checksum(*checksum)); });
}

int vorex_c_firmware_file_checksum(const char* path, uint16_t* checksum) {
    if (!path || !checksum) return refuse(null_pointer);
    return guarded(0, [&] { return settle(vorex::firmware_file_checksum(path, *checksum)); });
}

int vorex_c_read_log(vorex_c_session* session, unsigned int index, vorex_c_log_record_t* records, int count) {
    if (!session) return refuse(null_handle);
    if (!records) return refuse(null_pointer);
    return guarded(0, [&] {
        return settle(session->object->read_log(index, reinterpret_cast<vorex_log_record_t*>(records), count));
    });
}

unsigned int vorex_c_read_log_record_count(vorex_c_session* session) {
    if (!session) return refuse(null_handle, 0u);
    return guarded(0u, [&] {
        const unsigned int count = session->object->read_log_record_count();
        settle(vorex::last_status() == vorex_status::ok);
        return count;
    });
}

int vorex_c_read_log_record_count_checked(vorex_c_session* session, unsigned int* count) {
    if (!session) return refuse(null_handle);
    if (!count) return refuse(null_pointer);
    return guarded(0, [&] { return settle(session->object->read_log_record_count(*count)); });
}

}  // extern "C"
