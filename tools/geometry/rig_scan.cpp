#include "rig_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorex_geometry {

namespace {

constexpr float missing = std::numeric_limits<float>::quiet_NaN();

bool seen_from(const pose& p, side from) { return from == side::top ? looks_down(p) : looks_up(p); }

}  // namespace

struct rig_assembly::grid {
    double x_origin = 0, x_step = 0, y_origin = 0, y_step = 0, bridge = 0;
    std::size_t columns = 0, rows = 0;
};

void rig_assembly::add(std::size_t sensor, const std::vector<vorex_point_t>& points,
                       std::chrono::nanoseconds steady_received) {
    if (per_sensor_.size() <= sensor) per_sensor_.resize(sensor + 1, 0);
    profiles_.push_back({sensor, per_sensor_[sensor]++, points, steady_received});
}

std::chrono::nanoseconds rig_assembly::first_arrival() const {
    std::chrono::nanoseconds first = std::chrono::nanoseconds::max();
    for (const profile& p : profiles_) first = std::min(first, p.received);
    return first;
}

double rig_assembly::travel_of(const profile& p, const travel& t, std::chrono::nanoseconds first) const {
    const double along = t.speed > 0 ? t.speed * std::chrono::duration<double>(p.received - first).count()
                                     : t.pitch * static_cast<double>(p.number);
    return along - rig_.sensors[p.sensor].where.travel_offset;
}

std::vector<vorex_point_t> rig_assembly::in_rig(const profile& p) const {
    const placement place(rig_.sensors[p.sensor].where);
    std::vector<vorex_point_t> out;
    out.reserve(p.points.size());
    for (const vorex_point_t& s : p.points) {
        const point2 q = place.to_rig({s.x, s.z});
        out.push_back({q.x, q.z});
    }
    return out;
}

std::vector<rig_point> rig_assembly::cloud(const travel& t) const {
    const auto first = first_arrival();
    std::vector<rig_point> out;
    for (const profile& p : profiles_) {
        const double y = travel_of(p, t, first);
        for (const vorex_point_t& q : in_rig(p))
            if (std::isfinite(q.x) && std::isfinite(q.z)) out.push_back({q.x, y, q.z, static_cast<std::uint32_t>(p.sensor)});
    }
    return out;
}

rig_assembly::grid rig_assembly::grid_of(const travel& t, double x_step, double y_step) const {
    grid g;
    double x_low = HUGE_VAL, x_high = -HUGE_VAL, y_low = HUGE_VAL, y_high = -HUGE_VAL, finest = HUGE_VAL, widest = 0;
    std::vector<std::chrono::nanoseconds> first_sensor_times;
    const auto first = first_arrival();
    for (const profile& p : profiles_) {
        const double spacing = vorex_scan::native_spacing(p.points);
        if (spacing > 0) finest = std::min(finest, spacing), widest = std::max(widest, spacing);
        const double y = travel_of(p, t, first);
        y_low = std::min(y_low, y), y_high = std::max(y_high, y);
        for (const vorex_point_t& q : in_rig(p))
            if (std::isfinite(q.x) && std::isfinite(q.z)) x_low = std::min(x_low, q.x), x_high = std::max(x_high, q.x);
        if (p.sensor == 0) first_sensor_times.push_back(p.received);
    }
    if (!(x_low <= x_high)) return g;
    g.x_step = x_step > 0 ? x_step : std::max(finest, vorex_scan::min_x_step);
    g.bridge = 2.5 * std::max(widest, g.x_step);
    if (y_step > 0) g.y_step = y_step;
    else if (t.pitch > 0) g.y_step = t.pitch;
    else {
        std::vector<double> gaps;
        for (std::size_t i = 1; i < first_sensor_times.size(); ++i)
            gaps.push_back(std::chrono::duration<double>(first_sensor_times[i] - first_sensor_times[i - 1]).count());
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        g.y_step = gaps.empty() ? 1.0 : std::max(t.speed * gaps[gaps.size() / 2], vorex_scan::min_x_step);
    }
    const double columns = std::floor((x_high - x_low) / g.x_step) + 1;
    const double rows = std::floor((y_high - y_low) / g.y_step) + 1;
    if (columns > static_cast<double>(vorex_scan::max_columns) || rows > static_cast<double>(vorex_scan::max_rows) ||
        columns * rows > static_cast<double>(vorex_scan::max_cells))
        throw vorex_scan::scan_too_large("the rig's map would need " + std::to_string(static_cast<long long>(columns)) +
                                         " columns by " + std::to_string(static_cast<long long>(rows)) +
                                         " rows: give a larger --x-step or scan less");
    g.x_origin = x_low;
    g.y_origin = y_low;
    g.columns = static_cast<std::size_t>(columns);
    g.rows = static_cast<std::size_t>(rows);
    return g;
}

vorex_scan::height_map rig_assembly::surface(const travel& t, side from, double x_step, double y_step) const {
    const grid g = grid_of(t, x_step, y_step);
    vorex_scan::height_map map;
    if (g.columns == 0) return map;
    map.rows = g.rows, map.columns = g.columns, map.x_origin = g.x_origin, map.x_step = g.x_step, map.y_step = g.y_step;
    map.z.assign(g.rows * g.columns, missing);
    vorex_scan::row_grid columns(g.x_origin, g.x_step, g.columns, g.bridge);
    std::vector<float> row(g.columns);
    const auto first = first_arrival();
    for (const profile& p : profiles_) {
        if (!seen_from(rig_.sensors[p.sensor].where, from)) continue;
        columns.fill(in_rig(p), row.data());
        const auto r = static_cast<std::size_t>(std::lround((travel_of(p, t, first) - g.y_origin) / g.y_step));
        float* cells = &map.z[std::min(r, g.rows - 1) * g.columns];
        for (std::size_t c = 0; c < g.columns; ++c) {
            if (std::isnan(row[c])) continue;
            // Where sensors overlap, the side's outermost surface wins.
            if (std::isnan(cells[c]) || (from == side::top ? row[c] > cells[c] : row[c] < cells[c])) cells[c] = row[c];
        }
        ++map.profiles;
    }
    return map;
}

vorex_scan::height_map rig_assembly::thickness(const travel& t, double x_step, double y_step) const {
    vorex_scan::height_map top = surface(t, side::top, x_step, y_step);
    const vorex_scan::height_map bottom = surface(t, side::bottom, x_step, y_step);
    for (std::size_t i = 0; i < top.z.size(); ++i) top.z[i] -= bottom.z[i];  // NaN where either side saw nothing
    top.profiles += bottom.profiles;
    return top;
}

}  // namespace vorex_geometry
