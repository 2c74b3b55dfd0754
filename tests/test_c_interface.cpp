// What the C interface decides itself: refusals of null handles, null
// pointers and short buffers, the group index, profile capacities, handle
// and list lifetime, and the progress callback. The operations themselves
// are the class's, tested through it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/state.h"
#include "data/profile_decode.h"
#include "maintenance_support.h"
#include "support/test_support.h"
#include "vorex_c.h"

namespace vorex_test {
namespace {

using vorex_sim::udp_endpoint;

const vorex_c_device_info_t* c_record(const vorex_device_info_t& info) {
    return reinterpret_cast<const vorex_c_device_info_t*>(&info);
}

// A simulated sensor on loopback and a connected C handle to it.
class c_interface_test : public library_test {
protected:
    c_interface_test() {
        vorex_sim::device_config config;
        config.data_port = free_port();
        config.commit_delay = std::chrono::milliseconds(0);
        // The C interface's own start, in place of the fixture's: only it
        // lets vorex_c_connect open sockets. Before the simulated sensor
        // exists, since Winsock closes every socket of the process when its
        // last user cleans up.
        vorex_c_cleanup();
        EXPECT_TRUE(vorex_c_init());
        sim = std::make_unique<vorex_sim::sensor_sim>(std::vector<vorex_sim::device_config>{config});
        const vorex_device_info_t info = sim->record(0);
        handle = vorex_c_open(c_record(info), 7);
        EXPECT_TRUE(vorex_c_connect(handle));
    }
    ~c_interface_test() override {
        vorex_c_free_session(handle);
        sim.reset();
    }

    // Sends one datagram to the handle's data socket: it stands in the
    // queue before the next receive.
    void push_profile(const bytes& datagram) {
        udp_endpoint sender({loopback, 0});
        sender.send(datagram, {loopback, sim->device(0).config().data_port});
    }

    std::unique_ptr<vorex_sim::sensor_sim> sim;
    vorex_c_session* handle = nullptr;
};

// A type 16 profile: scale divisor 4, the given samples first, zeros after.
bytes single_value_profile(const std::vector<std::uint16_t>& samples) {
    bytes d(1360, 0);
    d[0] = 16;
    d[32] = 4;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        d[64 + 2 * i] = static_cast<std::uint8_t>(samples[i]);
        d[65 + 2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
    }
    return d;
}

TEST_F(c_interface_test, null_handles_pointers_and_short_buffers_are_refused_without_traffic) {
    // A failure text of the class's, which no refusal may reset.
    push_profile(bytes(64, 15));
    vorex_c_profile_header_t header{};
    std::vector<vorex_c_point_t> points(VOREX_C_MAX_POINTS);
    std::size_t count = 99;
    EXPECT_EQ(vorex_c_get_result(handle, &header, points.data(), points.size(), &count, nullptr, 0, nullptr), 0);
    EXPECT_EQ(count, 0u);
    ASSERT_STREQ(vorex_c_error_msg(handle), "Malformed packet");

    vorex_c_user_params_t block{};
    std::vector<unsigned char> image(VOREX_C_IMAGE_SIZE);
    vorex_c_log_record_t records[1];
    std::uint8_t laser[36];
    std::uint16_t checksum = 0;
    const std::vector<std::pair<const char*, std::function<bool()>>> refusals = {
        {"connect", [] { return vorex_c_connect(nullptr) == 0; }},
        {"connect_service_only", [] { return vorex_c_connect_service_only(nullptr) == 0; }},
        {"get_cached_params handle", [&] { return vorex_c_get_cached_params(nullptr, &block) == 0; }},
        {"get_cached_params record", [&] { return vorex_c_get_cached_params(handle, nullptr) == 0; }},
        {"set_cached_params handle", [&] { return vorex_c_set_cached_params(nullptr, &block) == 0; }},
        {"set_cached_params record", [&] { return vorex_c_set_cached_params(handle, nullptr) == 0; }},
        {"get_result_stamped points",
         [&] { return vorex_c_get_result_stamped(handle, &header, nullptr, 1, &count, nullptr, 0, nullptr, nullptr) == 0; }},
        {"read_params", [&] { return vorex_c_read_params(nullptr, &block) == 0; }},
        {"write_params", [&] { return vorex_c_write_params(nullptr, &block) == 0; }},
        {"flush_params", [] { return vorex_c_flush_params(nullptr) == 0; }},
        {"reset_params", [] { return vorex_c_reset_params(nullptr) == 0; }},
        {"reboot", [] { return vorex_c_reboot(nullptr) == 0; }},
        {"read_group handle", [&] { return vorex_c_read_group(nullptr, VOREX_C_LASER, laser, sizeof laser) == 0; }},
        {"write_group handle", [&] { return vorex_c_write_group(nullptr, VOREX_C_LASER, laser, sizeof laser) == 0; }},
        {"read_group -1", [&] { return vorex_c_read_group(handle, -1, laser, sizeof laser) == 0; }},
        {"write_group 11", [&] { return vorex_c_write_group(handle, VOREX_C_GROUP_COUNT, nullptr, 0) == 0; }},
        {"read_group short", [&] { return vorex_c_read_group(handle, VOREX_C_LASER, laser, sizeof laser - 1) == 0; }},
        {"write_group short", [&] { return vorex_c_write_group(handle, VOREX_C_LASER, laser, sizeof laser - 1) == 0; }},
        {"get_result handle",
         [&] { return vorex_c_get_result(nullptr, &header, points.data(), 1, &count, nullptr, 0, nullptr) == 0; }},
        {"get_result header",
         [&] { return vorex_c_get_result(handle, nullptr, points.data(), 1, &count, nullptr, 0, nullptr) == 0; }},
        {"get_result points",
         [&] { return vorex_c_get_result(handle, &header, nullptr, 1, &count, nullptr, 0, nullptr) == 0; }},
        {"get_result count",
         [&] { return vorex_c_get_result(handle, &header, points.data(), 1, nullptr, nullptr, 0, nullptr) == 0; }},
        {"get_image handle", [&] { return vorex_c_get_image(nullptr, image.data(), image.size()) == 0; }},
        {"get_image buffer", [&] { return vorex_c_get_image(handle, nullptr, image.size()) == 0; }},
        {"get_image short", [&] { return vorex_c_get_image(handle, image.data(), image.size() - 1) == 0; }},
        {"firmware handle", [] { return vorex_c_write_firmware_image(nullptr, "x", nullptr, nullptr) == 0; }},
        {"firmware path", [&] { return vorex_c_write_firmware_image(handle, nullptr, nullptr, nullptr) == 0; }},
        {"flush_firmware", [] { return vorex_c_flush_firmware_image(nullptr) == 0; }},
        {"read_firmware_checksum handle", [&] { return vorex_c_read_firmware_checksum(nullptr, &checksum) == 0; }},
        {"read_firmware_checksum out", [&] { return vorex_c_read_firmware_checksum(handle, nullptr) == 0; }},
        {"firmware_file_checksum path", [&] { return vorex_c_firmware_file_checksum(nullptr, &checksum) == 0; }},
        {"firmware_file_checksum out", [] { return vorex_c_firmware_file_checksum("x", nullptr) == 0; }},
        {"read_log handle", [&] { return vorex_c_read_log(nullptr, 0, records, 1) == 0; }},
        {"read_log records", [&] { return vorex_c_read_log(handle, 0, nullptr, 1) == 0; }},
        {"read_log_record_count", [] { return vorex_c_read_log_record_count(nullptr) == 0; }},
        {"read_log_record_count_checked handle",
         [] {
             unsigned int untouched = 5;
             return vorex_c_read_log_record_count_checked(nullptr, &untouched) == 0 && untouched == 5;
         }},
        {"read_log_record_count_checked count", [&] { return vorex_c_read_log_record_count_checked(handle, nullptr) == 0; }},
        {"info", [] { return vorex_c_info(nullptr) == nullptr; }},
        {"params", [] { return vorex_c_params(nullptr) == nullptr; }},
        {"error_msg", [] { return vorex_c_error_msg(nullptr) == nullptr; }},
        {"open", [] { return vorex_c_open(nullptr, 0) == nullptr; }},
        {"share", [] { return vorex_c_share(nullptr) == nullptr; }},
        {"list_count", [] { return vorex_c_list_count(nullptr) == 0; }},
        {"list_session", [] { return vorex_c_list_session(nullptr, 0) == nullptr; }},
        {"group_size", [] { return vorex_c_group_size(-1) == 0 && vorex_c_group_size(VOREX_C_GROUP_COUNT) == 0; }},
    };
    for (const auto& [name, refused] : refusals) {
        EXPECT_TRUE(refused()) << name;
        EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_INVALID_ARGUMENT) << name;
        EXPECT_STRNE(vorex_c_last_error_text(), "No error") << name;
    }
    vorex_c_disconnect(nullptr);
    vorex_c_free_session(nullptr);
    vorex_c_free_list(nullptr);

    EXPECT_STREQ(vorex_core::error_text(), "Malformed packet") << "the process-wide text untouched";
    EXPECT_EQ(sim->service(0).wire_size(), 0u);
}

// Each index reaches its own group: the bytes written land at that group's
// place in the sensor's block, and a read without a record fills that
// place of the cache.
TEST_F(c_interface_test, group_index_selects_the_group_of_that_place_in_the_block) {
    const vorex_c_user_params_t layout{};
    const std::vector<std::pair<std::size_t, std::size_t>> places = {
        {offsetof(vorex_c_user_params_t, general), sizeof layout.general},
        {offsetof(vorex_c_user_params_t, sysmon), sizeof layout.sysmon},
        {offsetof(vorex_c_user_params_t, tavikcompat), sizeof layout.tavikcompat},
        {offsetof(vorex_c_user_params_t, sensor), sizeof layout.sensor},
        {offsetof(vorex_c_user_params_t, roi), sizeof layout.roi},
        {offsetof(vorex_c_user_params_t, network), sizeof layout.network},
        {offsetof(vorex_c_user_params_t, stream), sizeof layout.stream},
        {offsetof(vorex_c_user_params_t, image_processing), sizeof layout.image_processing},
        {offsetof(vorex_c_user_params_t, laser), sizeof layout.laser},
        {offsetof(vorex_c_user_params_t, inputs), sizeof layout.inputs},
        {offsetof(vorex_c_user_params_t, outputs), sizeof layout.outputs},
    };
    ASSERT_EQ(places.size(), std::size_t{VOREX_C_GROUP_COUNT});
    for (int group = 0; group < VOREX_C_GROUP_COUNT; ++group) {
        SCOPED_TRACE(group);
        const auto [offset, size] = places[static_cast<std::size_t>(group)];
        ASSERT_EQ(vorex_c_group_size(group), size);
        // One byte more than the group: the layer takes the group's size.
        bytes written(size + 1, static_cast<std::uint8_t>(0xA0 + group));
        ASSERT_TRUE(vorex_c_write_group(handle, group, written.data(), written.size()));
        const vorex_user_params_t device = sim->device(0).parameters();
        const auto* block = reinterpret_cast<const std::uint8_t*>(&device);
        EXPECT_EQ(bytes(block + offset, block + offset + size), bytes(written.begin(), written.end() - 1));

        std::memset(vorex_c_params(handle), 0, sizeof(vorex_c_user_params_t));
        ASSERT_TRUE(vorex_c_read_group(handle, group, nullptr, 0));
        const auto* cache = reinterpret_cast<const std::uint8_t*>(vorex_c_params(handle));
        EXPECT_EQ(bytes(cache + offset, cache + offset + size), bytes(block + offset, block + offset + size));
        EXPECT_EQ(static_cast<std::size_t>(std::count(cache, cache + sizeof(vorex_c_user_params_t), 0)),
                  sizeof(vorex_c_user_params_t) - size);
    }
}

// Too small a buffer fails and says what the profile needed; a profile that
// fits arrives whole, raw values only when asked for.
TEST_F(c_interface_test, profile_capacities_report_what_the_profile_needs) {
    const bytes datagram = single_value_profile({0, 8, 0, 6, 2});
    vorex_c_profile_header_t header{};
    std::vector<vorex_c_point_t> points(4, vorex_c_point_t{-1, -1});
    std::vector<std::uint16_t> raw(648, 0xFFFF);
    std::size_t point_count = 0;
    std::size_t raw_count = 0;
    struct attempt {
        std::size_t point_capacity;
        std::uint16_t* raw_values;
        std::size_t raw_capacity;
        int result;
    };
    const std::vector<attempt> attempts = {
        {2, nullptr, 0, 0},          // three points do not fit in two
        {3, raw.data(), 647, 0},     // 648 raw values do not fit in 647
        {3, nullptr, 0, 1},          // raw values not wanted
        {3, raw.data(), 648, 1},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.point_capacity * 1000 + a.raw_capacity);
        push_profile(datagram);
        EXPECT_EQ(vorex_c_get_result(handle, &header, points.data(), a.point_capacity, &point_count, a.raw_values,
                                     a.raw_capacity, &raw_count),
                  a.result);
        EXPECT_EQ(point_count, 3u);
        EXPECT_EQ(raw_count, 648u);
        EXPECT_EQ(header.data_type, a.result ? 16 : 0) << "a header only for a profile that fits";
        if (!a.result) {
            EXPECT_EQ(points[0].x, -1.0) << "no points for a profile that does not fit";
        }
        if (a.raw_values) {
            EXPECT_EQ(raw[1], a.result ? 8 : 0xFFFF);
        }
    }
    EXPECT_EQ(points[0].x, 1.0);
    EXPECT_EQ(points[0].z, 2.0);
    EXPECT_EQ(points[2].x, 4.0);
    EXPECT_EQ(points[2].z, 0.5);
    EXPECT_EQ(points[3].x, -1.0) << "nothing written past the points";
    EXPECT_EQ(raw[3], 6);
    EXPECT_EQ(raw[5], 0);
}

// A session on loopback whose data port nothing ever sends to.
vorex_c_session* silent_handle() {
    const vorex_device_info_t record = make_record(0x0A0B0C0D, loopback, mask_8, free_port(), free_port());
    return vorex_c_open(c_record(record), 0);
}

// An empty receive is "no profile" by the caller's own status, while
// another thread's calls fail all along and overwrite the shared text.
TEST_F(c_interface_test, an_empty_get_result_is_no_profile_while_another_thread_fails) {
    vorex_c_session* silent = silent_handle();
    ASSERT_TRUE(vorex_c_connect(silent));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread failing([&] {
        while (!stop) {
            EXPECT_EQ(vorex_c_reset_params(handle), 0);
            EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_NOT_IMPLEMENTED);
            ++failures;
        }
    });
    vorex_c_profile_header_t header{};
    std::vector<vorex_c_point_t> points(VOREX_C_MAX_POINTS);
    for (int n = 0; n < 20; ++n) {
        std::size_t count = 99;
        EXPECT_EQ(vorex_c_get_result(silent, &header, points.data(), points.size(), &count, nullptr, 0, nullptr), 0);
        EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_TIMED_OUT) << n;
        EXPECT_STREQ(vorex_c_last_error_text(), "Nothing came within the wait");
        EXPECT_EQ(count, 0u);
    }
    stop = true;
    failing.join();
    EXPECT_GT(failures.load(), 0);
    vorex_c_free_session(silent);
}

// Each thread keeps its own last error; its text is static storage that
// stays readable after cleanup, which frees the process-wide text.
TEST_F(c_interface_test, the_last_error_is_each_threads_own_and_outlives_cleanup) {
    EXPECT_EQ(vorex_c_reset_params(handle), 0);
    const char* not_implemented = vorex_c_last_error_text();
    EXPECT_STREQ(not_implemented, "Not implemented");
    int other_code = -1;
    std::string other_text;
    std::thread other([&] {
        other_code = vorex_c_last_error();  // a fresh thread: nothing yet
        EXPECT_EQ(vorex_c_read_group(nullptr, VOREX_C_LASER, nullptr, 0), 0);
        EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_INVALID_ARGUMENT);
        other_text = vorex_c_last_error_text();
    });
    other.join();
    EXPECT_EQ(other_code, VOREX_C_STATUS_OK);
    EXPECT_EQ(other_text, "Null session handle");
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_NOT_IMPLEMENTED) << "untouched by the other thread";

    // A second start keeps the socket layer, and with it the simulated
    // sensor's sockets, up through the cleanup (Winsock counts its users).
    ASSERT_TRUE(vorex_c_init());
    vorex_c_cleanup();
    EXPECT_STREQ(not_implemented, "Not implemented") << "static storage, not the state cleanup freed";
    EXPECT_EQ(vorex_c_read_group(handle, VOREX_C_LASER, nullptr, 0), 0);
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_NOT_INITIALISED);
    EXPECT_STREQ(vorex_c_last_error_text(), "Library not initialised");
    EXPECT_EQ(vorex_c_search(nullptr), nullptr) << "a search outside init fails and says why";
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_NOT_INITIALISED);
    vorex_c_disconnect(handle);
    const int descriptors = open_descriptors();
    EXPECT_EQ(vorex_c_connect(handle), 0) << "no sockets after cleanup";
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_NOT_INITIALISED);
    EXPECT_EQ(open_descriptors(), descriptors);
    ASSERT_TRUE(vorex_c_init());
}

// A service-only handle works beside one that holds the data port, and
// refuses profiles clearly.
TEST_F(c_interface_test, a_service_only_connection_works_beside_the_data_port_holder) {
    vorex_c_session* service = vorex_c_open(vorex_c_info(handle), 0);
    ASSERT_TRUE(vorex_c_connect_service_only(service));
    std::uint8_t laser[36];
    EXPECT_TRUE(vorex_c_read_group(service, VOREX_C_LASER, laser, sizeof laser));
    vorex_c_profile_header_t header{};
    vorex_c_point_t points[1];
    std::size_t count = 0;
    EXPECT_EQ(vorex_c_get_result(service, &header, points, 1, &count, nullptr, 0, nullptr), 0);
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_SERVICE_ONLY);
    vorex_c_free_session(service);
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stamped call decodes into the caller's arrays the bits the library's
// decoder gives a record, and stamps the datagram between its sending and
// the call's return; a wait that brings nothing leaves the stamp alone.
TEST_F(c_interface_test, the_stamped_call_decodes_into_the_callers_arrays_with_the_arrival_time) {
    bytes datagram = single_value_profile({0, 8, 0, 6, 2});
    datagram[0] = 18;  // 1296 samples: the rest are zeros
    datagram.resize(64 + 1296 * 2, 0);
    vorex_profile want;
    ASSERT_EQ(vorex_data::decode_profile(datagram.data(), datagram.size(), want), vorex_data::decode_outcome::accepted);

    vorex_c_profile_header_t header{};
    std::vector<vorex_c_point_t> points(VOREX_C_MAX_POINTS);
    std::vector<std::uint16_t> raw(VOREX_C_MAX_POINTS);
    std::size_t point_count = 0, raw_count = 0;
    std::int64_t received = -1;
    const std::int64_t sent = wall_ns();
    push_profile(datagram);
    ASSERT_EQ(vorex_c_get_result_stamped(handle, &header, points.data(), points.size(), &point_count, raw.data(),
                                         raw.size(), &raw_count, &received),
              1);
    const std::int64_t returned = wall_ns();
    EXPECT_GE(received, sent);
    EXPECT_LE(received, returned);
    EXPECT_EQ(std::memcmp(&header, datagram.data(), sizeof header), 0);
    ASSERT_EQ(point_count, want.points.size());
    EXPECT_EQ(std::memcmp(points.data(), want.points.data(), point_count * sizeof(vorex_point_t)), 0);
    ASSERT_EQ(raw_count, want.raw_values.size());
    EXPECT_TRUE(std::equal(want.raw_values.begin(), want.raw_values.end(), raw.begin()));

    const std::int64_t kept = received;
    EXPECT_EQ(vorex_c_get_result_stamped(handle, &header, points.data(), points.size(), &point_count, nullptr, 0,
                                         nullptr, &received),
              0);
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_TIMED_OUT);
    EXPECT_EQ(received, kept);
}

TEST(c_interface_version, the_library_serves_the_header_it_was_built_with) {
    const std::uint32_t version = vorex_c_interface_version();
    EXPECT_EQ(version, std::uint32_t{VOREX_C_VERSION});
    EXPECT_EQ(version >> 16, std::uint32_t{VOREX_C_VERSION_MAJOR});
    EXPECT_TRUE(VOREX_C_VERSION_COMPATIBLE(version));
    EXPECT_TRUE(VOREX_C_VERSION_COMPATIBLE(version + (1u << 8))) << "a later minor version has it all";
    EXPECT_FALSE(VOREX_C_VERSION_COMPATIBLE(version + (1u << 16))) << "another major version does not";
    if (VOREX_C_VERSION_MINOR > 0) {
        EXPECT_FALSE(VOREX_C_VERSION_COMPATIBLE(version - (1u << 8))) << "an older minor version lacks functions";
    }
    EXPECT_NE(version, vorex_c_version()) << "the interface's version, not the library's constant";
}

// Copies in and out of the cache: what goes in is what a write with no
// record sends, and a copy out taken while another thread's writes change
// the cache is always one whole block (each fills it with one byte).
TEST_F(c_interface_test, parameters_cross_by_copy_and_a_copy_never_sees_half_a_block) {
    vorex_c_user_params_t in;
    std::memset(&in, 0x3C, sizeof in);
    ASSERT_TRUE(vorex_c_set_cached_params(handle, &in));
    ASSERT_TRUE(vorex_c_write_params(handle, nullptr));
    const vorex_user_params_t device = sim->device(0).parameters();
    EXPECT_EQ(std::memcmp(&device, &in, sizeof in), 0);

    std::atomic<bool> stop{false};
    std::thread writing([&] {
        for (std::uint8_t fill = 1; !stop; ++fill) {
            vorex_c_user_params_t block;
            std::memset(&block, fill, sizeof block);
            EXPECT_TRUE(vorex_c_write_params(handle, &block));
        }
    });
    for (int n = 0; n < 200; ++n) {
        vorex_c_user_params_t out;
        ASSERT_TRUE(vorex_c_get_cached_params(handle, &out));
        const auto* b = reinterpret_cast<const std::uint8_t*>(&out);
        ASSERT_EQ(std::count(b, b + sizeof out, b[0]), static_cast<std::ptrdiff_t>(sizeof out)) << n;
    }
    stop = true;
    writing.join();
}

// The firmware path is UTF-8, non-ASCII names included (on Windows they
// reach the file system as UTF-16).
TEST_F(c_interface_test, a_firmware_path_in_utf8_names_the_file) {
    temp_dir dir;
    const std::string path = dir.path("firmw\xc3\xa4re-\xe2\x9c\x93.bin");
    {
        std::ofstream out(std::filesystem::u8path(path), std::ios::binary);
        const bytes image = firmware_pattern(3000);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    ASSERT_TRUE(vorex_c_write_firmware_image(handle, path.c_str(), nullptr, nullptr)) << vorex_c_last_error_text();
    EXPECT_EQ(sim->device(0).firmware().received, 3000u);
    // What the sensor holds, checked against the file before a commit.
    std::uint16_t held = 0, made = 0;
    ASSERT_TRUE(vorex_c_read_firmware_checksum(handle, &held));
    ASSERT_TRUE(vorex_c_firmware_file_checksum(path.c_str(), &made));
    EXPECT_EQ(held, made);
    EXPECT_EQ(vorex_c_firmware_file_checksum(dir.path("missing.bin").c_str(), &made), 0);
    EXPECT_EQ(vorex_c_last_error(), VOREX_C_STATUS_OPEN_FILE);
}

// A second handle shares the session: freeing the first leaves it
// connected and working; the last one closes its sockets.
TEST_F(c_interface_test, shared_handle_outlives_the_first_and_the_last_closes_the_sockets) {
    const int open_with_session = open_descriptors();
    vorex_c_session* second = vorex_c_share(handle);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(vorex_c_info(second), vorex_c_info(handle)) << "the same session, not a copy";
    vorex_c_free_session(handle);
    handle = nullptr;
    EXPECT_EQ(open_descriptors(), open_with_session);
    EXPECT_TRUE(vorex_c_flush_params(second));
    vorex_c_free_session(second);
    EXPECT_EQ(open_descriptors(), open_with_session - 2);
}

void record_progress(std::uint64_t done, std::uint64_t total, void* context) {
    static_cast<std::vector<std::pair<std::uint64_t, std::uint64_t>>*>(context)->emplace_back(done, total);
}

TEST_F(c_interface_test, progress_reaches_the_callback_with_its_context) {
    temp_dir dir;
    const bytes image = firmware_pattern(5000);
    const std::string path = dir.write("image.bin", image);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ASSERT_TRUE(vorex_c_write_firmware_image(handle, path.c_str(), record_progress, &calls));
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].second, 5000u);
        if (i > 0) {
            EXPECT_GT(calls[i].first, calls[i - 1].first);
        }
    }
    EXPECT_EQ(calls.back().first, 5000u);
    // Without a callback the same upload runs through the plain overload.
    ASSERT_TRUE(vorex_c_write_firmware_image(handle, path.c_str(), nullptr, &calls));
    EXPECT_EQ(sim->device(0).firmware().received, 5000u);
    EXPECT_TRUE(vorex_c_flush_firmware_image(handle));
}

// The list owns its handles: freeing one of them alone is ignored, and a
// shared handle keeps its session after the list is gone. In a private
// network, since it searches.
class c_interface_discovery : public ::testing::Test {
protected:
    void TearDown() override {
        if (initialised) vorex_c_cleanup();
        expect_descriptors_as_before(descriptors_before);
    }
    const int descriptors_before = open_descriptors();
    bool initialised = false;
};

TEST_F(c_interface_discovery, list_owns_its_handles_and_a_shared_one_outlives_it) {
    ASSERT_TRUE(enter_private_network(two_veth_adapters()));
    ASSERT_TRUE(wait_for_adapters(3));
    vorex_test_seam::set_receive_timeout_ms(test_timeout_ms);
    ASSERT_TRUE(vorex_c_init());
    initialised = true;
    std::vector<vorex_sim::device_config> configs(2);
    configs[0].serial = 4242;
    configs[0].ip_address = ipv4("198.18.0.1");
    configs[1].serial = 4243;
    configs[1].ip_address = ipv4("198.18.1.1");
    configs[1].mac[5] = 2;  // a sensor of its own, not the first one again
    for (vorex_sim::device_config& c : configs) c.subnet_mask = ipv4("255.255.255.0");
    vorex_sim::sensor_sim sim(configs, true);

    int done = 0;
    vorex_c_session_list* list = vorex_c_search(&done);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(vorex_c_list_count(list), 2u);
    EXPECT_EQ(vorex_c_list_session(list, 2), nullptr);
    vorex_c_session* first = vorex_c_list_session(list, 0);
    const std::uint32_t first_serial = vorex_c_info(first)->serial;
    vorex_c_free_session(first);  // the list's: ignored (under ASan, a use after free below if not)
    EXPECT_EQ(std::uint32_t{vorex_c_info(first)->serial}, first_serial);
    vorex_c_session* kept = vorex_c_share(vorex_c_list_session(list, 1));
    vorex_c_free_list(list);

    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(first_serial + vorex_c_info(kept)->serial, 4242u + 4243u) << "both sensors, once each";
    ASSERT_TRUE(vorex_c_connect(kept));
    EXPECT_TRUE(vorex_c_flush_params(kept));
    vorex_c_free_session(kept);
}

}  // namespace
}  // namespace vorex_test
