/*
 * Runs the scan command for a whole rig: it reads the rig file, opens every sensor of it for
 * profiles, and feeds each profile with its arrival time into one rig assembly until the limits or
 * a stop end the collection. Every requested file is then written from that single collection.
 * Point-cloud formats take the assembly's cloud as plain points, while all map formats share one
 * height map, built when first needed as either a thickness map or a surface. The closing line
 * names the files, gives the profiles per sensor and says what the cloud or map held.
 */
#include <cstdio>

#include "rig_scan_command.h"

namespace vorexctl {

namespace {

// Point-cloud formats; every other format is written from the height map.
bool is_cloud(scan_format f) { return f == scan_format::ply || f == scan_format::pcd || f == scan_format::csv; }

// Copies only the three coordinates of each rig point, in order, into the type the cloud writers
// take.
std::vector<vorex_scan::cloud_point> cloud_of(const std::vector<vorex_geometry::rig_point>& points) {
    std::vector<vorex_scan::cloud_point> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back({p.x, p.y, p.z});
    return out;
}

// The thickness flag only changes the label of the height span, not its numbers.
std::string map_summary(const vorex_scan::height_map& map, bool thickness) {
    const vorex_scan::z_range z = vorex_scan::range_of(map);
    char text[240];
    std::snprintf(text, sizeof text, "grid %zu x %zu of %.4g x %.4g mm from X %.4f mm, %s %.3f to %.3f mm", map.columns,
                  map.rows, map.x_step, map.y_step, map.x_origin, thickness ? "thickness" : "Z", static_cast<double>(z.low),
                  static_cast<double>(z.high));
    return text;
}

}  // namespace

void run_rig_scan(const rig_scan_request& r) {
    const vorex_geometry::rig rig = rig_from_file(r.rig);
    library_scope library;
    const auto sensors = open_rig(rig, connection::profiles);
    vorex_geometry::rig_assembly scan(rig);
    const stop_request stop;
    // The callback gets the index of the sensor in the rig, which add needs to place the profile
    // in the rig frame; the receive time is turned into a steady arrival time against a clock
    // reading taken as the profile is added.
    const std::vector<std::uint64_t> counts =
        collect_rig(rig, sensors, r.limits, stop, [&](std::size_t i, const vorex_profile& profile, vorex_receive_time received) {
            scan.add(i, profile.points, vorex_scan::steady_arrival(received, vorex_scan::clock_reading::now()));
        });
    // A stop still leads on to writing what was collected; this line only tells so.
    if (stop.requested())
        std::fprintf(stderr, "vorexctl scan: stopped; writing the %zu profiles collected\n", scan.size());

    std::string error, names, details;
    vorex_scan::height_map map;
    bool mapped = false;
    // The try wraps each file: scan_too_large from the cloud or the map is turned into a usage
    // error, since the options chose a grid past the bounds.
    for (std::size_t i = 0; i < r.out.size(); ++i) try {
        if (is_cloud(r.formats[i])) {
            const std::vector<vorex_geometry::rig_point> points = scan.cloud(r.along);
            const double unit = r.metres ? 0.001 : 1.0;
            const std::vector<vorex_scan::cloud_point> cloud = cloud_of(points);
            const std::string bytes = r.formats[i] == scan_format::ply   ? ply_cloud(cloud, unit)
                                      : r.formats[i] == scan_format::pcd ? pcd_cloud(cloud, unit)
                                                                         : csv_points(cloud, unit);
            output_file file(r.out[i]);
            file.write(bytes);
            file.finish();
            details += (details.empty() ? "" : "; ") + std::to_string(points.size()) + " points in the rig frame";
        } else {
            // The map is built once and reused by every later map format, so all map files of one
            // scan agree; a map without rows fails before this file is written.
            if (!mapped) {
                map = r.thickness ? scan.thickness(r.along, r.x_step) : scan.surface(r.along, r.from, r.x_step);
                if (map.rows == 0) fail("no point measured in " + std::to_string(scan.size()) + " profiles");
                details += (details.empty() ? "" : "; ") + map_summary(map, r.thickness);
                mapped = true;
            }
            if (!write_scan(r.out[i], r.formats[i], map, r.metres, &error)) fail(error);
        }
        names += (i ? ", " : "") + r.out[i];
    } catch (const vorex_scan::scan_too_large& e) {
        usage_error(e.what());
    }
    std::string per_sensor;
    // counts holds one total per sensor, read by index alongside rig.sensors.
    for (std::size_t i = 0; i < counts.size(); ++i)
        per_sensor += (i ? ", " : "") + rig.sensors[i].name + " " + std::to_string(counts[i]);
    std::printf("%s: %zu profiles (%s); %s\n", names.c_str(), scan.size(), per_sensor.c_str(), details.c_str());
}

}  // namespace vorexctl
