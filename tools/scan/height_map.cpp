#include "height_map.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace vorex_scan {

namespace {

constexpr float missing = std::numeric_limits<float>::quiet_NaN();
// A point this close to a cell's centre (in cells) lies on it: X computed
// as a product and a division rarely lands on the grid to the last bit.
constexpr double on_centre = 1e-9;
// Neighbours farther apart than this many native spacings are not bridged.
constexpr double bridged_spacings = 2.5;
constexpr std::size_t spacing_samples = 32;

constexpr double far_off = 1e15;  // cells; any point beyond this is off the grid anyway

bool finite(const vorex_point_t& p) { return std::isfinite(p.x) && std::isfinite(p.z); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The X extent of every finite point added; `found` false when none.
struct x_extent {
    bool found = false;
    double low = 0;
    double high = 0;
};

// Each profile's row from its slot (its arrival on the period's grid),
// taken from the last back: a profile that arrived late, as those of a
// burst after a stall do, sits right before the next one; an earlier slot
// is kept, so a lost profile leaves its row empty. Arrival is never early
// by more than the jitter, so the late ones are the ones to move.
void ordered_rows(const std::vector<double>& slots, std::vector<std::size_t>& rows) {
    if (slots.empty()) return;
    std::vector<double> k(slots.size());
    k.back() = slots.back();
    for (std::size_t i = slots.size() - 1; i-- > 0;) k[i] = std::min(k[i + 1] - 1, slots[i]);
    // Checked before any row is counted: a stamp far off (a clock set a
    // year ahead) would make more rows than any scan holds.
    if (!(k.back() - k[0] < static_cast<double>(max_rows)))
        throw scan_too_large("the receive times span more than " + std::to_string(max_rows) +
                             " profile periods: scan by pitch instead of speed");
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::size_t>(k[i] - k[0]);
}

// Profiles that arrived together at the very end were held up: nothing
// after them tells how late, so they follow the last one that came on its
// own, as a burst after a stall closes up before the next profile.
void close_up_final_burst(const std::vector<double>& times, double period, std::vector<std::size_t>& rows) {
    std::size_t first = times.size();
    while (first > 1 && times[first - 1] - times[first - 2] < period / 2) --first;
    // `first - 1` is the burst's first profile: the one after the gap.
    if (first >= times.size() || first < 2) return;
    for (std::size_t i = first - 1; i < times.size(); ++i) rows[i] = rows[i - 1] + 1;
}

struct line_fit {
    double start;
    double period;
};

// The line under every (row, time) that lies highest at the rows' mean:
// the edge of the points' lower hull that spans the mean. Late arrivals lie
// above it and do not pull it, as they would a least-squares fit.
bool lower_envelope(const std::vector<std::size_t>& rows, const std::vector<double>& times, line_fit* fit) {
    std::vector<std::size_t> hull;
    const auto below = [&](std::size_t a, std::size_t b, std::size_t c) {
        // Whether b lies on or above the line from a to c.
        const double ra = static_cast<double>(rows[a]), rb = static_cast<double>(rows[b]), rc = static_cast<double>(rows[c]);
        return (times[b] - times[a]) * (rc - ra) >= (times[c] - times[a]) * (rb - ra);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        while (hull.size() >= 2 && below(hull[hull.size() - 2], hull.back(), i)) hull.pop_back();
        hull.push_back(i);
    }
    if (hull.size() < 2) return false;
    double mean = 0;
    for (const std::size_t r : rows) mean += static_cast<double>(r);
    mean /= static_cast<double>(rows.size());
    std::size_t k = 0;
    while (k + 2 < hull.size() && static_cast<double>(rows[hull[k + 1]]) <= mean) ++k;
    const std::size_t a = hull[k], b = hull[k + 1];
    fit->period = (times[b] - times[a]) / static_cast<double>(rows[b] - rows[a]);
    fit->start = times[a] - fit->period * static_cast<double>(rows[a]);
    return fit->period > 0;
}

}  // namespace

// Places profiles received at `times` (seconds on the steady clock, in
// order of arrival) in rows one period apart and returns the period. A
// first guess (the median gap) gives slots; the rows they allow give a
// better period and start from the earliest arrivals; three times over,
// so a long scan does not drift by the first guess's error. One profile:
// row 0 and period 0.
double rows_by_time(const std::vector<double>& times, std::vector<std::size_t>& rows) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] > times[i - 1]) gaps.push_back(times[i] - times[i - 1]);
    line_fit fit{times.empty() ? 0 : times[0], median(std::move(gaps))};
    for (int pass = 0; pass < 3 && fit.period > 0; ++pass) {
        std::vector<double> slots;
        for (const double t : times) slots.push_back(std::round((t - fit.start) / fit.period));
        ordered_rows(slots, rows);
        close_up_final_burst(times, fit.period, rows);
        line_fit better;
        if (!lower_envelope(rows, times, &better)) break;
        fit = better;
    }
    return fit.period;
}

z_range range_of(const height_map& map) {
    z_range r;
    for (const float z : map.z) {
        if (std::isnan(z)) continue;
        if (!r.found || z < r.low) r.low = z;
        if (!r.found || z > r.high) r.high = z;
        r.found = true;
    }
    return r;
}

double native_spacing(const std::vector<vorex_point_t>& points) {
    std::vector<double> xs;
    xs.reserve(points.size());
    for (const vorex_point_t& p : points)
        if (finite(p)) xs.push_back(p.x);
    if (!std::is_sorted(xs.begin(), xs.end())) std::sort(xs.begin(), xs.end());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < xs.size(); ++i)
        if (xs[i] > xs[i - 1]) gaps.push_back(xs[i] - xs[i - 1]);
    // The mean of the ordinary gaps: X quantised by the sensor's scale
    // alternates between two neighbouring counts, whose median would be
    // either; holes (gaps past 1.5 times the median) are left out.
    const double usual = median(gaps);
    double sum = 0;
    std::size_t n = 0;
    for (const double g : gaps)
        if (g <= 1.5 * usual) sum += g, ++n;
    return n ? sum / static_cast<double>(n) : 0;
}

row_grid::row_grid(double x_origin, double x_step, std::size_t columns, double bridge)
    : x_origin_(x_origin), x_step_(x_step), columns_(columns), bridge_(bridge) {}

void row_grid::fill(const std::vector<vorex_point_t>& points, float* row) {
    const std::vector<vorex_point_t>* ordered = &points;
    const auto by_x = [](const vorex_point_t& a, const vorex_point_t& b) { return a.x < b.x; };
    // Finite and in order, as a sensor's profile nearly always is: one pass
    // that the compiler can keep in registers.
    const auto usable = [](const vorex_point_t& q) { return std::isfinite(q.x) && std::isfinite(q.z); };
    bool ready = true;
    for (std::size_t k = 0; k < points.size(); ++k)
        ready &= usable(points[k]) && (k == 0 || points[k - 1].x <= points[k].x);
    if (!ready) {
        sorted_.clear();
        std::copy_if(points.begin(), points.end(), std::back_inserter(sorted_), usable);
        std::sort(sorted_.begin(), sorted_.end(), by_x);
        ordered = &sorted_;
    }
    const std::vector<vorex_point_t>& p = *ordered;
    if (p.empty()) {
        std::fill(row, row + columns_, missing);
        return;
    }
    // Each cell takes the segment from the last point at or before its
    // centre to the next one when the two lie close enough, else that
    // point itself when it lies on the centre, else nothing. Which point
    // that is comes from two passes without a branch that depends on the
    // data: each point marks the first column whose centre it reaches, and
    // a running maximum carries the latest mark across the columns after.
    const double per_step = 1.0 / x_step_;
    const auto columns = static_cast<std::int64_t>(columns_);
    segment_.assign(columns_, -1);
    for (std::size_t k = 0; k < p.size(); ++k) {
        const double u = std::clamp((p[k].x - x_origin_) * per_step, -far_off, far_off) - on_centre;
        if (!(u == u)) continue;  // not a number: the point has no column
        const auto whole = static_cast<std::int64_t>(u);
        const std::int64_t first = std::clamp<std::int64_t>(whole + (u > static_cast<double>(whole)), 0, columns);
        if (first < columns) segment_[static_cast<std::size_t>(first)] = static_cast<std::int32_t>(k);
    }
    std::int32_t latest = -1;
    for (std::int32_t& s : segment_) s = latest = std::max(latest, s);

    const std::size_t last = p.size() - 1;
    for (std::size_t c = 0; c < columns_; ++c) {
        float z = missing;
        if (segment_[c] >= 0) {
            const auto i = static_cast<std::size_t>(segment_[c]);
            const double gap = i < last ? p[i + 1].x - p[i].x : 0;
            const double centre = x_origin_ + static_cast<double>(c) * x_step_;
            if (gap > 0 && gap <= bridge_) {
                const double t = std::clamp((centre - p[i].x) / gap, 0.0, 1.0);
                z = static_cast<float>(p[i].z + (p[i + 1].z - p[i].z) * t);
            } else if (std::fabs((p[i].x - x_origin_) * per_step - static_cast<double>(c)) <= on_centre) {
                z = static_cast<float>(p[i].z);
            }
        }
        row[c] = z;
    }
}

clock_reading clock_reading::now() {
    // Each read between two of the other, so the pair is as close as the
    // clocks allow.
    const auto steady_before = std::chrono::steady_clock::now().time_since_epoch();
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const auto steady_after = std::chrono::steady_clock::now().time_since_epoch();
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(wall),
            std::chrono::duration_cast<std::chrono::nanoseconds>(steady_before + (steady_after - steady_before) / 2)};
}

std::chrono::nanoseconds steady_arrival(vorex_receive_time received, const clock_reading& taken) {
    return taken.steady - (taken.wall - received.time_since_epoch());
}

void scan_assembly::add(const std::vector<vorex_point_t>& points, std::chrono::nanoseconds steady_received) {
    profiles_.push_back({points, steady_received});
}

height_map scan_assembly::build(const scan_options& options) const {
    height_map map;
    x_extent extent;
    std::vector<double> spacings;
    for (const profile& p : profiles_)
        for (const vorex_point_t& q : p.points) {
            if (!finite(q)) continue;
            extent.low = extent.found ? std::min(extent.low, q.x) : q.x;
            extent.high = extent.found ? std::max(extent.high, q.x) : q.x;
            extent.found = true;
        }
    // The sensor's spacing hardly changes within a scan: profiles spread
    // over it tell it as well as all of them.
    const std::size_t sample_every = std::max<std::size_t>(1, profiles_.size() / spacing_samples);
    for (std::size_t i = 0; i < profiles_.size(); i += sample_every) {
        const double s = native_spacing(profiles_[i].points);
        if (s > 0) spacings.push_back(s);
    }
    if (!extent.found) return map;
    const double native = median(spacings);
    map.x_step = options.x_step > 0 ? options.x_step : native > 0 ? native : 1.0;
    // Far below any sensor's resolution, and where cell positions would
    // stop being numbers.
    if (map.x_step < min_x_step)
        throw scan_too_large("an X step of " + std::to_string(map.x_step) + " mm is below the least of " +
                             std::to_string(min_x_step) + " mm: choose a larger X step");
    // Columns sit on whole multiples of the step, so maps of one sensor
    // with one step line up whatever each scan's extent.
    const double first = std::ceil(extent.low / map.x_step - on_centre);
    const double last = std::floor(extent.high / map.x_step + on_centre);
    const double columns = last - first + 1;
    // Points that all fall between two columns' centres make no cell.
    if (columns < 1) return map;
    if (!(columns <= static_cast<double>(max_columns)))
        throw scan_too_large("an X step of " + std::to_string(map.x_step) + " mm over the points' " +
                             std::to_string(extent.high - extent.low) + " mm makes more than " +
                             std::to_string(max_columns) + " columns: choose a larger X step");
    map.x_origin = first * map.x_step;
    map.columns = static_cast<std::size_t>(columns);

    // Each profile's row.
    std::vector<std::size_t> rows(profiles_.size());
    map.y_step = options.pitch;
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
    if (options.speed > 0) {
        std::vector<double> times;
        for (const profile& p : profiles_) times.push_back(std::chrono::duration<double>(p.received).count());
        const double period = rows_by_time(times, rows);
        map.y_step = options.speed * period;  // 0 for one profile: no travel to tell
    }
    map.rows = rows.empty() ? 0 : rows.back() + 1;
    if (map.rows > max_rows || map.columns > max_cells / std::max<std::size_t>(map.rows, 1))
        throw scan_too_large(std::to_string(map.rows) + " rows of " + std::to_string(map.columns) +
                             " columns exceed the " + std::to_string(max_rows) + " rows and " +
                             std::to_string(max_cells) + " cells a scan may hold: scan fewer profiles or choose a "
                             "larger X step");
    map.profiles = profiles_.size();
    map.missing_rows = map.rows - profiles_.size();
    map.z.assign(map.rows * map.columns, missing);

    row_grid grid(map.x_origin, map.x_step, map.columns, bridged_spacings * (native > 0 ? native : map.x_step));
    for (std::size_t i = 0; i < profiles_.size(); ++i) grid.fill(profiles_[i].points, &map.z[rows[i] * map.columns]);
    return map;
}

std::vector<cloud_point> point_cloud(const height_map& map) {
    std::vector<cloud_point> out;
    for (std::size_t r = 0; r < map.rows; ++r)
        for (std::size_t c = 0; c < map.columns; ++c) {
            const float z = map.at(r, c);
            if (!std::isnan(z)) out.push_back({map.x_of(c), map.y_of(r), z});
        }
    return out;
}

}  // namespace vorex_scan
