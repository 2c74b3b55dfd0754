// The Python module `vorex._vorex`: the class `vorex` reached from Python,
// with NumPy arrays for profiles and images. It links the shared library
// and uses the public header only, like any other user.
//
// Every call that can wait on the network releases the GIL; the firmware
// progress callable takes it back for each call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure_text.h"
#include "group_members.h"
#include "height_map.h"
#include "vorex.h"

namespace py = pybind11;

namespace {

constexpr int image_width = 648;
constexpr int image_height = 488;
constexpr std::size_t image_size = static_cast<std::size_t>(image_width) * image_height;
constexpr int max_log_records = 240;

// A failed operation: the library's text, or what it means when the text
// says nothing, and the status of the call (vorex.Status); has_status is
// false only where no call failed (a scan whose profiles held no point).
struct failure {
    std::string operation;
    std::string message;
    vorex_status status = vorex_status::invalid_argument;
    bool has_status = true;
};

// vorex.Error and vorex.Status. Held for the life of the process and never
// released: a static py::object would drop its reference after the
// interpreter ended.
PyObject* error_type = nullptr;
PyObject* status_type = nullptr;

// vorex.Status's members: every status of the class, by value.
struct status_name {
    vorex_status status;
    const char* name;
};
constexpr status_name status_names[] = {
    {vorex_status::ok, "OK"},
    {vorex_status::timed_out, "TIMED_OUT"},
    {vorex_status::short_datagram, "SHORT_DATAGRAM"},
    {vorex_status::oversize_datagram, "OVERSIZE_DATAGRAM"},
    {vorex_status::malformed, "MALFORMED"},
    {vorex_status::not_connected, "NOT_CONNECTED"},
    {vorex_status::service_only, "SERVICE_ONLY"},
    {vorex_status::not_initialised, "NOT_INITIALISED"},
    {vorex_status::invalid_argument, "INVALID_ARGUMENT"},
    {vorex_status::send_failed, "SEND_FAILED"},
    {vorex_status::incomplete_image, "INCOMPLETE_IMAGE"},
    {vorex_status::file_too_large, "FILE_TOO_LARGE"},
    {vorex_status::file_read_error, "FILE_READ_ERROR"},
    {vorex_status::not_implemented, "NOT_IMPLEMENTED"},
    {vorex_status::create_service_socket, "CREATE_SERVICE_SOCKET"},
    {vorex_status::create_data_socket, "CREATE_DATA_SOCKET"},
    {vorex_status::bind_service_socket, "BIND_SERVICE_SOCKET"},
    {vorex_status::bind_data_socket, "BIND_DATA_SOCKET"},
    {vorex_status::open_file, "OPEN_FILE"},
    {vorex_status::crc_mismatch, "CRC_MISMATCH"},
    {vorex_status::socket_timeout, "SOCKET_TIMEOUT"},
    {vorex_status::buffer_too_small, "BUFFER_TOO_SMALL"},
};

// What get_result may leave when it took no profile but nothing failed:
// no datagram within the wait, or one that cannot be a profile at all
// (shorter than a header, longer than any profile), passed over.
bool nothing_taken(vorex_status status) {
    return status == vorex_status::timed_out || status == vorex_status::short_datagram ||
           status == vorex_status::oversize_datagram;
}

// Ctrl-C reaches Python only on the main thread, between bytecodes: a
// call that waits in the library longer than one receive asks between its
// receives, at most every `poll`, whether a signal's handler raised
// meanwhile (KeyboardInterrupt for Ctrl-C), and then stops and raises it.
// One receive waits at most 100 ms, so Ctrl-C is answered well within
// 0.2 s.
class interruption {
public:
    // Called without the GIL.
    bool requested() {
        if (raised_) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return false;
        next_ = now + poll;
        py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) raised_.emplace();
        return raised_.has_value();
    }
    // What the caller caught itself (KeyboardInterrupt out of a callable
    // the call ran), to be raised the same way.
    void adopt(py::error_already_set&& raised) { raised_.emplace(std::move(raised)); }
    // Called with the GIL: raises what a handler raised, if one did, with
    // `note` added to it when given.
    void raise_if_requested(const std::string& note = "") {
        if (!raised_) return;
        py::error_already_set raised = std::move(*raised_);
        raised_.reset();
        if (!note.empty() && py::hasattr(raised.value(), "add_note")) raised.value().attr("add_note")(note);
        throw raised;
    }

private:
    static constexpr std::chrono::milliseconds poll{50};
    std::chrono::steady_clock::time_point next_{};
    std::optional<py::error_already_set> raised_;
};

// Thrown through the library from the firmware progress callback to end an
// upload that Ctrl-C interrupted; never leaves this module.
struct upload_interrupted {};

const char* const not_running = "the library is not running: call vorex.init() first or use vorex.library()";

// Whether init() was called last, not cleanup(). Read and written with the
// GIL held.
bool library_running = false;

// What a call's status means for `operation`: the library's text where its
// error table has one (the same as error_msg() then), otherwise what that
// failure was, decided from this call's own status and never from the
// shared text, which other threads' calls overwrite.
std::string explain(const std::string& operation, vorex_status status) {
    switch (status) {
    case vorex_status::not_initialised: return not_running;
    case vorex_status::timed_out:
    case vorex_status::incomplete_image: return vorexctl::failure_reason(operation, "No error");
    case vorex_status::file_too_large: return "the file is 4 GiB or more";
    case vorex_status::file_read_error: return "the file could not be read to its end";
    case vorex_status::not_connected: return "not connected: call connect() first";
    default: return vorex::status_text(status);
    }
}

failure failed(const std::string& operation, vorex_status status) {
    return failure{operation, explain(operation, status), status};
}

// Why a log read failed when the library does not say: a position past the
// log's end, or a reply of another number of records (the sensor decides
// how many it sends), when the sensor still told its count.
std::string log_read_failure(unsigned int index, int count, vorex_status status, bool counted, unsigned int total) {
    if (status != vorex_status::timed_out || !counted) return explain("read_log", status);
    if (index >= total)
        return "index " + std::to_string(index) + " is past the end of the log (" + std::to_string(total) + " records)";
    return "the sensor sent no reply of exactly " + std::to_string(count) + " records from index " +
           std::to_string(index) + "; its log holds " + std::to_string(total);
}

// A progress callable runs while the library holds its service lock: any
// further call into the library from it would wait for itself.
thread_local bool inside_progress = false;

void refuse_inside_progress() {
    if (inside_progress)
        throw failure{"progress", "the library cannot be called from a progress callable",
                      vorex_status::invalid_argument};
}

// Copies a bytes-like argument that is exactly `size` C-contiguous bytes
// into `out`; TypeError for a buffer whose bytes do not lie in one run
// from its start (a reversed or strided view), ValueError for another
// size. Nothing is read before both checks.
void copy_exact_bytes(const py::buffer& data, void* out, std::size_t size, const std::string& what) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        throw py::type_error(what + " takes C-contiguous bytes (bytes, bytearray or a contiguous buffer)");
    }
    struct release {
        Py_buffer& view;
        ~release() { PyBuffer_Release(&view); }
    } released{view};
    const auto given = static_cast<std::size_t>(view.len);
    if (given != size)
        throw py::value_error(what + " takes " + std::to_string(size) + " bytes, not " + std::to_string(given));
    std::memcpy(out, view.buf, size);
}

// "5", "0.5": seconds as the user wrote them.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// Calls of this module inside the library, on any thread: cleanup() is
// refused while there are any. Counted while the GIL is held.
int calls_in_flight = 0;

struct in_library {
    in_library() { ++calls_in_flight; }
    ~in_library() { --calls_in_flight; }
    in_library(const in_library&) = delete;
    in_library& operator=(const in_library&) = delete;
};

void cleanup() {
    if (calls_in_flight > 0)
        throw failure{"cleanup",
                      "other threads are still inside the library (" + std::to_string(calls_in_flight) +
                          " calls): let them return before cleanup()",
                      vorex_status::invalid_argument};
    library_running = false;
    py::gil_scoped_release release;
    vorex::cleanup();
}

class device_info {
public:
    explicit device_info(const vorex_device_info_t& record) : record_(record) {}

    static device_info from_bytes(const py::buffer& data) {
        vorex_device_info_t record;
        copy_exact_bytes(data, &record, sizeof record, "a device record");
        return device_info(record);
    }

    const vorex_device_info_t& record() const { return record_; }
    std::uint32_t serial() const { return record_.serial; }
    std::string ip() const { return dotted(record_.ip_address); }
    std::string mask() const { return dotted(record_.subnet_mask); }
    std::string mac() const {
        char text[18];
        const std::uint8_t* m = record_.mac_address;
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
        return text;
    }
    std::uint16_t data_port() const { return record_.data_port; }
    std::uint16_t service_port() const { return record_.service_port; }
    std::int32_t image_packet_size() const { return record_.image_packet_size; }
    py::bytes raw() const { return py::bytes(reinterpret_cast<const char*>(&record_), sizeof record_); }

    std::string repr() const {
        return "DeviceInfo(serial=" + std::to_string(serial()) + ", ip='" + ip() + "', mask='" + mask() +
               "', mac='" + mac() + "', data_port=" + std::to_string(data_port()) +
               ", service_port=" + std::to_string(service_port()) +
               ", image_packet_size=" + std::to_string(image_packet_size()) + ")";
    }

private:
    // Stored in network byte order, first octet first.
    static std::string dotted(std::uint32_t address) {
        std::uint8_t b[4];
        std::memcpy(b, &address, 4);
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
               std::to_string(b[3]);
    }

    vorex_device_info_t record_;
};

// One profile. One that get_result made holds exactly its own points. One
// made empty (vorex.Profile()) and passed back as get_result(out=...) keeps
// room for the largest profile and is decoded into in place, with no copy,
// so a loop that reuses it allocates nothing per profile; its arrays are
// then views of that room, made when first read after each profile.
class profile {
public:
    // The largest profile of any data type.
    static constexpr py::ssize_t capacity = 1296;

    profile()
        : point_room_({capacity, py::ssize_t{2}}), raw_room_(capacity) {}

    // A copy of the record's profile, in arrays of exactly its size.
    explicit profile(const vorex_profile& record)
        : header_(record.header),
          point_room_({static_cast<py::ssize_t>(record.points.size()), py::ssize_t{2}}),
          raw_room_(static_cast<py::ssize_t>(single_value() ? record.raw_values.size() : 0)),
          points_(record.points.size()),
          raw_values_(static_cast<std::size_t>(raw_room_.shape(0))) {
        static_assert(sizeof(vorex_point_t) == 2 * sizeof(double), "a point is two doubles");
        if (points_ > 0) std::memcpy(point_room_.mutable_data(), record.points.data(), points_ * sizeof(vorex_point_t));
        // Only the single-value types fill raw_values; for the pair types
        // the library leaves whatever earlier profiles put there.
        if (raw_values_ > 0)
            std::memcpy(raw_room_.mutable_data(), record.raw_values.data(), raw_values_ * sizeof(std::uint16_t));
    }

    // Storage for the library to decode the next profile into; only for a
    // profile made empty, and only without the GIL while nothing reads it.
    vorex_profile_buffers room() {
        vorex_profile_buffers into;
        into.header = &header_;
        into.points = reinterpret_cast<vorex_point_t*>(point_room_.mutable_data());
        into.point_capacity = static_cast<std::size_t>(point_room_.shape(0));
        into.raw_values = raw_room_.mutable_data();
        into.raw_capacity = static_cast<std::size_t>(raw_room_.shape(0));
        return into;
    }
    // Held, with the GIL, by the call that decodes into the profile: a
    // second call on the same profile from another thread would write what
    // the first one's caller is about to read.
    class filling {
    public:
        explicit filling(profile& p) : p_(p) {
            if (p.filling_) throw py::value_error("this Profile is being filled by another get_result call");
            p.filling_ = true;
        }
        ~filling() { p_.filling_ = false; }
        filling(const filling&) = delete;
        filling& operator=(const filling&) = delete;

    private:
        profile& p_;
    };

    // What room() received. With the GIL: drops the views of the last one.
    void took(const vorex_profile_buffers& into) {
        points_ = into.point_count;
        raw_values_ = single_value() ? into.raw_count : 0;
        points_view_ = py::object();
        raw_view_ = py::object();
    }

    py::bytes header() const { return py::bytes(reinterpret_cast<const char*>(&header_), sizeof header_); }
    py::object points() { return first(point_room_, points_, points_view_); }
    py::object raw_values() { return first(raw_room_, raw_values_, raw_view_); }
    int data_type() const { return header_.data_type; }
    int x_scale() const { return header_.x_scale; }
    int z_scale() const { return header_.z_scale; }
    int scale_divisor() const { return header_.scale_divisor; }
    std::size_t size() const { return points_; }

private:
    bool single_value() const { return header_.data_type == 16 || header_.data_type == 18; }

    // The room itself when it holds exactly `n` rows, else a view of its
    // first `n`, kept until the next profile.
    static py::object first(const py::array& room, std::size_t n, py::object& view) {
        if (static_cast<py::ssize_t>(n) == room.shape(0)) return room;
        if (!view) view = room[py::slice(0, static_cast<py::ssize_t>(n), 1)];
        return view;
    }

    vorex_profile_header_t header_{};
    py::array_t<double> point_room_;
    py::array_t<std::uint16_t> raw_room_;
    std::size_t points_ = 0;
    std::size_t raw_values_ = 0;
    py::object points_view_;
    py::object raw_view_;
    bool filling_ = false;
};

// Profiles taken in one call: every header in one array, every point in
// another, so that a batch costs a few allocations whatever its size.
struct profile_batch {
    py::array_t<std::uint8_t> headers;   // (n, 64)
    py::array_t<double> points;          // (total, 2)
    py::array_t<std::int64_t> offsets;   // (n + 1,): profile i is points[offsets[i]:offsets[i + 1]]
    py::array_t<std::int64_t> received;  // (n,): arrival of each, ns since the Unix epoch
    int malformed = 0;                   // datagrams of an unknown type, or cut short for theirs
    int short_datagrams = 0;             // shorter than a profile header
    int oversize = 0;                    // longer than the largest profile
};

// A NumPy array over a vector's storage, which the array then owns: no copy.
template <typename T>
py::array_t<T> array_owning(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule release(owned, [](void* v) { delete static_cast<std::vector<T>*>(v); });
    return py::array_t<T>(std::move(shape), owned->data(), release);
}

using vorexctl::group_entry;
using vorexctl::groups;
using vorexctl::whole_block;

const group_entry& group_named(const std::string& name) {
    for (const group_entry& g : groups)
        if (name == g.name) return g;
    std::string known;
    for (const group_entry& g : groups) known += std::string(known.empty() ? "" : ", ") + g.name;
    throw py::key_error("no parameter group '" + name + "'; the groups are " + known);
}

// The bytes of a bytes-like argument, which must be exactly `size` long:
// checked before anything is sent.
std::vector<std::uint8_t> exact_bytes(const py::buffer& data, std::size_t size, const std::string& what) {
    std::vector<std::uint8_t> bytes(size);
    copy_exact_bytes(data, bytes.data(), size, what);
    return bytes;
}

class sensor {
public:
    sensor(const vorex_device_info_t& record, std::uint16_t first_counter)
        : session_(std::make_shared<vorex>(&record, first_counter)) {}
    explicit sensor(std::shared_ptr<vorex> session) : session_(std::move(session)) {}

    device_info info() const { return device_info(session_->info()); }
    py::bytes cached_params() const {
        return py::bytes(reinterpret_cast<const char*>(&session_->params()), sizeof(vorex_user_params_t));
    }
    std::string error_msg() const { return session_->error_msg(); }
    bool connected() const { return connected_; }

    void connect(bool service_only) {
        if (service_only) run("connect", [&](vorex& s) { return s.connect(vorex::service_only); }, false);
        else run("connect", [&](vorex& s) { return s.connect(); }, false);
        connected_ = true;
        service_only_ = service_only;
    }
    void disconnect() {
        refuse_inside_progress();
        session_->disconnect();
        connected_ = false;
        service_only_ = false;
    }
    bool service_only() const { return service_only_; }
    int retries() const { return retries_; }
    void set_retries(int retries) {
        if (retries < 0) throw py::value_error("retries takes 0 or more, not " + std::to_string(retries));
        retries_ = retries;
    }

    py::bytes read_block(const group_entry& g) {
        std::vector<std::uint8_t> out(g.size);
        read(g.read_name, [&](vorex& s) { return g.read(s, out.data()); });
        return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
    }
    void write_block(const group_entry& g, const py::buffer& data) {
        const std::vector<std::uint8_t> in = exact_bytes(data, g.size, g.write_name.c_str());
        run(g.write_name, [&](vorex& s) { return g.write(s, in.data()); });
    }
    py::bytes read_params() { return read_block(whole_block); }
    void write_params(const py::buffer& data) { write_block(whole_block, data); }
    py::bytes read_group(const std::string& name) { return read_block(group_named(name)); }
    void write_group(const std::string& name, const py::buffer& data) { write_block(group_named(name), data); }
    void flush_params() { run("flush_params", [](vorex& s) { return s.flush_params(); }); }
    void reset_params() { run("reset_params", [](vorex& s) { return s.reset_params(); }); }
    void reboot() { run("reboot", [](vorex& s) { return s.reboot(); }); }

    // None when no profile came within the wait, decided from this call's
    // own status whatever other threads' calls leave in the shared text.
    // Without `out`, a new Profile copied from the session's record, which
    // keeps its storage from call to call; with `out` (a Profile made
    // empty), the profile is decoded straight into its arrays and `out`
    // returned.
    py::object get_result(const py::object& out) {
        refuse_inside_progress();
        require_connected("get_result");
        profile* into = nullptr;
        vorex_profile_buffers room;
        std::optional<profile::filling> filling;
        if (!out.is_none()) {
            if (!py::isinstance<profile>(out)) throw py::type_error("get_result(out=...) takes a vorex.Profile");
            into = &out.cast<profile&>();
            filling.emplace(*into);
            room = into->room();
            if (room.point_capacity < static_cast<std::size_t>(profile::capacity))
                throw py::value_error("get_result(out=...) takes a Profile made empty, vorex.Profile(), not one "
                                      "that get_result made");
        }
        // Threads sharing one Sensor take turns on its profile record. The
        // lock is taken without the GIL, so no thread holds both while it
        // waits for the other.
        std::unique_lock<std::mutex> lock(profile_lock_, std::defer_lock);
        bool ok;
        vorex_status status;
        in_library counted;
        {
            py::gil_scoped_release release;
            lock.lock();
            vorex_receive_time at{};
            ok = into ? session_->get_result(room, at) : session_->get_result(scratch_);
            // On this OS thread, before anything else calls the library here.
            status = vorex::last_status();
        }
        if (!ok) {
            if (nothing_taken(status)) return py::none();
            throw failed("get_result", status);
        }
        if (!into) return py::cast(profile(scratch_));
        into->took(room);
        return out;
    }

    // Up to `count` profiles in one call, the GIL released throughout, taken
    // by the library's batch call: every datagram that stands queued at
    // once. Ends with fewer once `timeout` seconds have passed since the
    // call and a receive comes back empty (each waits up to 100 ms).
    // Malformed, short and oversize datagrams are passed over and counted,
    // each by its own status; any other failure ends the batch and raises.
    profile_batch get_results(int count, double timeout) {
        refuse_inside_progress();
        require_connected("get_results");
        if (count < 0) throw py::value_error("get_results takes a count of 0 or more, not " + std::to_string(count));
        const auto wanted = static_cast<std::size_t>(count);
        std::vector<std::uint8_t> headers;
        std::vector<double> points;
        std::vector<std::int64_t> offsets{0};
        std::vector<std::int64_t> received;
        int malformed = 0, short_datagrams = 0, oversize = 0;
        vorex_status failure_status = vorex_status::ok;
        interruption interrupt;
        std::unique_lock<std::mutex> lock(profile_lock_, std::defer_lock);
        in_library counted;
        {
            py::gil_scoped_release release;
            lock.lock();
            headers.reserve(wanted * sizeof(vorex_profile_header_t));
            offsets.reserve(wanted + 1);
            received.reserve(wanted);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
            std::size_t taken = 0;
            while (taken < wanted && !interrupt.requested()) {
                const std::size_t n = session_->get_results(batch_.data(), batch_received_.data(),
                                                            batch_statuses_.data(), std::min(wanted - taken, batch_size));
                if (n == 0) {
                    const vorex_status status = vorex::last_status();
                    if (status != vorex_status::timed_out) {
                        failure_status = status;
                        break;
                    }
                    if (std::chrono::steady_clock::now() >= give_up) break;
                    continue;
                }
                for (std::size_t i = 0; i < n; ++i) {
                    switch (batch_statuses_[i]) {
                    case vorex_status::ok: {
                        const vorex_profile& p = batch_[i];
                        const auto* h = reinterpret_cast<const std::uint8_t*>(&p.header);
                        headers.insert(headers.end(), h, h + sizeof p.header);
                        const auto* xz = reinterpret_cast<const double*>(p.points.data());
                        if (points.empty()) points.reserve(wanted * 2 * p.points.size());
                        points.insert(points.end(), xz, xz + 2 * p.points.size());
                        offsets.push_back(static_cast<std::int64_t>(points.size() / 2));
                        received.push_back(batch_received_[i].time_since_epoch().count());
                        ++taken;
                        break;
                    }
                    case vorex_status::malformed: ++malformed; break;
                    case vorex_status::short_datagram: ++short_datagrams; break;
                    case vorex_status::oversize_datagram: ++oversize; break;
                    default: failure_status = batch_statuses_[i]; break;
                    }
                }
                if (failure_status != vorex_status::ok) break;
            }
        }
        interrupt.raise_if_requested();
        if (failure_status != vorex_status::ok) throw failed("get_results", failure_status);
        profile_batch batch;
        const auto n = static_cast<py::ssize_t>(offsets.size() - 1);
        const auto total = static_cast<py::ssize_t>(points.size() / 2);
        batch.headers = array_owning(std::move(headers), {n, static_cast<py::ssize_t>(sizeof(vorex_profile_header_t))});
        batch.points = array_owning(std::move(points), {total, py::ssize_t{2}});
        batch.offsets = array_owning(std::move(offsets), {n + 1});
        batch.received = array_owning(std::move(received), {n});
        batch.malformed = malformed;
        batch.short_datagrams = short_datagrams;
        batch.oversize = oversize;
        return batch;
    }

    // `count` profiles stacked into a height map, the GIL released while
    // they arrive and while they are laid out: (heights, grid fields).
    // Raises when no profile comes for `idle` seconds.
    py::tuple scan(int count, double pitch, double speed, double x_step, double idle) {
        refuse_inside_progress();
        require_connected("scan");
        if (count < 1) throw py::value_error("scan takes a count of 1 or more, not " + std::to_string(count));
        if ((pitch > 0) == (speed > 0)) throw py::value_error("scan takes a pitch or a speed above 0, one of them");
        if (!(x_step >= 0)) throw py::value_error("scan takes an x_step above 0, or 0 for the sensor's own");
        vorex_scan::scan_assembly assembly({pitch, speed, x_step}, static_cast<std::size_t>(count));
        vorex_scan::height_map map;
        bool silent = false;
        vorex_status failure_status = vorex_status::ok;
        interruption interrupt;
        std::unique_lock<std::mutex> lock(profile_lock_, std::defer_lock);
        in_library counted;
        {
            py::gil_scoped_release release;
            lock.lock();
            vorex_receive_time at{};
            const auto limit = std::chrono::duration<double>(idle);
            auto last = std::chrono::steady_clock::now();
            while (assembly.size() < static_cast<std::size_t>(count) && !interrupt.requested()) {
                if (session_->get_result(scratch_, at)) {
                    assembly.add(scratch_.points, at);
                    last = std::chrono::steady_clock::now();
                    continue;
                }
                const vorex_status status = vorex::last_status();
                if (!nothing_taken(status) && status != vorex_status::malformed) {
                    failure_status = status;
                    break;
                }
                if (std::chrono::steady_clock::now() - last >= limit) {
                    silent = true;
                    break;
                }
            }
            if (!silent && failure_status == vorex_status::ok && !interrupt.requested())
                map = assembly.build();
        }
        // Nothing of an interrupted scan is kept: the caller gets no map.
        interrupt.raise_if_requested();
        if (failure_status != vorex_status::ok) throw failed("scan", failure_status);
        const std::string got = std::to_string(assembly.size()) + " received";
        if (silent)
            throw failure{"scan", "no profile for " + seconds_text(idle) + " s (" + got + ")", vorex_status::timed_out};
        if (map.rows == 0)
            throw failure{"scan", "no point measured in " + got + " profiles", vorex_status::ok, false};
        py::dict grid;
        grid["x_origin"] = map.x_origin;
        grid["x_step"] = map.x_step;
        grid["y_step"] = map.y_step;
        grid["profiles"] = map.profiles;
        grid["lost"] = map.missing_rows;
        const auto rows = static_cast<py::ssize_t>(map.rows), columns = static_cast<py::ssize_t>(map.columns);
        return py::make_tuple(array_owning(std::move(map.z), {rows, columns}), grid);
    }

    py::array_t<std::uint8_t> get_image() {
        py::array_t<std::uint8_t> image({image_height, image_width});
        std::uint8_t* pixels = image.mutable_data();
        read("get_image", [&](vorex& s) { return s.get_image(pixels); });
        return image;
    }

    // Ctrl-C ends the upload at once, whether it comes while the library
    // waits for a chunk's answer (asked between chunks) or out of the
    // progress callable as KeyboardInterrupt; it comes out with a note that
    // the sensor holds a partial image. Anything else the callable raises
    // comes out once the upload is done.
    void write_firmware_image(const std::filesystem::path& path, const py::object& progress) {
        std::optional<py::error_already_set> raised;
        interruption interrupt;
        std::uint64_t answered = 0;
        const vorex::progress_callback report = [&](std::uint64_t done, std::uint64_t total) {
            answered = done;
            if (interrupt.requested()) throw upload_interrupted{};
            if (progress.is_none()) return;
            py::gil_scoped_acquire acquire;
            if (raised) return;
            struct mark {
                mark() { inside_progress = true; }
                ~mark() { inside_progress = false; }
            } marked;
            try {
                progress(done, total);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) {
                    interrupt.adopt(std::move(e));
                    throw upload_interrupted{};
                }
                raised.emplace(std::move(e));
            }
        };
        refuse_inside_progress();
        require_connected("write_firmware_image");
        // What the file is can be told before anything is sent; a missing
        // one is the library's to report.
        const std::string unusable = vorexctl::unusable_firmware_file(path);
        if (!unusable.empty()) throw failure{"write_firmware_image", unusable, vorex_status::invalid_argument};
        bool ok = false;
        vorex_status status = vorex_status::ok;
        in_library counted;
        try {
            py::gil_scoped_release release;
            ok = session_->write_firmware_image(path.c_str(), report);
            status = vorex::last_status();
        } catch (const upload_interrupted&) {
            interrupt.raise_if_requested("the upload stopped after " + std::to_string(answered) +
                                         " bytes: the sensor holds a partial image, which must not be committed");
        }
        if (raised) throw std::move(*raised);
        if (!ok) throw failed("write_firmware_image", status);
    }
    std::uint16_t read_firmware_checksum() {
        std::uint16_t checksum = 0;
        read("read_firmware_checksum", [&](vorex& s) { return s.read_firmware_checksum(checksum); });
        return checksum;
    }
    void flush_firmware_image() {
        run("flush_firmware_image", [](vorex& s) { return s.flush_firmware_image(); });
    }

    py::list read_log(unsigned int index, int count) {
        if (count < 1 || count > max_log_records)
            throw py::value_error("read_log takes 1 to " + std::to_string(max_log_records) + " records, not " +
                                  std::to_string(count));
        refuse_inside_progress();
        require_connected("read_log");
        std::vector<vorex_log_record_t> records(static_cast<std::size_t>(count));
        bool counted = false;
        unsigned int total = 0;
        vorex_status status;
        interruption interrupt;
        in_library in_call;
        {
            py::gil_scoped_release release;
            auto read = [&](vorex& s) { return s.read_log(index, records.data(), count); };
            status = tries("read_log", read, retries_, interrupt);
            if (status == vorex_status::timed_out && !interrupt.requested())
                counted = session_->read_log_record_count(total);
        }
        interrupt.raise_if_requested();
        if (status != vorex_status::ok) throw failure{"read_log", log_read_failure(index, count, status, counted, total), status};
        py::list out;
        for (const vorex_log_record_t& r : records)
            out.append(py::bytes(reinterpret_cast<const char*>(r.bytes), sizeof r.bytes));
        return out;
    }
    unsigned int read_log_record_count() {
        unsigned int n = 0;
        read("read_log_record_count", [&](vorex& s) { return s.read_log_record_count(n); });
        return n;
    }

private:
    // Runs one library call without the GIL and turns a false result into
    // vorex.Error by the call's own status, read on this thread right after
    // it. Never retried: writes, flushes, reboot and firmware change the
    // sensor.
    template <typename F>
    void run(const std::string& operation, F&& call, bool needs_connection = true) {
        attempt(operation, std::forward<F>(call), 0, needs_connection);
    }
    // The same for a read that changes nothing on the sensor, tried up to
    // `retries` more times when a datagram was lost on the way.
    template <typename F>
    void read(const std::string& operation, F&& call) {
        attempt(operation, std::forward<F>(call), retries_, true);
    }

    template <typename F>
    void attempt(const std::string& operation, F&& call, int retries, bool needs_connection) {
        refuse_inside_progress();
        if (needs_connection) require_connected(operation);
        vorex_status status;
        interruption interrupt;
        in_library counted;
        {
            py::gil_scoped_release release;
            status = tries(operation, call, retries, interrupt);
        }
        interrupt.raise_if_requested();
        if (status != vorex_status::ok) throw failed(operation, status);
    }

    // Without the GIL: `call` until it succeeds, or fails other than by a
    // datagram lost on the way, or was tried `retries` more times, or
    // Ctrl-C came. Each retry is told on the "vorex" logger at DEBUG. The
    // status of the last try.
    template <typename F>
    vorex_status tries(const std::string& operation, F& call, int retries, interruption& interrupt) {
        for (int tried = 0;; ++tried) {
            if (call(*session_)) return vorex_status::ok;
            const vorex_status status = vorex::last_status();
            if (tried >= retries || !vorexctl::lost_on_the_way(status) || interrupt.requested()) return status;
            py::gil_scoped_acquire acquire;
            py::module_::import("logging")
                .attr("getLogger")("vorex")
                .attr("debug")("%s: %s; trying again (%d of %d)", operation, explain(operation, status), tried + 1,
                               retries);
        }
    }

    void require_connected(const std::string& operation) const {
        if (!connected_) throw failed(operation, vorex_status::not_connected);
    }

    std::shared_ptr<vorex> session_;
    int retries_ = 3;
    bool connected_ = false;
    bool service_only_ = false;
    std::mutex profile_lock_;
    // The profile records of the session's calls, under profile_lock_.
    vorex_profile scratch_;
    static constexpr std::size_t batch_size = 64;  // the most the library takes in one call
    std::vector<vorex_profile> batch_ = std::vector<vorex_profile>(batch_size);
    std::vector<vorex_receive_time> batch_received_ = std::vector<vorex_receive_time>(batch_size);
    std::vector<vorex_status> batch_statuses_ = std::vector<vorex_status>(batch_size);
};

py::list search() {
    refuse_inside_progress();
    // Outside init the library finds nothing and says nothing.
    if (!library_running) throw failed("search", vorex_status::not_initialised);
    std::vector<std::shared_ptr<vorex>> found;
    {
        in_library counted;
        py::gil_scoped_release release;
        found = vorex::search();
    }
    py::list out;
    for (auto& s : found) out.append(py::cast(std::make_unique<sensor>(std::move(s))));
    return out;
}

py::dict group_sizes() {
    py::dict sizes;
    for (const group_entry& g : groups) sizes[g.name] = g.size;
    return sizes;
}

}  // namespace

PYBIND11_MODULE(_vorex, m) {
    m.doc() = "Bindings of the vorex client library for network laser profile sensors.";

    error_type = PyErr_NewExceptionWithDoc(
        "vorex.Error",
        "A library operation failed. str(error) is the library's own message, or what the failure means "
        "where the library reports no message; `operation` names the call, `status` is its vorex.Status "
        "(the call's own, whatever other threads do).",
        PyExc_RuntimeError, nullptr);
    if (error_type == nullptr) throw py::error_already_set();
    m.attr("Error") = py::handle(error_type);
    py::list members;
    for (const status_name& s : status_names) members.append(py::make_tuple(s.name, static_cast<int>(s.status)));
    py::object status_enum = py::module_::import("enum").attr("IntEnum")("Status", members, py::arg("module") = "vorex");
    status_enum.attr("__doc__") =
        "What one library call did (the library's vorex_status, value for value). vorex.Error.status holds\n"
        "the failed call's; status_text(status) is the library's fixed text for it.";
    status_type = status_enum.release().ptr();
    m.attr("Status") = py::handle(status_type);
    m.def("status_text", [](int status) { return std::string(vorex::status_text(static_cast<vorex_status>(status))); },
          py::arg("status"), "The library's fixed English text for a status (vorex.Status).");
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const failure& f) {
            py::object e = py::handle(error_type)(f.message);
            e.attr("operation") = f.operation;
            e.attr("status") = f.has_status ? py::handle(status_type)(static_cast<int>(f.status)) : py::none();
            PyErr_SetObject(error_type, e.ptr());
        }
    });

    m.def("version", &vorex::version, "The library's version, 0x13041600. Needs no init().");
    m.def("init", [] {
              bool started;
              {
                  py::gil_scoped_release release;
                  started = vorex::init();
              }
              library_running = true;
              return started;
          },
          "Starts the library: the socket layer, a snapshot of the host's IPv4 addresses, the buffers.\n"
          "True when the socket layer started. Pair with cleanup(), or use `with vorex.library():`.");
    m.def("cleanup", &cleanup,
          "Frees what init() set up. Sensors still open keep their sockets until disconnected.\n"
          "Raises vorex.Error while another thread is inside a call of this module.");
    m.def("firmware_file_checksum",
          [](const std::filesystem::path& path) {
              std::uint16_t checksum = 0;
              bool ok;
              vorex_status status;
              {
                  py::gil_scoped_release release;
                  ok = vorex::firmware_file_checksum(path.c_str(), checksum);
                  status = vorex::last_status();
              }
              // Which fault it was (missing, unreadable, too large) by the
              // call's own status.
              if (!ok)
                  throw failure{"firmware_file_checksum",
                                path.string() + ": " + explain("firmware_file_checksum", status), status};
              return checksum;
          },
          py::arg("path"), "The checksum an upload of the file makes, computed here without a sensor.");
    m.def("search", &search,
          "Broadcasts a discovery request from every host address and returns a disconnected Sensor\n"
          "for each sensor that answered, in the order found. Takes a few seconds.");
    m.attr("GROUPS") = group_sizes();
    m.attr("PARAMS_SIZE") = sizeof(vorex_user_params_t);
    m.attr("IMAGE_SHAPE") = py::make_tuple(image_height, image_width);
    m.attr("LOG_RECORD_SIZE") = sizeof(vorex_log_record_t);
    m.attr("MAX_LOG_RECORDS") = max_log_records;

    py::class_<device_info>(m, "DeviceInfo",
                            "The 524-byte device record a sensor reports in discovery, with its used fields decoded.")
        .def(py::init(&device_info::from_bytes), py::arg("record"), "A record from its 524 raw bytes.")
        .def_property_readonly("serial", &device_info::serial)
        .def_property_readonly("ip", &device_info::ip, "The sensor's IPv4 address, dotted.")
        .def_property_readonly("mask", &device_info::mask, "Its subnet mask, dotted.")
        .def_property_readonly("mac", &device_info::mac, "Its MAC address, aa:bb:cc:dd:ee:ff.")
        .def_property_readonly("data_port", &device_info::data_port, "The host port profiles go to.")
        .def_property_readonly("service_port", &device_info::service_port, "The sensor's service port.")
        .def_property_readonly("image_packet_size", &device_info::image_packet_size,
                               "Image bytes per datagram; 0 means 32754.")
        .def_property_readonly("raw", &device_info::raw, "All 524 bytes as the sensor sent them.")
        .def("__repr__", &device_info::repr);

    py::class_<profile>(m, "Profile",
                        "One measured profile: its 64-byte header and the decoded points. Profile() makes an\n"
                        "empty one with room for the largest profile, for get_result(out=...) to reuse.")
        .def(py::init<>())
        .def_property_readonly("header", &profile::header, "The 64 header bytes as received.")
        .def_property_readonly("points", &profile::points,
                               "(N, 2) float64 array of (x, z), one row per point with a measurement, by index.")
        .def_property_readonly("raw_values", &profile::raw_values,
                               "uint16 samples of every index for the single-value types 16 and 18; empty otherwise.")
        .def_property_readonly("data_type", &profile::data_type, "16..19.")
        .def_property_readonly("x_scale", &profile::x_scale)
        .def_property_readonly("z_scale", &profile::z_scale)
        .def_property_readonly("scale_divisor", &profile::scale_divisor)
        .def("__len__", &profile::size)
        .def("__repr__", [](const profile& p) {
            return "Profile(data_type=" + std::to_string(p.data_type()) + ", points=" + std::to_string(p.size()) + ")";
        });

    py::class_<profile_batch>(m, "ProfileBatch",
                              "Profiles taken by one get_results call. Profile i's points are\n"
                              "points[offsets[i]:offsets[i + 1]]; its header is headers[i] (byte 0 the data type).")
        .def_readonly("headers", &profile_batch::headers, "(n, 64) uint8 array: each profile's header as received.")
        .def_readonly("points", &profile_batch::points, "(total, 2) float64 array of (x, z) of every profile in turn.")
        .def_readonly("offsets", &profile_batch::offsets, "(n + 1,) int64 array: where each profile's points begin.")
        .def_readonly("received", &profile_batch::received,
                      "(n,) int64 array: when each profile's datagram reached the host, in ns since the Unix "
                      "epoch (the kernel's receive time on Linux).")
        .def_readonly("malformed", &profile_batch::malformed,
                      "Malformed datagrams passed over meanwhile (unknown data type, or cut short for theirs).")
        .def_readonly("short", &profile_batch::short_datagrams,
                      "Datagrams shorter than a profile header (64 bytes) passed over meanwhile.")
        .def_readonly("oversize", &profile_batch::oversize,
                      "Datagrams longer than the largest profile (5248 bytes) passed over meanwhile.")
        .def("__len__", [](const profile_batch& b) { return b.offsets.shape(0) - 1; })
        .def("__repr__", [](const profile_batch& b) {
            return "ProfileBatch(profiles=" + std::to_string(b.offsets.shape(0) - 1) + ", points=" +
                   std::to_string(b.points.shape(0)) + ")";
        });

    py::class_<sensor>(m, "Sensor",
                       "A session with one sensor. Made by search(), or from a device record kept from an\n"
                       "earlier search: Sensor(record, first_counter). Use connect()/disconnect() or `with`.")
        .def(py::init([](const py::buffer& record, std::uint16_t first_counter) {
                 return std::make_unique<sensor>(device_info::from_bytes(record).record(), first_counter);
             }),
             py::arg("record"), py::arg("first_counter") = 0,
             "A disconnected session for the sensor the 524-byte record describes; its first request\n"
             "carries first_counter.")
        .def(py::init([](const device_info& info, std::uint16_t first_counter) {
                 return std::make_unique<sensor>(info.record(), first_counter);
             }),
             py::arg("info"), py::arg("first_counter") = 0)
        .def_property_readonly("info", &sensor::info, "The sensor's device record (DeviceInfo).")
        .def_property_readonly("connected", &sensor::connected)
        .def_property("retries", &sensor::retries, &sensor::set_retries,
                      "More tries of a read that changes nothing on the sensor (read_params, read_group, the\n"
                      "log, get_image) when a datagram was lost on the way; 3 by default. Each retry is logged\n"
                      "on the 'vorex' logger at DEBUG. Writes, flushes, reboot and firmware are never retried.")
        .def_property_readonly("service_only", &sensor::service_only,
                               "True while connected with connect(service_only=True).")
        .def("cached_params", &sensor::cached_params,
             "The session's copy of the 1400-byte parameter block, as the latest reads and writes left it.")
        .def("error_msg", &sensor::error_msg, "The library's text of the last failure (process-wide).")
        .def("connect", &sensor::connect, py::arg("service_only") = false,
             "Opens the service and data sockets on the host address in the sensor's subnet. With\n"
             "service_only=True only the service socket: parameters, image, log, firmware and reboot work\n"
             "beside another program that holds the data port; get_result then raises (Status.SERVICE_ONLY).")
        .def("disconnect", &sensor::disconnect, "Closes both sockets.")
        .def("__enter__",
             [](py::object self) {
                 self.cast<sensor&>().connect(false);
                 return self;
             })
        .def("__exit__", [](sensor& s, const py::args&) { s.disconnect(); })
        .def("read_params", &sensor::read_params, "The whole 1400-byte parameter block, as bytes.")
        .def("write_params", &sensor::write_params, py::arg("data"),
             "Sends a whole block of exactly 1400 bytes (bytes-like).")
        .def("flush_params", &sensor::flush_params, "Makes the sensor persist its parameters.")
        .def("reset_params", &sensor::reset_params, "Not implemented by the library: always raises.")
        .def("reboot", &sensor::reboot, "Restarts the sensor.")
        .def("read_group", &sensor::read_group, py::arg("name"), "One parameter group by name (see GROUPS), as bytes.")
        .def("write_group", &sensor::write_group, py::arg("name"), py::arg("data"),
             "Sends one group; data must have the group's size exactly (checked before sending).")
        .def("get_result", &sensor::get_result, py::arg("out") = py::none(),
             "The next profile, or None when none came within the wait (~100 ms), or what came cannot be a\n"
             "profile (shorter than a header, longer than any). Raises on a malformed one. With out=, a\n"
             "Profile() made empty, decodes into its arrays and returns it: a loop reusing it allocates\n"
             "nothing per profile (its points and raw_values are then views, valid until the next call).")
        .def("get_results", &sensor::get_results, py::arg("count"), py::arg("timeout") = 1.0,
             "Up to `count` profiles in one call, as one ProfileBatch, with the GIL released throughout.\n"
             "Fewer once `timeout` seconds have passed since the call and no profile came within one receive\n"
             "timeout (100 ms). Malformed, short and oversize datagrams are passed over and counted in\n"
             "`malformed`, `short` and `oversize`; any other failure raises.")
        .def("_scan", &sensor::scan, py::arg("count"), py::arg("pitch"), py::arg("speed"), py::arg("x_step"),
             py::arg("idle"), "The height map of vorex.scan() and its grid as a dict; use vorex.scan().")
        .def("get_image", &sensor::get_image, "The sensor's image as a (488, 648) uint8 array.")
        .def("write_firmware_image", &sensor::write_firmware_image, py::arg("path"), py::arg("progress") = py::none(),
             "Uploads a firmware file and checks the sensor's checksum. progress(done, total) is called after\n"
             "every answered chunk; it must not call the library, and what it raises comes out at the end.")
        .def("read_firmware_checksum", &sensor::read_firmware_checksum,
             "The sensor's checksum of the firmware image it holds now. Commit only when it equals\n"
             "vorex.firmware_file_checksum(path): an upload cut short leaves a partial image.")
        .def("flush_firmware_image", &sensor::flush_firmware_image,
             "Has the sensor commit the uploaded firmware (can take up to ~100 s).")
        .def("read_log", &sensor::read_log, py::arg("index"), py::arg("count"),
             "count (1..240) log records from index on, each 136 bytes. The sensor decides how many it sends\n"
             "from index on; the call succeeds only when that is count.")
        .def("read_log_record_count", &sensor::read_log_record_count,
             "The number of records in the sensor's log; raises vorex.Error when the sensor did not answer.")
        .def("__repr__", [](const sensor& s) { return "Sensor(" + s.info().repr() + ")"; });
}
