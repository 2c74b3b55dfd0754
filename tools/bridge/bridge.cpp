// The bridge's main thread: searches every second (sooner while a record
// waits to be confirmed), takes sensors up as the policy decides, renews
// the library's snapshot of the host's addresses when they change, and
// publishes every sensor's health on /diagnostics once a second.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bridge.h"
#include "dds.h"
#include "rig_transforms.h"
#include "format.h"
#include "health.h"
#include "sensor_channel.h"
#include "sensor_policy.h"
#include "udp_table.h"

namespace vorex_bridge {

// Written only by on_signal and polled by run once per tick, so a SIGTERM or SIGINT ends the loop
// within about one 20 ms tick plus any search or report already under way.
std::atomic<bool> stopping{false};

namespace {

constexpr auto search_period = std::chrono::seconds(1);
// Used instead of search_period while the policy says a record is waiting to be confirmed, so the
// second unchanged search comes after 300 ms rather than a full second.
constexpr auto confirm_period = std::chrono::milliseconds(300);
constexpr auto report_period = std::chrono::seconds(1);
// The main loop's sleep: it bounds how late a due search or report starts and how soon a set
// stopping flag is seen.
constexpr auto tick = std::chrono::milliseconds(20);

// The handler does nothing but store the atomic flag; all stopping work happens on the main thread
// once run sees it.
void on_signal(int) { stopping = true; }

// Flushed on every line so that log lines appear at once even when stdout is a pipe or a file.
void log_line(const std::string& line) {
    std::printf("vorex-bridge: %s\n", line.c_str());
    std::fflush(stdout);
}

// The wall-clock instant, truncated to nanoseconds, that stamps each /diagnostics array.
wall_time wall_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Deleter for the getifaddrs list, so the unique_ptr in host_addresses frees it on every return
// path.
struct ifaddrs_release {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The host's IPv4 addresses that are operationally up, as the library
// takes them at init.
std::vector<std::uint32_t> host_addresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* first = nullptr;
    // On failure the list is empty; follow_host_addresses then sees a change whenever hosts_ held
    // any address, and starts the library again.
    if (getifaddrs(&first) != 0) return out;
    const std::unique_ptr<ifaddrs, ifaddrs_release> list(first);
    // Only IPv4 entries that are both up and running count; addresses stay in network byte order
    // and in the order getifaddrs lists them, so a reordering alone also compares as a change.
    for (const ifaddrs* i = list.get(); i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING))
            out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    return out;
}

std::string dotted_list(const std::vector<std::uint32_t>& addresses) {
    std::string out;
    // Joins the dotted addresses with ", ", e.g. two addresses give "a, b"; an empty list gives
    // "none".
    for (std::uint32_t a : addresses) out += (out.empty() ? "" : ", ") + vorexctl::dotted(a);
    return out.empty() ? "none" : out;
}

// Datagrams the kernel dropped on this process's sockets, by local port,
// from one reading of its UDP table.
std::map<std::uint16_t, std::int64_t> own_drops_by_port() {
    std::map<std::uint16_t, std::int64_t> drops;
    const std::set<std::uint64_t> own = vorexctl::own_socket_inodes();
    // Rows whose inode is not one of this process's sockets are skipped; two own sockets on one
    // local port have their drops summed.
    for (const auto& row : vorexctl::read_udp_table())
        if (own.count(row.inode)) drops[row.local_port] += static_cast<std::int64_t>(row.drops);
    return drops;
}

// The *_at_report fields hold the counts from the previous report, so report can tell what grew
// within the last period.
struct sensor_entry {
    std::unique_ptr<sensor_channel> channel;
    std::uint16_t data_port = 0;
    health_status status;
    std::uint64_t profiles_at_report = 0, malformed_at_report = 0, unpublished_at_report = 0;
    std::int64_t drops_at_report = 0;
};

class bridge {
public:
    // hosts_ starts from the current addresses, so the first search does not restart the library.
    bridge(const bridge_options& o, const participant& dds)
        : options_(o),
          dds_(dds),
          health_out_(dds, &diagnostic_msgs_msg_dds__DiagnosticArray__desc, diagnostics_topic, delivery::reliable, 10),
          policy_(limits_for(o), o.serials),
          hosts_(host_addresses()) {}

    ~bridge() {
        // Every thread is asked first, so that they all end within one wait.
        for (auto& [serial, s] : sensors_) s.channel->request_stop();
        // Clearing the map destroys each channel only after every one has been asked to stop.
        sensors_.clear();
    }
    bridge(const bridge&) = delete;
    bridge& operator=(const bridge&) = delete;

    // Search and report both run on this thread; the first search is due at once, the first report
    // after one period, and each next time is measured from when the last one ended, so a slow
    // search delays the next rather than piling up.
    void run() {
        auto next_search = steady::now(), next_report = steady::now() + report_period;
        while (!stopping) {
            if (steady::now() >= next_search) {
                search();
                next_search = steady::now() + (policy_.confirming() ? steady::duration(confirm_period) : search_period);
            }
            if (steady::now() >= next_report) {
                report();
                next_report = steady::now() + report_period;
            }
            std::this_thread::sleep_for(tick);
        }
    }

private:
    // Only max_sensors comes from the options; every other limit keeps policy_limits' own default.
    static policy_limits limits_for(const bridge_options& o) {
        policy_limits l;
        l.max_sensors = o.max_sensors;
        return l;
    }

    // The library takes the host's addresses once, at init: when they
    // change, it starts again, so that searches and connects use the new
    // ones. Sensors' threads connect only under the shared lock.
    void follow_host_addresses() {
        std::vector<std::uint32_t> now = host_addresses();
        if (now == hosts_) return;
        log_line("the host's addresses changed to " + dotted_list(now) + ": searching and binding from them");
        // The exclusive lock waits until no sensor thread holds the shared one, so no connect can
        // fall between cleanup and init; hosts_ is updated only after the restart.
        std::unique_lock<std::shared_mutex> alone(library_);
        vorex::cleanup();
        vorex::init();
        hosts_ = std::move(now);
    }

    void search() {
        follow_host_addresses();
        std::vector<vorex_device_info_t> found;
        for (const auto& s : vorex::search()) found.push_back(s->info());
        const auto now = steady::now();
        std::vector<std::string> notes;
        // A serial not yet taken up counts as silent, as does one whose channel reports silence at
        // this search's time.
        const auto silent = [&](std::uint32_t serial) {
            const auto at = sensors_.find(serial);
            return at == sensors_.end() || at->second.channel->silent(now);
        };
        for (const take_up& t : policy_.review(found, hosts_, now, silent, notes)) take(t);
        for (const auto& line : notes) log_line(line);
    }

    void take(const take_up& t) {
        const auto at = sensors_.find(t.record.serial);
        if (at != sensors_.end()) {
            at->second.channel->adopt(t.record);
            // The entry's data_port is what report looks up in the kernel's UDP table, so it must
            // follow the adopted record.
            at->second.data_port = t.record.data_port;
            log_line(describe(t.record) + ": device record changed, taken up again");
            return;
        }
        try {
            // operator[] inserts the entry before the channel exists; if the channel's
            // construction throws, the erase below removes it, so no entry with a null channel is
            // left for report or the destructor to dereference.
            sensor_entry& s = sensors_[t.record.serial];
            s.data_port = t.record.data_port;
            s.channel = std::make_unique<sensor_channel>(options_, dds_, library_, t.record);
            log_line(describe(t.record) + ": taken up");
        } catch (const dds_failure& e) {
            sensors_.erase(t.record.serial);
            log_line(describe(t.record) + ": " + e.what());
        }
    }

    void report() {
        const auto now = steady::now();
        const auto drops = own_drops_by_port();
        statuses_.clear();
        for (auto& [serial, s] : sensors_) {
            sensor_health h = s.channel->health();
            const auto d = drops.find(s.data_port);
            // -1 marks drops as unknown when the sensor is not connected or its data port has no
            // row of this process's sockets.
            h.kernel_drops = h.connected && d != drops.end() ? d->second : -1;
            // A period counts as trouble when the malformed or unpublished count changed or kernel
            // drops grew, e.g. drops 5 at the last report and 7 now.
            const bool trouble = h.malformed != s.malformed_at_report || h.kernel_drops > s.drops_at_report ||
                                 h.unpublished != s.unpublished_at_report;
            s.malformed_at_report = h.malformed;
            s.unpublished_at_report = h.unpublished;
            s.drops_at_report = h.kernel_drops;
            // Divides by report_period, e.g. 1200 profiles at the last report and 2400 now give
            // 1200.0 per second.
            h.profiles_per_second = static_cast<double>(h.profiles - s.profiles_at_report) /
                                    std::chrono::duration<double>(report_period).count();
            s.profiles_at_report = h.profiles;
            // The copied status points into s.status's strings, which stay put because std::map
            // never moves its entries.
            statuses_.push_back(s.status.fill(h, now, trouble));
        }
        // The array points into statuses_, which must not change until this write has returned.
        health_out_.write(&report_.fill(statuses_, wall_now()));
    }

    // Both references must outlive the bridge; run_bridge builds it from its own options and
    // participant.
    const bridge_options& options_;
    const participant& dds_;
    writer health_out_;
    sensor_policy policy_;
    std::vector<std::uint32_t> hosts_;
    // Held exclusively by follow_host_addresses and handed to each sensor_channel, whose threads
    // connect only under it shared.
    std::shared_mutex library_;
    std::map<std::uint32_t, sensor_entry> sensors_;
    std::vector<diagnostic_msgs_msg_dds__DiagnosticStatus_> statuses_;
    health_report report_;
};

// Runs cleanup on every exit after construction, including the early returns in run_bridge when
// init failed.
struct library_lifetime {
    library_lifetime() : started(vorex::init()) {}
    ~library_lifetime() { vorex::cleanup(); }
    library_lifetime(const library_lifetime&) = delete;
    library_lifetime& operator=(const library_lifetime&) = delete;
    const bool started;
};

}  // namespace

void stop_on_signals() {
    // The zeroed action leaves sa_flags empty and, with the empty mask, blocks no other signals
    // while the handler runs.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int run_bridge(const bridge_options& o) {
    std::unique_ptr<participant> dds;
    try {
        dds = std::make_unique<participant>(o.domain);
    } catch (const dds_failure& e) {
        std::fprintf(stderr, "vorex-bridge: %s\n", e.what());
        return 1;
    }
    // Constructed after the participant, so it is destroyed before it; the bridge at the end is a
    // temporary, destroyed with its sensor threads before the library is cleaned up.
    const library_lifetime library;
    if (!library.started) {
        std::fprintf(stderr, "vorex-bridge: the socket layer did not start\n");
        return 1;
    }
    if (o.serials.empty())
        std::fprintf(stderr,
                     "vorex-bridge: warning: no --serial given: every sensor that answers on the sensor network is "
                     "published (up to --max-sensors %zu)\n",
                     o.max_sensors);
    // Written once and kept by the writer, transient local, as ROS 2's
    // static broadcaster does: a viewer that joins later still gets it.
    std::unique_ptr<writer> tf_out;
    if (o.rig) {
        // The transforms are stamped once, at start, and written once.
        const rig_transforms transforms(*o.rig, o.frame_id, std::chrono::system_clock::now());
        // tf_out lives until run_bridge returns, so the latched sample stays available to late
        // subscribers while the bridge runs.
        tf_out = std::make_unique<writer>(*dds, &tf2_msgs_msg_dds__TFMessage__desc, tf_static_topic, delivery::latched, 1);
        if (!tf_out->write(&transforms.message())) {
            std::fprintf(stderr, "vorex-bridge: DDS refused the rig's transforms on /tf_static\n");
            return 1;
        }
        std::printf("vorex-bridge: /tf_static: %s\n", transforms.describe().c_str());
        std::fflush(stdout);
    }
    bridge(o, *dds).run();
    return 0;
}

}  // namespace vorex_bridge
