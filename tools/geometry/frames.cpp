/*
 * Turns a pose into a /tf_static transform: the sensor's axes become columns of a rotation matrix
 * converted to a quaternion, and its origin goes from mm to metres with the travel offset as Y.
 */
#include "frames.h"

#include <Eigen/Geometry>

namespace vorex_geometry {

frame_transform sensor_frame(const pose& p) {
    const placement place(p);
    const point2 across = place.across(), beam = place.beam();
    const Eigen::Vector3d x(across.x, 0, across.z), z(beam.x, 0, beam.z);
    Eigen::Matrix3d axes;
    axes.col(0) = x;
    axes.col(1) = z.cross(x);
    axes.col(2) = z;
    const Eigen::Quaterniond q(axes);
    const point2 origin = place.to_rig({0, 0});
    return {{origin.x / 1000, p.travel_offset / 1000, origin.z / 1000}, {q.x(), q.y(), q.z(), q.w()}};
}

}  // namespace vorex_geometry
