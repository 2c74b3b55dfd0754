// vorex-bridge: publishes every sensor's profiles, images, health and
// device record on DDS as ROS 2 topics.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "messages.h"
#include "option_checks.h"


namespace {

// Turns CLI11's possibly multi-line message into one stderr line: newlines become spaces and
// trailing spaces are dropped, e.g. "bad value\n" becomes "bad value".
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

// Exits 2 on bad options or an unreadable rig file, otherwise with run_bridge's result.
int main(int argc, char** argv) {
    using vorexctl::number_range;
    using vorexctl::whole_range;
    CLI::App app{"vorex-bridge: publishes network laser profile sensors on DDS as ROS 2 topics.\n"
                 "One process with one DDS participant; each sensor has a thread of its own, so that a silent\n"
                 "sensor holds up no other. Searches every second. Per sensor s<serial>:\n"
                 "  /vorex/s<serial>/points       sensor_msgs/PointCloud2, x y z float32 in metres (y = 0),\n"
                 "                                stamped when the datagram reached the host\n"
                 "  /vorex/s<serial>/image        sensor_msgs/Image mono8 648x488, every --image-period s\n"
                 "  /vorex/s<serial>/device_info  vorex_msgs/DeviceInfo, latched (transient local)\n"
                 "  /diagnostics                  diagnostic_msgs/DiagnosticArray once a second, reliable\n"
                 "Points and images go as ROS 2's sensor-data profile: best effort, keep last 5. RViz2's\n"
                 "PointCloud2 display subscribes reliable by default and then shows nothing: set its Topic >\n"
                 "Reliability Policy to Best Effort, or run the bridge with --reliable.\n"
                 "Only answers to a search come from the sensor network, and the bridge trusts none of them:\n"
                 "without --serial it publishes every sensor found, up to --max-sensors, at most 16 new ones\n"
                 "per search; a record is taken up once two searches in a row gave it unchanged; a second\n"
                 "record with a taken serial is refused with a warning; a record no host address can reach\n"
                 "is reported once. A sensor that falls silent is bound again every second until it streams.\n"
                 "DDS topics are rt/<ROS name>; Cyclone DDS reads its configuration, the network interface\n"
                 "among it, from CYCLONEDDS_URI. SIGTERM or Ctrl-C stops it with exit 0; a DDS failure at\n"
                 "the start exits 1."};
    vorex_bridge::bridge_options o;
    o.frame_id = vorex_bridge::default_frame_id;
    // -1 survives only when --domain is absent, since its check allows 0..232; o.domain then keeps
    // DDS_DOMAIN_DEFAULT.
    int domain = -1;
    app.set_version_flag("--version", std::string("vorex-bridge ") + VOREX_PACKAGE_VERSION);
    // Each value is checked against the whole unsigned 32-bit range before it lands in the serial
    // list.
    app.add_option("--serial", o.serials, "Publish only the sensor with this serial (repeatable; default: every sensor found)")
        ->check(whole_range("0..4294967295", 0, 4294967295.0));
    app.add_option("--frame-id", o.frame_id, "header.frame_id of points and images; {serial} stands for the serial")
        ->capture_default_str();
    app.add_option("--image-period", o.image_period, "Seconds between images (0: no images)")
        ->check(number_range("0..86400", 0, 86400))
        ->capture_default_str();
    app.add_option("--domain", domain, "DDS domain id (default: CYCLONEDDS_URI's, else 0)")->check(whole_range("0..232", 0, 232));
    app.add_option("--depth", o.depth, "Keep-last depth of points and images (ROS 2's sensor-data profile: 5)")
        ->check(whole_range("1..100000", 1, 100000))
        ->capture_default_str();
    app.add_flag("--reliable", o.reliable,
                 "Send points and images reliably rather than best effort (what RViz2 asks by default); a slow "
                 "reliable subscriber then holds its own samples back, never the sensors' reception");
    std::string rig_file;
    // The check only tests that the file exists; its contents are read after parsing.
    app.add_option("--rig", rig_file,
                   "A rig file: publish the static transforms from its frame to each sensor's frame on /tf_static "
                   "(tf2_msgs/TFMessage, reliable, transient local), so that RViz2 shows every sensor in the rig frame")
        ->check(CLI::ExistingFile);
    app.add_option("--max-sensors", o.max_sensors, "Sensors taken up at most")
        ->check(whole_range("1..1024", 1, 1024))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version arrive as parse errors with exit code 0; app.exit prints them and
        // returns that 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "vorex-bridge: %s\n", one_line(e.what()).c_str());
        // Every other parse error exits 2, unlike the 1 that run_bridge returns for a DDS or
        // socket-layer failure.
        return 2;
    }
    if (domain >= 0) o.domain = static_cast<dds_domainid_t>(domain);
    if (!rig_file.empty()) {
        try {
            // A rig_error is reported under --rig and exits 2, before DDS or the socket layer is
            // touched.
            o.rig = vorex_geometry::read_rig(rig_file);
        } catch (const vorex_geometry::rig_error& e) {
            std::fprintf(stderr, "vorex-bridge: --rig: %s\n", e.what());
            return 2;
        }
    }
    // Installed only after parsing and before DDS starts, so a signal during startup sets stopping
    // and run then returns without a single search.
    vorex_bridge::stop_on_signals();
    return vorex_bridge::run_bridge(o);
}
