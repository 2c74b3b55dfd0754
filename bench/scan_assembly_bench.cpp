// Cost of the scan's assembly per profile: the whole build (extent, native
// spacing, rows by receive time, one row filled per profile) and the row
// fill alone, each beside a floor measured in the same run: one pass that
// places each point's Z in its column (no interpolation, no checks), the
// least any rasteriser onto a grid does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

// The grid both the fill and the floor use: the part's field, 1296 columns.
constexpr double grid_origin = -120, grid_step = 240.0 / 1295;
constexpr std::size_t grid_columns = 1296;

double floor_pass(const std::vector<std::vector<vorex_point_t>>& in, std::vector<float>& out) {
    return cpu_seconds_of([&] {
        const double per_step = 1 / grid_step;
        for (const auto& points : in) {
            for (const vorex_point_t& p : points) {
                const auto column = static_cast<std::int64_t>((p.x - grid_origin) * per_step + 0.5);
                out[static_cast<std::size_t>(std::clamp<std::int64_t>(column, 0, grid_columns - 1))] = static_cast<float>(p.z);
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    });
}

// The whole build by speed, per profile.
// The measured and the floor's CPU time per profile, in ns, and their ratio.
void report_per_profile(benchmark::State& state, double measured_s, double floor_s) {
    const double n = static_cast<double>(state.iterations()) * profiles;
    state.counters["value"] = measured_s * 1e9 / n;
    state.counters["floor"] = floor_s * 1e9 / n;
    state.counters["ratio"] = measured_s / floor_s;
}

void scan_build_vs_floor(benchmark::State& state) {
    const auto& in = part_profiles();
    vorex_scan::scan_assembly scan;
    for (int i = 0; i < profiles; ++i) scan.add(in[i], std::chrono::milliseconds(5 * i));
    std::vector<float> row(2000);
    double build_s = 0, floor_s = 0;
    for (auto _ : state) {
        build_s += cpu_seconds_of([&] {
            auto map = scan.build({0, 100.0, 0});
            benchmark::DoNotOptimize(map.z.data());
        });
        floor_s += floor_pass(in, row);
    }
    report_per_profile(state, build_s, floor_s);
}
BENCHMARK(scan_build_vs_floor)->Iterations(20)->UseRealTime();

// One row filled, per profile (what the viewer's waterfall does for each).
void scan_fill_vs_floor(benchmark::State& state) {
    const auto& in = part_profiles();
    vorex_scan::row_grid grid(grid_origin, grid_step, grid_columns, 0.5);
    std::vector<float> row(2000);
    double fill_s = 0, floor_s = 0;
    for (auto _ : state) {
        fill_s += cpu_seconds_of([&] {
            for (const auto& points : in) {
                grid.fill(points, row.data());
                benchmark::DoNotOptimize(row.data());
                benchmark::ClobberMemory();
            }
        });
        floor_s += floor_pass(in, row);
    }
    report_per_profile(state, fill_s, floor_s);
}
BENCHMARK(scan_fill_vs_floor)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
