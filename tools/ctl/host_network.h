// This host's IPv4 addresses as the kernel lists them, and what vorexctl
// says when a search from them finds nothing.
#ifndef VOREXCTL_HOST_NETWORK_H
#define VOREXCTL_HOST_NETWORK_H

#include <cstdint>
#include <string>
#include <vector>

namespace vorexctl {

struct host_address {
    std::uint32_t address;  // network byte order
    std::uint32_t mask;     // network byte order
    std::string interface;
};

// The IPv4 addresses of the interfaces that are up and running, in the
// kernel's order, loopback included.
std::vector<host_address> host_addresses();

// "198.18.1.1/24 (v1), 10.0.0.5/8 (eth0)": the addresses a search goes out
// from (every one but 127.0.0.1, which discovery skips); "" when none.
std::string searched_from(const std::vector<host_address>& addresses);

// What an empty search tells the user: where it searched and what to check.
std::string nothing_found_text(const std::vector<host_address>& addresses);

}  // namespace vorexctl

#endif
