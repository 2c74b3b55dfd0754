/*
 * Finds where a ray first meets a union of convex polygons and discs, and supplies the outline a
 * rig is aligned on. Each polygon is clipped edge by edge and each disc is solved as a quadratic;
 * ray_entry keeps the nearest hit at or after the start. target_outline accepts only strictly
 * convex counter-clockwise outlines, because polygon_entry takes the left of each edge as inside.
 */
#include "section.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

namespace vorex_geometry {

namespace {

double cross(point2 a, point2 b) { return a.x * b.z - a.z * b.x; }
point2 minus(point2 a, point2 b) { return {a.x - b.x, a.z - b.z}; }

// Cyrus-Beck: the ray's parameter where it enters the convex polygon.
double polygon_entry(const std::vector<point2>& poly, point2 from, point2 along) {
    double enter = 0, leave = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const point2 a = poly[i], b = poly[(i + 1) % poly.size()];
        const point2 edge = minus(b, a);
        // Inside is on the left of every counter-clockwise edge.
        const double inside = cross(edge, minus(from, a));
        // Positive when the ray crosses this edge's line inwards (an entry), negative when it
        // crosses outwards (an exit), 0 when parallel.
        const double rate = cross(edge, along);
        if (rate == 0) {
            if (inside < 0) return -1;
            continue;
        }
        // Example: square (0,0) (10,0) (10,10) (0,10) and a ray from (5,20) along (0,-1). The top
        // edge gives enter 10, the bottom edge gives leave 20 and the sides are parallel with the
        // ray inside them, so it enters at 10.
        const double t = -inside / rate;
        if (rate > 0) enter = std::max(enter, t);
        else leave = std::min(leave, t);
        if (enter > leave) return -1;
    }
    return enter;
}

double disc_entry(const disc& d, point2 from, point2 along) {
    const point2 to_centre = minus(from, d.centre);
    const double b = to_centre.x * along.x + to_centre.z * along.z;
    const double c = to_centre.x * to_centre.x + to_centre.z * to_centre.z - d.radius * d.radius;
    // With along a unit vector, t = -b ± sqrt(b² - c). From (0,30) along (0,-1) to a radius-10
    // disc at the origin: b = -30, c = 800, root 10, entry 20.
    const double disc = b * b - c;
    if (disc < 0) return -1;
    const double root = std::sqrt(disc);
    if (-b + root < 0) return -1;
    return std::max(0.0, -b - root);
}

}  // namespace

double ray_entry(const section& s, point2 from, point2 along) {
    double nearest = -1;
    const auto take = [&](double t) {
        if (t >= 0 && (nearest < 0 || t < nearest)) nearest = t;
    };
    for (const auto& poly : s.polygons) take(polygon_entry(poly, from, along));
    for (const disc& d : s.discs) take(disc_entry(d, from, along));
    return nearest;
}

const std::vector<point2>& calibration_bar() {
    static const std::vector<point2> bar = {{-60, 0}, {40, 0},  {80, 25},  {80, 45},
                                            {20, 70}, {-30, 60}, {-80, 40}, {-80, 15}};
    return bar;
}

std::vector<point2> target_outline(const std::string& name_or_file) {
    // The name is tested before any file, so a file called bar cannot be loaded by that name.
    if (name_or_file == "bar") return calibration_bar();
    std::ifstream in(name_or_file, std::ios::binary);
    if (!in) throw rig_error(name_or_file + ": neither \"bar\" nor a file that can be read");
    const auto doc = nlohmann::json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), nullptr, false);
    const auto fault = [&](const std::string& why) { return rig_error(name_or_file + ": " + why); };
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("outline") || !doc.at("outline").is_array())
        throw fault("not a JSON object with an \"outline\" list");
    std::vector<point2> outline;
    for (const auto& v : doc.at("outline")) {
        if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number())
            throw fault("each vertex of \"outline\" is [x, z] in mm");
        outline.push_back({v[0].get<double>(), v[1].get<double>()});
    }
    if (outline.size() < 3) throw fault("the outline needs at least three vertices");
    // Every three consecutive vertices must turn strictly left, so clockwise, collinear or
    // repeated vertices fail.
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const point2 a = outline[i], b = outline[(i + 1) % outline.size()], c = outline[(i + 2) % outline.size()];
        if (cross(minus(b, a), minus(c, b)) <= 0) throw fault("the outline is not convex and counter-clockwise");
    }
    return outline;
}

}  // namespace vorex_geometry
