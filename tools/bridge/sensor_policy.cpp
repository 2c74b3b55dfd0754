/*
 * Decides, from each search's records, which sensors to take up or restart. review groups the
 * records by serial and lets a held sensor keep its serial while it still answers or streams. A
 * record must be seen identically in stable_searches consecutive searches before it counts. The
 * policy then restarts a held sensor once its back-off has passed, or takes up a new one within
 * the total cap and the per-search cap. The held sensors, the pending candidates and the sets of
 * keys already logged carry over from one search to the next.
 */
#include "sensor_policy.h"

#include <algorithm>
#include <cstring>

#include "format.h"

namespace vorex_bridge {

namespace {

std::uint64_t mac_key(const vorex_device_info_t& r) {
    std::uint64_t key = 0;
    // Packs the MAC bytes into one number, first byte highest, for a record_key: for example,
    // bytes 0x02, 0x56 give 0x0256.
    for (std::uint8_t b : r.mac_address) key = key << 8 | b;
    return key;
}

bool same_mac(const vorex_device_info_t& a, const vorex_device_info_t& b) {
    // sizeof of the array member gives the whole MAC length, so every byte is compared.
    return std::memcmp(a.mac_address, b.mac_address, sizeof a.mac_address) == 0;
}

std::string where(const vorex_device_info_t& r) {
    return vorexctl::dotted(r.ip_address) + " (MAC " + vorexctl::mac_text(r.mac_address) + ")";
}

// One serial's records in one search, in the order found.
struct claims {
    std::uint32_t serial;
    std::vector<const vorex_device_info_t*> records;
};

// Groups appear in the order their serial was first found, and records within a group keep their
// found order. The pointers point into `found`, so a group is valid only while `found` lives.
std::vector<claims> by_serial(const std::vector<vorex_device_info_t>& found) {
    std::vector<claims> out;
    for (const auto& r : found) {
        auto at = std::find_if(out.begin(), out.end(), [&](const claims& c) { return c.serial == r.serial; });
        if (at == out.end()) out.push_back({r.serial, {&r}});
        else at->records.push_back(&r);
    }
    return out;
}

}  // namespace

bool same_sensor(const vorex_device_info_t& a, const vorex_device_info_t& b) {
    // Serial, addresses, ports, image packet size and MAC: a difference in any of these fields
    // makes the records different.
    return a.serial == b.serial && a.ip_address == b.ip_address && a.subnet_mask == b.subnet_mask &&
           a.data_port == b.data_port && a.service_port == b.service_port &&
           a.image_packet_size == b.image_packet_size && same_mac(a, b);
}

bool reachable(const vorex_device_info_t& record, const std::vector<std::uint32_t>& host_addresses) {
    return std::any_of(host_addresses.begin(), host_addresses.end(), [&](std::uint32_t local) {
        return (local & record.subnet_mask) == (record.ip_address & record.subnet_mask);
    });
}

std::string describe(const vorex_device_info_t& r) {
    return "s" + std::to_string(r.serial) + " at " + where(r) + ", data port " + std::to_string(r.data_port);
}

sensor_policy::sensor_policy(policy_limits limits, std::vector<std::uint32_t> wanted)
    : limits_(limits), wanted_(std::move(wanted)) {}

bool sensor_policy::wanted(std::uint32_t serial) const {
    return wanted_.empty() || std::find(wanted_.begin(), wanted_.end(), serial) != wanted_.end();
}

void sensor_policy::note_once(std::set<record_key>& listed, const record_key& key, const std::string& line,
                              std::vector<std::string>& notes) {
    // A key already listed adds nothing.
    if (listed.count(key)) return;
    // A responder that invents new records on every search would otherwise
    // grow the lists and the log without end.
    if (listed.size() >= limits_.max_listed) {
        // The overflow line is written once; records dropped after that are not noted.
        if (!listing_full_noted_)
            notes.push_back("more unreachable or duplicate records than " + std::to_string(limits_.max_listed) +
                            ": further ones are not listed");
        listing_full_noted_ = true;
        return;
    }
    listed.insert(key);
    notes.push_back(line);
}

// An established sensor keeps its serial while it answers searches or
// streams: a newcomer can only take it over once it is gone.
bool sensor_policy::protects(const held_sensor& h, std::uint32_t serial,
                             const std::function<bool(std::uint32_t)>& silent) const {
    // With absent_searches 5, a sensor that has missed 4 searches is protected whatever silent
    // says. At 5 or more misses, it loses protection only when silent also reports it has stopped
    // streaming.
    return h.missed < limits_.absent_searches || !silent(serial);
}

// Restarts close together wait twice as long each time; a quiet spell as
// long as the longest wait starts over.
void sensor_policy::restart_allowed_from(held_sensor& h, steady::time_point now) {
    // A zero backoff means the sensor has never been restarted. With a 1 s first wait and a 60 s
    // maximum, restarts close together wait 1, 2, 4 … 60 s. A restart 60 s or more past the last
    // allowed time starts again at 1 s.
    const bool calm = h.backoff == steady::duration{} || now >= h.next_restart + limits_.max_backoff;
    h.backoff = calm ? limits_.first_backoff : std::min(2 * h.backoff, limits_.max_backoff);
    h.next_restart = now + h.backoff;
}

std::vector<take_up> sensor_policy::review(const std::vector<vorex_device_info_t>& found,
                                           const std::vector<std::uint32_t>& host_addresses, steady::time_point now,
                                           const std::function<bool(std::uint32_t)>& silent,
                                           std::vector<std::string>& notes) {
    std::vector<take_up> out;
    std::set<std::uint32_t> answered, reviewed;
    std::size_t new_ones = 0;
    for (const claims& c : by_serial(found)) {
        if (!wanted(c.serial)) continue;
        answered.insert(c.serial);
        const auto held = held_.find(c.serial);
        // For a serial not held yet, the first record found wins.
        const vorex_device_info_t* chosen = c.records.front();
        if (held != held_.end()) {
            const auto own = std::find_if(c.records.begin(), c.records.end(),
                                          [&](const vorex_device_info_t* r) { return same_mac(*r, held->second.record); });
            // The miss count resets only when the held MAC answers. Another device answering under
            // this serial still counts as a miss.
            held->second.missed = own == c.records.end() ? held->second.missed + 1 : 0;
            // The held MAC's own record is preferred, so the same device is followed to a new
            // address or port.
            chosen = own == c.records.end() ? c.records.front() : *own;
            if (protects(held->second, c.serial, silent)) {
                for (const vorex_device_info_t* r : c.records)
                    if (!same_mac(*r, held->second.record))
                        note_once(duplicates_listed_, {r->serial, r->ip_address, mac_key(*r)},
                                  "s" + std::to_string(c.serial) + ": " + where(*r) + " claims the serial of " +
                                      where(held->second.record) + ", which keeps it; the newcomer is not taken up",
                                  notes);
                // While the holder is protected and did not answer itself, no newcomer takes the
                // serial.
                if (own == c.records.end()) continue;
            }
            // The record is unchanged, so there is nothing to do. Because it is not marked
            // reviewed, the sweep below drops any pending candidate for this serial.
            if (same_sensor(*chosen, held->second.record)) continue;
        } else {
            for (const vorex_device_info_t* r : c.records)
                if (!same_mac(*r, *chosen))
                    note_once(duplicates_listed_, {r->serial, r->ip_address, mac_key(*r)},
                              "s" + std::to_string(c.serial) + ": " + where(*r) + " claims the serial of " +
                                  where(*chosen) + ", found first, which takes it; the other is not taken up",
                              notes);
        }
        // An unreachable record is not marked reviewed, so its run of sightings ends here.
        if (!reachable(*chosen, host_addresses)) {
            note_once(unreachable_listed_, {chosen->serial, chosen->ip_address, mac_key(*chosen)},
                      describe(*chosen) + ": no address of this host lies in its subnet " +
                          vorexctl::dotted(chosen->subnet_mask) + "; not taken up",
                      notes);
            continue;
        }
        reviewed.insert(c.serial);
        candidate& k = candidates_[c.serial];
        // With stable_searches 2, a first sighting sets 1 and waits. The same record in the next
        // search makes 2 and acts. A differing record starts again at 1.
        k.sightings = k.sightings > 0 && same_sensor(k.record, *chosen) ? k.sightings + 1 : 1;
        k.record = *chosen;
        if (k.sightings < limits_.stable_searches) continue;
        if (held != held_.end()) {
            // The candidate stays pending through the back-off, and acts on the first search after
            // it if still identical.
            if (now < held->second.next_restart) continue;
            restart_allowed_from(held->second, now);
            held->second.record = *chosen;
            held->second.missed = 0;
            out.push_back({*chosen, true});
        } else if (held_.size() >= limits_.max_sensors) {
            if (!cap_noted_)
                notes.push_back("the cap of " + std::to_string(limits_.max_sensors) +
                                " sensors is reached (--max-sensors): further sensors are not taken up");
            cap_noted_ = true;
            continue;
        } else if (new_ones == limits_.new_per_search) {
            continue;
        } else {
            ++new_ones;
            // Zero backoff, so the first restart of this sensor is treated as calm.
            held_[c.serial] = held_sensor{*chosen, 0, now, {}};
            out.push_back({*chosen, false});
        }
        // Acted on: a further change needs a fresh run of sightings.
        candidates_.erase(c.serial);
        reviewed.erase(c.serial);
    }
    // Stability means identical in consecutive searches: a record that
    // missed one starts again.
    for (auto it = candidates_.begin(); it != candidates_.end();)
        it = reviewed.count(it->first) ? std::next(it) : candidates_.erase(it);
    for (auto& [serial, h] : held_)
        if (!answered.count(serial)) ++h.missed;
    return out;
}

bool sensor_policy::confirming() const {
    // Only candidates that could still act on confirmation count: short of sightings, and either
    // already held or with room under the cap.
    return std::any_of(candidates_.begin(), candidates_.end(), [&](const auto& c) {
        return c.second.sightings < limits_.stable_searches &&
               (held_.count(c.first) || held_.size() < limits_.max_sensors);
    });
}

}  // namespace vorex_bridge
