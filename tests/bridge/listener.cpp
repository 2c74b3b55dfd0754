// The subscriber of the bridge's end-to-end tests: a plain DDS program on
// the same IDL, as any ROS 2 node would be. It takes every sensor's points,
// diagnostics and device record, compares each cloud with the library's
// own decode of the simulator's datagram it must have come from, and
// prints one line per event and a report per sensor. Exit 0 when every
// check held, 1 otherwise.
//
// bridge_listener --serial S... --profiles N --since NS --limit SECONDS
//                 [--duration SECONDS] [--reliable] [--beside-stalled] [--received N] [--lossless] [--expect-image S] [--expect-stale S] [--expect-restart S]... [--data-type T]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data/profile_decode.h"
#include "dds/dds.h"
#include "diagnostic_msgs/msg/DiagnosticArray.h"
#include "sensor_msgs/msg/Image.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "sim/device_model.h"
#include "sim/sensor_sim.h"
#include "vorex_msgs/msg/DeviceInfo.h"

namespace {

using wall = std::chrono::system_clock;

// Searched only once a stream has started: a cloud up to 3999 profiles past the expected one
// counts as a gap. With next at 10 and a cloud of profile 4015, the gap search stops at 4009, so
// the cloud falls through to the search from zero.
constexpr std::uint32_t loss_window = 4000;    // profiles a gap may span
// Every candidate checked rebuilds and decodes a whole datagram. An unidentifiable cloud from a
// started stream therefore costs nearly 44000 decodes before it is counted as unmatched.
constexpr std::uint32_t first_window = 40000;  // where a stream may start
// That is 500 ms. It is compared with the gap between wall-clock arrivals of two clouds of one
// sensor.
constexpr std::int64_t resume_gap_ns = 500000000;  // a silence after which a stream is identified afresh

// Uses the wall clock rather than a steady one, because the result is compared with cloud header
// stamps and with --since, which only works if they count from the same epoch.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(wall::now().time_since_epoch()).count();
}

// Builds the value byte by byte, so it reads the little-endian wire order on any host. memcpy then
// reinterprets the bits as a float: bytes 00 00 80 3f give 0x3f800000, which is 1.0f.
float load_float_le(const std::uint8_t* at) {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= std::uint32_t{at[i]} << (8 * i);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Whether the cloud is, float for float, the library's decode of the
// simulator's profile `sequence` in metres.
bool cloud_is(const sensor_msgs_msg_dds__PointCloud2_& c, int data_type, std::uint32_t sequence) {
    // Regenerates the exact datagram the simulator sends for this sequence, so the expected points
    // come from the library's decoder and not from a second implementation.
    const auto datagram = vorex_sim::make_profile(data_type, sequence);
    vorex_profile p;
    // If the decoder refuses the regenerated datagram, no cloud can be that profile.
    if (vorex_data::decode_profile(datagram.data(), datagram.size(), p) != vorex_data::decode_outcome::accepted)
        return false;
    // Each point is three 4-byte floats, so the byte length must be 12 times the point count.
    if (c.width != p.points.size() || c.data._length != 12 * p.points.size()) return false;
    for (std::size_t i = 0; i < p.points.size(); ++i) {
        const std::uint8_t* at = c.data._buffer + 12 * i;
        // Exact float equality holds only if the bridge converts the same way: millimetres divided
        // by 1000.0 in double, then narrowed to float. For example, x = 1234 gives 1.234f. Every y
        // must be zero.
        if (load_float_le(at) != static_cast<float>(p.points[i].x / 1000.0) || load_float_le(at + 4) != 0.0f ||
            load_float_le(at + 8) != static_cast<float>(p.points[i].z / 1000.0))
            return false;
    }
    return true;
}

// Counters for one sensor. The sample handlers write them, and sensor_done, report and figures
// read them.
struct sensor_record {
    std::uint32_t serial = 0;
    bool started = false;
    // Meaningful only while started is set. Resuming after a silence clears started, and the value
    // is then ignored until the next identification.
    std::uint32_t next = 0;          // the sequence expected next
    // matched_since_event goes back to zero on a stale status, a restart or a resume. Because
    // sensor_done asks that many fresh profiles after the last event, a case cannot finish on
    // clouds from before it.
    std::uint64_t clouds = 0, matched = 0, matched_since_event = 0, unmatched = 0, lost = 0, restarts = 0;
    // A timestamp equal to the previous one counts as going back, since stamps must strictly
    // increase.
    std::uint64_t bad_layout = 0, stamps_back = 0, stamps_outside = 0;
    std::int64_t last_stamp = 0, last_arrival = 0;
    bool stale_seen = false, recovered = false, info_seen = false;
    // Merged from every status of this sensor. A key that a later status omits keeps its older
    // value.
    std::map<std::string, std::string> last_values;
    // Stays at -1 until the first status for this sensor arrives, so a sensor without diagnostics
    // never reads as level 0.
    int last_level = -1;
    std::uint64_t statuses = 0;
    std::uint64_t images = 0, images_equal = 0;
    std::uint16_t info_port = 0;  // of the last device record seen
    // Snapshots taken when the window opens, so figures reports only the change over the window.
    std::uint64_t matched_at_window = 0, lost_at_window = 0;
};

struct options {
    std::vector<std::uint32_t> serials;
    std::uint64_t profiles = 100;
    std::int64_t since = 0;
    double limit = 60;
    bool lossless = false;
    // expect_malformed is filled by --expect-malformed.
    std::set<std::uint32_t> expect_stale, expect_image, expect_malformed;
    // Each repetition of --expect-restart with the same serial raises that serial's count by one.
    std::map<std::uint32_t, std::uint64_t> expect_restarts;  // serial: restarts at least
    int data_type = 19;
    bool reliable = false;  // points taken reliably (from a bridge run with --reliable)
    bool stalled = false;   // a reliable subscriber elsewhere has stopped: clouds may be held back, datagrams never
    std::uint64_t received = 0;  // profiles the bridge must have counted (its diagnostics)
    double duration = 0;  // > 0: measure this long once every sensor streams, then print the figures
};

// Flags without a value are tested first. A flag that needs a value but comes last, or any unknown
// flag, makes parsing fail. Numbers are not validated: text that is not a number reads as 0.
bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--lossless") o.lossless = true;
        else if (a == "--reliable") o.reliable = true;
        else if (a == "--beside-stalled") o.stalled = true;
        else if (!has_value) return false;
        else if (a == "--serial") o.serials.push_back(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
        else if (a == "--profiles") o.profiles = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--received") o.received = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--since") o.since = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--limit") o.limit = std::strtod(argv[++i], nullptr);
        else if (a == "--expect-stale") o.expect_stale.insert(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
        else if (a == "--expect-restart") ++o.expect_restarts[static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10))];
        else if (a == "--expect-image") o.expect_image.insert(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
        else if (a == "--expect-malformed") o.expect_malformed.insert(static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
        else if (a == "--duration") o.duration = std::strtod(argv[++i], nullptr);
        else if (a == "--data-type") o.data_type = std::atoi(argv[++i]);
        else return false;
    }
    // At least one --serial is required; every other option has a default.
    return !o.serials.empty();
}

// Flushes right away so that a process reading the pipe sees each event as it happens, not when
// the buffer fills.
void event(const sensor_record& s, const char* what) {
    std::printf("s%u %s\n", s.serial, what);
    std::fflush(stdout);
}

// The constructor opens one reader per topic and sensor. run polls them all, passes each sample to
// an on_* handler, and finally judges the run with report, or with figures when --duration is
// given.
class listener {
public:
    explicit listener(const options& o) : o_(o) {
        // DDS calls return negative codes on failure. They are turned into exceptions here, which
        // main reports with exit status 1.
        participant_ = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
        if (participant_ < 0) throw std::runtime_error(std::string("participant: ") + dds_strretcode(participant_));
        dds_qos_t* data = dds_create_qos();
        // Points and images are reliable only under --reliable, with writers blocking up to 1 s.
        // The deep KEEP_LAST history of 10000 lets samples queue while the loop is busy checking
        // clouds.
        if (o.reliable) dds_qset_reliability(data, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        else dds_qset_reliability(data, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(data, DDS_HISTORY_KEEP_LAST, 10000);
        // Device records use transient-local durability, so a record the bridge published before
        // this reader existed is still delivered.
        dds_qos_t* latched = dds_create_qos();
        dds_qset_reliability(latched, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_durability(latched, DDS_DURABILITY_TRANSIENT_LOCAL);
        dds_qos_t* diagnostics = dds_create_qos();
        dds_qset_reliability(diagnostics, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(diagnostics, DDS_HISTORY_KEEP_LAST, 100);
        // Each serial gets a record, a points reader and a device_info reader. An image reader is
        // added only for serials named by --expect-image.
        for (std::uint32_t serial : o.serials) {
            const std::string base = "rt/vorex/s" + std::to_string(serial) + "/";
            sensors_[serial].serial = serial;
            // Maps the reader handle to its serial, so that samples taken from it update the right
            // sensor.
            points_[reader(&sensor_msgs_msg_dds__PointCloud2__desc, base + "points", data)] = serial;
            // Device info readers carry no serial mapping, because on_info reads the serial from
            // the message itself.
            infos_.push_back(reader(&vorex_msgs_msg_dds__DeviceInfo__desc, base + "device_info", latched));
            if (o.expect_image.count(serial)) images_[reader(&sensor_msgs_msg_dds__Image__desc, base + "image", data)] = serial;
        }
        // A single topic carries diagnostics for all sensors; on_diagnostics sorts the statuses by
        // hardware_id.
        diagnostics_ = reader(&diagnostic_msgs_msg_dds__DiagnosticArray__desc, "rt/diagnostics", diagnostics);
        // The QoS objects are needed only while creating the readers above.
        dds_delete_qos(data);
        dds_delete_qos(latched);
        dds_delete_qos(diagnostics);
    }
    // Deleting the participant also deletes the topics and readers it created.
    ~listener() { dds_delete(participant_); }
    // Copies are forbidden because two copies would delete the same participant twice.
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;

    bool run() {
        // The deadline uses the steady clock, so wall-clock adjustments cannot shorten or extend
        // the run.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(o_.limit);
        // In duration mode, the loop waits only for every stream to start and for the window to
        // pass; done() is not consulted.
        while (o_.duration > 0 ? !window_over() : !done()) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::printf("gave up after %.0f s\n", o_.limit);
                // After giving up, the loop still falls through to the final judgement. There, any
                // sensor that is not done is marked FAILED.
                break;
            }
            std::size_t taken = 0;
            for (const auto& [r, serial] : points_) taken += take(r, [&](const void* s) { on_cloud(sensors_[serial], *static_cast<const sensor_msgs_msg_dds__PointCloud2_*>(s)); });
            for (const auto& [r, serial] : images_) taken += take(r, [&](const void* s) { on_image(sensors_[serial], *static_cast<const sensor_msgs_msg_dds__Image_*>(s)); });
            for (dds_entity_t r : infos_) taken += take(r, [&](const void* s) { on_info(*static_cast<const vorex_msgs_msg_dds__DeviceInfo_*>(s)); });
            taken += take(diagnostics_, [&](const void* s) { on_diagnostics(*static_cast<const diagnostic_msgs_msg_dds__DiagnosticArray_*>(s)); });
            // Sleeps only after a pass that took nothing, so a busy stream is drained with no
            // pause.
            if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return o_.duration > 0 ? figures() : report();
    }

private:
    dds_entity_t reader(const dds_topic_descriptor_t* type, const std::string& name, const dds_qos_t* q) {
        const dds_entity_t t = dds_create_topic(participant_, type, name.c_str(), nullptr, nullptr);
        // If the topic could not be created, its error code is passed on as the reader's result
        // and reported with the topic name.
        const dds_entity_t r = t < 0 ? t : dds_create_reader(participant_, t, q, nullptr);
        if (r < 0) throw std::runtime_error("reader of " + name + ": " + dds_strretcode(r));
        return r;
    }

    template <typename F>
    static std::size_t take(dds_entity_t r, F&& each) {
        // Null sample pointers ask DDS to lend its own buffers, at most 64 samples per call.
        void* samples[64] = {};
        dds_sample_info_t infos[64];
        const dds_return_t n = dds_take(r, samples, infos, 64, 64);
        if (n <= 0) return 0;
        for (int i = 0; i < n; ++i)
            if (infos[i].valid_data) each(samples[i]);
        // The loan is returned once the callbacks finish, so no callback may keep a pointer into a
        // sample.
        dds_return_loan(r, samples, n);
        return static_cast<std::size_t>(n);
    }

    void on_cloud(sensor_record& s, const sensor_msgs_msg_dds__PointCloud2_& c) {
        // Arrival is read before any checks, so the recorded latency does not include the cost of
        // identifying the cloud.
        const std::int64_t arrived = now_ns();
        ++s.clouds;
        const auto& f = c.fields;
        // Requires one row of packed 12-byte points, with x, y and z at offsets 0, 4 and 8, all
        // FLOAT32 (PointField datatype 7), little-endian, dense, in frame vorex_s<serial>.
        const bool layout = c.height == 1 && c.point_step == 12 && c.row_step == 12 * c.width && !c.is_bigendian &&
                            c.is_dense && f._length == 3 && std::strcmp(f._buffer[0].name, "x") == 0 &&
                            std::strcmp(f._buffer[1].name, "y") == 0 && std::strcmp(f._buffer[2].name, "z") == 0 &&
                            f._buffer[0].offset == 0 && f._buffer[1].offset == 4 && f._buffer[2].offset == 8 &&
                            f._buffer[0].datatype == 7 && f._buffer[1].datatype == 7 && f._buffer[2].datatype == 7 &&
                            std::strcmp(c.header.frame_id, ("vorex_s" + std::to_string(s.serial)).c_str()) == 0;
        if (!layout) ++s.bad_layout;
        const std::int64_t stamp = std::int64_t{c.header.stamp.sec} * 1000000000 + c.header.stamp.nanosec;
        // The first cloud compares against 0, so any positive stamp passes.
        if (stamp <= s.last_stamp) ++s.stamps_back;
        // A stamp earlier than --since or later than its arrival here counts as outside the
        // window.
        if (stamp < o_.since || stamp > arrived) ++s.stamps_outside;
        // window_open_ is only ever set in duration mode, so latencies and bytes are collected
        // only there.
        if (window_open_) {
            latencies_.push_back(arrived - stamp);
            bytes_ += c.data._length;
        }
        s.last_stamp = stamp;
        // Back after a silence: the stream may have started again anywhere,
        // so the cloud is identified afresh, neither a loss nor a restart.
        if (s.started && arrived - s.last_arrival >= resume_gap_ns) {
            std::printf("s%u resumed after %lld ms\n", s.serial, static_cast<long long>((arrived - s.last_arrival) / 1000000));
            std::fflush(stdout);
            // Clearing started sends identify straight to the search from zero. Because matched is
            // already non-zero, no "first" event is printed again.
            s.started = false;
            s.matched_since_event = 0;
        }
        s.last_arrival = arrived;
        // Held back for a stalled subscriber, clouds come seconds apart and
        // far from one another: counted, not identified.
        if (o_.stalled) {
            // In stalled mode, next is never advanced, so the lost and restart counts stay at zero
            // there.
            ++s.matched;
            ++s.matched_since_event;
            return;
        }
        identify(s, c);
    }

    // Finds which profile the cloud is: the expected one, one after a gap,
    // or one of a stream that started again.
    void identify(sensor_record& s, const sensor_msgs_msg_dds__PointCloud2_& c) {
        // The fast path: a cloud that continues its stream costs a single decode.
        if (s.started && cloud_is(c, o_.data_type, s.next)) return matched(s, s.next);
        if (s.started)
            for (std::uint32_t q = s.next + 1; q < s.next + loss_window; ++q)
                if (cloud_is(c, o_.data_type, q)) {
                    // With next at 10 and a cloud of profile 13, the three profiles 10, 11 and 12
                    // are counted as lost.
                    s.lost += q - s.next;
                    return matched(s, q);
                }
        // A started stream reaches this search when the cloud is neither next nor within the gap
        // window. This includes a repeated or earlier cloud, such as profile 5 when next is 10,
        // which is then counted as a restart.
        for (std::uint32_t q = 0; q < first_window; ++q)
            if (cloud_is(c, o_.data_type, q)) {
                if (s.started) {
                    ++s.restarts;
                    s.matched_since_event = 0;
                    event(s, "restarted");
                } else if (s.matched == 0) {
                    event(s, "first");
                }
                s.started = true;
                return matched(s, q);
            }
        // Beyond profile 39999, or not any profile at all.
        ++s.unmatched;
    }

    void matched(sensor_record& s, std::uint32_t sequence) {
        ++s.matched;
        ++s.matched_since_event;
        s.next = sequence + 1;
    }

    // The image must be 648 by 488 mono8 with one byte per pixel per row, and byte for byte equal
    // to the simulator's synthetic image.
    static void on_image(sensor_record& s, const sensor_msgs_msg_dds__Image_& m) {
        ++s.images;
        const auto& expected = vorex_sim::synthetic_image();
        if (m.width == 648 && m.height == 488 && m.step == 648 && std::strcmp(m.encoding, "mono8") == 0 &&
            m.data._length == expected.size() && std::memcmp(m.data._buffer, expected.data(), expected.size()) == 0)
            ++s.images_equal;
    }

    void on_info(const vorex_msgs_msg_dds__DeviceInfo_& info) {
        const auto it = sensors_.find(info.serial);
        // Only a change of data port counts as a new record, so repeated latched copies are
        // printed once. Since info_port starts at 0, a first record with port 0 is ignored.
        if (it == sensors_.end() || it->second.info_port == info.data_port) return;
        it->second.info_port = info.data_port;
        it->second.info_seen = info.data_port != 0 && std::strlen(info.ip_address) >= 7 && std::strlen(info.mac_address) == 17;
        std::printf("s%u device_info %s %s %s data port %u\n", info.serial, info.ip_address, info.subnet_mask,
                    info.mac_address, info.data_port);
        std::fflush(stdout);
    }

    void on_diagnostics(const diagnostic_msgs_msg_dds__DiagnosticArray_& a) {
        for (std::uint32_t i = 0; i < a.status._length; ++i) {
            const auto& st = a.status._buffer[i];
            const std::string hw = st.hardware_id;
            // rfind with position 0 tests only for the vorex_s prefix.
            if (hw.rfind("vorex_s", 0) != 0) continue;
            // The serial is read from the digits after the seven-character prefix. Serials that
            // were not asked for are skipped.
            const auto it = sensors_.find(static_cast<std::uint32_t>(std::strtoul(hw.c_str() + 7, nullptr, 10)));
            if (it == sensors_.end()) continue;
            sensor_record& s = it->second;
            ++s.statuses;
            const int previous_level = s.last_level;
            // The levels are diagnostic_msgs' OK 0, WARN 1, ERROR 2 and STALE 3.
            s.last_level = st.level;
            for (std::uint32_t k = 0; k < st.values._length; ++k)
                s.last_values[st.values._buffer[k].key] = st.values._buffer[k].value;
            // Every time it goes stale, for cases that wait for each.
            if (st.level == 3 && previous_level != 3) {
                s.stale_seen = true;
                s.matched_since_event = 0;
                event(s, "stale");
            } else if (st.level == 0 && s.stale_seen && !s.recovered) {
                s.recovered = true;
                event(s, "recovered");
            }
        }
    }

    bool sensor_done(const sensor_record& s) const {
        // Requires enough fresh profiles since the last event, a well-formed device record, and at
        // least one status.
        if (s.matched_since_event < o_.profiles || !s.info_seen || s.statuses == 0) return false;
        const auto counted = s.last_values.find("profiles");
        // With --received, the bridge's own "profiles" figure must reach that count. A missing key
        // also fails the check.
        if (o_.received && (counted == s.last_values.end() || std::strtoull(counted->second.c_str(), nullptr, 10) < o_.received))
            return false;
        if (o_.expect_stale.count(s.serial) && !s.recovered) return false;
        if (o_.expect_image.count(s.serial) && s.images_equal == 0) return false;
        const auto restarts = o_.expect_restarts.find(s.serial);
        if (restarts != o_.expect_restarts.end() && s.restarts < restarts->second) return false;
        // A sensor flooded with junk streams on, with a warning.
        // Clouds held back for a stalled subscriber warn while it lasts.
        if (o_.stalled) return s.last_level == 0 || s.last_level == 1;
        // A sensor named by --expect-malformed must sit at WARN; every other sensor must sit at
        // OK.
        return s.last_level == (o_.expect_malformed.count(s.serial) ? 1 : 0);
    }

    // parse guarantees at least one serial, so this is never vacuously true.
    bool done() const {
        for (const auto& [serial, s] : sensors_)
            if (!sensor_done(s)) return false;
        return true;
    }

    // The measuring window opens when every sensor has streamed.
    bool window_over() {
        const auto now = std::chrono::steady_clock::now();
        if (!window_open_) {
            for (const auto& [serial, s] : sensors_)
                if (!s.started) return false;
            window_open_ = true;
            // Converts the fractional seconds of --duration to the steady clock's own tick.
            window_end_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(o_.duration));
            for (auto& [serial, s] : sensors_) {
                // Snapshots matched and lost, so figures subtracts everything counted before the
                // window opened.
                s.matched_at_window = s.matched;
                s.lost_at_window = s.lost;
            }
            // Returns false on opening, so the loop always runs through the window before it ends.
            return false;
        }
        return now >= window_end_;
    }

    // One line of figures over the window: clouds, lost, latency from the
    // datagram's arrival at the bridge's host to its delivery here.
    bool figures() {
        std::uint64_t clouds = 0, lost = 0, unmatched = 0, drops = 0, unpublished = 0;
        for (const auto& [serial, s] : sensors_) {
            clouds += s.matched - s.matched_at_window;
            lost += s.lost - s.lost_at_window;
            // unmatched is summed over the whole run, not just the window, so any unidentified
            // cloud fails the figures.
            unmatched += s.unmatched;
            // The bridge's own counts, from its last diagnostics.
            for (const auto& [key, total] : {std::pair<const char*, std::uint64_t*>{"kernel_drops", &drops}, {"unpublished", &unpublished}}) {
                const auto v = s.last_values.find(key);
                if (v != s.last_values.end()) *total += std::strtoull(v->second.c_str(), nullptr, 10);
            }
        }
        std::sort(latencies_.begin(), latencies_.end());
        auto at = [&](double q) {
            // Index floor(q·(n−1)) into the sorted latencies, in ns divided by 1000 for µs. With n
            // = 200 and q = 0.99, that is index 197.
            return latencies_.empty() ? 0.0 : static_cast<double>(latencies_[static_cast<std::size_t>(q * static_cast<double>(latencies_.size() - 1))]) / 1000.0;
        };
        std::printf("figures: seconds %.1f clouds %llu lost %llu unmatched %llu latency_us_median %.0f latency_us_p99 %.0f "
                    "cloud_bytes %.0f bridge_kernel_drops %llu bridge_unpublished %llu\n",
                    o_.duration, (unsigned long long)clouds, (unsigned long long)lost, (unsigned long long)unmatched,
                    at(0.5), at(0.99), latencies_.empty() ? 0.0 : static_cast<double>(bytes_) / static_cast<double>(latencies_.size()),
                    (unsigned long long)drops, (unsigned long long)unpublished);
        std::fflush(stdout);
        // In duration mode, only unidentified clouds decide success; losses are printed but do not
        // fail the run.
        return unmatched == 0;
    }

    bool report() const {
        bool ok = true;
        for (const auto& [serial, s] : sensors_) {
            // Gives "-" for a missing key. That parses as 0 and matches neither "0" nor "true", so
            // an absent figure fails those checks.
            auto value = [&](const char* key) {
                const auto it = s.last_values.find(key);
                return it == s.last_values.end() ? std::string("-") : it->second;
            };
            // A sensor that went silent catches up in a burst when it wakes, which
            // its own kernel buffer may not hold: losslessness is asked of the others.
            const bool lossless = o_.lossless && !o_.expect_stale.count(serial);
            // Delivered reliably, every profile missing here is one the kernel
            // dropped before the bridge took it or one the bridge could not
            // hand to DDS in time, and the bridge counts both.
            const bool drops_told =
                !o_.reliable || o_.stalled ||
                std::strtoull(value("kernel_drops").c_str(), nullptr, 10) +
                        std::strtoull(value("unpublished").c_str(), nullptr, 10) ==
                    s.lost;
            // However long DDS holds clouds back, the sensor's datagrams are taken.
            const bool reception_on = !o_.stalled || value("kernel_drops") == "0";
            // Junk is refused for its type, or for a length no profile has.
            static const std::set<std::string> refusals = {"Malformed packet", "Datagram shorter than a profile header",
                                                           "Datagram longer than the largest profile"};
            // A sensor named by --expect-malformed needs a positive malformed count and a
            // last_error among the refusals. Any other sensor needs malformed to be exactly "0".
            const bool malformed_told = o_.expect_malformed.count(serial)
                                            ? std::strtoull(value("malformed").c_str(), nullptr, 10) > 0 &&
                                                  refusals.count(value("last_error"))
                                            : value("malformed") == "0";
            // A stream starts again only where the case makes it.
            const auto restarts = o_.expect_restarts.find(serial);
            // Exact here, unlike sensor_done's lower bound: two --expect-restart for one serial
            // require exactly two restarts.
            const bool restarts_as_expected =
                s.restarts == (restarts == o_.expect_restarts.end() ? 0 : restarts->second);
            const bool good = sensor_done(s) && restarts_as_expected && drops_told && reception_on && s.unmatched == 0 && s.bad_layout == 0 && s.stamps_back == 0 &&
                              s.stamps_outside == 0 && s.images == s.images_equal && (!lossless || s.lost == 0) && malformed_told &&
                              value("connected") == "true" && (!lossless || value("kernel_drops") == "0") &&
                              std::strtoull(value("profiles").c_str(), nullptr, 10) >= 1;
            // The line is printed for every sensor, ok or not, so a failure shows which counter
            // broke.
            std::printf("s%u %s: clouds %llu, equal to the decode %llu, unmatched %llu, lost %llu, restarts %llu, "
                        "bad layout %llu, stamps not increasing %llu, stamps outside the arrival window %llu; "
                        "diagnostics %llu (last level %d, profiles %s, profiles/s %s, malformed %s, unpublished %s, kernel drops %s, "
                        "stale seen %s); images %llu, equal %llu; device_info %s\n",
                        serial, good ? "ok" : "FAILED", (unsigned long long)s.clouds, (unsigned long long)s.matched,
                        (unsigned long long)s.unmatched, (unsigned long long)s.lost, (unsigned long long)s.restarts,
                        (unsigned long long)s.bad_layout, (unsigned long long)s.stamps_back,
                        (unsigned long long)s.stamps_outside, (unsigned long long)s.statuses, s.last_level,
                        value("profiles").c_str(), value("profiles_per_second").c_str(), value("malformed").c_str(), value("unpublished").c_str(),
                        value("kernel_drops").c_str(), s.stale_seen ? "yes" : "no", (unsigned long long)s.images,
                        (unsigned long long)s.images_equal, s.info_seen ? "yes" : "no");
            ok = ok && good;
        }
        std::fflush(stdout);
        return ok;
    }

    // A reference: the options must outlive the listener, as main's do.
    const options& o_;
    dds_entity_t participant_;
    // Filled in the constructor for every serial, so the sensors_[serial] lookups in run never
    // create new entries.
    std::map<std::uint32_t, sensor_record> sensors_;
    // Maps reader handles to serials; images_ holds only the serials named by --expect-image.
    std::map<dds_entity_t, std::uint32_t> points_, images_;
    std::vector<dds_entity_t> infos_;
    dds_entity_t diagnostics_ = 0;
    bool window_open_ = false;
    std::chrono::steady_clock::time_point window_end_{};
    // Nanoseconds from stamp to arrival, one entry per cloud taken while the window is open.
    std::vector<std::int64_t> latencies_;
    std::uint64_t bytes_ = 0;
};

}  // namespace

// Exits with 2 for bad arguments, 1 for a failed check or a DDS error, and 0 when every check
// held.
int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: bridge_listener --serial S... [--profiles N] [--since NS] [--limit S] "
                             "[--lossless] [--expect-image S] [--expect-malformed S] [--expect-stale S] [--expect-restart S] "
                             "[--duration S] [--reliable] [--data-type T]\n");
        return 2;
    }
    try {
        listener l(o);
        return l.run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge_listener: %s\n", e.what());
        return 1;
    }
}
