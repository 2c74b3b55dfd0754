/*
 * Builds the single lines the tool redraws while it works: sizes in binary units, durations, and a
 * 24-character bar with a percentage. Upload and collection lines are made from those parts.
 * stale_watch turns a stream of "did a profile arrive" calls into one-time went-stale and
 * fresh-again events. refused_datagrams counts the library's refusal statuses, which stream_status
 * then prints.
 */
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vorexctl {

namespace {
constexpr int bar_width = 24;
}

std::string byte_text(std::uint64_t bytes) {
    char text[32];
    // Switches units at 1024 and 1024*1024 bytes: 1536 gives "1.5 KiB".
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

std::string duration_text(double seconds) {
    // Rounds to the nearest second and clamps negatives to 0. 3599.6 s rounds to 3600 and so
    // prints "1:00:00".
    const auto whole = static_cast<unsigned long long>(std::llround(std::max(seconds, 0.0)));
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    return text;
}

namespace {

// "[##########----------]  50%"
std::string bar_text(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Both the bar and the percentage truncate. 0.5 gives 12 '#' and 12 '-', and 0.999 shows 99%.
    const int filled = static_cast<int>(fraction * bar_width);
    std::string out = "[" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    return out + percent;
}

double fraction_of(std::uint64_t done, std::uint64_t total) {
    // A total of 0 counts as complete, giving a full bar instead of a division by zero.
    return total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
}

}  // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, double seconds) {
    std::string out = bar_text(fraction_of(done, total));
    out += "  " + byte_text(done) + " / " + byte_text(total);
    // With nothing moved, or no time elapsed, there is no rate to divide by.
    if (done == 0 || seconds <= 0) return out + "  -- B/s  ETA --:--";
    const double rate = static_cast<double>(done) / seconds;
    out += "  " + byte_text(static_cast<std::uint64_t>(rate)) + "/s";
    // ETA is the remaining bytes over the average rate so far; `done` past `total` gives 0.
    out += "  ETA " + duration_text(static_cast<double>(total > done ? total - done : 0) / rate);
    return out;
}

std::string collection_line(std::uint64_t done, std::uint64_t total, double seconds, double total_seconds) {
    const std::string profiles = std::to_string(done) + " profiles";
    // In timed mode the bar follows elapsed time, and the profile count is only reported.
    if (total_seconds > 0)
        return bar_text(seconds / total_seconds) + "  " + duration_text(seconds) + " / " + duration_text(total_seconds) +
               "  " + profiles;
    std::string out = bar_text(fraction_of(done, total)) + "  " + std::to_string(done) + " / " + std::to_string(total) +
                      " profiles";
    if (done == 0 || seconds <= 0) return out + "  ETA --:--";
    // Remaining profiles times the time per profile so far: 240 of 480 after 2 s gives 240 * 2 /
    // 240 = 2 s, shown as "0:02".
    return out + "  ETA " + duration_text(static_cast<double>(total > done ? total - done : 0) * seconds /
                                          static_cast<double>(done));
}

stale_watch::change stale_watch::update(std::chrono::steady_clock::time_point now, bool profile_came) {
    if (profile_came) {
        // Any profile restarts the timer, and fresh_again is returned only when it ends a stale
        // spell.
        last_ = now;
        if (!stale_) return change::none;
        stale_ = false;
        return change::fresh_again;
    }
    // went_stale is returned once per spell, as soon as `after` has fully elapsed since the last
    // profile (or since construction).
    if (stale_ || now - last_ < after) return change::none;
    stale_ = true;
    return change::went_stale;
}

void refused_datagrams::count(vorex_status status) {
    // Oversize datagrams are counted as malformed; statuses other than the three named here are
    // not counted.
    if (status == vorex_status::malformed || status == vorex_status::oversize_datagram) ++malformed;
    else if (status == vorex_status::short_datagram) ++short_ones;
}

std::string stream_status(double profiles_per_second, double points_per_profile, const refused_datagrams& refused,
                          std::uint64_t received, std::int64_t dropped) {
    // Empty unless there is something to show, so the format's %s adds nothing.
    char shorts[40] = "";
    if (refused.short_ones > 0)
        std::snprintf(shorts, sizeof shorts, "  %llu short", static_cast<unsigned long long>(refused.short_ones));
    char drops[40] = "";
    if (dropped >= 0) std::snprintf(drops, sizeof drops, "  %lld dropped", static_cast<long long>(dropped));
    char text[240];
    // The malformed count is always shown, even when it is zero.
    std::snprintf(text, sizeof text, "%.1f profiles/s  %.0f points/profile  %llu malformed%s%s  (%llu received)",
                  profiles_per_second, points_per_profile, static_cast<unsigned long long>(refused.malformed), shorts,
                  drops, static_cast<unsigned long long>(received));
    return text;
}

}  // namespace vorexctl
