// The height map that synthetic profiles of known surfaces make: exact
// heights on the grid, NaN where no two close neighbours bracket a cell,
// and rows placed by pitch or by receive time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "height_map.h"

namespace {

using namespace std::chrono_literals;
using vorex_scan::height_map;
using vorex_scan::scan_options;

// Expected value for cells no profile measured; a NaN never equals anything, so the checks below
// test it with std::isnan, not equality.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Points at x = first, first + step, ... (count of them), z = surface(x).
std::vector<vorex_point_t> line(double first, double step, int count, const std::function<double(double)>& surface) {
    std::vector<vorex_point_t> out;
    for (int i = 0; i < count; ++i) {
        // Each x comes from first and i rather than a running sum, so no rounding builds up along
        // long lines; z is the surface at that same x.
        const double x = first + step * i;
        out.push_back({x, surface(x)});
    }
    return out;
}

// Indices are positions in the original list and must be ascending; erasing from the last back
// keeps earlier indices on the same points, so {2, 5, 6, 7} on x = 0..10 removes exactly x = 2, 5,
// 6 and 7.
std::vector<vorex_point_t> without(std::vector<vorex_point_t> points, std::initializer_list<int> lost) {
    for (auto it = std::rbegin(lost); it != std::rend(lost); ++it) points.erase(points.begin() + *it);
    return points;
}

// One case of the parameterised map test: profiles added in order with their receive stamps, then
// every field build() must return.
struct assembly_case {
    const char* name;
    std::vector<std::vector<vorex_point_t>> profiles;
    std::vector<std::chrono::nanoseconds> received;  // one per profile
    // By position, as the cases use it: a pitch per profile, a speed per second for placing rows
    // by receive time, an X step. A zero X step leaves the samples' own spacing as x_step, so
    // {2.0, 0, 0} gives y_step 2 and x_step 1.
    scan_options options;
    // What the map must be.
    std::size_t rows, columns;
    double x_origin, x_step, y_step;
    // Rows no profile filled, each left all NaN.
    std::size_t missing_rows;
    std::vector<float> z;  // rows x columns
};

const auto plane = [](double) { return 5.0; };
// Jumps from 5 to 8 between the samples at x = 2 and x = 3, so only a cell centred between them
// shows interpolation.
const auto step_up = [](double x) { return x < 2.5 ? 5.0 : 8.0; };
const auto tilted = [](double x) { return 100.0 + 0.5 * x; };

// Worked: the step case grids x = 0..4 at 0.5, 9 columns; the centre 2.5 lies halfway between z 5
// and z 8, so 5 + 3 × 0.5 = 6.5. The tilted case starts at 0.1, so the origin is the next multiple
// of 0.25, and the last centre is 1.5 because 1.75 passes the last sample at 1.6; a linear surface
// interpolates exactly.
std::vector<assembly_case> cases() {
    // Five samples at x = 0..4, all z = 5, one per unit, so x_step is 1 where no X step is set.
    const auto p = line(0, 1, 5, plane);
    // At 200 per second, stamps 10 ms apart give y_step 2, and the 20 ms gap from 1010 to 1030 ms
    // leaves row 2 empty among 5 rows. Stamps 0, 9, 21, 30 ms at 100 give y_step 1.05, a 10.5 ms
    // period, and still four rows. The hole case bridges the 2-wide gap from 1 to 3 but not the
    // 4-wide one from 4 to 8.
    return {
        {"a plane on the native grid, rows at the pitch", {p, p}, {0ns, 5ns}, {2.0, 0, 0}, 2, 5, 0, 1, 2, 0,
         {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"a step: points on the centres keep their height, a half step between them is interpolated",
         {line(0, 1, 5, step_up)}, {0ns}, {1.0, 0, 0.5}, 1, 9, 0, 0.5, 1, 0,
         {5, 5, 5, 5, 5, 6.5f, 8, 8, 8}},
        {"a tilted plane sampled at 0.3 mm, gridded at 0.25 mm from the first whole step",
         {line(0.1, 0.3, 6, tilted)}, {0ns}, {1.0, 0, 0.25}, 1, 6, 0.25, 0.25, 1, 0,
         {100.125f, 100.25f, 100.375f, 100.5f, 100.625f, 100.75f}},
        {"one lost point is bridged, a wider hole stays missing",
         {without(line(0, 1, 11, plane), {2, 5, 6, 7})}, {0ns}, {1.0, 0, 0}, 1, 11, 0, 1, 1, 0,
         {5, 5, 5, 5, 5, nan, nan, nan, 5, 5, 5}},
        {"points out of order and undefined ones are sorted and left out",
         {{{3, 7}, {1, 7}, {NAN, 1}, {2, 7}, {0, INFINITY}, {0, 7}}}, {0ns}, {1.0, 0, 0}, 1, 4, 0, 1, 1, 0,
         {7, 7, 7, 7}},
        {"by speed, a profile lost on the way leaves its row missing",
         {p, p, p, p}, {1000ms, 1010ms, 1030ms, 1040ms}, {0, 200.0, 0}, 5, 5, 0, 1, 2, 1,
         {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, nan, nan, nan, nan, nan, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"by speed, jitter under half a period keeps every profile in its own row; the period is the earliest "
         "arrivals'",
         {p, p, p, p}, {0ms, 9ms, 21ms, 30ms}, {0, 100.0, 0}, 4, 5, 0, 1, 1.05, 0,
         std::vector<float>(20, 5)},
        {"by speed, a stall and the burst that catches up leave no row missing and no drift",
         {p, p, p, p, p}, {0ms, 10ms, 27ms, 30ms, 40ms}, {0, 100.0, 0}, 5, 5, 0, 1, 1.0, 0,
         std::vector<float>(25, 5)},
    };
}

// gtest finds this overload by argument-dependent lookup and prints a failing case by its name
// instead of raw bytes.
void PrintTo(const assembly_case& c, std::ostream* out) { *out << c.name; }

class assembly : public ::testing::TestWithParam<assembly_case> {};

TEST_P(assembly, gives_the_known_map) {
    const assembly_case& c = GetParam();
    vorex_scan::scan_assembly a(c.options);
    // received must be as long as profiles; each profile goes in with the stamp at its index.
    for (std::size_t i = 0; i < c.profiles.size(); ++i) a.add(c.profiles[i], c.received[i]);
    const height_map m = a.build();
    ASSERT_EQ(m.rows, c.rows);
    ASSERT_EQ(m.columns, c.columns);
    EXPECT_DOUBLE_EQ(m.x_origin, c.x_origin);
    EXPECT_DOUBLE_EQ(m.x_step, c.x_step);
    // In the time cases y_step is derived from stamps, 1.05 from 10.5 ms at 100, so it gets a
    // tolerance.
    EXPECT_NEAR(m.y_step, c.y_step, 1e-12);
    // Counts profiles added, not rows: the lost-profile case has 4 profiles in 5 rows.
    EXPECT_EQ(m.profiles, c.profiles.size());
    EXPECT_EQ(m.missing_rows, c.missing_rows);
    ASSERT_EQ(m.z.size(), c.z.size());
    for (std::size_t i = 0; i < c.z.size(); ++i) {
        // z is row-major: flat index i is row i / columns, column i % columns.
        SCOPED_TRACE("row " + std::to_string(i / m.columns) + " column " + std::to_string(i % m.columns));
        if (std::isnan(c.z[i])) {
            EXPECT_TRUE(std::isnan(m.z[i])) << m.z[i];
        } else {
            // EXPECT_FLOAT_EQ allows up to four units in the last place.
            EXPECT_FLOAT_EQ(m.z[i], c.z[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(scan, assembly, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<assembly_case>& param) {
                             // Test names take only letters, digits and underscores, so cases are
                             // named by index; PrintTo still shows the description.
                             return "case_" + std::to_string(param.index);
                         });

// Five profiles held up late in a scan arrive together just before the
// next one: they close up before it, and no row is left empty anywhere.
TEST(scan_assembly, a_late_burst_leaves_no_row_missing) {
    // Rows by time at 100 per second; stamps 10 ms apart put rows 1.0 apart.
    vorex_scan::scan_assembly a({0, 100.0, 0});
    const auto p = line(0, 1, 5, plane);
    for (int i = 0; i < 30; ++i) {
        const auto on_time = std::chrono::milliseconds(10 * i);
        // Profiles 20 to 24, due at 200..240 ms, are stamped 250.0 to 250.4 ms, and profile 25
        // then comes stamped 250 ms, earlier than the burst before it; 30 rows with every cell
        // filled are still expected.
        a.add(p, i >= 20 && i < 25 ? 250ms + std::chrono::microseconds(100 * (i - 20)) : on_time);
    }
    const height_map m = a.build();
    EXPECT_EQ(m.rows, 30u);
    EXPECT_EQ(m.missing_rows, 0u);
    // The period is read from the stamps, so the burst may nudge y_step off 1.0; 0.05 bounds that.
    EXPECT_NEAR(m.y_step, 1.0, 0.05);
    EXPECT_EQ(std::count_if(m.z.begin(), m.z.end(), [](float z) { return std::isnan(z); }), 0);
}

TEST(scan_assembly, the_cloud_holds_each_measured_cell_at_its_place_and_the_range_spans_them) {
    vorex_scan::scan_assembly a({3.0, 0, 0});
    // Samples at x = 0..3 and 7..8 on 100 + 0.5x; the 4-wide gap leaves columns 4..6 NaN.
    a.add(without(line(0, 1, 9, tilted), {4, 5, 6}), 0ns);
    // An empty profile still makes row 1, all NaN.
    a.add({}, 1ns);
    const height_map m = a.build();
    ASSERT_EQ(m.rows, 2u);
    const auto cloud = vorex_scan::point_cloud(m);
    ASSERT_EQ(cloud.size(), 6u) << "columns 4 to 6 lie in the hole, row 1 is empty";
    // The fifth measured cell of row 0 is x = 7, so z = 100 + 0.5 × 7 = 103.5 and y = 0.
    EXPECT_DOUBLE_EQ(cloud[4].x, 7);
    EXPECT_DOUBLE_EQ(cloud[4].y, 0);
    EXPECT_DOUBLE_EQ(cloud[4].z, 103.5);
    const auto r = vorex_scan::range_of(m);
    ASSERT_TRUE(r.found);
    // The range runs from x = 0 to x = 8 over the measured cells, 100 to 104; the NaN cells do not
    // move it.
    EXPECT_FLOAT_EQ(r.low, 100);
    EXPECT_FLOAT_EQ(r.high, 104);
    // No profile at all gives zero rows rather than a throw.
    EXPECT_EQ(vorex_scan::scan_assembly({1.0, 0, 0}).build().rows, 0u) << "nothing added, nothing built";
}

// The row fill as first written: each point marks the first column whose
// centre it reaches, a running maximum carries the marks across, and each
// cell then looks up its segment. Slow, and plainly right.
std::vector<float> reference_row(std::vector<vorex_point_t> p, double origin, double step, std::size_t columns,
                                 double bridge) {
    // A point within this many columns of a centre counts as on it: at origin 0.5 and step 1, x =
    // 2.5 gives u just under 2 and marks column 2, while x = 2.7 gives 2.2 and marks column 3.
    constexpr double on_centre = 1e-9;
    const auto unusable = [](const vorex_point_t& q) { return !std::isfinite(q.x) || !std::isfinite(q.z); };
    // Non-finite points go before sorting, since a NaN x breaks the ordering std::sort relies on.
    p.erase(std::remove_if(p.begin(), p.end(), unusable), p.end());
    std::sort(p.begin(), p.end(), [](const vorex_point_t& a, const vorex_point_t& b) { return a.x < b.x; });
    // segment[c] holds the last sorted point whose first reached centre is column c, or -1; later
    // points overwrite because x ascends.
    std::vector<std::int64_t> segment(columns, -1);
    for (std::size_t k = 0; k < p.size(); ++k) {
        // The clamp keeps the int64 conversion in range for huge x; max with 0 sends every point
        // left of the grid to column 0, and points past the last column mark nothing.
        const double u = std::clamp((p[k].x - origin) / step, -1e15, 1e15) - on_centre;
        const auto first = static_cast<std::int64_t>(std::max(std::ceil(u), 0.0));
        if (first < static_cast<std::int64_t>(columns)) segment[static_cast<std::size_t>(first)] = static_cast<std::int64_t>(k);
    }
    std::vector<float> row(columns, nan);
    std::int64_t latest = -1;
    for (std::size_t c = 0; c < columns; ++c) {
        // Indices rise with x, so the running maximum is the last point at or before this centre.
        latest = std::max(latest, segment[c]);
        if (latest < 0) continue;
        const auto i = static_cast<std::size_t>(latest);
        // Zero for the last point and between duplicates of X, which therefore never interpolate.
        const double gap = i + 1 < p.size() ? p[i + 1].x - p[i].x : 0;
        const double centre = origin + static_cast<double>(c) * step;
        // Within the bridge the cell is linear between the two points, clamped for a centre a
        // tolerance before p[i]; otherwise only a point on this very centre keeps its z, so a lone
        // point between centres leaves NaN.
        if (gap > 0 && gap <= bridge)
            row[c] = static_cast<float>(p[i].z + (p[i + 1].z - p[i].z) * std::clamp((centre - p[i].x) / gap, 0.0, 1.0));
        else if (std::fabs((p[i].x - origin) / step - static_cast<double>(c)) <= on_centre)
            row[c] = static_cast<float>(p[i].z);
    }
    return row;
}

// Bit for bit, NaN equal to NaN.
bool same_cells(const std::vector<float>& a, const std::vector<float>& b) {
    // Any NaN matches any NaN; numbers also compare the sign bit, since == treats -0 and +0 as
    // equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) {
               return std::isnan(x) ? std::isnan(y) : x == y && std::signbit(x) == std::signbit(y);
           });
}

// Steps of 1 on an origin of 0.5: X of whole multiples of 0.5 lies on
// centres or between them.
TEST(row_grid, the_column_walk_gives_the_cells_of_a_per_cell_search) {
    // The sine keeps neighbouring z apart, so a wrong segment changes a cell.
    const auto wavy = [](double x) { return 3 + std::sin(x); };
    const struct {
        const char* name;
        std::vector<vorex_point_t> points;
        double step;
    } cases[] = {
        {"a sensor's quantised X, finer than the grid", line(-3.1, 0.37, 40, wavy), 1},
        {"a sensor's quantised X, coarser than the grid", line(-3.1, 0.83, 14, wavy), 0.25},
        {"points on every centre", line(0.5, 1, 10, wavy), 1},
        {"holes of one and of many points", without(line(0, 0.5, 30, wavy), {3, 10, 11, 12, 13, 14, 15, 29}), 1},
        {"duplicates of X and a point between two centres alone", {{1, 2}, {1, 4}, {2.5, 3}, {2.5, 1}, {7.2, 9}}, 1},
        {"out of order with undefined coordinates", {{4, 1}, {NAN, 2}, {2, 3}, {3, INFINITY}, {-INFINITY, 5}, {1, 6}, {3, 7}}, 1},
        {"beyond the grid on both sides", line(-40, 3, 40, wavy), 1},
        {"one point", {{2.5, 8}}, 1},
        {"none", {}, 1},
    };
    // With step 1 the centres run 0.5, 1.5, ..., 11.5.
    constexpr double origin = 0.5;
    constexpr std::size_t columns = 12;
    for (const auto& c : cases) {
        // Both fills get the same bridge, so only the column walk is compared.
        const double bridge = 2.5 * std::max(vorex_scan::native_spacing(c.points), c.step);
        std::vector<float> row(columns);
        vorex_scan::row_grid(origin, c.step, columns, bridge).fill(c.points, row.data());
        EXPECT_TRUE(same_cells(row, reference_row(c.points, origin, c.step, columns, bridge))) << c.name;
    }
}

// Profiles that first hold too few points to tell the spacing, then reach
// further out on either side, with holes: rows filled as they come by
// pitch are the rows that profiles evenly spaced in time make at the end.
TEST(scan_assembly, rows_filled_as_profiles_come_are_the_rows_laid_out_at_the_end) {
    std::vector<std::vector<vorex_point_t>> profiles;
    const auto surface = [](double x) { return 50 + 0.01 * x * x; };
    for (int i = 0; i < 3; ++i) profiles.push_back(line(-1, 0.2, 12, surface));
    for (int i = 0; i < 40; ++i) {
        // For i = 3, 10, 17, 24, 31, 38 the reach grows to 10 + 3i; odd i start at -reach, even
        // ones at -10 and run out to reach, so the grid widens on both sides.
        const double reach = 10 + (i % 7 == 3 ? 3 * i : 0);  // some profiles see further, left or right
        // Dropping indices 5..9 leaves a 1.2-wide gap; index 40 is one lost sample, a 0.4 gap.
        profiles.push_back(without(line(i % 2 ? -reach : -10, 0.2, static_cast<int>((reach + 10) / 0.2), surface),
                                   {5, 6, 7, 8, 9, 40}));
    }
    // Pitch 0.5 and 100 per second at 5 ms stamps give the same 0.5 row spacing, both with X step
    // 0.3, so the maps must match bit for bit.
    vorex_scan::scan_assembly by_pitch({0.5, 0, 0.3}), at_the_end({0, 100.0, 0.3});
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        by_pitch.add(profiles[i], std::chrono::milliseconds(5 * i));
        at_the_end.add(profiles[i], std::chrono::milliseconds(5 * i));
    }
    const height_map pitch = by_pitch.build(), end = at_the_end.build();
    ASSERT_EQ(pitch.rows, profiles.size());
    EXPECT_EQ(pitch.columns, end.columns);
    EXPECT_EQ(pitch.x_origin, end.x_origin);
    EXPECT_TRUE(same_cells(pitch.z, end.z));
}

}  // namespace

// 2,000 profiles sent every 5 ms, placed by speed: each profile's Z is its
// number, so every row must hold the profile sent for it. Arrivals are
// steady times unless the wall clock steps; profiles are taken 1 ms after
// they arrive.
struct placement_case {
    const char* name;
    std::vector<int> lost;          // profiles that never arrive
    int stall_from, stall_to;       // held back, then arriving together ...
    double released_ms;             // ... this long after the last of them was sent
    double wall_step_ms;            // the wall clock steps by this at profile 1000
};

TEST(scan_assembly, rows_land_where_the_part_was_whatever_the_network_and_the_wall_clock_did) {
    constexpr int sent = 2000;
    constexpr double period_ms = 5;
    const placement_case cases[] = {
        {"clean", {}, 0, 0, 0, 0},
        {"lost profiles", {3, 700, 701, 1500}, 0, 0, 0, 0},
        {"a 100 ms stall mid-scan", {}, 1000, 1020, 100, 0},
        {"the last 20 arrive 100 ms late", {}, 1980, 2000, 100, 0},
        {"the wall clock steps 0.5 s ahead", {}, 0, 0, 0, 500},
        {"the wall clock steps 0.5 s back", {}, 0, 0, 0, -500},
    };
    for (const placement_case& c : cases) {
        vorex_scan::scan_assembly a({0, 100.0, 0});
        std::vector<int> placed;
        for (int i = 0; i < sent; ++i) {
            if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
            double arrival_ms = 1000 + i * period_ms;
            // A stalled group all arrives together: profiles 1000..1019 at 1000 + 1019 × 5 + 100 =
            // 6195 ms.
            if (i >= c.stall_from && i < c.stall_to) arrival_ms = 1000 + (c.stall_to - 1) * period_ms + c.released_ms;
            const auto ms = [](double v) { return std::chrono::nanoseconds(static_cast<std::int64_t>(v * 1e6)); };
            // The wall clock steps from 6000 ms on, profile 1000's arrival when nothing stalls.
            const auto wall_offset = [&](double at_ms) { return ms(at_ms >= 1000 + 1000 * period_ms ? c.wall_step_ms : 0); };
            const vorex_receive_time stamped(ms(arrival_ms) + wall_offset(arrival_ms));
            // Taken 1 ms after arrival: the first time is stepped like the stamp, the second is
            // not; steady_arrival turns stamp and reading into the time add receives.
            const vorex_scan::clock_reading taken{ms(arrival_ms + 1) + wall_offset(arrival_ms + 1), ms(arrival_ms + 1)};
            // Every sample's z is the profile's number, so a misplaced row shows a wrong z.
            a.add(line(0, 1, 3, [i](double) { return i; }), vorex_scan::steady_arrival(stamped, taken));
            placed.push_back(i);
        }
        const height_map m = a.build();
        EXPECT_NEAR(m.y_step, 100.0 * period_ms / 1000, 1e-9) << c.name;
        ASSERT_EQ(m.rows, static_cast<std::size_t>(sent)) << c.name;
        EXPECT_EQ(m.missing_rows, c.lost.size()) << c.name;
        std::size_t wrong = 0;
        for (int r = 0; r < sent; ++r) {
            const bool lost = std::find(c.lost.begin(), c.lost.end(), r) != c.lost.end();
            const float z = m.at(static_cast<std::size_t>(r), 1);
            // A lost profile's row must stay NaN; every other row must hold exactly its number.
            wrong += lost ? !std::isnan(z) : z != static_cast<float>(r);
        }
        EXPECT_EQ(wrong, 0u) << c.name;
    }
}

// Sizes from options, points and stamps are refused before anything is
// allocated for them.
TEST(scan_assembly, a_map_past_its_bounds_is_refused_not_allocated) {
    // 240 / 8.33e-16 is about 2.9e17 columns; 240 / 2^20 spans 2^20 steps; a stamp 365 days out at
    // 5 ms per row needs 31,536,000 / 0.005 ≈ 6.3e9 rows.
    const struct {
        const char* name;
        std::vector<std::chrono::nanoseconds> received;
        scan_options options;
    } cases[] = {
        {"an X step that makes 2^58 columns", {0ns, 5ms}, {1.0, 0, 8.326672684688674e-16}},
        {"an X step just past the column bound", {0ns, 5ms}, {1.0, 0, 240.0 / (1 << 20)}},
        {"a stamp a year after the others", {0ns, 5ms, 10ms, std::chrono::hours(24 * 365)}, {0, 100.0, 0}},
    };
    for (const auto& c : cases) {
        vorex_scan::scan_assembly a(c.options);
        const auto add_and_build = [&] {
            for (const auto t : c.received) a.add(line(-120, 240.0 / 1295, 1296, plane), t);
            a.build();
        };
        // The lambda wraps add and build, so the refusal may come from either.
        EXPECT_THROW(add_and_build(), vorex_scan::scan_too_large) << c.name;
    }
    // A step of 240 / (2^20 − 1) is accepted and yields 2^20 − 1 columns.
    vorex_scan::scan_assembly fits({1.0, 0, 240.0 / ((1 << 20) - 1)});
    fits.add(line(-120, 240.0 / 1295, 1296, plane), 0ns);
    EXPECT_EQ(fits.build().columns, (std::size_t{1} << 20) - 1);
}
