/*
 * Simulates one sensor of a rig looking at a cross-section of the scene. For each profile, profile
 * builds the section at the current travel, either the still bar or the part's slice from
 * part_section. distance then casts each point's beam from the sensor's pose against that section
 * and adds noise, losses and reflections from the sensor's own generator before encode_profile
 * packs it. part_section rebuilds the height-map part of the single-sensor scene as polygons and
 * discs, so beams from any side meet its outline.
 */
#include "sim/rig_scene.h"

#include <algorithm>
#include <cmath>

#include "sim/profile_scene.h"

namespace vorex_sim {

using vorex_geometry::point2;
using vorex_geometry::section;

namespace {

constexpr double lost = 0.02, reflected = 0.002;
// Millimetres per X count on the wire, as encode_profile uses for pair types.
constexpr double x_per_count = static_cast<double>(scene::pair_x_scale) / scene::pair_divisor;

std::vector<point2> box(double left, double right, double bottom, double top) {
    return {{left, bottom}, {right, bottom}, {right, top}, {left, top}};
}

struct interval {
    double low, high;
    // Also empty when low equals high, as for the {0, 0} returned on a miss.
    bool empty() const { return !(low < high); }
};

// Where the line at `y` runs within `radius` of the segment from a to b
// (a stroke of the engraved letter): the distance along the line is convex,
// so the set is one interval around its nearest point.
interval stroke_at(double y, point2 a, point2 b, double radius) {
    // The same clamped projection as the height map's segment distance; a.z and b.z hold the
    // letter's Y coordinates.
    const auto distance = [&](double x) {
        const double dx = b.x - a.x, dy = b.z - a.z;
        const double t = std::clamp(((x - a.x) * dx + (y - a.z) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        return std::hypot(x - a.x - t * dx, y - a.z - t * dy);
    };
    // Where the line crosses the stroke, clamped to the stroke's ends; a stroke parallel to the
    // line uses a.x.
    double nearest = a.z == b.z ? a.x : a.x + (b.x - a.x) * std::clamp((y - a.z) / (b.z - a.z), 0.0, 1.0);
    // If even that point is out of reach, the line misses the stroke.
    if (distance(nearest) > radius) return {0, 0};
    const auto edge = [&](double inside, double outside) {
        // Bisection: 60 halvings keep one bound within the radius and one beyond it until the two
        // meet.
        for (int i = 0; i < 60; ++i) {
            const double mid = (inside + outside) / 2;
            (distance(mid) <= radius ? inside : outside) = mid;
        }
        return inside;
    };
    // Search bounds of 4 radii plus the stroke's X span from the nearest point lie beyond reach on
    // each side.
    return {edge(nearest, nearest - 4 * radius - std::fabs(b.x - a.x)), edge(nearest, nearest + 4 * radius + std::fabs(b.x - a.x))};
}

}  // namespace

section part_section(double y) {
    using namespace part;
    section s;
    if (y >= block_front && y <= block_back) {
        const double top = y < step_at ? block_low : block_high;
        // The letter's two strokes (here the part's Y plays the role of the
        // height map's Y) sink the top by the letter's depth.
        std::vector<interval> notches;
        // Each stroke's notch is clipped to the block's width.
        for (const interval& n : {stroke_at(y, {letter_left, letter_top}, {letter_middle, letter_bottom}, letter_half_width),
                                  stroke_at(y, {letter_right, letter_top}, {letter_middle, letter_bottom}, letter_half_width)})
            if (!n.empty()) notches.push_back({std::max(n.low, block_left), std::min(n.high, block_right)});
        std::sort(notches.begin(), notches.end(), [](const interval& a, const interval& b) { return a.low < b.low; });
        // Near the V's point the two notches overlap, so they are merged into one.
        if (notches.size() == 2 && notches[1].low <= notches[0].high)
            notches = {{notches[0].low, std::max(notches[0].high, notches[1].high)}};
        // Walks left to right, laying full-height boxes between notches and boxes lowered by
        // letter_depth under them, all from Z = 0.
        double from = block_left;
        for (const interval& n : notches) {
            if (n.low > from) s.polygons.push_back(box(from, n.low, 0, top));
            s.polygons.push_back(box(n.low, n.high, 0, top - letter_depth));
            from = n.high;
        }
        if (from < block_right) s.polygons.push_back(box(from, block_right, 0, top));
    }
    // The round bar's circle rests on Z = 0, with its centre at height cylinder_radius.
    if (y >= cylinder_front && y <= cylinder_back) s.discs.push_back({{cylinder_axis, cylinder_radius}, cylinder_radius});
    const double dy = y - sphere_y;
    // The sphere's slice is a circle whose radius shrinks with the distance dy from the sphere's
    // centre.
    if (std::fabs(dy) < sphere_radius)
        s.discs.push_back({{sphere_x, sphere_radius}, std::sqrt(sphere_radius * sphere_radius - dy * dy)});
    return s;
}

rig_view::rig_view(const vorex_geometry::pose& truth, rig_scene scene, std::uint32_t seed, double noise)
    : truth_(truth), place_(truth), scene_(scene), random_(seed), noise_(0, noise) {}

double rig_view::distance(double x, const section& seen) {
    // The beam of the point the wire will carry, so that X holds no error.
    const double on_wire = std::round(x / x_per_count) * x_per_count;
    const double d = vorex_geometry::ray_entry(seen, place_.to_rig({on_wire, 0}), place_.beam());
    // A non-positive entry distance counts as unmeasured. The loss draw happens only after a
    // positive one, so with the same seed and scene the draws repeat.
    if (d <= 0 || chance_(random_) < lost) return -1;
    // A reflection adds 2 mm plus up to 6 mm more.
    if (chance_(random_) < reflected) return d + 2 + 6 * chance_(random_);
    return d + noise_(random_);
}

bytes rig_view::profile(int data_type, std::uint32_t sequence, double travel) {
    section seen;
    // Y wraps into [0, part::period) even when travel is below the offset: with travel 10, offset
    // 30 and period 200, fmod gives -20, adding 200 gives 180.
    if (scene_ == rig_scene::target) seen.polygons = {vorex_geometry::calibration_bar()};
    else seen = part_section(std::fmod(std::fmod(travel - truth_.travel_offset, part::period) + part::period, part::period));
    // The lambda ignores index, sequence and travel; seen is captured by reference and used only
    // during this call.
    return encode_profile(data_type, sequence, travel,
                          [&](int, double x, std::uint32_t, double) { return distance(x, seen); });
}

}  // namespace vorex_sim
