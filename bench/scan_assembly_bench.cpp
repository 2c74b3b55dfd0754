// Cost of the scan's assembly per profile: the whole map (profiles added,
// by pitch and by speed, and the map built) and the row fill alone, each
// beside a floor measured in the same run: one pass that places each
// point's Z in its column (no interpolation, no checks), for the whole map
// into a map of the same size allocated afresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "data/profile_decode.h"
#include "height_map.h"
#include "sim/sensor_sim.h"

namespace {

constexpr int profiles = 500;

// Type 19 profiles (1296 points) of the simulator's moving part, 0.5 mm
// apart, 5 ms apart.
const std::vector<std::vector<vorex_point_t>>& part_profiles() {
    static const auto made = [] {
        std::vector<std::vector<vorex_point_t>> out;
        vorex_profile p;
        for (int i = 0; i < profiles; ++i) {
            const auto d = vorex_sim::make_part_profile(19, static_cast<std::uint32_t>(i), 0.5 * i);
            vorex_data::decode_profile(d.data(), d.size(), p);
            out.push_back(p.points);
        }
        return out;
    }();
    return made;
}

using vorex_bench::cpu_seconds_of;

struct grid {
    double origin, step;
    std::size_t columns;
};

// The grid the row fill and its floor use: the part's field, 1296 columns.
constexpr grid part_field{-120, 240.0 / 1295, 1296};

// Each point's Z into its column of row i (of `stride` cells; 0: one row
// for all), no interpolation, no checks: the least any rasteriser onto a
// grid does.
void place_points(const std::vector<std::vector<vorex_point_t>>& in, const grid& g, float* map, std::size_t stride) {
    const double per_step = 1 / g.step;
    const auto last = static_cast<std::int64_t>(g.columns) - 1;
    for (std::size_t i = 0; i < in.size(); ++i) {
        float* row = map + i * stride;
        for (const vorex_point_t& p : in[i]) {
            const auto column = static_cast<std::int64_t>((p.x - g.origin) * per_step + 0.5);
            row[std::clamp<std::int64_t>(column, 0, last)] = static_cast<float>(p.z);
        }
        benchmark::DoNotOptimize(row);
        benchmark::ClobberMemory();
    }
}

// The measured and the floor's CPU time per profile, in ns, and their ratio.
void report_per_profile(benchmark::State& state, double measured_s, double floor_s) {
    const double n = static_cast<double>(state.iterations()) * profiles;
    state.counters["value"] = measured_s * 1e9 / n;
    state.counters["floor"] = floor_s * 1e9 / n;
    state.counters["ratio"] = measured_s / floor_s;
}

// The whole map from the profiles as a scan gets them: every profile added
// (by pitch its row is filled then), then the map built. The floor places
// the points into a map of the same rows and columns, allocated afresh as
// the build's is.
void scan_build_vs_floor(benchmark::State& state, vorex_scan::scan_options options) {
    const auto& in = part_profiles();
    const auto assemble = [&] {
        vorex_scan::scan_assembly scan(options, profiles);
        for (int i = 0; i < profiles; ++i) scan.add(in[i], std::chrono::milliseconds(5 * i));
        return scan.build();
    };
    const vorex_scan::height_map shape = assemble();
    const grid g{shape.x_origin, shape.x_step, shape.columns};
    double build_s = 0, floor_s = 0;
    for (auto _ : state) {
        build_s += cpu_seconds_of([&] {
            const auto map = assemble();
            benchmark::DoNotOptimize(map.z.data());
        });
        floor_s += cpu_seconds_of([&] {
            const std::unique_ptr<float[]> map(new float[shape.rows * shape.columns]);
            place_points(in, g, map.get(), shape.columns);
        });
    }
    report_per_profile(state, build_s, floor_s);
}
BENCHMARK_CAPTURE(scan_build_vs_floor, pitch, vorex_scan::scan_options{0.5, 0, 0})->Iterations(20)->UseRealTime();
BENCHMARK_CAPTURE(scan_build_vs_floor, speed, vorex_scan::scan_options{0, 100.0, 0})->Iterations(20)->UseRealTime();

// One row filled, per profile (what the viewer's waterfall does for each).
void scan_fill_vs_floor(benchmark::State& state) {
    const auto& in = part_profiles();
    vorex_scan::row_grid fill(part_field.origin, part_field.step, part_field.columns, 0.5);
    std::vector<float> row(part_field.columns);
    double fill_s = 0, floor_s = 0;
    for (auto _ : state) {
        fill_s += cpu_seconds_of([&] {
            for (const auto& points : in) {
                fill.fill(points, row.data());
                benchmark::DoNotOptimize(row.data());
                benchmark::ClobberMemory();
            }
        });
        floor_s += cpu_seconds_of([&] { place_points(in, part_field, row.data(), 0); });
    }
    report_per_profile(state, fill_s, floor_s);
}
BENCHMARK(scan_fill_vs_floor)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
