#include "sensor_channel.h"

#include "diagnostic_msgs/msg/DiagnosticArray.h"

namespace vorex_bridge {

namespace {

// A sensor silent this long is connected again, so that a session bound
// to an address the host no longer has, or to a port the sensor no longer
// streams to, is made anew; once a second while it stays silent.
constexpr auto reconnect_period = std::chrono::seconds(1);
constexpr auto idle_wait = std::chrono::milliseconds(100);

wall_time wall_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

steady::rep ticks(steady::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

sensor_channel::sensor_channel(const bridge_options& o, const participant& dds, std::shared_mutex& library,
                               const vorex_device_info_t& record)
    : options_(o),
      library_(library),
      topics_(topics_for(record.serial)),
      points_out_(dds, &sensor_msgs_msg_dds__PointCloud2__desc, topics_.points,
                  o.reliable ? delivery::reliable : delivery::sensor_data, o.depth),
      info_out_(dds, &vorex_msgs_msg_dds__DeviceInfo__desc, topics_.device_info, delivery::latched, 1),
      frame_id_(frame_id_for(o.frame_id, record.serial)),
      image_(frame_id_) {
    // No image topic at all unless images are asked for.
    if (o.image_period > 0)
        image_out_.emplace(dds, &sensor_msgs_msg_dds__Image__desc, topics_.image,
                           o.reliable ? delivery::reliable : delivery::sensor_data, o.depth);
    health_.serial = record.serial;
    pending_record_ = record;
    thread_ = std::thread([this] { run(); });
    writer_thread_ = std::thread([this] { publish(); });
}

sensor_channel::~sensor_channel() {
    request_stop();
    thread_.join();
    writer_thread_.join();
}

void sensor_channel::request_stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
    wake_.notify_all();
    queued_wake_.notify_all();
}

void sensor_channel::adopt(const vorex_device_info_t& record) {
    std::lock_guard<std::mutex> guard(mutex_);
    pending_record_ = record;
    wake_.notify_all();
}

sensor_health sensor_channel::health() const {
    std::lock_guard<std::mutex> guard(mutex_);
    sensor_health h = health_;
    h.profiles = profiles_.load(std::memory_order_relaxed);
    h.malformed = malformed_.load(std::memory_order_relaxed);
    h.unpublished = unpublished_.load(std::memory_order_relaxed);
    h.last_profile = steady::time_point(steady::duration(last_profile_.load(std::memory_order_relaxed)));
    return h;
}

bool sensor_channel::silent(steady::time_point now) const {
    return now - steady::time_point(steady::duration(last_profile_.load(std::memory_order_relaxed))) >= stale_after;
}

void sensor_channel::set_state(bool connected, const std::string& error) {
    connected_ = connected;
    std::lock_guard<std::mutex> guard(mutex_);
    health_.connected = connected;
    if (!error.empty() || connected) health_.last_error = error;
}

void sensor_channel::run() {
    next_image_ = steady::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (stop_) break;
        }
        take_pending_record();
        const auto now = steady::now();
        // Silent for a while: bind again, as the host's address toward the
        // sensor or the sensor's own may have changed meanwhile.
        if (session_ && now >= next_connect_ && (!connected_ || silent(now))) connect(now);
        if (!connected_) {
            wait_a_moment();
            continue;
        }
        take_profiles();
        if (image_out_ && steady::now() >= next_image_) take_image();
    }
    if (session_) session_->disconnect();
}

void sensor_channel::take_pending_record() {
    std::optional<vorex_device_info_t> record;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        record.swap(pending_record_);
    }
    if (!record) return;
    if (session_) session_->disconnect();
    set_state(false, "");
    // The session is made from the record alone: the sensor's message
    // counter moves with every search any host makes, so the one from the
    // search would be stale by the time this session speaks.
    session_ = std::make_unique<vorex>(&*record, 0);
    // Staleness counts from the new session, and not again from each
    // reconnection while the sensor stays silent.
    last_profile_.store(ticks(steady::now()), std::memory_order_relaxed);
    const device_info info(*record);
    info_out_.write(&info.message());
    next_connect_ = steady::now();
}

void sensor_channel::connect(steady::time_point now) {
    next_connect_ = now + reconnect_period;
    session_->disconnect();
    bool connected = false;
    {
        std::shared_lock<std::shared_mutex> snapshot(library_);
        connected = session_->connect();
    }
    set_state(connected, connected ? "" : vorex::status_text(vorex::last_status()));
}

void sensor_channel::take_profiles() {
    const std::size_t taken =
        session_->get_results(profiles_taken_.data(), received_.data(), statuses_.data(), profiles_taken_.size());
    if (taken == 0) {
        if (vorex::last_status() == vorex_status::timed_out) return;
        // Not initialised while the bridge renews the library, or the
        // socket gone: wait rather than spin, and bind again.
        set_state(false, vorex::status_text(vorex::last_status()));
        wait_a_moment();
        return;
    }
    bool any = false;
    for (std::size_t i = 0; i < taken; ++i) {
        if (statuses_[i] != vorex_status::ok) {
            // Malformed, short or oversize: counted; only profiles tell
            // that the sensor is there.
            malformed_.fetch_add(1, std::memory_order_relaxed);
            set_state(true, vorex::status_text(statuses_[i]));
            continue;
        }
        hand_over(profiles_taken_[i], received_[i]);
        profiles_.fetch_add(1, std::memory_order_relaxed);
        any = true;
    }
    if (any) last_profile_.store(ticks(steady::now()), std::memory_order_relaxed);
}

void sensor_channel::hand_over(const vorex_profile& profile, wall_time received) {
    std::unique_ptr<point_cloud> cloud;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!spare_.empty()) {
            cloud = std::move(spare_.back());
            spare_.pop_back();
        } else if (made_ < queue_length) {
            ++made_;
        } else {
            unpublished_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    if (!cloud) cloud = std::make_unique<point_cloud>(frame_id_);
    cloud->fill(profile, received);
    std::lock_guard<std::mutex> guard(mutex_);
    queued_.push_back(std::move(cloud));
    queued_wake_.notify_one();
}

void sensor_channel::publish() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_wake_.wait(lock, [this] { return stop_ || !queued_.empty() || image_queued_; });
        if (stop_) return;
        const bool image = image_queued_;
        std::unique_ptr<point_cloud> cloud;
        if (!queued_.empty()) {
            cloud = std::move(queued_.front());
            queued_.pop_front();
        }
        lock.unlock();
        if (cloud) points_out_.write(&cloud->message());
        if (image) image_out_->write(&image_.message());
        lock.lock();
        if (cloud) spare_.push_back(std::move(cloud));
        if (image) image_queued_ = false;
    }
}

void sensor_channel::take_image() {
    const auto period = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(options_.image_period));
    next_image_ = steady::now() + period;
    {
        // The last picture is still being written: this one waits a period.
        std::lock_guard<std::mutex> guard(mutex_);
        if (image_queued_) return;
    }
    bool whole = false;
    {
        std::shared_lock<std::shared_mutex> snapshot(library_);
        whole = session_->get_image(image_.pixels());
    }
    if (!whole) {
        set_state(true, vorex::status_text(vorex::last_status()));
        return;
    }
    image_.stamp(wall_now());
    std::lock_guard<std::mutex> guard(mutex_);
    image_queued_ = true;
    queued_wake_.notify_one();
}

void sensor_channel::wait_a_moment() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, idle_wait, [this] { return stop_ || pending_record_.has_value(); });
}

}  // namespace vorex_bridge
