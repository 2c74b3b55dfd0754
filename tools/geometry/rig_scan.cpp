/*
 * Collects the profiles of all of a rig's sensors and turns them into rig-frame points or height
 * maps. add only stores each profile with its sensor index, its number among that sensor's
 * profiles and its arrival. cloud, surface and thickness each first call places for every
 * profile's Y, by pitch or by a per-sensor fit of arrival times, then move the points through the
 * sensor's placement. surface keeps the outermost Z per cell and thickness subtracts two such
 * maps.
 */
#include "rig_scan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorex_geometry {

namespace {

constexpr float missing = std::numeric_limits<float>::quiet_NaN();

// Sideways sensors belong to neither side: their points reach the cloud but no surface.
bool seen_from(const pose& p, side from) { return from == side::top ? looks_down(p) : looks_up(p); }

}  // namespace

struct rig_assembly::grid {
    double x_origin = 0, x_step = 0, y_origin = 0, y_step = 0, bridge = 0;
    std::size_t columns = 0, rows = 0;
};

// Later code indexes the rig's sensors with `sensor` unchecked, so it must be below their count.
// per_sensor_ hands out that sensor's next number (0, 1, 2, ...), however the sensors interleave.
void rig_assembly::add(std::size_t sensor, const std::vector<vorex_point_t>& points,
                       std::chrono::nanoseconds steady_received) {
    if (per_sensor_.size() <= sensor) per_sensor_.resize(sensor + 1, 0);
    profiles_.push_back({sensor, per_sensor_[sensor]++, points, steady_received});
}

std::vector<double> rig_assembly::places(const travel& t, double* first_step) const {
    std::vector<double> out(profiles_.size());
    *first_step = t.pitch;
    // By pitch: profile 5 at a pitch of 0.5 mm, from a sensor with offset 2 mm, gets Y = 2.5 - 2 =
    // 0.5.
    if (t.speed <= 0) {
        for (std::size_t i = 0; i < profiles_.size(); ++i)
            out[i] = t.pitch * static_cast<double>(profiles_[i].number) - rig_.sensors[profiles_[i].sensor].where.travel_offset;
        return out;
    }
    // Seconds from the first profile added, each sensor's profiles apart.
    std::vector<std::vector<std::size_t>> of_sensor(per_sensor_.size());
    for (std::size_t i = 0; i < profiles_.size(); ++i) of_sensor[profiles_[i].sensor].push_back(i);
    // Times count from the first profile of any sensor, so the slots of all sensors share one
    // zero.
    const auto seconds = [&](std::size_t i) {
        return std::chrono::duration<double>(profiles_[i].received - profiles_.front().received).count();
    };
    std::vector<double> slot(profiles_.size());
    double first = HUGE_VAL;
    for (std::size_t s = 0; s < of_sensor.size(); ++s) {
        const std::vector<std::size_t>& mine = of_sensor[s];
        if (mine.empty()) continue;
        std::vector<double> times;
        for (const std::size_t i : mine) times.push_back(seconds(i));
        std::vector<std::size_t> rows(mine.size());
        // With one profile the period is 0 and its row stays 0, so its slot is its arrival.
        const double period = vorex_scan::rows_by_time(times, rows);
        if (s == 0) *first_step = t.speed * period;
        // The same lower envelope gives the sensor's first slot in time,
        // which sets it against the others.
        double start = HUGE_VAL;
        // Start is the least time less row times period, so no arrival lies before its slot: times
        // 0, 0.01 and 0.025 s on rows 0, 1 and 2 at period 0.01 give start 0 and slots 0, 0.01 and
        // 0.02.
        for (std::size_t k = 0; k < mine.size(); ++k) start = std::min(start, times[k] - static_cast<double>(rows[k]) * period);
        first = std::min(first, start);
        for (std::size_t k = 0; k < mine.size(); ++k) slot[mine[k]] = start + static_cast<double>(rows[k]) * period;
    }
    // At 100 mm/s, a slot 0.02 s after the first gives 2 mm, less the sensor's offset.
    for (std::size_t i = 0; i < profiles_.size(); ++i)
        out[i] = t.speed * (slot[i] - first) - rig_.sensors[profiles_[i].sensor].where.travel_offset;
    return out;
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
    double step = 0;
    const std::vector<double> y_of = places(t, &step);
    std::vector<rig_point> out;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const profile& p = profiles_[i];
        const double y = y_of[i];
        for (const vorex_point_t& q : in_rig(p))
            if (std::isfinite(q.x) && std::isfinite(q.z)) out.push_back({q.x, y, q.z, static_cast<std::uint32_t>(p.sensor)});
    }
    return out;
}

// The Y extent covers every profile, whichever side it looks from, and X covers every finite
// point. So surface(top) and surface(bottom) get the same grid, which thickness needs to subtract
// cell by cell.
rig_assembly::grid rig_assembly::grid_of(const std::vector<double>& y_of, double x_step, double y_step,
                                         double first_step) const {
    grid g;
    double x_low = HUGE_VAL, x_high = -HUGE_VAL, y_low = HUGE_VAL, y_high = -HUGE_VAL, finest = HUGE_VAL, widest = 0;
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const profile& p = profiles_[i];
        const double spacing = vorex_scan::native_spacing(p.points);
        if (spacing > 0) finest = std::min(finest, spacing), widest = std::max(widest, spacing);
        y_low = std::min(y_low, y_of[i]), y_high = std::max(y_high, y_of[i]);
        for (const vorex_point_t& q : in_rig(p))
            if (std::isfinite(q.x) && std::isfinite(q.z)) x_low = std::min(x_low, q.x), x_high = std::max(x_high, q.x);
    }
    // No finite point anywhere: the grid keeps 0 columns and surface returns an empty map.
    if (!(x_low <= x_high)) return g;
    g.x_step = x_step > 0 ? x_step : std::max(finest, vorex_scan::min_x_step);
    g.bridge = 2.5 * std::max(widest, g.x_step);
    // The step is 1 mm when first_step is 0, as with a single profile of sensor 0 by speed.
    g.y_step = y_step > 0 ? y_step : first_step > 0 ? std::max(first_step, vorex_scan::min_x_step) : 1.0;
    // Counts stay doubles until checked, so a tiny step cannot overflow the cast: X from -60 to 60
    // mm at 0.5 mm gives 240 + 1 = 241 columns.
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
    double first_step = 0;
    const std::vector<double> y_of = places(t, &first_step);
    const grid g = grid_of(y_of, x_step, y_step, first_step);
    vorex_scan::height_map map;
    if (g.columns == 0) return map;
    map.rows = g.rows, map.columns = g.columns, map.x_origin = g.x_origin, map.x_step = g.x_step, map.y_step = g.y_step;
    map.z.assign(g.rows * g.columns, missing);
    vorex_scan::row_grid columns(g.x_origin, g.x_step, g.columns, g.bridge);
    std::vector<float> row(g.columns);
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        const profile& p = profiles_[i];
        if (!seen_from(rig_.sensors[p.sensor].where, from)) continue;
        columns.fill(in_rig(p), row.data());
        // Rounding can pass the floored row count: a Y span of 9.6 at step 1 makes 10 rows, and Y
        // 9.6 rounds to row 10, which is clamped to 9.
        const auto r = static_cast<std::size_t>(std::lround((y_of[i] - g.y_origin) / g.y_step));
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
