// A rig: several sensors measuring one part, each at its own pose in one
// frame, the rig frame (X across the travel, Z up, Y along the travel).
//
// A sensor measures in its own laser-plane frame: x across its line, z the
// distance along its beam. Its pose says where that frame sits in the rig:
// at angle 0 the sensor looks straight down (-Z) with x along +X; the angle
// turns it counter-clockwise in the X-Z plane (X right, Z up), so a sensor
// looking up from below has 180 degrees; `mirrored` reverses its x first
// (a sensor below at 180 degrees whose x still runs along +X is mirrored).
// X and Z place the sensor's origin (x = 0, z = 0) in the rig, and the
// travel offset says how far along the travel its line sits: a section of
// the part that crosses the first line at travel t crosses this one at
// t + offset.
//
// The rig file is JSON:
//   {"frame": "rig",
//    "sensors": [{"serial": 2001, "name": "top_left", "angle_deg": 0,
//                 "x_mm": -60, "z_mm": 300, "travel_offset_mm": 0,
//                 "mirrored": false}, ...]}
// Only "serial" is required of a sensor; "name" defaults to
// "sensor_<serial>" (the sensor's frame name on DDS), the rest to 0 and
// false. Serials and names are unique.
#ifndef VOREX_GEOMETRY_RIG_H
#define VOREX_GEOMETRY_RIG_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorex_geometry {

constexpr double pi = 3.14159265358979323846;

struct point2 {
    double x = 0;
    double z = 0;
};

struct pose {
    double angle_deg = 0;
    double x = 0;              // mm
    double z = 0;              // mm
    double travel_offset = 0;  // mm
    bool mirrored = false;
};

// One pose's transform with its sine and cosine taken once, for profiles
// of a thousand points.
class placement {
public:
    explicit placement(const pose& p);
    // The sensor-frame point (x, z) in the rig frame.
    point2 to_rig(point2 sensor) const;
    // The rig point in the sensor's frame: to_rig's inverse.
    point2 to_sensor(point2 rig) const;
    // The unit direction of the beam (growing z) in the rig frame.
    point2 beam() const { return {sin_, -cos_}; }
    // The rig direction of growing sensor x.
    point2 across() const { return {sign_ * cos_, sign_ * sin_}; }

private:
    double cos_, sin_, sign_;
    point2 origin_;
};

// Whether the sensor looks at the part from above (its beam runs down) or
// from below; a sensor looking sideways does neither.
inline bool looks_down(const pose& p) { return placement(p).beam().z < -1e-9; }
inline bool looks_up(const pose& p) { return placement(p).beam().z > 1e-9; }

struct rig_sensor {
    std::uint32_t serial = 0;
    std::string name;
    pose where;
};

struct rig {
    std::string frame = "rig";
    std::vector<rig_sensor> sensors;

    // The sensor with this serial, or nullptr.
    const rig_sensor* find(std::uint32_t serial) const;
};

// A rig file that cannot be used: what and where, in one line.
struct rig_error : std::runtime_error {
    explicit rig_error(const std::string& what) : std::runtime_error(what) {}
};

// The rig in a file's JSON text. Throws rig_error naming the first fault.
rig parse_rig(const std::string& text);
// The rig as JSON that parse_rig reads back exactly (every number with
// the digits that restore it).
std::string rig_text(const rig& r);
// Reads or writes the file `path`; throws rig_error ("<path>: <why>").
rig read_rig(const std::string& path);
void write_rig(const std::string& path, const rig& r);

}  // namespace vorex_geometry

#endif
