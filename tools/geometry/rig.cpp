/*
 * Reads, checks and writes the rig description as JSON, and maps points between a sensor's frame
 * and the rig's. parse_rig checks the top object and each sensor through sensor_of and number_of,
 * throwing rig_error that names the sensor by its 1-based position; read_rig adds the path to the
 * message. placement computes cosine, sine, mirror sign and origin once per pose, and to_rig and
 * to_sensor undo each other.
 */
#include "rig.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace vorex_geometry {

using json = nlohmann::json;

// A sign of -1 flips the sensor's x before the turn.
placement::placement(const pose& p)
    : cos_(std::cos(p.angle_deg * pi / 180)),
      sin_(std::sin(p.angle_deg * pi / 180)),
      sign_(p.mirrored ? -1.0 : 1.0),
      origin_{p.x, p.z} {}

// The sensor looks along -z of a frame turned by the angle: its distance
// grows away from the sensor, down at angle 0.
point2 placement::to_rig(point2 s) const {
    // Angle 0, origin (100, 50): sensor point (10, 30) maps to (110, 20); at 90 degrees it maps to
    // (130, 60).
    const double a = sign_ * s.x;
    return {origin_.x + cos_ * a + sin_ * s.z, origin_.z + sin_ * a - cos_ * s.z};
}

// Turns the offset back, then applies the sign again, which is its own inverse.
point2 placement::to_sensor(point2 r) const {
    const double dx = r.x - origin_.x, dz = r.z - origin_.z;
    return {sign_ * (cos_ * dx + sin_ * dz), sin_ * dx - cos_ * dz};
}

// Linear search returning the first match or null; parse_rig keeps serials unique.
const rig_sensor* rig::find(std::uint32_t serial) const {
    for (const rig_sensor& s : sensors)
        if (s.serial == serial) return &s;
    return nullptr;
}

namespace {

// A missing key reads as 0; a present value that is not a finite number throws.
double number_of(const json& sensor, const char* key, const std::string& where) {
    if (!sensor.contains(key)) return 0;
    const json& v = sensor.at(key);
    if (!v.is_number() || !std::isfinite(v.get<double>())) throw rig_error(where + ": \"" + key + "\" is not a number");
    return v.get<double>();
}

// Negative, fractional or too large serials are rejected; the name defaults from the serial, e.g.
// 42 gives "sensor_42".
rig_sensor sensor_of(const json& s, std::size_t index) {
    const std::string where = "sensor " + std::to_string(index + 1);
    if (!s.is_object()) throw rig_error(where + " is not an object");
    if (!s.contains("serial") || !s.at("serial").is_number_unsigned() || s.at("serial").get<std::uint64_t>() > UINT32_MAX)
        throw rig_error(where + ": \"serial\" must be a whole number 0..4294967295");
    rig_sensor out;
    out.serial = s.at("serial").get<std::uint32_t>();
    out.name = "sensor_" + std::to_string(out.serial);
    if (s.contains("name")) {
        if (!s.at("name").is_string() || s.at("name").get<std::string>().empty())
            throw rig_error(where + ": \"name\" must be a non-empty string");
        out.name = s.at("name").get<std::string>();
    }
    out.where.angle_deg = number_of(s, "angle_deg", where);
    out.where.x = number_of(s, "x_mm", where);
    out.where.z = number_of(s, "z_mm", where);
    out.where.travel_offset = number_of(s, "travel_offset_mm", where);
    if (s.contains("mirrored")) {
        if (!s.at("mirrored").is_boolean()) throw rig_error(where + ": \"mirrored\" must be true or false");
        out.where.mirrored = s.at("mirrored").get<bool>();
    }
    return out;
}

}  // namespace

rig parse_rig(const std::string& text) {
    // With exceptions off, bad text yields a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) throw rig_error("not JSON");
    if (!doc.is_object()) throw rig_error("not a JSON object");
    rig out;
    if (doc.contains("frame")) {
        if (!doc.at("frame").is_string() || doc.at("frame").get<std::string>().empty())
            throw rig_error("\"frame\" must be a non-empty string");
        out.frame = doc.at("frame").get<std::string>();
    }
    if (!doc.contains("sensors") || !doc.at("sensors").is_array() || doc.at("sensors").empty())
        throw rig_error("\"sensors\" must be a list of at least one sensor");
    std::set<std::uint32_t> serials;
    std::set<std::string> names;
    for (const json& s : doc.at("sensors")) {
        // The position is taken before the push, so the first sensor is reported as "sensor 1".
        out.sensors.push_back(sensor_of(s, out.sensors.size()));
        const rig_sensor& added = out.sensors.back();
        if (!serials.insert(added.serial).second)
            throw rig_error("serial " + std::to_string(added.serial) + " appears twice");
        if (!names.insert(added.name).second) throw rig_error("name \"" + added.name + "\" appears twice");
        // A sensor's frame named as the rig's would be its own parent on /tf_static.
        if (added.name == out.frame) throw rig_error("name \"" + added.name + "\" is the rig's frame");
    }
    return out;
}

std::string rig_text(const rig& r) {
    json doc;
    doc["frame"] = r.frame;
    doc["sensors"] = json::array();
    for (const rig_sensor& s : r.sensors) {
        // nlohmann writes doubles with the digits that read back the same.
        doc["sensors"].push_back({{"serial", s.serial},
                                  {"name", s.name},
                                  {"angle_deg", s.where.angle_deg},
                                  {"x_mm", s.where.x},
                                  {"z_mm", s.where.z},
                                  {"travel_offset_mm", s.where.travel_offset},
                                  {"mirrored", s.where.mirrored}});
    }
    // Two-space indent, with a closing newline.
    return doc.dump(2) + "\n";
}

rig read_rig(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw rig_error(path + ": cannot be read");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        // Errors from the text are thrown again with the path in front.
        return parse_rig(text);
    } catch (const rig_error& e) {
        throw rig_error(path + ": " + e.what());
    }
}

void write_rig(const std::string& path, const rig& r) {
    // Truncates any existing file; an open failure leaves the stream failed, so the check after
    // close reports it, as it does a failed flush.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << rig_text(r);
    out.close();
    if (!out) throw rig_error(path + ": cannot be written");
}

}  // namespace vorex_geometry
