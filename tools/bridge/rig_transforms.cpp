/*
 * Builds the rig's static transform message once: one stamped transform per sensor, from the rig's
 * frame to that sensor's frame. The message holds only pointers, into the frame name strings and
 * the transform array that this object's members own.
 */
#include "rig_transforms.h"

#include "frames.h"

namespace vorex_bridge {

rig_transforms::rig_transforms(const vorex_geometry::rig& rig, const std::string& frame_pattern, wall_time stamp)
    : parent_(rig.frame) {
    // The names are all made before any message points into them.
    for (const auto& s : rig.sensors) children_.push_back(frame_id_for(frame_pattern, s.serial));
    // Sized once, before the message takes its buffer pointer; a later resize could move the
    // elements and leave that pointer dangling.
    items_.resize(rig.sensors.size());
    for (std::size_t i = 0; i < rig.sensors.size(); ++i) {
        const vorex_geometry::frame_transform f = vorex_geometry::sensor_frame(rig.sensors[i].where);
        geometry_msgs_msg_dds__TransformStamped_& t = items_[i];
        t.header.stamp = stamp_of(stamp);
        t.header.frame_id = parent_.data();
        t.child_frame_id = children_[i].data();
        t.transform.translation = {f.translation[0], f.translation[1], f.translation[2]};
        t.transform.rotation = {f.rotation[0], f.rotation[1], f.rotation[2], f.rotation[3]};
    }
    message_.transforms._length = message_.transforms._maximum = static_cast<std::uint32_t>(items_.size());
    message_.transforms._buffer = items_.data();
    // The sequence does not own the buffer; items_ owns it and frees it.
    message_.transforms._release = false;
}

std::string rig_transforms::describe() const {
    std::string out = parent_ + " ->";
    for (std::size_t i = 0; i < children_.size(); ++i) out += (i ? ", " : " ") + children_[i];
    return out;
}

}  // namespace vorex_bridge
