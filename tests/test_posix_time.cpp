// Receive stamps past January 2038, where a 32-bit time_t wraps.
#include <gtest/gtest.h>

#include "net/posix_time.h"

namespace {

TEST(posix_time, stamps_past_2038_keep_their_seconds) {
    // 2100-01-01T00:00:00.5Z and the first second a 32-bit time_t cannot hold.
    const struct {
        std::int64_t seconds;
        long nanoseconds;
    } cases[] = {{4102444800, 500000000}, {2147483648, 1}};
    for (const auto& c : cases) {
        timespec t{};
        t.tv_sec = static_cast<std::time_t>(c.seconds);
        t.tv_nsec = c.nanoseconds;
        EXPECT_EQ(vorex_net::nanoseconds_of(t), c.seconds * 1000000000 + c.nanoseconds) << c.seconds;
    }
    // The kernel's stamp arrives in the layout of this build's timespec.
    EXPECT_EQ(sizeof(timespec), 16u);
}

}  // namespace
