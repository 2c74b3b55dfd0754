// A sensor's frame as ROS sees it, for /tf_static: the bridge's clouds
// carry a sensor's points as (x, 0, z) in metres, x across its line, z
// along its beam, y = z cross x so that the frame is right-handed.
#ifndef VOREX_GEOMETRY_FRAMES_H
#define VOREX_GEOMETRY_FRAMES_H

#include "rig.h"

namespace vorex_geometry {

struct frame_transform {
    double translation[3];  // m, the sensor's origin in the rig frame (X, Y along the travel, Z)
    double rotation[4];     // unit quaternion x, y, z, w: the sensor's axes in the rig frame
};

// The transform from the rig frame to the sensor's: a point p of the
// sensor's frame is rotation * p + translation in the rig's. A mirrored
// sensor's y runs the other way, which keeps the rotation proper.
frame_transform sensor_frame(const pose& p);

}  // namespace vorex_geometry

#endif
