// Which sensors the bridge takes up, decided from what each search found
// and nothing else: the records come from whoever answers a broadcast on
// the sensor network, so each is a claim, never a command. No claim can
// grow the bridge past its cap, take a topic from the sensor that holds
// it, or make it restart faster than the back-off allows.
#ifndef VOREX_BRIDGE_SENSOR_POLICY_H
#define VOREX_BRIDGE_SENSOR_POLICY_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vorex.h"

namespace vorex_bridge {

using steady = std::chrono::steady_clock;

struct policy_limits {
    std::size_t max_sensors = 64;     // sensors taken up, in all
    std::size_t new_per_search = 16;  // sensors taken up from one search
    int stable_searches = 2;          // identical sightings before a new or changed record is taken
    int absent_searches = 5;          // searches an established sensor may miss and still hold its serial
    steady::duration first_backoff = std::chrono::seconds(1);
    steady::duration max_backoff = std::chrono::seconds(60);
    std::size_t max_listed = 256;     // records named in "unreachable" and "duplicate" lines
};

// The fields a session depends on: a record that differs in any of them
// needs a new session.
bool same_sensor(const vorex_device_info_t& a, const vorex_device_info_t& b);
// Whether a host address lies in the record's subnet, as the library's
// connect needs. Addresses in network byte order, as records hold them.
bool reachable(const vorex_device_info_t& record, const std::vector<std::uint32_t>& host_addresses);
// "s1001 at 198.18.1.10 (MAC 02:56:58:00:00:10), data port 50020".
std::string describe(const vorex_device_info_t& record);

struct take_up {
    vorex_device_info_t record;
    bool again;  // the sensor is already taken up, with another record
};

class sensor_policy {
public:
    // `wanted`: the serials to publish; empty: every sensor found.
    sensor_policy(policy_limits limits, std::vector<std::uint32_t> wanted);

    // Reviews one search's records, in the order found. `silent(serial)`
    // tells whether a taken-up sensor has stopped streaming. Returns the
    // records to take up now; each line for the log goes to `notes`, and
    // no condition is noted twice.
    std::vector<take_up> review(const std::vector<vorex_device_info_t>& found,
                                const std::vector<std::uint32_t>& host_addresses, steady::time_point now,
                                const std::function<bool(std::uint32_t)>& silent, std::vector<std::string>& notes);

    // Whether a record waits for the next sighting that confirms it, so
    // that the next search should come sooner.
    bool confirming() const;
    std::size_t taken() const { return held_.size(); }

private:
    struct held_sensor {
        vorex_device_info_t record;
        int missed = 0;  // searches in a row it did not answer
        steady::time_point next_restart{};
        steady::duration backoff{};
    };
    struct candidate {
        vorex_device_info_t record;
        int sightings = 0;
    };
    using record_key = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>;  // serial, address, MAC

    bool wanted(std::uint32_t serial) const;
    // Notes `line` the first time `key` is met in `listed`, within the limit.
    void note_once(std::set<record_key>& listed, const record_key& key, const std::string& line,
                   std::vector<std::string>& notes);
    bool protects(const held_sensor& h, std::uint32_t serial, const std::function<bool(std::uint32_t)>& silent) const;
    void restart_allowed_from(held_sensor& h, steady::time_point now);

    policy_limits limits_;
    std::vector<std::uint32_t> wanted_;
    std::map<std::uint32_t, held_sensor> held_;
    std::map<std::uint32_t, candidate> candidates_;
    std::set<record_key> unreachable_listed_, duplicates_listed_;
    bool cap_noted_ = false, listing_full_noted_ = false;
};

}  // namespace vorex_bridge

#endif
