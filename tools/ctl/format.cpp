/*
 * Turns device records, addresses, profiles and log records into the text the tool prints, and
 * parses typed IP and MAC addresses back into binary form. An address is kept as the device record
 * holds it, first octet first in memory, and dotted and parse_dotted convert by byte position, not
 * by arithmetic. sensor_table and sensor_json both take their values from fields_of, so the table
 * and the JSON show the same converted fields. Profiles go out as one CSV row per point or one
 * JSON line per profile. Log records go out as a hex line, their printable text runs, a
 * hex-and-ASCII dump or a JSON line.
 */
#include "format.h"

#include <ctime>

#include <charconv>
#include <cmath>
#include <cstring>

#include "hexdump.h"

namespace vorexctl {

namespace {

// Lowercase digits indexed by a nibble value 0..15, shared by mac_text, record_hex and log_view.
const char hex_digits[] = "0123456789abcdef";

// The device record's fields, copied out of the packed record.
struct sensor_fields {
    std::uint32_t serial;
    std::string ip, mask, mac;
    unsigned service_port, data_port;
    std::int32_t image_packet_size;
};

// Converts the addresses once, so every output form shows the same text.
sensor_fields fields_of(const vorex_device_info_t& s) {
    return {s.serial, dotted(s.ip_address), dotted(s.subnet_mask), mac_text(s.mac_address),
            s.service_port, s.data_port, s.image_packet_size};
}

// Pads with spaces to `width`. A text already at or over the width gets one space instead, so
// adjacent columns never run together: a 12-character serial in an 11-wide column becomes 13
// characters.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string dotted(std::uint32_t address) {
    // Reads the four bytes in memory order rather than shifting the integer, so the printed order
    // does not depend on the host's byte order.
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// `*address` is written only when the whole text parses, so on false the caller's value is left
// unchanged.
bool parse_dotted(const std::string& text, std::uint32_t* address) {
    std::uint8_t octets[4];
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return false;
            ++p;
        }
        unsigned value = 0;
        // from_chars accepts no sign or leading space, and fails when there are no digits or the
        // value overflows. The width check rejects "0001" and the value check rejects "256".
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next - p > 3 || value > 255) return false;
        octets[i] = static_cast<std::uint8_t>(value);
        p = next;
    }
    // Rejects anything after the fourth octet, such as "1.2.3.4.5" or a trailing space.
    if (p != end) return false;
    std::uint32_t a;
    static_assert(sizeof a == sizeof octets, "four octets");
    // Octet 0 goes to the lowest address, which is the layout dotted reads back.
    std::memcpy(&a, octets, sizeof a);
    *address = a;
    return true;
}

// Reads exactly six bytes from `mac`.
std::string mac_text(const std::uint8_t* mac) {
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i) out += ':';
        out += hex_digits[mac[i] >> 4];
        out += hex_digits[mac[i] & 0x0F];
    }
    return out;
}

bool parse_mac(const std::string& text, mac_address* mac) {
    // 17 characters are six two-digit octets plus five separators. Octet i starts at 3*i, and its
    // separator sits just before it.
    if (text.size() != 17) return false;
    mac_address out;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t at = 3 * i;
        // Each separator is checked on its own, so a mix such as "02:56-58:00:00:01" is accepted
        // too.
        if (i > 0 && text[at - 1] != ':' && text[at - 1] != '-') return false;
        const int high = hex_digit_value(text[at]), low = hex_digit_value(text[at + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    *mac = out;
    return true;
}

std::string sensor_table(const std::vector<vorex_device_info_t>& sensors) {
    // The last column is written unpadded, so rows end without trailing spaces.
    const std::size_t widths[] = {11, 16, 16, 18, 8, 6, 6};
    const char* heading[] = {"SERIAL", "IP", "MASK", "MAC", "SERVICE", "DATA", "IMAGE-PACKET"};
    std::string out;
    for (std::size_t i = 0; i < 7; ++i) out += i < 6 ? padded(heading[i], widths[i]) : heading[i];
    out += '\n';
    for (const vorex_device_info_t& s : sensors) {
        const sensor_fields f = fields_of(s);
        out += padded(std::to_string(f.serial), widths[0]) + padded(f.ip, widths[1]) + padded(f.mask, widths[2]) +
               padded(f.mac, widths[3]) + padded(std::to_string(f.service_port), widths[4]) +
               padded(std::to_string(f.data_port), widths[5]) + std::to_string(f.image_packet_size) + '\n';
    }
    return out;
}

// The string fields hold only digits, dots, hex digits and colons, so they go between quotes as
// they are.
std::string sensor_json(const vorex_device_info_t& sensor) {
    const sensor_fields f = fields_of(sensor);
    return "{\"serial\":" + std::to_string(f.serial) + ",\"ip\":\"" + f.ip + "\",\"mask\":\"" + f.mask +
           "\",\"mac\":\"" + f.mac + "\",\"service_port\":" + std::to_string(f.service_port) +
           ",\"data_port\":" + std::to_string(f.data_port) +
           ",\"image_packet_size\":" + std::to_string(f.image_packet_size) + "}";
}

// An empty list gives "[]" and a newline.
std::string sensors_json(const std::vector<vorex_device_info_t>& sensors) {
    std::string out = "[";
    for (std::size_t i = 0; i < sensors.size(); ++i) out += (i ? "," : "") + sensor_json(sensors[i]);
    return out + "]\n";
}

std::string number_text(double value) {
    char text[32];
    // With no format argument to_chars writes the shortest text that reads back as the same
    // double, which fits well inside 32 characters. Infinities and NaN come out as "inf" or "nan".
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// JSON has no literal for infinities or NaN, so those become null.
std::string json_number(double value) { return std::isfinite(value) ? number_text(value) : "null"; }

std::string iso_time(std::int64_t ns_since_epoch) {
    // Takes the remainder modulo one second, kept non-negative, so times before the epoch still
    // work. For -1 ns the remainder is 999999999 and the seconds are -1, giving
    // 1969-12-31T23:59:59.999999999Z.
    const std::int64_t nanoseconds = ((ns_since_epoch % 1000000000) + 1000000000) % 1000000000;
    const std::time_t seconds = static_cast<std::time_t>((ns_since_epoch - nanoseconds) / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returns the 19 characters it wrote, and the nine-digit fraction is appended right
    // after them.
    std::snprintf(text + n, sizeof text - n, ".%09lldZ", static_cast<long long>(nanoseconds));
    return text;
}

std::string profile_csv_heading() { return "profile,received_ns,x,z\n"; }

std::string profile_csv(std::uint64_t number, std::int64_t received_ns, const vorex_profile& profile) {
    // Every point row repeats the profile number and receive time. The shared prefix is built
    // once, and an empty profile gives no rows.
    const std::string prefix = std::to_string(number) + "," + std::to_string(received_ns) + ",";
    std::string out;
    // The reserve is only a size estimate; it changes allocation, not the output.
    out.reserve(profile.points.size() * 24);
    for (const vorex_point_t& p : profile.points) out += prefix + number_text(p.x) + "," + number_text(p.z) + "\n";
    return out;
}

std::string profile_json(std::uint64_t number, std::int64_t received_ns, const vorex_profile& profile) {
    // Points become an array of [x,z] pairs, and count is the number of pairs.
    std::string out = "{\"profile\":" + std::to_string(number) + ",\"received_ns\":" + std::to_string(received_ns) +
                      ",\"received\":\"" + iso_time(received_ns) + "\"" +
                      ",\"data_type\":" + std::to_string(profile.header.data_type) +
                      ",\"count\":" + std::to_string(profile.points.size()) + ",\"points\":[";
    out.reserve(out.size() + profile.points.size() * 24);
    bool first = true;
    for (const vorex_point_t& p : profile.points) {
        out += first ? "[" : ",[";
        out += json_number(p.x) + "," + json_number(p.z) + "]";
        first = false;
    }
    return out + "]}\n";
}

namespace {

// Two lowercase hex digits per byte, for every byte including trailing zeros.
std::string record_hex(const vorex_log_record_t& record) {
    std::string out;
    for (std::uint8_t b : record.bytes) {
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0x0F];
    }
    return out;
}

// Space (0x20) through tilde (0x7E).
bool printable_ascii(std::uint8_t b) { return b >= 0x20 && b < 0x7F; }

}  // namespace

std::string log_line(std::uint64_t index, const vorex_log_record_t& record) {
    return std::to_string(index) + ": " + record_hex(record) + "\n";
}

std::string log_text(const vorex_log_record_t& record) {
    constexpr std::size_t shortest = 3;
    std::string text, run;
    // Runs one step past the last byte, so a run that reaches the end of the record is still
    // flushed. For bytes "ab", 0, "OK!", the 2-character run is dropped and "OK!" is kept.
    for (std::size_t i = 0; i <= sizeof record.bytes; ++i) {
        if (i < sizeof record.bytes && printable_ascii(record.bytes[i])) {
            run += static_cast<char>(record.bytes[i]);
            continue;
        }
        if (run.size() >= shortest) text += (text.empty() ? "" : " / ") + run;
        run.clear();
    }
    return text;
}

std::string log_view(std::uint64_t index, const vorex_log_record_t& record) {
    std::string out = std::to_string(index) + ": " + log_text(record) + "\n";
    // Trailing zero bytes are trimmed to decide how many dump lines to print.
    std::size_t used = sizeof record.bytes;
    while (used > 0 && record.bytes[used - 1] == 0) --used;
    // An all-zero record still prints one line. Each line shows all 16 of its bytes, including
    // zeros past `used`, and pads only past the record's end so the ASCII column lines up. With
    // used 20, lines at 0000 and 0010 show bytes 0..31.
    for (std::size_t at = 0; at < std::max<std::size_t>(used, 1); at += 16) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "    %04zx ", at);
        std::string hex = offset, ascii;
        for (std::size_t k = at; k < at + 16; ++k) {
            if (k < sizeof record.bytes) {
                const std::uint8_t b = record.bytes[k];
                hex += ' ';
                hex += hex_digits[b >> 4];
                hex += hex_digits[b & 0x0F];
                ascii += printable_ascii(b) ? static_cast<char>(b) : '.';
            } else {
                hex += "   ";
            }
        }
        out += hex + "  |" + ascii + "|\n";
    }
    return out;
}

// log_text holds only printable ASCII, so quotes and backslashes are the only characters that need
// escaping.
std::string log_json(std::uint64_t index, const vorex_log_record_t& record) {
    std::string text;
    for (const char c : log_text(record)) {
        if (c == '"' || c == '\\') text += '\\';
        text += c;
    }
    return "{\"index\":" + std::to_string(index) + ",\"text\":\"" + text + "\",\"hex\":\"" + record_hex(record) +
           "\"}\n";
}

}  // namespace vorexctl
