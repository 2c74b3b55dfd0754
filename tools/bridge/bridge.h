// vorex-bridge: one process, one DDS participant, one thread per sensor.
// The main thread searches, decides which sensors to take up
// (sensor_policy.h) and reports their health; each sensor's thread
// receives and publishes (sensor_channel.h).
#ifndef VOREX_BRIDGE_BRIDGE_H
#define VOREX_BRIDGE_BRIDGE_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dds/dds.h"
#include "rig.h"
#include "vorex.h"

namespace vorex_bridge {

struct bridge_options {
    std::vector<std::uint32_t> serials;  // empty: every sensor found
    std::string frame_id;                // "{serial}" stands for the serial
    double image_period = 0;             // seconds; 0: no images
    dds_domainid_t domain = DDS_DOMAIN_DEFAULT;
    int depth = 5;                       // keep-last depth of points and images (ROS 2's sensor-data profile)
    bool reliable = false;               // points and images reliable rather than best effort
    std::size_t max_sensors = 64;        // sensors taken up at most
    std::optional<vorex_geometry::rig> rig;  // its static transforms go on /tf_static
};

// Set by SIGTERM and SIGINT.
extern std::atomic<bool> stopping;
void stop_on_signals();

// Runs until `stopping`, then stops every sensor's thread. 1 when DDS
// cannot be joined or the socket layer does not start (one line on
// stderr), else 0.
int run_bridge(const bridge_options& o);

}  // namespace vorex_bridge

#endif
