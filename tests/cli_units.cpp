// vorexctl's own logic, called directly: sensor selection, addresses, hex
// dumps, output lines, progress lines, plot layout and picture files.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "format.h"
#include "hexdump.h"
#include "picture.h"
#include "plot.h"
#include "progress.h"
#include "select.h"

namespace vorexctl {
namespace {

// Parses dotted text for test fixtures. A bad string records a non-fatal failure that names the
// text and returns 0, because parse_dotted leaves its output untouched on failure.
std::uint32_t address(const char* text) {
    std::uint32_t a = 0;
    EXPECT_TRUE(parse_dotted(text, &a)) << text;
    return a;
}

// Builds a device record in which only the serial, the IP and the last MAC byte vary. The mask,
// ports, packet size and MAC prefix are fixed, and value-initialising zeroes every other field.
vorex_device_info_t record(std::uint32_t serial, const char* ip, std::uint8_t mac_last) {
    vorex_device_info_t r{};
    r.serial = serial;
    r.ip_address = address(ip);
    r.subnet_mask = address("255.255.255.0");
    r.service_port = 50030;
    r.data_port = 50020;
    const std::uint8_t mac[6] = {0x02, 0x56, 0x58, 0x00, 0x00, mac_last};
    std::memcpy(r.mac_address, mac, 6);
    r.image_packet_size = 1400;
    return r;
}

// --- Selection -------------------------------------------------------------

struct selection_case {
    const char* name;
    std::vector<vorex_device_info_t> found;
    selector wanted;
    // The expected position in found, or -1 when select_sensor must refuse. In every case below,
    // an empty error goes with a non-negative index.
    int index;
    const char* error;
};

// Each builder sets one criterion and leaves the selector's other criteria at their defaults.
selector by_serial(std::uint32_t s) {
    selector w;
    w.serial = s;
    return w;
}
selector by_ip(const char* ip) {
    selector w;
    w.ip = address(ip);
    return w;
}
// Uses the same five-byte prefix as record, so by_mac(n) matches the record built with mac_last n.
selector by_mac(std::uint8_t last) {
    selector w;
    w.mac = mac_address{{0x02, 0x56, 0x58, 0x00, 0x00, last}};
    return w;
}

// A table-driven test that checks both the chosen index and the exact error text. Error texts list
// each candidate as "serial at ip" in the order found.
TEST(cli_selection, picks_exactly_one_sensor_or_says_why_not) {
    // Two sensors share serial 2 (one serial, two MACs happens when a
    // sensor is replaced by a spare programmed alike).
    const std::vector<vorex_device_info_t> three = {record(1, "10.0.0.1", 1), record(2, "10.0.0.2", 2),
                                                    record(2, "10.0.0.3", 3)};
    // Serial 2 alone matches two records. Adding MAC last byte 3 narrows it to the third record,
    // at index 2.
    selector serial_and_mac = by_serial(2);
    serial_and_mac.mac = by_mac(3).mac;
    selector serial_and_wrong_ip = by_serial(1);
    serial_and_wrong_ip.ip = address("10.0.0.2");
    const selection_case cases[] = {
        {"none found", {}, {}, -1, "no sensor found"},
        {"none found, with a choice", {}, by_serial(1), -1, "no sensor found"},
        {"the only one", {record(7, "10.0.0.9", 9)}, {}, 0, ""},
        {"several, no choice", three, {}, -1,
         "3 found (1 at 10.0.0.1, 2 at 10.0.0.2, 2 at 10.0.0.3); choose one with --serial, --ip or --mac"},
        {"by serial", three, by_serial(1), 0, ""},
        {"by ip", three, by_ip("10.0.0.3"), 2, ""},
        {"by mac", three, by_mac(2), 1, ""},
        {"serial and mac together", three, serial_and_mac, 2, ""},
        {"a serial two share", three, by_serial(2), -1,
         "2 sensors match serial 2 (2 at 10.0.0.2, 2 at 10.0.0.3); narrow the choice with --serial, --ip or --mac"},
        {"unknown serial", three, by_serial(9), -1, "no sensor with serial 9 (3 found)"},
        {"unknown mac", three, by_mac(0xAB), -1, "no sensor with MAC 02:56:58:00:00:ab (3 found)"},
        {"criteria that disagree", three, serial_and_wrong_ip, -1,
         "no sensor with serial 1, IP 10.0.0.2 (3 found)"},
    };
    // Streaming c.name marks which table row failed, since one test runs all rows.
    for (const selection_case& c : cases) {
        const selection s = select_sensor(c.found, c.wanted);
        EXPECT_EQ(s.index, c.index) << c.name;
        EXPECT_EQ(s.error, c.error) << c.name;
    }
}

// --- Addresses ---------------------------------------------------------------

TEST(cli_addresses, dotted_text_is_in_wire_order_and_strict) {
    // parse_dotted writes the octets in memory order, not as a numeric host-order value. The byte
    // checks below hold on any host, but the integer value itself depends on endianness.
    std::uint32_t a = 0;
    ASSERT_TRUE(parse_dotted("198.18.1.2", &a));
    const auto* b = reinterpret_cast<const std::uint8_t*>(&a);
    EXPECT_EQ(b[0], 198);  // first octet first in memory, as the device record holds it
    EXPECT_EQ(b[3], 2);
    EXPECT_EQ(dotted(a), "198.18.1.2");
    // All-ones is the same in either byte order, so this checks formatting without depending on
    // the host.
    EXPECT_EQ(dotted(0xFFFFFFFF), "255.255.255.255");
    // Rejects a wrong octet count, a value over 255, surrounding spaces, empty or non-digit
    // octets, signs, and an octet longer than three digits even when its value would fit.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "a.b.c.d",
                            "1.2.3.-4", "1.2.3.0004"}) {
        // The sentinel 77 proves that a failed parse leaves the output unchanged.
        std::uint32_t untouched = 77;
        EXPECT_FALSE(parse_dotted(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, 77u) << bad;
    }
}

// Hex digits may be either case on input, and the text is always written in lower case. Colons and
// hyphens are both accepted as separators.
TEST(cli_addresses, mac_text_round_trips_with_either_separator) {
    mac_address m{};
    ASSERT_TRUE(parse_mac("02:56:58:0A:bc:FF", &m));
    EXPECT_EQ(m, (mac_address{{0x02, 0x56, 0x58, 0x0A, 0xBC, 0xFF}}));
    EXPECT_EQ(mac_text(m.data()), "02:56:58:0a:bc:ff");
    ASSERT_TRUE(parse_mac("02-56-58-00-00-01", &m));
    EXPECT_EQ(m[5], 0x01);
    // Rejects five or seven groups, a non-hex digit, a misplaced separator, and a single-digit
    // group.
    for (const char* bad : {"", "02:56:58:00:00", "02:56:58:00:00:01:02", "02:56:58:00:00:0g", "0256:58:00:00:01:",
                            "02:56:58:00:00:1"})
        EXPECT_FALSE(parse_mac(bad, &m)) << bad;
}

// --- Hex dumps -----------------------------------------------------------------

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> out(size);
    // Byte i is i*7+41 mod 256. For example, i=0 gives 0x29, i=1 gives 0x30 and i=16 gives 153
    // (0x99), which matches the expected dump below. Larger sizes wrap, so i=31 gives 2.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 41);
    return out;
}

// Eighteen bytes give one full 16-byte line and a second line at offset 0010 (hex for 16) holding
// two bytes. An empty input produces no text, not even a newline.
TEST(cli_hexdump, writes_sixteen_bytes_a_line_behind_the_offset) {
    const auto bytes = pattern(18);
    EXPECT_EQ(hex_dump(bytes.data(), bytes.size()),
              "0000: 29 30 37 3e 45 4c 53 5a 61 68 6f 76 7d 84 8b 92\n"
              "0010: 99 a0\n");
    EXPECT_EQ(hex_dump(bytes.data(), 0), "");
}

TEST(cli_hexdump, round_trips_every_group_size_and_the_block) {
    // The sizes straddle the 16-byte line width and reach dumps whose offsets need three hex
    // digits. For 1400 bytes the last line starts at 87*16 = 1392, which is 0570.
    for (std::size_t size : {1u, 15u, 16u, 17u, 35u, 82u, 192u, 345u, 1400u}) {
        const auto bytes = pattern(size);
        std::vector<std::uint8_t> back;
        std::string error;
        ASSERT_TRUE(parse_hex_dump(hex_dump(bytes.data(), size), &back, &error)) << size << ": " << error;
        EXPECT_EQ(back, bytes) << size;
    }
}

// Offsets are optional and may have any width. Digits may be packed with no spaces, and # starts a
// comment that runs to the end of the line. CR, tabs and blank lines are skipped, and empty text
// parses to no bytes.
TEST(cli_hexdump, accepts_hand_written_forms) {
    const struct {
        const char* text;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"01 02 ff", {0x01, 0x02, 0xFF}},
        {"0102FF\n", {0x01, 0x02, 0xFF}},
        {"# a comment\n00: 0a 0B  # tail\n2: 0c\r\n", {0x0A, 0x0B, 0x0C}},
        {"\t01\n\n02\n", {0x01, 0x02}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> back;
        std::string error;
        EXPECT_TRUE(parse_hex_dump(c.text, &back, &error)) << c.text << ": " << error;
        EXPECT_EQ(back, c.bytes) << c.text;
    }
}

// Columns are 1-based. In "01 2" the lone digit sits at column 4, and in "0000: 01 zz" the bad
// pair starts at column 10. An offset must equal the number of bytes already read, so 0010 after 2
// bytes fails, and so does a repeated 0000 after 1 byte.
TEST(cli_hexdump, refuses_broken_input_and_names_the_line) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"01 2", "line 1: expected a pair of hex digits at column 4"},
        {"0000: 01 zz", "line 1: expected a pair of hex digits at column 10"},
        {"0000: 01 02\n0010: 03", "line 2: offset 0010 does not follow the 2 bytes before it"},
        {"0000: 01\n0000: 02", "line 2: offset 0000 does not follow the 1 bytes before it"},
        {"x1: 01", "line 1: offset is not a hex number"},
        {": 01", "line 1: offset is not a hex number"},
    };
    for (const auto& c : cases) {
        // The output is pre-filled with 0x55 so the test can confirm that a failed parse leaves it
        // as it was.
        std::vector<std::uint8_t> back = {0x55};
        std::string error;
        EXPECT_FALSE(parse_hex_dump(c.text, &back, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(back, std::vector<std::uint8_t>{0x55}) << "output untouched on failure";
    }
}

// --- Output lines ----------------------------------------------------------------

vorex_profile sample_profile(std::uint8_t type, std::vector<vorex_point_t> points) {
    // Sets only the data type and the points; value-initialisation zeroes the rest of the header.
    vorex_profile p{};
    p.header.data_type = type;
    p.points = std::move(points);
    return p;
}

// at is 2^31 seconds plus 1 ns after the epoch, which checks 64-bit arithmetic and the nine-digit
// fraction. CSV repeats the profile number and the timestamp on every point row. Numbers use their
// shortest form, such as -100 and 1e-07.
TEST(cli_lines, profiles_as_csv_and_json_lines) {
    const auto p = sample_profile(19, {{-100.0, 500.0}, {0.1, 15.625}, {3.0, 1e-7}});
    // 2038-01-19T03:14:08.000000001Z: past where a 32-bit time_t ends.
    constexpr std::int64_t at = 2147483648LL * 1000000000 + 1;
    EXPECT_EQ(profile_csv_heading(), "profile,received_ns,x,z\n");
    EXPECT_EQ(profile_csv(4, at, p),
              "4,2147483648000000001,-100,500\n4,2147483648000000001,0.1,15.625\n4,2147483648000000001,3,1e-07\n");
    EXPECT_EQ(profile_json(4, at, p),
              "{\"profile\":4,\"received_ns\":2147483648000000001,\"received\":\"2038-01-19T03:14:08.000000001Z\","
              "\"data_type\":19,\"count\":3,\"points\":[[-100,500],[0.1,15.625],[3,1e-07]]}\n");
    const auto empty = sample_profile(16, {});
    // An empty profile gives no CSV rows at all, but JSON still writes one line with count 0.
    // Converting -1 ns gives 1969-12-31T23:59:59.999999999, so the date is taken by flooring
    // rather than truncating toward zero.
    EXPECT_EQ(profile_csv(0, 0, empty), "");
    EXPECT_EQ(profile_json(0, -1, empty), "{\"profile\":0,\"received_ns\":-1,\"received\":\"1969-12-31T23:59:59.999999999Z\","
                                          "\"data_type\":16,\"count\":0,\"points\":[]}\n");
}

TEST(cli_lines, coordinates_round_trip_exactly_and_json_stays_valid_for_infinities) {
    const double awkward = 1.0 / 3.0;
    // number_text must print enough digits that stod recovers the same double, since 1/3 has no
    // short exact decimal.
    EXPECT_EQ(std::stod(number_text(awkward)), awkward);
    const double inf = std::numeric_limits<double>::infinity();
    const auto p = sample_profile(17, {{inf, std::nan("")}});
    // JSON has no literal for infinity or NaN, so non-finite coordinates become null, while CSV
    // prints inf and nan as they are.
    EXPECT_EQ(profile_json(1, 0, p), "{\"profile\":1,\"received_ns\":0,\"received\":\"1970-01-01T00:00:00.000000000Z\","
                                     "\"data_type\":17,\"count\":1,\"points\":[[null,null]]}\n");
    EXPECT_EQ(profile_csv(1, 0, p), "1,0,inf,nan\n");
}

TEST(cli_lines, sensors_as_table_and_json) {
    // 4294967295 is the largest 32-bit serial, and it exactly fills the table's ten-character
    // serial column. The other columns are padded to fixed widths.
    const std::vector<vorex_device_info_t> two = {record(1001, "198.18.1.1", 0x10), record(4294967295u, "10.0.0.2", 2)};
    EXPECT_EQ(sensor_table(two),
              "SERIAL     IP              MASK            MAC               SERVICE DATA  IMAGE-PACKET\n"
              "1001       198.18.1.1      255.255.255.0   02:56:58:00:00:10 50030   50020 1400\n"
              "4294967295 10.0.0.2        255.255.255.0   02:56:58:00:00:02 50030   50020 1400\n");
    EXPECT_EQ(sensors_json({two[0]}),
              "[{\"serial\":1001,\"ip\":\"198.18.1.1\",\"mask\":\"255.255.255.0\",\"mac\":\"02:56:58:00:00:10\","
              "\"service_port\":50030,\"data_port\":50020,\"image_packet_size\":1400}]\n");
    // An empty sensor list still produces a valid JSON array on its own line.
    EXPECT_EQ(sensors_json({}), "[]\n");
}

TEST(cli_lines, log_record_as_one_hex_line) {
    vorex_log_record_t r{};
    r.bytes[0] = 0xAB;
    r.bytes[135] = 0x01;
    // The record is printed as 136 bytes, which is 272 hex digits, after the "12: " prefix and
    // before one newline. Byte 0 must come first and byte 135 last.
    const std::string line = log_line(12, r);
    EXPECT_EQ(line.size(), std::string("12: ").size() + 272 + 1);
    EXPECT_EQ(line.substr(0, 6), "12: ab");
    EXPECT_EQ(line.substr(line.size() - 3), "01\n");
}

// --- Progress ---------------------------------------------------------------------

TEST(cli_progress, upload_bar_shows_bytes_rate_and_eta) {
    // The bar is 24 characters wide; 25% fills 6. At 1024 bytes in 2 s the rate is 512 B/s, and
    // the remaining 3072 bytes take 6 s. With no elapsed time the rate and ETA show dashes, and a
    // zero total counts as finished.
    EXPECT_EQ(progress_line(0, 4096, 0), "[------------------------]   0%  0 B / 4.0 KiB  -- B/s  ETA --:--");
    EXPECT_EQ(progress_line(1024, 4096, 2.0), "[######------------------]  25%  1.0 KiB / 4.0 KiB  512 B/s  ETA 0:06");
    // 3 MiB in 1.5 s gives 2.00 MiB/s. KiB values show one decimal and MiB values show two.
    EXPECT_EQ(progress_line(3 << 20, 3 << 20, 1.5),
              "[########################] 100%  3.00 MiB / 3.00 MiB  2.00 MiB/s  ETA 0:00");
    EXPECT_EQ(progress_line(0, 0, 0), "[########################] 100%  0 B / 0 B  -- B/s  ETA --:--");
    // 3725 s is 1 h 2 min 5 s. 59.6 shows as 1:00, so the seconds are rounded before being split
    // into minutes.
    EXPECT_EQ(duration_text(3725), "1:02:05");
    EXPECT_EQ(duration_text(59.6), "1:00");
    refused_datagrams refused;
    // Oversize datagrams are tallied under malformed, which gives 3 here. Timed-out and ok results
    // add nothing to the status line.
    for (vorex_status s : {vorex_status::malformed, vorex_status::oversize_datagram, vorex_status::malformed,
                           vorex_status::timed_out, vorex_status::ok})
        refused.count(s);
    // 99.95 rounds to 100.0 and 1295.6 rounds to 1296. The short and dropped fields are absent
    // while they are zero.
    EXPECT_EQ(stream_status(99.95, 1295.6, refused, 1200), "100.0 profiles/s  1296 points/profile  3 malformed  (1200 received)");
    refused.count(vorex_status::short_datagram);
    // Once a short datagram is counted, it gets its own field. The optional last argument adds the
    // dropped count.
    EXPECT_EQ(stream_status(10, 648, refused, 9, 2), "10.0 profiles/s  648 points/profile  3 malformed  1 short  2 dropped  (9 received)");
}

// A profile goes stale at exactly one second after the last arrival or after construction: 1500 ms
// after a 500 ms arrival, and 3600 after 2600, but not at 3599. A change is reported only on the
// transition itself, so staying stale at 2500 reports none.
TEST(cli_progress, the_latest_profile_goes_stale_after_a_second_without_one_and_fresh_when_one_comes) {
    using change = stale_watch::change;
    using std::chrono::milliseconds;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    stale_watch w(t0);
    const struct {
        int at_ms;
        bool came;
        change expected;
        bool stale;
    } steps[] = {{500, true, change::none, false},        {1400, false, change::none, false},
                 {1500, false, change::went_stale, true}, {2500, false, change::none, true},
                 {2600, true, change::fresh_again, false}, {3000, false, change::none, false},
                 {3599, false, change::none, false},      {3600, false, change::went_stale, true}};
    for (const auto& s : steps) {
        EXPECT_EQ(w.update(t0 + milliseconds(s.at_ms), s.came), s.expected) << s.at_ms;
        EXPECT_EQ(w.stale(), s.stale) << s.at_ms;
    }
}

TEST(cli_progress, scan_bar_counts_profiles_or_runs_for_its_time) {
    // Progress comes from count/total. 120 profiles in 1 s is a rate of 120/s, so the remaining
    // 360 take 3 s. A count past the target is shown as 100% rather than more.
    EXPECT_EQ(collection_line(0, 480, 0), "[------------------------]   0%  0 / 480 profiles  ETA --:--");
    EXPECT_EQ(collection_line(120, 480, 1.0), "[######------------------]  25%  120 / 480 profiles  ETA 0:03");
    EXPECT_EQ(collection_line(500, 480, 4.0), "[########################] 100%  500 / 480 profiles  ETA 0:00");
    // With no target count, progress comes from elapsed time over the time limit, so 5 of 10 s is
    // 50%. Running past the limit still shows 100% and 0:10.
    EXPECT_EQ(collection_line(1002, 0, 5.0, 10.0), "[############------------]  50%  0:05 / 0:10  1002 profiles");
    EXPECT_EQ(collection_line(2100, 0, 10.4, 10.0), "[########################] 100%  0:10 / 0:10  2100 profiles");
}

// --- Plot ---------------------------------------------------------------------------

TEST(cli_plot, axes_take_round_steps_around_the_data) {
    // The range 3..97 takes step 20 and is widened outward to whole steps, 0..100. Likewise
    // -0.26..0.31 with step 0.1 becomes -0.3..0.4, which is eight ticks.
    const plot_axis a = axis_for(3, 97);
    EXPECT_EQ(a.step, 20);
    EXPECT_EQ(a.min, 0);
    EXPECT_EQ(a.max, 100);
    EXPECT_EQ(a.ticks, (std::vector<double>{0, 20, 40, 60, 80, 100}));
    const plot_axis small = axis_for(-0.26, 0.31);
    EXPECT_EQ(small.step, 0.1);
    EXPECT_EQ(small.ticks.size(), 8u);  // -0.3 .. 0.4
    EXPECT_EQ(tick_text(small.ticks.front(), small.step), "-0.3");
    // The decimals shown follow the step. A rounding residue just below zero prints as 0.0, not
    // -0.0.
    EXPECT_EQ(tick_text(-1e-17, 0.1), "0.0");
    const plot_axis flat = axis_for(500, 500);  // one Z value still gives a visible range
    EXPECT_LT(flat.min, 500);
    EXPECT_GT(flat.max, 500);
    EXPECT_GE(flat.ticks.size(), 3u);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search restarts one character past each match, so overlapping matches are counted too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(cli_plot, svg_has_one_circle_per_finite_point_and_labelled_axes) {
    std::vector<vorex_point_t> points;
    // There are fifty finite points with X 0..24.5 and Z 100..149. The NaN point must be left out
    // of the circles, and the title must have &, < and > escaped.
    for (int i = 0; i < 50; ++i) points.push_back({i * 0.5, 100.0 + i});
    points.push_back({std::nan(""), 1});
    const std::string svg = plot_svg(points, "sensor 5 & <friends>");
    EXPECT_EQ(occurrences(svg, "<circle "), 50u);
    EXPECT_NE(svg.find(">X (mm)<"), std::string::npos);
    EXPECT_NE(svg.find(">Z (mm)<"), std::string::npos);
    EXPECT_NE(svg.find("sensor 5 &amp; &lt;friends&gt;"), std::string::npos);
    // Z grows downward: the nearest point is drawn highest. The axes
    // leave room around the data: X -5..25 and Z 90..150 here.
    const plot_layout l = layout_for(points);
    EXPECT_EQ(l.x.min, -5);
    EXPECT_EQ(l.z.min, 90);
    // row maps z.min to the top margin and z.max to the bottom margin, so larger Z is drawn lower.
    EXPECT_DOUBLE_EQ(l.row(l.z.min), plot_layout::top);
    EXPECT_DOUBLE_EQ(l.row(l.z.max), plot_layout::height - plot_layout::bottom);
    // The first point, (0, 100): a sixth across, a sixth down.
    EXPECT_NE(svg.find("<circle cx=\"196.00\" cy=\"106.67\""), std::string::npos) << svg.substr(svg.find("<circle"), 60);
}

TEST(cli_plot, picture_marks_each_point) {
    const std::vector<vorex_point_t> points = {{10, 10}, {20, 30}};
    const grey_image picture = plot_picture(points);
    const plot_layout l = layout_for(points);
    ASSERT_EQ(picture.width, plot_layout::width);
    ASSERT_EQ(picture.height, plot_layout::height);
    for (const vorex_point_t& p : points) {
        const int x = static_cast<int>(std::lround(l.column(p.x))), y = static_cast<int>(std::lround(l.row(p.z)));
        // The picture is stored row by row, so a pixel sits at y*width+x. A marked point must be
        // darker than 100.
        EXPECT_LT(picture.pixels[std::size_t(y) * picture.width + x], 100) << p.x;
    }
    // This pixel, five below the top margin and five in from the right edge, must still be white.
    EXPECT_EQ(picture.pixels[std::size_t(plot_layout::top + 5) * picture.width + plot_layout::width - 5], 255)
        << "background outside the frame stays white";
}

// --- Picture files --------------------------------------------------------------------

TEST(cli_picture, png_reads_back_as_8_bit_grey_with_the_same_pixels) {
    // The picture is 5×3 and first filled with 0. Then pixel i is set to i*17, which reaches at
    // most 14*17 = 238, so no value wraps.
    grey_image picture(5, 3, 0);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = static_cast<std::uint8_t>(i * 17);
    std::vector<std::uint8_t> png;
    std::string error;
    ASSERT_TRUE(encode_png(picture, &png, &error)) << error;
    // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, which makes 33 bytes. Within
    // IHDR, the bit depth is at byte 24 and the colour type at byte 25.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 0) << "colour type grey";

    // Reading the image back with libpng's simplified API checks the pixels independently of
    // encode_png. The row stride of 0 asks for tightly packed rows.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    EXPECT_EQ(image.width, 5u);
    EXPECT_EQ(image.height, 3u);
    image.format = PNG_FORMAT_GRAY;
    std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
    EXPECT_EQ(back, picture.pixels);
}

TEST(cli_picture, pgm_is_a_p5_header_and_the_rows) {
    // set takes the column before the row, so (1, 0) is the second byte of the first row. A write
    // outside the image is ignored rather than extending it.
    grey_image picture(2, 2, 9);
    picture.set(1, 0, 200);
    picture.set(5, 5, 1);  // outside: ignored
    const auto pgm = encode_pgm(picture);
    EXPECT_EQ(std::string(pgm.begin(), pgm.end()), std::string("P5\n2 2\n255\n\x09\xc8\x09\x09"));
}

TEST(cli_picture, format_follows_the_extension) {
    // The kind comes from the extension of the last path component, compared without regard to
    // case. A name that is only an extension word with no dot counts as other.
    EXPECT_EQ(kind_of("out/image.png"), file_kind::png);
    EXPECT_EQ(kind_of("IMAGE.PGM"), file_kind::pgm);
    EXPECT_EQ(kind_of("plot.Svg"), file_kind::svg);
    EXPECT_EQ(kind_of("plot.svg/x"), file_kind::other);
    EXPECT_EQ(kind_of("png"), file_kind::other);
    EXPECT_EQ(kind_of("a.jpg"), file_kind::other);
}

}  // namespace
}  // namespace vorexctl
