// Lines the tool redraws on a terminal while it works.
#ifndef VOREXCTL_PROGRESS_H
#define VOREXCTL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "vorex.h"

namespace vorexctl {

// "812 B", "1.5 KiB", "3.25 MiB".
std::string byte_text(std::uint64_t bytes);
// "0:04", "12:30", "1:02:03".
std::string duration_text(double seconds);

// An upload's bar after `seconds`:
// "[##########----------]  50%  1.2 KiB / 2.5 KiB  600 B/s  ETA 0:02".
// The rate and ETA show "--" until bytes have moved.
std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds);

// A collection's bar: "[############------------]  50%  240 / 480 profiles  ETA 0:02"
// by count, or "[...]  50%  0:05 / 0:10  1002 profiles" when it runs for a
// time (`total_seconds` > 0).
std::string collection_line(std::uint64_t done, std::uint64_t total, double seconds, double total_seconds = 0);

// Datagrams on the data port that were no profile, by the library's status
// for each: a data type it does not know or a length no profile has
// (malformed), or fewer bytes than a profile header (short).
struct refused_datagrams {
    std::uint64_t malformed = 0;
    std::uint64_t short_ones = 0;
    // Counts the refusal `status` names; nothing for other outcomes.
    void count(vorex_status status);
};

// Whether the latest profile is stale: none for a second. Fed on every
// turn of a receiving loop with the time, it tells when that changes, so
// that a viewer can mark it (and say so once) and clear the mark when
// profiles return.
class stale_watch {
public:
    enum class change { none, went_stale, fresh_again };
    static constexpr std::chrono::milliseconds after{1000};

    explicit stale_watch(std::chrono::steady_clock::time_point start) : last_(start) {}
    change update(std::chrono::steady_clock::time_point now, bool profile_came);
    bool stale() const { return stale_; }

private:
    std::chrono::steady_clock::time_point last_;
    bool stale_ = false;
};

// "120.0 profiles/s  1296 points/profile  0 malformed  5 short  2 dropped  (1234 received)";
// the short count only when there were any, the dropped count (by the
// kernel, on the data port) only when known (>= 0).
std::string stream_status(double profiles_per_second, double points_per_profile, const refused_datagrams& refused,
                          std::uint64_t received, std::int64_t dropped = -1);

}  // namespace vorexctl

#endif
