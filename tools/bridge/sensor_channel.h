// One sensor in the bridge: its session, its writers on the bridge's one
// DDS participant, and two threads: one takes each profile as it arrives
// and turns it into a cloud, the other writes the clouds to DDS. Each
// channel waits on its own socket only, so a silent, unplugged or
// rebooting sensor holds up no other; and a reliable subscriber that stops
// acknowledging, which makes DDS hold writes back, holds up only the
// writing thread: clouds it cannot take meanwhile are counted and passed
// over, never the sensor's datagrams.
#ifndef VOREX_BRIDGE_SENSOR_CHANNEL_H
#define VOREX_BRIDGE_SENSOR_CHANNEL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "bridge.h"
#include "dds.h"
#include "health.h"
#include "messages.h"

namespace vorex_bridge {

class sensor_channel {
public:
    // Publishes the record at once and starts the thread. `library` is held
    // shared by every call that reads the library's snapshot of the host's
    // addresses or its service buffers (connect, get_image), which the
    // bridge renews when the host's addresses change.
    sensor_channel(const bridge_options& o, const participant& dds, std::shared_mutex& library,
                   const vorex_device_info_t& record);
    // Stops and joins the thread; the session closes with it.
    ~sensor_channel();
    sensor_channel(const sensor_channel&) = delete;
    sensor_channel& operator=(const sensor_channel&) = delete;

    // Lets the thread end within one receive wait; the destructor waits.
    void request_stop();
    // Takes the sensor up again from a changed record: a new session, bound
    // anew, and the new record published.
    void adopt(const vorex_device_info_t& record);
    // What the diagnostics report, as of `now`.
    sensor_health health() const;
    bool silent(steady::time_point now) const;

    // Clouds that wait for the writing thread at most: about the 4 MiB of
    // datagrams the kernel holds for a receiving thread. Made only when a
    // backlog needs them, and reused most recent first, so that a sensor
    // whose writes keep pace holds one or two.
    static constexpr std::size_t queue_length = 256;

private:
    void run();
    void publish();
    // Hands the cloud made from `profile` to the writing thread, or counts
    // it as unpublished when all slots wait.
    void hand_over(const vorex_profile& profile, wall_time received);
    void take_pending_record();
    void connect(steady::time_point now);
    // Every profile that stands queued, a few a call (one wait at most).
    void take_profiles();
    void take_image();
    void wait_a_moment();
    void set_state(bool connected, const std::string& error);

    const bridge_options& options_;
    std::shared_mutex& library_;
    sensor_topics topics_;
    writer points_out_, info_out_;
    std::optional<writer> image_out_;
    std::unique_ptr<vorex> session_;
    static constexpr std::size_t batch = 8;
    std::array<vorex_profile, batch> profiles_taken_;
    std::array<wall_time, batch> received_;
    std::array<vorex_status, batch> statuses_;
    std::string frame_id_;
    camera_image image_;
    steady::time_point next_connect_{}, next_image_{};
    bool connected_ = false;  // the thread's own view of health_.connected

    mutable std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    std::optional<vorex_device_info_t> pending_record_;
    bool stop_ = false;
    std::condition_variable queued_wake_;
    std::deque<std::unique_ptr<point_cloud>> queued_;  // filled, waiting to be written, oldest first
    std::vector<std::unique_ptr<point_cloud>> spare_;  // written, to be filled again
    std::size_t made_ = 0;
    bool image_queued_ = false;
    sensor_health health_;

    std::atomic<std::uint64_t> profiles_{0}, malformed_{0}, unpublished_{0};
    std::atomic<steady::rep> last_profile_{0};  // steady clock ticks
    std::thread thread_, writer_thread_;
};

}  // namespace vorex_bridge

#endif
