// The sensors of a rig, found together and read together.
#ifndef VOREXCTL_RIG_SESSION_H
#define VOREXCTL_RIG_SESSION_H

#include <functional>
#include <memory>
#include <vector>

#include "rig.h"
#include "session.h"

namespace vorexctl {

// The rig file `path`; one that cannot be used is a usage error.
vorex_geometry::rig rig_from_file(const std::string& path);

// Every sensor of the rig, by serial, in the rig's order, from one search
// (repeated until all are seen), each connected as asked. A sensor that is
// missing fails the command naming it. REQUIRES: a library_scope lives.
std::vector<std::shared_ptr<vorex>> open_rig(const vorex_geometry::rig& rig, connection link);

// How long a rig's collection runs: `count` profiles from each sensor, or
// `duration` seconds; a sensor silent for `idle` seconds fails it.
struct rig_limits {
    std::uint64_t count = 0;
    double duration = 0;
    double idle = 5;
};

// Reads every sensor on a thread of its own, so one sensor's wait delays
// no other's profiles, and hands each profile to `take` (one call at a
// time) until the limits or a stop request end it. Returns the profiles
// each sensor gave; a silent sensor fails the command once all threads
// have ended.
using profile_sink = std::function<void(std::size_t sensor, const vorex_profile&, vorex_receive_time)>;
std::vector<std::uint64_t> collect_rig(const vorex_geometry::rig& rig, const std::vector<std::shared_ptr<vorex>>& sensors,
                                       const rig_limits& limits, const stop_request& stop, const profile_sink& take);

}  // namespace vorexctl

#endif
