// Times as the POSIX layer reads them from the kernel, in nanoseconds since
// the Unix epoch. Every build has a 64-bit time_t (the 32-bit one asks for
// it), so no stamp wraps in 2038.
#ifndef VOREX_NET_POSIX_TIME_H
#define VOREX_NET_POSIX_TIME_H

#include <cstdint>
#include <ctime>

static_assert(sizeof(std::time_t) == 8, "a 32-bit time_t wraps in 2038: build with _TIME_BITS=64");

namespace vorex_net {

inline std::int64_t nanoseconds_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace vorex_net

#endif
