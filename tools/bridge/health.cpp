/*
 * Turns one sensor's counts into a diagnostic_msgs/DiagnosticStatus and gathers such statuses into
 * one DiagnosticArray for /diagnostics. fill picks one level in a fixed order: not connected is
 * error, then stale, then trouble in the period is warn, else ok. The DDS structs hold only raw
 * pointers into the object's own strings and vectors, so a fill must precede the write that reads
 * it, the object must outlive that write, and the next fill repoints everything.
 */
#include "health.h"

namespace vorex_bridge {

namespace {

// One decimal place, e.g. 12.34 gives "12.3".
std::string rate_text(double per_second) { return printed("%.1f", per_second); }

}  // namespace

// A disconnected sensor is never stale; before the first profile last_profile is the connect time,
// so with nothing received the sensor turns stale exactly 1000 ms after connecting.
bool is_stale(const sensor_health& h, steady::time_point now) {
    return h.connected && now - h.last_profile >= stale_after;
}

const diagnostic_msgs_msg_dds__DiagnosticStatus_& health_status::fill(const sensor_health& h, steady::time_point now,
                                                                       bool trouble_in_period) {
    const std::string serial = std::to_string(h.serial);
    // Serial 42 gives the name "vorex-bridge: s42" and the hardware id "vorex_s42".
    name_ = "vorex-bridge: s" + serial;
    hardware_id_ = "vorex_s" + serial;
    const bool stale = is_stale(h, now);
    level l = level::ok;
    if (!h.connected) {
        l = level::error;
        // With an empty last_error the message is just "not connected".
        message_ = "not connected" + (h.last_error.empty() ? std::string() : ": " + h.last_error);
    } else if (stale) {
        l = level::stale;
        // E.g. 2.34 s without a profile gives "stale: no profile for 2.3 s".
        message_ = "stale: no profile for " +
                   rate_text(std::chrono::duration<double>(now - h.last_profile).count()) + " s";
    } else if (trouble_in_period) {
        l = level::warn;
        message_ = "streaming, with malformed datagrams, kernel drops or unpublished profiles";
    } else {
        message_ = "streaming";
    }
    texts_ = {
        {"profiles_per_second", rate_text(h.profiles_per_second)},
        {"profiles", std::to_string(h.profiles)},
        {"malformed", std::to_string(h.malformed)},
        {"unpublished", std::to_string(h.unpublished)},
        {"kernel_drops", h.kernel_drops < 0 ? std::string("unknown") : std::to_string(h.kernel_drops)},
        {"connected", h.connected ? "true" : "false"},
        {"stale", stale ? "true" : "false"},
        {"last_error", h.last_error},
    };
    // texts_ is reassigned on every fill, so each key and value pointer is set again from the new
    // strings.
    values_.resize(texts_.size());
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        values_[i].key = texts_[i].first.data();
        values_[i].value = texts_[i].second.data();
    }
    status_.level = static_cast<std::uint8_t>(l);
    status_.name = name_.data();
    status_.message = message_.data();
    status_.hardware_id = hardware_id_.data();
    // Length and maximum are both the pair count; the buffer is borrowed from values_, not owned
    // by the DDS struct.
    status_.values._length = status_.values._maximum = static_cast<std::uint32_t>(values_.size());
    status_.values._buffer = values_.data();
    return status_;
}

// Linear search returning the first match; a missing key and an empty value such as a blank
// last_error both give "".
std::string health_status::value(const std::string& key) const {
    for (const auto& kv : texts_)
        if (kv.first == key) return kv.second;
    return "";
}

const diagnostic_msgs_msg_dds__DiagnosticArray_& health_report::fill(
    const std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_>& statuses, wall_time stamp) {
    array_.header.stamp = stamp_of(stamp);
    array_.header.frame_id = frame_id_.data();
    array_.status._length = array_.status._maximum = static_cast<std::uint32_t>(statuses.size());
    // The cast only satisfies the C struct's non-const field; the array borrows the caller's
    // vector, whose buffer must not be reallocated or destroyed before the write.
    array_.status._buffer = const_cast<diagnostic_msgs_msg_dds__DiagnosticStatus_*>(statuses.data());
    return array_;
}

}  // namespace vorex_bridge
