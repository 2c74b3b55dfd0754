// scan --rig: every sensor of a rig at once, in the rig frame.
#ifndef VOREXCTL_RIG_SCAN_COMMAND_H
#define VOREXCTL_RIG_SCAN_COMMAND_H

#include <string>
#include <vector>

#include "rig_scan.h"
#include "rig_session.h"
#include "scan_files.h"

namespace vorexctl {

struct rig_scan_request {
    std::string rig;
    vorex_geometry::side from = vorex_geometry::side::top;
    bool thickness = false;
    rig_limits limits;
    vorex_geometry::travel along;
    double x_step = 0;
    std::vector<std::string> out;
    std::vector<scan_format> formats;  // of each file in `out`, checked
    bool metres = false;
};

// Collects from every sensor of the rig and writes the clouds (.ply, .pcd,
// .csv: every point of every sensor in the rig frame) and the maps (.tiff,
// .png: the surface seen from `from`, or the thickness).
void run_rig_scan(const rig_scan_request& request);

}  // namespace vorexctl

#endif
