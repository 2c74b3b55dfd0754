/*
 * Reads a rig description, finds and connects each of its sensors, and collects profiles from all
 * of them at once. open_rig searches up to three times, until every rig sensor's serial matches a
 * found record. It then connects in rig order, so index i of the result is rig.sensors[i].
 * collect_rig runs one reader thread per sensor and hands each profile to `take` under a single
 * mutex, so calls to `take` never overlap.
 */
#include "rig_session.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "format.h"

namespace vorexctl {

namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

std::string named(const vorex_geometry::rig_sensor& s) {
    return s.name + " (serial " + std::to_string(s.serial) + ")";
}

}  // namespace

// Errors reading the rig are reported as command-line errors prefixed "--rig:".
vorex_geometry::rig rig_from_file(const std::string& path) {
    try {
        return vorex_geometry::read_rig(path);
    } catch (const vorex_geometry::rig_error& e) {
        usage_error(std::string("--rig: ") + e.what());
    }
}

std::vector<std::shared_ptr<vorex>> open_rig(const vorex_geometry::rig& rig, connection link) {
    // A sensor busy for longer than the search's window misses one round.
    constexpr int search_rounds = 3;
    // For each rig sensor, its index into `found` from the latest round, or -1.
    std::vector<int> chosen(rig.sensors.size(), -1);
    std::vector<std::shared_ptr<vorex>> found;
    std::string missing;
    for (int round = 0; round < search_rounds; ++round) {
        // Each round replaces `found`, so the indices in `chosen` always refer to the latest
        // search.
        found = vorex::search();
        std::vector<vorex_device_info_t> records;
        for (const auto& s : found) records.push_back(s->info());
        missing.clear();
        for (std::size_t i = 0; i < rig.sensors.size(); ++i) {
            selector wanted;
            wanted.serial = rig.sensors[i].serial;
            const selection pick = select_sensor(records, wanted);
            chosen[i] = pick.index;
            // Only the first missing sensor's reason is kept.
            if (pick.index < 0 && missing.empty()) missing = named(rig.sensors[i]) + " of the rig: " + pick.error;
        }
        if (missing.empty()) break;
    }
    if (!missing.empty()) fail(missing);
    std::vector<std::shared_ptr<vorex>> sensors;
    for (std::size_t i = 0; i < rig.sensors.size(); ++i) {
        std::shared_ptr<vorex> s = found[static_cast<std::size_t>(chosen[i])];
        // Connects for profiles, or with vorex::service_only when `link` asks for anything else.
        const bool connected = link == connection::profiles ? s->connect() : s->connect(vorex::service_only);
        if (!connected) operation_failed("connect to " + named(rig.sensors[i]));
        sensors.push_back(std::move(s));
    }
    return sensors;
}

std::vector<std::uint64_t> collect_rig(const vorex_geometry::rig& rig, const std::vector<std::shared_ptr<vorex>>& sensors,
                                       const rig_limits& limits, const stop_request& stop, const profile_sink& take) {
    std::mutex taking;
    // counts[i] and silent[i] are written only by thread i and read by this thread after the
    // joins.
    std::vector<std::uint64_t> counts(sensors.size(), 0);
    std::vector<std::string> silent(sensors.size());
    const auto start = clock::now();
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        // Captures by reference, which holds because every thread is joined before the locals go
        // away.
        readers.emplace_back([&, i] {
            vorex_profile profile;
            vorex_receive_time received;
            auto last = clock::now();
            // A non-zero limits.count stops each sensor after that many profiles. Otherwise each
            // sensor stops once limits.duration seconds have passed since the common start, or
            // when a stop is requested.
            while (!stop.requested() && (limits.count > 0 ? counts[i] < limits.count : seconds_since(start) < limits.duration)) {
                if (sensors[i]->get_result(profile, received)) {
                    const std::lock_guard<std::mutex> hold(taking);
                    take(i, profile, received);
                    ++counts[i];
                    last = clock::now();
                } else if (seconds_since(last) >= limits.idle) {
                    silent[i] = "no profile from " + named(rig.sensors[i]) + " for " + number_text(limits.idle) + " s (" +
                                std::to_string(counts[i]) + " received)";
                    return;
                }
            }
        });
    }
    for (std::thread& t : readers) t.join();
    // Fails with the first silent sensor's reason in rig order, after every thread has finished.
    for (const std::string& why : silent)
        if (!why.empty()) fail(why);
    return counts;
}

}  // namespace vorexctl
