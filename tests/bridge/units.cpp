// What vorex-bridge decides before DDS sees it: names, the message layout
// a ROS 2 subscriber reads, the unit conversion, and the health it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "diagnostic_msgs/msg/DiagnosticArray.h"
#include "health.h"
#include "messages.h"

namespace {

using namespace vorex_bridge;
using namespace std::chrono_literals;

// A wall_time that many nanoseconds after its epoch, so the stamps below split predictably into
// seconds and nanoseconds.
wall_time at_ns(std::int64_t ns) { return wall_time(std::chrono::nanoseconds(ns)); }

// The float's IEEE bits in little-endian order whatever the host's byte order: -0.1f, whose bits
// are 0xbdcccccd, gives cd cc cc bd.
std::vector<std::uint8_t> le_bytes(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24)};
}

TEST(bridge_names, topics_frames_and_type_names_are_those_ros2_uses) {
    // Topic names are the ROS 2 names with the rt/ prefix used on DDS, the serial in decimal.
    const sensor_topics t = topics_for(1001);
    EXPECT_EQ(t.points, "rt/vorex/s1001/points");
    EXPECT_EQ(t.image, "rt/vorex/s1001/image");
    EXPECT_EQ(t.device_info, "rt/vorex/s1001/device_info");
    EXPECT_STREQ(diagnostics_topic, "rt/diagnostics");
    // The largest 32-bit serial is printed in full as unsigned, never wrapped to a negative
    // number.
    EXPECT_EQ(topics_for(4294967295u).points, "rt/vorex/s4294967295/points");

    const struct {
        const char* pattern;
        std::uint32_t serial;
        const char* frame;
    } frames[] = {{default_frame_id, 1001, "vorex_s1001"},
                  {"laser", 7, "laser"},
                  {"{serial}/{serial}", 7, "7/7"},
                  {"cell2_{serial}_optical", 42, "cell2_42_optical"},
                  {"{seria}", 1, "{seria}"}};
    // Every {serial} is replaced, each occurrence of it; a pattern without one is used as it
    // stands, and a misspelled placeholder is left literal rather than rejected.
    for (const auto& f : frames) EXPECT_EQ(frame_id_for(f.pattern, f.serial), f.frame) << f.pattern;

    const struct {
        const dds_topic_descriptor_t* type;
        const char* name;
    } types[] = {{&sensor_msgs_msg_dds__PointCloud2__desc, "sensor_msgs::msg::dds_::PointCloud2_"},
                 {&sensor_msgs_msg_dds__Image__desc, "sensor_msgs::msg::dds_::Image_"},
                 {&diagnostic_msgs_msg_dds__DiagnosticArray__desc, "diagnostic_msgs::msg::dds_::DiagnosticArray_"},
                 {&vorex_msgs_msg_dds__DeviceInfo__desc, "vorex_msgs::msg::dds_::DeviceInfo_"}};
    // The registered DDS type names must be the package::msg::dds_::Type_ form that ROS 2
    // subscribers look for.
    for (const auto& t2 : types) EXPECT_STREQ(t2.type->m_typename, t2.name);
}

TEST(bridge_point_cloud, one_row_of_float32_metres_x_y_z_little_endian) {
    vorex_profile p{};
    p.points = {{-100.0, 500.0}, {0.025, 250.02}, {120.0, 0.02}};
    point_cloud cloud("vorex_s1001");
    // 1700000000123456789 ns splits into 1700000000 s and 123456789 ns.
    const auto& m = cloud.fill(p, at_ns(1700000000123456789));
    EXPECT_EQ(m.header.stamp.sec, 1700000000);
    EXPECT_EQ(m.header.stamp.nanosec, 123456789u);
    EXPECT_STREQ(m.header.frame_id, "vorex_s1001");
    EXPECT_EQ(m.height, 1u);
    EXPECT_EQ(m.width, 3u);
    EXPECT_EQ(m.point_step, 12u);
    // row_step is width times point_step: 3 points of 12 bytes (three float32 each) make 36.
    EXPECT_EQ(m.row_step, 36u);
    EXPECT_FALSE(m.is_bigendian);
    EXPECT_TRUE(m.is_dense);
    ASSERT_EQ(m.fields._length, 3u);
    const char* names[] = {"x", "y", "z"};
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_STREQ(m.fields._buffer[i].name, names[i]);
        EXPECT_EQ(m.fields._buffer[i].offset, 4 * i);
        EXPECT_EQ(m.fields._buffer[i].datatype, 7);  // FLOAT32
        EXPECT_EQ(m.fields._buffer[i].count, 1u);
    }
    ASSERT_EQ(m.data._length, 36u);
    // -100 mm is -0.1 m: float32 0xbdcccccd, stored low byte first.
    const std::vector<std::uint8_t> first(m.data._buffer, m.data._buffer + 12);
    // Point 0: x is -100 mm, so -0.1 m; y is 0, four zero bytes; z is 500 mm, so 0.5 m, float32
    // 0x3f000000, again low byte first.
    EXPECT_EQ(first, (std::vector<std::uint8_t>{0xcd, 0xcc, 0xcc, 0xbd, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x3f}));
    // Each point's x and z are the profile's millimetres divided by 1000 and narrowed to float.
    for (std::size_t i = 0; i < p.points.size(); ++i) {
        const std::uint8_t* at = m.data._buffer + 12 * i;
        EXPECT_EQ(std::vector<std::uint8_t>(at, at + 4), le_bytes(static_cast<float>(p.points[i].x / 1000.0)));
        EXPECT_EQ(std::vector<std::uint8_t>(at + 8, at + 12), le_bytes(static_cast<float>(p.points[i].z / 1000.0)));
    }

    // A smaller profile after it, and one a divisor of 0 made infinite.
    p.points = {{std::numeric_limits<double>::infinity(), 1.0}};
    // The same cloud object is refilled: width, row_step and data length follow the new point
    // count instead of keeping the earlier size, and a non-finite coordinate clears is_dense.
    const auto& n = cloud.fill(p, at_ns(5));
    EXPECT_EQ(n.width, 1u);
    EXPECT_EQ(n.row_step, 12u);
    EXPECT_EQ(n.data._length, 12u);
    EXPECT_FALSE(n.is_dense);
    p.points.clear();
    // An empty profile gives a zero-width cloud with no data, still dense since it has no
    // non-finite point.
    const auto& e = cloud.fill(p, at_ns(6));
    EXPECT_EQ(e.width, 0u);
    EXPECT_EQ(e.data._length, 0u);
    EXPECT_TRUE(e.is_dense);
}

TEST(bridge_messages, image_and_device_record) {
    camera_image image("f");
    // 2500000000 ns gives 2 s and 500000000 ns.
    const auto& m = image.stamp(at_ns(2500000000));
    EXPECT_EQ(m.header.stamp.sec, 2);
    EXPECT_EQ(m.header.stamp.nanosec, 500000000u);
    EXPECT_EQ(m.width, 648u);
    EXPECT_EQ(m.height, 488u);
    // mono8 uses one byte per pixel, so step equals width and the data is 648 * 488 = 316224
    // bytes.
    EXPECT_EQ(m.step, 648u);
    EXPECT_STREQ(m.encoding, "mono8");
    EXPECT_EQ(m.data._length, 316224u);
    // The message's data points at the image object's own pixel buffer, so pixels written there
    // are what the message carries.
    EXPECT_EQ(m.data._buffer, image.pixels());

    vorex_device_info_t r{};
    r.serial = 1001;
    const std::uint8_t ip[4] = {198, 18, 1, 10}, mask[4] = {255, 255, 255, 0};
    // The address bytes are stored in memory order and come out dotted in that same order.
    std::memcpy(&r.ip_address, ip, 4);
    std::memcpy(&r.subnet_mask, mask, 4);
    r.data_port = 50020;
    r.service_port = 50030;
    r.image_packet_size = 1400;
    const std::uint8_t mac[6] = {0x02, 0x56, 0x58, 0x00, 0x0a, 0xff};
    std::memcpy(r.mac_address, mac, 6);
    const device_info d(r);
    EXPECT_EQ(d.message().serial, 1001u);
    EXPECT_STREQ(d.message().ip_address, "198.18.1.10");
    EXPECT_STREQ(d.message().subnet_mask, "255.255.255.0");
    // The MAC comes out as six lower-case two-digit hex bytes joined by colons.
    EXPECT_STREQ(d.message().mac_address, "02:56:58:00:0a:ff");
    EXPECT_EQ(d.message().data_port, 50020);
    EXPECT_EQ(d.message().service_port, 50030);
    EXPECT_EQ(d.message().image_packet_size, 1400);
}

TEST(bridge_health, level_message_and_counts) {
    // One `now` shared by every case, so each quiet time is exact relative to it.
    const auto now = steady::now();
    sensor_health h;
    h.serial = 1005;
    h.profiles = 12345;
    h.malformed = 2;
    h.unpublished = 3;
    h.kernel_drops = 7;
    h.profiles_per_second = 499.96;
    // Not connected is an error with or without a last error text; a quiet time under 1 s is ok,
    // or warn when `trouble` is set; from 1 s on it is stale even with trouble, and the message
    // gives the quiet time to one decimal.
    const struct {
        bool connected;
        std::chrono::milliseconds quiet;
        bool trouble;
        const char* error;
        level expected;
        const char* message;
        const char* stale;
    } cases[] = {
        {false, 0ms, false, "Failed to bind data socket", level::error, "not connected: Failed to bind data socket", "false"},
        {false, 0ms, false, "", level::error, "not connected", "false"},
        {true, 999ms, false, "", level::ok, "streaming", "false"},
        {true, 999ms, true, "Malformed packet", level::warn, "streaming, with malformed datagrams, kernel drops or unpublished profiles", "false"},
        {true, 1000ms, false, "", level::stale, "stale: no profile for 1.0 s", "true"},
        {true, 2500ms, true, "", level::stale, "stale: no profile for 2.5 s", "true"},
    };
    for (const auto& c : cases) {
        h.connected = c.connected;
        h.last_profile = now - c.quiet;
        h.last_error = c.error;
        // A fresh status and report for each case, so nothing carries over from the case before.
        health_status status;
        health_report report;
        const std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> statuses = {status.fill(h, now, c.trouble)};
        // 3000000001 ns gives 3 s and 1 ns.
        const auto& a = report.fill(statuses, at_ns(3000000001));
        ASSERT_EQ(a.status._length, 1u);
        EXPECT_EQ(a.header.stamp.sec, 3);
        EXPECT_EQ(a.header.stamp.nanosec, 1u);
        const auto& s = a.status._buffer[0];
        EXPECT_EQ(s.level, static_cast<std::uint8_t>(c.expected)) << c.message;
        EXPECT_STREQ(s.message, c.message);
        EXPECT_STREQ(s.name, "vorex-bridge: s1005");
        EXPECT_STREQ(s.hardware_id, "vorex_s1005");
        // Collected into a map, so the order of the keys in the message does not matter, while a
        // missing or extra key changes the comparison.
        std::map<std::string, std::string> values;
        for (std::uint32_t i = 0; i < s.values._length; ++i) values[s.values._buffer[i].key] = s.values._buffer[i].value;
        // 499.96 profiles/s is reported rounded to one decimal, 500.0; the counters appear as the
        // whole numbers given.
        EXPECT_EQ(values, (std::map<std::string, std::string>{{"profiles_per_second", "500.0"},
                                                              {"profiles", "12345"},
                                                              {"malformed", "2"},
                                                              {"unpublished", "3"},
                                                              {"kernel_drops", "7"},
                                                              {"connected", c.connected ? "true" : "false"},
                                                              {"stale", c.stale},
                                                              {"last_error", c.error}}));
    }
    // A negative kernel drop count is reported as the word unknown, not as -1.
    h.kernel_drops = -1;
    health_status status;
    status.fill(h, now, false);
    EXPECT_EQ(status.value("kernel_drops"), "unknown");
}

}  // namespace
