// scan: profiles of a part moving under the sensor, stacked into a height
// map and written as a height map, a picture or a point cloud.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "commands.h"
#include "files.h"
#include "format.h"
#include "height_map.h"
#include "option_checks.h"
#include "progress.h"
#include "rig_scan_command.h"
#include "scan_files.h"
#include "udp_table.h"

namespace vorexctl {

namespace {

using clock = std::chrono::steady_clock;

// Options as CLI fills them; pitch, speed and x_step of 0 mean not given, and count_given and
// duration_given are the option handles, whose count() tells whether the user gave the option at
// all.
struct scan_command_options {
    selector_options sensor;
    std::uint64_t count = 0;
    double duration = 0;
    double pitch = 0;
    double speed = 0;
    double x_step = 0;
    // Seconds without any profile before collecting fails.
    double idle = 5;
    std::vector<std::string> out;
    bool gray16 = false;
    bool metres = false;
    CLI::Option* count_given = nullptr;
    CLI::Option* duration_given = nullptr;
    std::string rig;
    // Only top or bottom, which the option check enforces; used only with --rig.
    std::string side = "top";
    bool thickness = false;
};

// Elapsed seconds as a fraction, e.g. 1.5 after 1500 ms.
double seconds_since(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

// What the user asked for makes sense together, before any search: the
// format of each file.
std::vector<scan_format> checked_formats(const scan_command_options& o) {
    // Checks the handles, not the values: --count below 1 is refused by its own check, and
    // --duration excludes --count, so exactly one of them gets through.
    if (o.count_given->count() == 0 && o.duration_given->count() == 0) usage_error("give --count or --duration");
    std::vector<scan_format> formats;
    for (const std::string& out : o.out) {
        // The file name picks the format; --gray16 turns a .png into the 16-bit grey one.
        const scan_format format = scan_format_of(out, o.gray16);
        if (format == scan_format::other)
            usage_error("--out must name a .tiff, .png, .ply, .pcd or .csv file: " + out);
        formats.push_back(format);
    }
    // Whether at least one output file has one of the wanted formats.
    const auto any = [&](std::initializer_list<scan_format> wanted) {
        return std::any_of(formats.begin(), formats.end(), [&](scan_format f) {
            return std::find(wanted.begin(), wanted.end(), f) != wanted.end();
        });
    };
    // Flags that affect only some formats need at least one such file: --metres with only a .tiff
    // is refused.
    if (o.gray16 && !any({scan_format::gray16_png})) usage_error("--gray16 needs a .png file");
    if (o.metres && !any({scan_format::ply, scan_format::pcd, scan_format::csv}))
        usage_error("--metres needs a .ply, .pcd or .csv file");
    // Found out now, not after the whole collection.
    for (const std::string& out : o.out)
        if (const std::string why = unwritable(out); !why.empty()) usage_error(why);
    return formats;
}

// Lost rows are known only by speed, when rows follow receive times; a negative dropped means the
// kernel count was not available, and that part is left out.
std::string summary(const vorex_scan::height_map& map, bool by_speed, std::int64_t dropped) {
    char text[320];
    const vorex_scan::z_range z = vorex_scan::range_of(map);
    const std::string lost = by_speed ? std::to_string(map.missing_rows) + " lost" : "lost unknown (by pitch)";
    const std::string drops = dropped < 0 ? "" : ", " + std::to_string(dropped) + " dropped by the kernel";
    std::snprintf(text, sizeof text, "%zu profiles, %s%s, grid %zu x %zu of %.4g x %.4g mm, Z %.3f to %.3f mm",
                  map.profiles, lost.c_str(), drops.c_str(), map.columns, map.rows, map.x_step, map.y_step,
                  static_cast<double>(z.low), static_cast<double>(z.high));
    return text;
}

// Runs `step` of the assembly; a map past its bounds is the options' fault.
template <typename F>
void within_bounds(F&& step) {
    // The step runs in place; only scan_too_large is turned into a usage error, anything else goes
    // on.
    try {
        step();
    } catch (const vorex_scan::scan_too_large& e) {
        usage_error(e.what());
    }
}

void run_scan(const scan_command_options& o) {
    // Options are checked before the library opens the sensor, so a bad option fails without a
    // search.
    const std::vector<scan_format> formats = checked_formats(o);
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::profiles);
    const std::uint16_t port = sensor->info().data_port;
    // Read before and after collecting; the difference is what the kernel dropped on this port
    // during the scan.
    const std::int64_t drops_before = own_drops_on_port(port);

    // The count goes to the assembly only when --count was given, else 0.
    vorex_scan::scan_assembly scan({o.pitch, o.speed, o.x_step}, o.count_given->count() > 0 ? o.count : 0);
    vorex_profile profile;
    vorex_receive_time received;
    live_line bar(std::chrono::milliseconds(100), live_line::at_end::keep);
    const stop_request stop;
    const auto start = clock::now();
    auto last = start;
    // With --count the duration is not checked: --count 500 runs until 500 profiles, however long
    // that takes, unless idle or a stop ends it first.
    while (!stop.requested() &&
           (o.count_given->count() > 0 ? scan.size() < o.count : seconds_since(start) < o.duration)) {
        // The kernel's arrival time: rows do not follow when this loop
        // happened to get to a profile.
        if (sensor->get_result(profile, received)) {
            within_bounds([&] { scan.add(profile.points, received); });
            last = clock::now();
        } else if (seconds_since(last) >= o.idle) {
            // The progress line is cleared first so the failure message does not land on it.
            bar.clear();
            fail("no profile for " + number_text(o.idle) + " s (" + std::to_string(scan.size()) + " received)");
        }
        bar.show(collection_line(scan.size(), o.count, seconds_since(start), o.duration));
    }
    bar.show(collection_line(scan.size(), o.count, seconds_since(start), o.duration), true);
    // Read right after collecting, before the map is built, so drops after the scan are not
    // counted.
    const std::int64_t drops_after = own_drops_on_port(port);
    if (scan.size() == 0) fail("no profile received");

    if (stop.requested())
        std::fprintf(stderr, "vorexctl scan: stopped; writing the %zu profiles collected\n", scan.size());
    vorex_scan::height_map map;
    within_bounds([&] { map = scan.build(); });
    // Profiles came, but a map without rows means none held a measured point.
    if (map.rows == 0) fail("no point measured in " + std::to_string(scan.size()) + " profiles");
    std::string error, names;
    for (std::size_t i = 0; i < o.out.size(); ++i) {
        if (!write_scan(o.out[i], formats[i], map, o.metres, &error)) fail(error);
        names += (i ? ", " : "") + o.out[i];
    }
    // A count only when both readings are known: 120 before and 135 after gives 15 dropped.
    const std::int64_t dropped = drops_before < 0 || drops_after < 0 ? -1 : drops_after - drops_before;
    std::printf("%s: %s\n", names.c_str(), summary(map, o.speed > 0, dropped).c_str());
}

}  // namespace

void add_scan_command(CLI::App& app, command_registry& registry) {
    // The options are shared with the callback, so CLI writes into the same object the command
    // later reads.
    auto scan = std::make_shared<scan_command_options>();
    CLI::App* s = app.add_subcommand(
        "scan", "Stack the profiles of a part moving under the sensor into a height map (rows: profiles, columns: "
                "a regular X grid, cells interpolated linearly between neighbouring points, missing: NaN) and write "
                "it as a .tiff height map (32-bit float, mm), a .png picture, a .ply or .pcd point cloud or .csv "
                "points (x,y,z)");
    add_selector_options(*s, scan->sensor);
    scan->count_given = s->add_option("--count", scan->count, "Stack this many profiles")
                            ->check(whole_range("COUNT >= 1", 1, HUGE_VAL));
    scan->duration_given = s->add_option("--duration", scan->duration, "Stack the profiles of this many seconds")
                               ->check(positive_number())
                               ->excludes(scan->count_given);
    CLI::Option* pitch = s->add_option("--pitch", scan->pitch, "mm of travel between profiles (default 1)")
                             ->check(positive_number());
    s->add_option("--speed", scan->speed,
                  "mm/s of travel: rows follow the profiles' receive times, a lost profile leaves a missing row")
        ->check(positive_number())
        ->excludes(pitch);
    s->add_option("--x-step", scan->x_step,
                  "mm between columns (default: the sensor's own point spacing); a map holds at most 1048576 columns, "
                  "4194304 rows and 2^28 cells (1 GiB)")
        ->check(positive_number());
    s->add_option("--idle", scan->idle, "Fail when no profile arrives for this many seconds")
        ->check(positive_number())
        ->capture_default_str();
    s->add_option("--out", scan->out,
                  "The file: NAME.tiff, NAME.png, NAME.ply, NAME.pcd or NAME.csv (give it again for more files of "
                  "the same scan)")
        ->required();
    s->add_flag("--gray16", scan->gray16,
                "With .png: 16-bit grey heights instead of colours (the scale is in the file's text: "
                "Z mm = offset + (value - 1) * step, 0 missing)");
    s->add_flag("--metres", scan->metres, "With .ply, .pcd and .csv: coordinates in metres instead of mm");
    s->add_option("--rig", scan->rig,
                  "A rig file: every sensor of the rig at once, clouds in the rig frame, maps seen from --side");
    s->add_option("--side", scan->side, "With --rig: the map seen from the top or the bottom")
        ->check(CLI::IsMember({"top", "bottom"}))
        ->capture_default_str();
    s->add_flag("--thickness", scan->thickness, "With --rig: the map is the top less the bottom (sensors facing each other)");
    registry.add(s, [scan] {
        // The default pitch of 1 mm is set only after parsing, so --speed alone keeps pitch at 0.
        if (scan->pitch <= 0 && scan->speed <= 0) scan->pitch = 1;
        // With --rig, the rig scan gets the limits, pitch, speed and formats, checked the same
        // way; --thickness has meaning only there and is refused without it.
        if (!scan->rig.empty()) {
            const scan_command_options& o = *scan;
            const auto side = o.side == "bottom" ? vorex_geometry::side::bottom : vorex_geometry::side::top;
            run_rig_scan({o.rig, side, o.thickness, {o.count, o.duration, o.idle}, {o.pitch, o.speed}, o.x_step, o.out,
                          checked_formats(o), o.metres});
            return;
        }
        if (scan->thickness) usage_error("--thickness needs --rig");
        run_scan(*scan);
    });
}

}  // namespace vorexctl
