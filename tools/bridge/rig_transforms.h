// A rig's static transforms as ROS 2 publishes them on /tf_static: one
// tf2_msgs/TFMessage, from the rig's frame to each sensor's cloud frame.
#ifndef VOREX_BRIDGE_RIG_TRANSFORMS_H
#define VOREX_BRIDGE_RIG_TRANSFORMS_H

#include <string>
#include <vector>

#include "messages.h"
#include "rig.h"
#include "tf2_msgs/msg/TFMessage.h"

namespace vorex_bridge {

inline constexpr const char* tf_static_topic = "rt/tf_static";

// The message, in storage this object owns; each child frame is the
// sensor's frame id (`frame_pattern` with its serial), so that the clouds
// and the transforms name the same frames.
class rig_transforms {
public:
    rig_transforms(const vorex_geometry::rig& rig, const std::string& frame_pattern, wall_time stamp);
    rig_transforms(const rig_transforms&) = delete;
    rig_transforms& operator=(const rig_transforms&) = delete;
    const tf2_msgs_msg_dds__TFMessage_& message() const { return message_; }
    // "rig -> vorex_s2001, vorex_s2002" for the log.
    std::string describe() const;

private:
    std::string parent_;
    std::vector<std::string> children_;
    std::vector<geometry_msgs_msg_dds__TransformStamped_> items_;
    tf2_msgs_msg_dds__TFMessage_ message_{};
};

}  // namespace vorex_bridge

#endif
