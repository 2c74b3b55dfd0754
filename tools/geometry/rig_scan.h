// The profiles of every sensor of a rig on one time base, in the rig frame.
#ifndef VOREX_GEOMETRY_RIG_SCAN_H
#define VOREX_GEOMETRY_RIG_SCAN_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "height_map.h"
#include "rig.h"
#include "vorex.h"

namespace vorex_geometry {

// How the travel is told: exactly one above 0.
struct travel {
    double pitch = 0;  // mm per profile, each sensor's profiles counted from its first
    double speed = 0;  // mm/s, from the receive times on the steady clock
};

struct rig_point {
    double x, y, z;
    std::uint32_t sensor;  // index into the rig's sensors
};

// Which sensors a map is seen with: those looking down, or up.
enum class side { top, bottom };

class rig_assembly {
public:
    explicit rig_assembly(rig r) : rig_(std::move(r)) {}
    const rig& layout() const { return rig_; }

    // A copy of sensor `sensor`'s profile (its own frame) and when it
    // arrived on the steady clock (one epoch for all sensors).
    void add(std::size_t sensor, const std::vector<vorex_point_t>& points, std::chrono::nanoseconds steady_received);
    std::size_t size() const { return profiles_.size(); }

    // Every point in the rig frame, Y the part's own coordinate along the
    // travel: the travel when the profile was taken less the sensor's
    // offset. By speed each sensor's profiles sit on slots of its own
    // period (the median gap) fitted to its earliest arrivals (arrivals
    // can only be late), so a late profile keeps its slot and a lost one
    // leaves its slot empty; the travel starts at the first slot of any
    // sensor, so sensors that began together share one time base.
    std::vector<rig_point> cloud(const travel& t) const;

    // The part seen from one side: cells of x_step by y_step (0: the
    // finest sensor's point spacing; the pitch, or the speed times the
    // median period of the first sensor), each the highest Z seen from the
    // top or the lowest seen from the bottom. Throws scan_too_large.
    vorex_scan::height_map surface(const travel& t, side from, double x_step = 0, double y_step = 0) const;
    // Top less bottom where both sides saw the part, on the same grid.
    vorex_scan::height_map thickness(const travel& t, double x_step = 0, double y_step = 0) const;

private:
    struct profile {
        std::size_t sensor;
        std::size_t number;  // among this sensor's profiles
        std::vector<vorex_point_t> points;
        std::chrono::nanoseconds received;
    };
    struct grid;
    grid grid_of(const std::vector<double>& places, double x_step, double y_step, double first_step) const;
    // Each profile's Y, in the order added; `first_step` gets the travel
    // between two profiles of the first sensor.
    std::vector<double> places(const travel& t, double* first_step) const;
    std::vector<vorex_point_t> in_rig(const profile& p) const;

    rig rig_;
    std::vector<profile> profiles_;
    std::vector<std::size_t> per_sensor_;
};

}  // namespace vorex_geometry

#endif
