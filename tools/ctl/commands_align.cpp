// align: each sensor's pose in a rig, fitted to a target of known section
// from its profiles, starting from the nominal poses.
#include <cmath>
#include <cstdio>

#include "align.h"
#include "commands.h"
#include "files.h"
#include "option_checks.h"
#include "rig_session.h"
#include "section.h"

namespace vorexctl {

namespace {

// Defaults: the calibration bar as target, 20 profiles from each sensor, and a 5 s limit on a
// sensor's silence.
struct align_options {
    std::string rig;
    std::string target = "bar";
    std::string out;
    std::uint64_t count = 20;
    double idle = 5;
};

// The buffer holds at most 511 characters; snprintf cuts off anything longer, such as a very long
// sensor name.
std::string fit_line(const vorex_geometry::rig_sensor& s, const vorex_geometry::pose_fit& fit,
                     const vorex_geometry::pose& nominal) {
    const vorex_geometry::pose& p = fit.fitted;
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s (serial %u): angle %.4f deg, X %.4f mm, Z %.4f mm; residual RMS %.4f mm, max %.4f mm over %zu "
                  "points (%zu left out); change from nominal: angle %+.4f deg, X %+.4f mm, Z %+.4f mm",
                  s.name.c_str(), s.serial, p.angle_deg, p.x, p.z, fit.rms, fit.max, fit.used, fit.rejected,
                  p.angle_deg - nominal.angle_deg, p.x - nominal.x, p.z - nominal.z);
    return text;
}

void run_align(const align_options& o) {
    const vorex_geometry::rig nominal = rig_from_file(o.rig);
    std::vector<vorex_geometry::point2> outline;
    try {
        // A bad target is reported as a usage error before any sensor is opened.
        outline = vorex_geometry::target_outline(o.target);
    } catch (const vorex_geometry::rig_error& e) {
        usage_error(std::string("--target: ") + e.what());
    }
    // The output path is checked before collecting, so an unwritable path fails before any
    // profiles are gathered.
    if (const std::string why = unwritable(o.out); !why.empty()) usage_error(why);

    library_scope library;
    const auto sensors = open_rig(nominal, connection::profiles);
    // A still target: every profile of a sensor adds points to one fit.
    std::vector<std::vector<vorex_geometry::point2>> points(sensors.size());
    const stop_request stop;
    collect_rig(nominal, sensors, {o.count, 0, o.idle}, stop,
                [&](std::size_t i, const vorex_profile& profile, vorex_receive_time) {
                    // Non-finite points are dropped so they do not enter the fit.
                    for (const vorex_point_t& p : profile.points)
                        if (std::isfinite(p.x) && std::isfinite(p.z)) points[i].push_back({p.x, p.z});
                });
    // A stop cuts collection short, so no fit is attempted on partial data.
    if (stop.requested()) fail("stopped before every sensor gave " + std::to_string(o.count) + " profiles");

    vorex_geometry::rig fitted = nominal;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        const vorex_geometry::rig_sensor& s = nominal.sensors[i];
        // The fit starts from the sensor's nominal pose.
        const vorex_geometry::pose_fit fit = vorex_geometry::fit_pose(points[i], outline, s.where);
        // One sensor that fails to fit ends the command before any file is written.
        if (!fit.converged)
            fail(s.name + " (serial " + std::to_string(s.serial) + "): " + std::to_string(fit.used) +
                 " points on the target's faces: no fit; is the target in view, and the nominal pose within 20 mm?");
        std::printf("%s\n", fit_line(s, fit, s.where).c_str());
        // Only the pose changes; every other field is kept from the nominal rig copied above.
        fitted.sensors[i].where = fit.fitted;
    }
    try {
        vorex_geometry::write_rig(o.out, fitted);
    } catch (const vorex_geometry::rig_error& e) {
        fail(e.what());
    }
    std::printf("%s: the rig with the fitted poses\n", o.out.c_str());
}

}  // namespace

void add_align_command(CLI::App& app, command_registry& registry) {
    // Shared so that the options outlive this function: the option bindings write into them and
    // the registered callback reads them.
    auto align = std::make_shared<align_options>();
    CLI::App* a = app.add_subcommand(
        "align", "Fit each sensor's pose in a rig to a target of known section (the travel offset and the mirror "
                 "are kept from the nominal rig) and write the rig file with the fitted poses");
    a->add_option("--rig", align->rig, "The nominal rig file (JSON): the sensors by serial and their poses from the drawing")
        ->required();
    a->add_option("--target", align->target,
                  "bar: the calibration bar (see vorex-sim --rig), or a JSON file {\"outline\": [[x, z], ...]} of a "
                  "convex section, counter-clockwise, in the rig frame (mm)")
        ->capture_default_str();
    a->add_option("--out", align->out, "The rig file to write")->required();
    a->add_option("--count", align->count, "Profiles to fit from each sensor")
        ->check(whole_range("1..100000", 1, 100000))
        ->capture_default_str();
    a->add_option("--idle", align->idle, "Fail when a sensor sends no profile for this many seconds")
        ->check(positive_number())
        ->capture_default_str();
    registry.add(a, [align] { run_align(*align); });
}

}  // namespace vorexctl
