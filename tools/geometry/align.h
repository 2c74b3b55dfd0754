// Finds a sensor's pose from its profiles of a target of known section.
#ifndef VOREX_GEOMETRY_ALIGN_H
#define VOREX_GEOMETRY_ALIGN_H

#include <cstddef>
#include <vector>

#include "rig.h"

namespace vorex_geometry {

struct pose_fit {
    pose fitted;
    double rms = 0;             // mm, over the points the fit used
    double max = 0;             // mm
    std::size_t used = 0;       // points on the target's faces
    std::size_t rejected = 0;   // off every face (outliers, other things) or too near a corner
    bool converged = false;
};

// The pose that puts the sensor-frame `points` on the faces of the convex
// `outline` (rig frame), in least squares over the points that lie on a
// face, starting from `start`: each round assigns every point to its
// nearest face, leaves out those farther than a gate (at first 20 mm, then
// four robust deviations of the last round's residuals, at least 0.05 mm)
// or within 1 mm of a corner, where the nearest face is ambiguous, and
// refits angle, X and Z (Levenberg-Marquardt) until nothing moves. The
// travel offset and the mirror are kept from `start`: a prism says nothing
// about them. Fewer than 10 points on faces leave the fit unconverged.
pose_fit fit_pose(const std::vector<point2>& points, const std::vector<point2>& outline, const pose& start);

}  // namespace vorex_geometry

#endif
