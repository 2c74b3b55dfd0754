#include "height_map.h"

#include <algorithm>
#include <cassert>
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

bool finite(const vorex_point_t& p) { return std::isfinite(p.x) && std::isfinite(p.z); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The spacing of sorted `xs`: the span of the gaps over the samples they
// step across, each gap a whole number of the median gap. X quantised by
// the sensor's scale alternates between two neighbouring counts, whose
// median would be either and whose mean over the gaps left once the holes
// are taken out is off by a count a hole; counted in samples, a lost point
// or a short hole spans as many as it should, and the sum is the whole
// run's. Gaps of more than `counted_samples`, where one sample more or less
// could not be told, are left out.
double mean_ordinary_gap(const std::vector<double>& xs) {
    constexpr double counted_samples = 8;
    std::vector<double> gaps;
    for (std::size_t i = 1; i < xs.size(); ++i)
        if (xs[i] > xs[i - 1]) gaps.push_back(xs[i] - xs[i - 1]);
    const double usual = median(gaps);
    double span = 0, samples = 0;
    for (const double g : gaps) {
        const double k = std::round(g / usual);
        if (k >= 1 && k <= counted_samples) span += g, samples += k;
    }
    return samples > 0 ? span / samples : 0;
}

double spacing_of(const compact_point* points, std::size_t count) {
    std::vector<double> xs(count);
    for (std::size_t i = 0; i < count; ++i) xs[i] = points[i].x;
    return mean_ordinary_gap(xs);
}

// The profile's finite points, rounded to float, in order of X.
void compact(const std::vector<vorex_point_t>& points, std::vector<compact_point>& out) {
    out.resize(points.size());
    std::size_t n = 0;
    bool ordered = true;
    for (const vorex_point_t& p : points) {
        const compact_point q{static_cast<float>(p.x), static_cast<float>(p.z)};
        out[n] = q;
        const bool usable = std::isfinite(q.x) && std::isfinite(q.z);
        ordered &= !usable || n == 0 || out[n - 1].x <= q.x;
        n += usable;
    }
    out.resize(n);
    if (!ordered) std::sort(out.begin(), out.end(), [](const compact_point& a, const compact_point& b) { return a.x < b.x; });
}

// Rows of `from` columns cut to `to`'s, in place. REQUIRES: `to` within `from`.
void crop(std::vector<float>& z, std::size_t rows, double from_first, std::size_t from, double to_first, std::size_t to) {
    if (from == to) return;
    const auto skip = static_cast<std::size_t>(to_first - from_first);
    for (std::size_t r = 0; r < rows; ++r)
        std::copy_n(z.begin() + static_cast<std::ptrdiff_t>(r * from + skip), to, z.begin() + static_cast<std::ptrdiff_t>(r * to));
    z.resize(rows * to);
}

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
    return mean_ordinary_gap(xs);
}

row_grid::row_grid(double x_origin, double x_step, std::size_t columns, double bridge, double first_column)
    : x_origin_(x_origin), x_step_(x_step), columns_(columns), bridge_(bridge), first_column_(first_column) {}

void row_grid::fill(const std::vector<vorex_point_t>& points, float* row) {
    // Finite and in order, as a sensor's profile nearly always is, walks
    // as it comes; the walk tells when it is not.
    if (walk(points.data(), points.size(), row)) return;
    sorted_.clear();
    std::copy_if(points.begin(), points.end(), std::back_inserter(sorted_), finite);
    std::sort(sorted_.begin(), sorted_.end(), [](const vorex_point_t& a, const vorex_point_t& b) { return a.x < b.x; });
    walk(sorted_.data(), sorted_.size(), row);
}

void row_grid::fill_ordered(const compact_point* points, std::size_t count, float* row) const {
    const bool ordered = walk(points, count, row);
    assert(ordered);
    static_cast<void>(ordered);
}

// Each cell takes the segment from the last point at or before its centre
// (within on_centre) to the next one when the two lie close enough, else
// that point itself when it lies on the centre, else nothing. Points and
// columns are walked together: each point hands the cells before the
// first centre it reaches to the segment that ends at it, so the work per
// segment is fixed and each cell pays one division at most.
template <typename point>
bool row_grid::walk(const point* p, std::size_t count, float* row) const {
    const double per_step = 1.0 / x_step_;
    float* cell = row;
    float* const end = row + columns_;
    // The cell's column on the unbounded grid, counted in doubles as the
    // centres are.
    double k = first_column_;
    // The segment that ends at the next point to reach a centre: from x0
    // (at z0) across gap to z1; NaN x0 before the first point.
    double x0 = std::numeric_limits<double>::quiet_NaN(), z0 = 0, z1 = 0, gap = 0;
    for (std::size_t j = 0; j <= count && cell < end; ++j) {
        // x - x is 0 for a finite x alone.
        if (j < count && !(p[j].x - p[j].x == 0 && p[j].z - p[j].z == 0 && (j == 0 || p[j - 1].x <= p[j].x)))
            return false;
        const double reach = j < count ? (static_cast<double>(p[j].x) - x_origin_) * per_step - on_centre : HUGE_VAL;
        if (!(reach == reach)) continue;  // not a number (a step too fine for doubles): the point has no column
        // The cells up to (not at) the centre the point reaches.
        if (gap > 0 && gap <= bridge_) {
            for (; cell < end && k < reach; ++cell, k += 1) {
                const double t = std::clamp((x_origin_ + k * x_step_ - x0) / gap, 0.0, 1.0);
                *cell = static_cast<float>(z0 + (z1 - z0) * t);
            }
        } else {
            const double offset = (x0 - x_origin_) * per_step;  // NaN before the first point: never on a centre
            for (; cell < end && k < reach; ++cell, k += 1)
                *cell = std::fabs(offset - k) <= on_centre ? static_cast<float>(z0) : missing;
        }
        if (j == count) break;
        x0 = p[j].x, z0 = p[j].z;
        const bool next = j + 1 < count;
        z1 = next ? p[j + 1].z : 0;
        gap = next ? p[j + 1].x - x0 : 0;
    }
    return true;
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

scan_assembly::scan_assembly(const scan_options& options, std::size_t expected_profiles)
    : options_(options), expected_profiles_(expected_profiles) {}

void scan_assembly::add(const std::vector<vorex_point_t>& points, std::chrono::nanoseconds steady_received) {
    compact(points, incoming_);
    if (!incoming_.empty()) {
        low_ = found_ ? std::min(low_, incoming_.front().x) : incoming_.front().x;
        high_ = found_ ? std::max(high_, incoming_.back().x) : incoming_.back().x;
        found_ = true;
    }
    ++profiles_;
    if (native_ == 0 && incoming_.size() >= settled_points) native_ = spacing_of(incoming_.data(), incoming_.size());
    if (laid_out()) {
        const span wanted = columns_of(low_, high_);
        check_cells(profiles_, wanted.count());
        widen_to(wanted);
        return fill_row(incoming_.data(), incoming_.size());
    }
    // Room for the points of every profile expected, sized on the first,
    // so that they are not copied as they grow.
    if (kept_.capacity() == 0) kept_.reserve(row_room(incoming_.size()));
    waiting_.push_back({kept_.size(), kept_.size() + incoming_.size(), steady_received});
    kept_.insert(kept_.end(), incoming_.begin(), incoming_.end());
    // By speed no row is known before the last arrival.
    if (options_.pitch > 0 && native_ > 0) lay_out(native_);
}

// The sensor's spacing hardly changes within a scan; when no profile held
// enough points to tell it, the median of what each one tells.
double scan_assembly::fallback_native() const {
    std::vector<double> spacings;
    for (const kept_profile& p : waiting_) {
        const double s = spacing_of(kept_.data() + p.begin, p.end - p.begin);
        if (s > 0) spacings.push_back(s);
    }
    return median(std::move(spacings));
}

void scan_assembly::lay_out(double native) {
    native_ = native;
    step_ = options_.x_step > 0 ? options_.x_step : native > 0 ? native : 1.0;
    // Far below any sensor's resolution, and where cell positions would
    // stop being numbers.
    if (step_ < min_x_step)
        throw scan_too_large("an X step of " + std::to_string(step_) + " mm is below the least of " +
                             std::to_string(min_x_step) + " mm: choose a larger X step");
    bridge_ = bridged_spacings * (native > 0 ? native : step_);
    if (options_.pitch > 0) {
        window_ = columns_of(low_, high_);
        check_cells(profiles_, window_.count());
        const auto columns = static_cast<std::size_t>(std::max(window_.count(), 0.0));
        rows_.reserve(row_room(columns));
        fill_kept_rows();
    }
}

// Columns sit on whole multiples of the step, so maps of one sensor with
// one step line up whatever each scan's extent. A column is the extent's
// when a point reaches its centre as the row's fill tells it.
scan_assembly::span scan_assembly::columns_of(float low, float high) const {
    const double per_step = 1.0 / step_;
    return {std::ceil(static_cast<double>(low) * per_step - on_centre),
            std::floor(static_cast<double>(high) * per_step + on_centre)};
}

// Cells for the rows expected, within the bounds.
std::size_t scan_assembly::row_room(std::size_t columns) const {
    return std::min(std::min(std::max(expected_profiles_, profiles_), max_rows) * columns, max_cells);
}

void scan_assembly::check_cells(std::size_t rows, double columns) const {
    if (!(columns <= static_cast<double>(max_columns)))
        throw scan_too_large("an X step of " + std::to_string(step_) + " mm over the points' " +
                             std::to_string(high_ - low_) + " mm makes more than " + std::to_string(max_columns) +
                             " columns: choose a larger X step");
    const auto wide = static_cast<std::size_t>(std::max(columns, 1.0));
    if (rows > max_rows || wide > max_cells / std::max<std::size_t>(rows, 1))
        throw scan_too_large(std::to_string(rows) + " rows of " + std::to_string(wide) + " columns exceed the " +
                             std::to_string(max_rows) + " rows and " + std::to_string(max_cells) +
                             " cells a scan may hold: scan fewer profiles or choose a larger X step");
}

// Cells beyond a profile's own points are missing whatever the window, so
// rows filled before keep every cell when it widens; the room it leaves
// (an eighth more on the side that grew, within the column bound) keeps a
// scan whose extent creeps outwards from copying its rows each time.
void scan_assembly::widen_to(const span& wanted) {
    if (wanted.count() < 1 || (window_.count() >= 1 && window_.first <= wanted.first && wanted.last <= window_.last))
        return;
    span grown = window_.count() >= 1 ? span{std::min(window_.first, wanted.first), std::max(window_.last, wanted.last)}
                                      : wanted;
    const double room = std::floor(std::min(grown.count() / 8, (static_cast<double>(max_columns) - grown.count()) / 2));
    if (grown.first < window_.first || window_.count() < 1) grown.first -= room;
    if (grown.last > window_.last || window_.count() < 1) grown.last += room;
    const std::size_t rows = profiles_ - 1;
    const auto was = static_cast<std::size_t>(std::max(window_.count(), 0.0));
    const auto now = static_cast<std::size_t>(grown.count());
    std::vector<float> wider;
    wider.reserve(row_room(now));
    wider.assign(rows * now, missing);
    const auto shift = static_cast<std::size_t>(std::max(window_.first - grown.first, 0.0));
    for (std::size_t r = 0; was > 0 && r < rows; ++r)
        std::copy_n(rows_.begin() + static_cast<std::ptrdiff_t>(r * was), was,
                    wider.begin() + static_cast<std::ptrdiff_t>(r * now + shift));
    rows_ = std::move(wider);
    window_ = grown;
}

void scan_assembly::fill_row(const compact_point* points, std::size_t count) {
    const auto columns = static_cast<std::size_t>(std::max(window_.count(), 0.0));
    rows_.resize(rows_.size() + columns);
    row_grid(0, step_, columns, bridge_, window_.first).fill_ordered(points, count, rows_.data() + rows_.size() - columns);
}

void scan_assembly::fill_kept_rows() {
    for (const kept_profile& p : waiting_) fill_row(kept_.data() + p.begin, p.end - p.begin);
    waiting_.clear();
    kept_.clear();
}

height_map scan_assembly::build() {
    height_map map;
    if (!found_) return map;
    if (!laid_out()) lay_out(native_ > 0 ? native_ : fallback_native());
    const span columns = columns_of(low_, high_);
    // Points that all fall between two columns' centres make no cell.
    if (columns.count() < 1) return map;
    check_cells(0, columns.count());
    map.x_step = step_;
    map.x_origin = columns.first * step_;
    map.columns = static_cast<std::size_t>(columns.count());
    map.profiles = profiles_;

    // Each profile's row.
    std::vector<std::size_t> rows(waiting_.size());
    map.y_step = options_.pitch;
    map.rows = profiles_;
    if (options_.speed > 0) {
        std::vector<double> times;
        for (const kept_profile& p : waiting_) times.push_back(std::chrono::duration<double>(p.received).count());
        const double period = rows_by_time(times, rows);
        map.y_step = options_.speed * period;  // 0 for one profile: no travel to tell
        map.rows = rows.empty() ? 0 : rows.back() + 1;
    }
    check_cells(map.rows, columns.count());
    map.missing_rows = map.rows - profiles_;
    if (options_.pitch > 0) {
        crop(rows_, map.rows, window_.first, static_cast<std::size_t>(window_.count()), columns.first, map.columns);
        map.z = std::move(rows_);
        return map;
    }
    map.z.assign(map.rows * map.columns, missing);
    const row_grid grid(0, step_, map.columns, bridge_, columns.first);
    for (std::size_t i = 0; i < waiting_.size(); ++i)
        grid.fill_ordered(kept_.data() + waiting_[i].begin, waiting_[i].end - waiting_[i].begin,
                          &map.z[rows[i] * map.columns]);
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
