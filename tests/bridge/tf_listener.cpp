// The subscriber of the bridge's rig case: takes /tf_static as a late
// joiner would (reliable, transient local, as tf2's static listener asks)
// and checks that it holds, for every sensor of the rig file, the
// transform from the rig's frame to that sensor's cloud frame. One line per
// transform; exit 0 when all hold, 1 otherwise.
//
// bridge_tf_listener --rig FILE --limit SECONDS
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dds/dds.h"
#include "frames.h"
#include "messages.h"
#include "tf2_msgs/msg/TFMessage.h"

namespace {

// Equality within 1e-12, so the published values must be the ones computed from the rig, not
// merely close; a difference of 1e-9 already fails.
bool same(double a, double b) { return std::fabs(a - b) < 1e-12; }

// Whether `t` is the transform the rig gives the sensor it names.
bool holds(const geometry_msgs_msg_dds__TransformStamped_& t, const vorex_geometry::rig& rig) {
    // Only the first sensor whose frame name, built from the default pattern and its serial,
    // equals the child frame is checked, and its result is returned at once; a child frame that
    // matches no sensor falls through to false.
    for (const auto& s : rig.sensors) {
        if (vorex_bridge::frame_id_for(vorex_bridge::default_frame_id, s.serial) != t.child_frame_id) continue;
        // The expected transform is recomputed from the sensor's pose in the rig file, so the
        // check follows whatever the file says rather than fixed numbers.
        const vorex_geometry::frame_transform f = vorex_geometry::sensor_frame(s.where);
        const auto& v = t.transform.translation;
        const auto& q = t.transform.rotation;
        // The parent frame must be the rig's own frame, the quaternion is compared in x, y, z, w
        // order against rotation[0] to rotation[3], and a stamp of zero or fewer seconds counts as
        // unset and fails.
        return rig.frame == t.header.frame_id && same(v.x, f.translation[0]) && same(v.y, f.translation[1]) &&
               same(v.z, f.translation[2]) && same(q.x, f.rotation[0]) && same(q.y, f.rotation[1]) &&
               same(q.z, f.rotation[2]) && same(q.w, f.rotation[3]) && t.header.stamp.sec > 0;
    }
    return false;
}

// Returns the exit status: 0 only when the first message taken holds every sensor's transform; 1
// when it does not, or when nothing arrives within `limit` seconds.
int check(const vorex_geometry::rig& rig, double limit) {
    const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
    if (participant < 0) return std::fprintf(stderr, "no participant\n"), 1;
    // The DDS topic name carries the rt/ prefix that ROS 2 puts before its topic names.
    const dds_entity_t topic = dds_create_topic(participant, &tf2_msgs_msg_dds__TFMessage__desc, "rt/tf_static", nullptr, nullptr);
    dds_qos_t* qos = dds_create_qos();
    // Reliable delivery with up to 1 s of blocking, paired with the durability below.
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    // Transient local durability lets a writer that offers it hand this reader the samples it
    // published before the reader existed, so the listener may start after the bridge.
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    // Up to 100 samples kept per instance while they wait to be taken.
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 100);
    const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
    // The QoS object is needed only while the reader is created.
    dds_delete_qos(qos);
    // 1 means still waiting; 0 and 2 end the loop once a message is judged. A reader that failed
    // to be created leaves it 1, so the loop never runs and the timeout line is printed.
    int status = 1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (reader >= 0 && status == 1 && std::chrono::steady_clock::now() < give_up) {
        void* samples[1] = {nullptr};
        dds_sample_info_t info[1];
        // At most one sample per pass; a sample without valid data, such as a bare instance state
        // change, is treated like no sample and the loop sleeps 50 ms.
        if (dds_take(reader, samples, info, 1, 1) == 1 && info[0].valid_data) {
            const auto* m = static_cast<const tf2_msgs_msg_dds__TFMessage_*>(samples[0]);
            // The count must match too, so a message with an extra transform or a missing one
            // fails even when every transform it does hold is right.
            bool all = m->transforms._length == rig.sensors.size();
            // Every transform is printed even after one has failed, so the output shows each line.
            for (std::uint32_t i = 0; i < m->transforms._length; ++i) {
                const auto& t = m->transforms._buffer[i];
                const bool ok = holds(t, rig);
                all = all && ok;
                std::printf("tf %s -> %s: translation %.6f %.6f %.6f m, rotation %.6f %.6f %.6f %.6f: %s\n",
                            t.header.frame_id, t.child_frame_id, t.transform.translation.x, t.transform.translation.y,
                            t.transform.translation.z, t.transform.rotation.x, t.transform.rotation.y,
                            t.transform.rotation.z, t.transform.rotation.w, ok ? "as the rig file" : "WRONG");
            }
            std::printf("tf_static: %u transforms for %zu sensors: %s\n", m->transforms._length, rig.sensors.size(),
                        all ? "ok" : "FAILED");
            // Only the first valid message decides: 2 marks a judged failure and stops the loop
            // just as 0 does.
            status = all ? 0 : 2;
            // The loaned sample goes back to the reader here; `m` and `t` must not be used after
            // this.
            dds_return_loan(reader, samples, 1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Only a timeout prints this; a judged message has already printed its verdict.
    if (status == 1) std::printf("tf_static: nothing within %.0f s\n", limit);
    // Deleting the participant also deletes the topic and reader created under it.
    dds_delete(participant);
    // A wrong message (2) and a timeout (1) both exit with 1.
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are accepted only in this exact order and number; anything else is a usage error
    // with status 2.
    if (argc != 5 || std::string(argv[1]) != "--rig" || std::string(argv[3]) != "--limit") {
        std::fprintf(stderr, "usage: bridge_tf_listener --rig FILE --limit SECONDS\n");
        return 2;
    }
    try {
        // The limit is read with strtod; exceptions from reading the rig become status 1 below,
        // apart from the usage status 2.
        return check(vorex_geometry::read_rig(argv[2]), std::strtod(argv[4], nullptr));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge_tf_listener: %s\n", e.what());
        return 1;
    }
}
