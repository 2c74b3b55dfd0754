// Profiles of a part that moves under the sensor, stacked into a height
// map: one row per profile slot, columns on a regular X grid, each cell the
// Z (mm) of the surface there or NaN where nothing was measured; and the
// same map as a point cloud.
//
// Cells interpolate linearly between the two neighbouring points whose X
// bracket the cell's centre, and only where those two lie at most
// `bridge` apart: a single lost point is bridged, a shadow or the field's
// end stays missing. A cell is never filled from one side alone.
//
// Rows follow either a fixed pitch (mm of travel per profile: profile i is
// row i, a lost profile goes unnoticed) or a speed (mm/s): each profile's
// row comes from its receive time, on the steady clock, on a grid of the
// profiles' period fitted to the earliest arrivals (arrivals can only be
// late), so a profile lost on the way leaves a row of NaN, while the late
// arrivals of a burst after a stall, or at the scan's end, close up.
//
// Every size is bounded before it is allocated: at most max_columns
// columns, max_rows rows and max_cells cells (1 GiB of heights); a scan
// that would need more throws scan_too_large.
#ifndef VOREX_SCAN_HEIGHT_MAP_H
#define VOREX_SCAN_HEIGHT_MAP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorex.h"

namespace vorex_scan {

constexpr std::size_t max_columns = std::size_t{1} << 20;
constexpr std::size_t max_rows = std::size_t{1} << 22;
constexpr std::size_t max_cells = std::size_t{1} << 28;
constexpr double min_x_step = 1e-6;  // mm

// The map a scan's options and points make would exceed the bounds above;
// says which and what to change.
struct scan_too_large : std::invalid_argument {
    explicit scan_too_large(const std::string& what) : std::invalid_argument(what) {}
};

// How rows are spaced: exactly one of pitch and speed is above 0.
struct scan_options {
    double pitch = 0;   // mm of travel per profile
    double speed = 0;   // mm/s of travel, rows placed by receive time
    double x_step = 0;  // mm between columns; 0: the sensor's own spacing
};

struct height_map {
    std::size_t rows = 0;
    std::size_t columns = 0;
    double x_origin = 0;  // X of column 0's centre, mm
    double x_step = 0;    // mm between columns
    double y_step = 0;    // mm of travel between rows; row 0 at Y = 0
    std::size_t profiles = 0;      // profiles that went into the map
    std::size_t missing_rows = 0;  // rows no profile fell in (speed only)
    std::vector<float> z;          // rows x columns, row by row; NaN: missing

    float at(std::size_t row, std::size_t column) const { return z[row * columns + column]; }
    double x_of(std::size_t column) const { return x_origin + static_cast<double>(column) * x_step; }
    double y_of(std::size_t row) const { return static_cast<double>(row) * y_step; }
};

// The lowest and highest Z in the map; `found` false when every cell is
// missing.
struct z_range {
    bool found = false;
    float low = 0;
    float high = 0;
};
z_range range_of(const height_map& map);

// The spacing of the points' X: the span between consecutive finite
// points over the samples it steps across, long holes left out, or 0 when
// there are fewer than two.
double native_spacing(const std::vector<vorex_point_t>& points);

// A point as a scan keeps it: float32 X resolves 1e-5 mm at 120 mm, far
// below any sensor's quantisation, at a quarter of a point's size.
struct compact_point {
    float x, z;
};

// The columns of one profile. Column c's centre lies at
// x_origin + (first_column + c) x_step: a map that widens to the left keeps
// its cells' centres, to the last bit, by moving first_column alone.
// REQUIRES: x_step > 0, first_column a whole number.
class row_grid {
public:
    row_grid(double x_origin, double x_step, std::size_t columns, double bridge, double first_column = 0);
    std::size_t columns() const { return columns_; }
    // Writes `columns()` cells into `row` (NaN where nothing fell).
    // `points` in any order; infinite or undefined coordinates are left out.
    void fill(const std::vector<vorex_point_t>& points, float* row);
    // The same for points already in order of X, all finite.
    void fill_ordered(const compact_point* points, std::size_t count, float* row) const;

private:
    // Fills `row` from `count` points; false, the row half written, at the
    // first point out of order or not finite.
    template <typename point>
    bool walk(const point* p, std::size_t count, float* row) const;

    double x_origin_;
    double x_step_;
    std::size_t columns_;
    double bridge_;
    double first_column_;
    std::vector<vorex_point_t> sorted_;  // reused when a profile's X is out of order
};

// Places profiles received at `times` (seconds on one steady clock, in
// order of arrival, `rows` as many) in rows one period apart, on the grid
// fitted to the earliest arrivals: a late profile keeps its row, a lost
// one leaves its row empty. Returns the period; 0 for one profile. Throws
// scan_too_large when the times span more than max_rows periods.
double rows_by_time(const std::vector<double>& times, std::vector<std::size_t>& rows);

// The wall clock and the steady clock read together, when a profile is
// taken from the library.
struct clock_reading {
    std::chrono::nanoseconds wall;
    std::chrono::nanoseconds steady;
    static clock_reading now();
};

// When a profile stamped `received` on the wall clock arrived, on the
// steady clock: how long ago it arrived, told by the wall clock at take
// time, taken back from the steady clock. A wall clock that NTP or an
// operator steps during a scan moves no row.
std::chrono::nanoseconds steady_arrival(vorex_receive_time received, const clock_reading& taken);

// Keeps the profiles of one scan and lays them out. By pitch each row is
// filled as its profile comes, on a grid laid out once the sensor's spacing
// is known (from the first profile with `settled_points` points or more)
// and widened when a later profile reaches beyond it; by speed the rows
// need every arrival time, so the points are kept, compact, until build.
// Either way the map is the one that laying out all profiles at the end
// would give, cell for cell.
class scan_assembly {
public:
    static constexpr std::size_t settled_points = 64;

    // REQUIRES: one of options.pitch and options.speed above 0 and
    // options.x_step >= 0. `expected_profiles`: how many will come, if
    // known, so that the rows are allocated once.
    explicit scan_assembly(const scan_options& options, std::size_t expected_profiles = 0);
    // Takes in the profile's points and when it arrived on the steady clock
    // (any fixed epoch). Throws scan_too_large (by pitch) once the map
    // would exceed its bounds.
    void add(const std::vector<vorex_point_t>& points, std::chrono::nanoseconds steady_received);
    // The same for a profile just taken with the library's receive time.
    void add(const std::vector<vorex_point_t>& points, vorex_receive_time received) {
        add(points, steady_arrival(received, clock_reading::now()));
    }
    std::size_t size() const { return profiles_; }
    // The map of what was added, moved out: build once. An empty map (0
    // rows) when no finite point was added. Throws scan_too_large.
    height_map build();

private:
    // Columns from first to last, whole multiples of the step.
    struct span {
        double first = 0;
        double last = -1;
        double count() const { return last - first + 1; }
    };
    // A profile whose row is not filled yet: its points in `kept_`.
    struct kept_profile {
        std::size_t begin, end;
        std::chrono::nanoseconds received;
    };

    bool laid_out() const { return step_ > 0; }
    void lay_out(double native);
    double fallback_native() const;
    span columns_of(float low, float high) const;
    void widen_to(const span& wanted);
    void fill_row(const compact_point* points, std::size_t count);
    void fill_kept_rows();
    void check_cells(std::size_t rows, double columns) const;
    std::size_t row_room(std::size_t columns) const;

    scan_options options_;
    std::size_t expected_profiles_;
    std::size_t profiles_ = 0;
    std::vector<compact_point> kept_;      // points of the profiles in `waiting_`
    std::vector<kept_profile> waiting_;    // profiles whose rows are not filled yet
    std::vector<compact_point> incoming_;  // reused: the profile being added
    bool found_ = false;                   // whether any finite point came
    float low_ = 0, high_ = 0;             // the finite points' X extent
    double native_ = 0;                    // mm, 0 until a profile settles it
    double step_ = 0;                      // mm, 0 until laid out
    double bridge_ = 0;
    span window_;           // the columns of `rows_` (by pitch): the extent's, and room to widen
    std::vector<float> rows_;  // by pitch: one row per profile so far
};

// The map's cells as points (X, Y, Z in mm), missing cells left out, row
// by row.
struct cloud_point {
    double x, y, z;
};
std::vector<cloud_point> point_cloud(const height_map& map);

}  // namespace vorex_scan

#endif
