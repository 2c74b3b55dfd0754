/*
 * Lists this host's IPv4 interface addresses through getifaddrs, and builds the message shown when
 * a sensor search finds nothing. Addresses and masks stay as sockaddr_in stores them.
 * searched_from renders each with dotted and a prefix length, skipping loopback.
 * nothing_found_text picks one of two messages depending on whether any non-loopback address
 * remains.
 */
#include "host_network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bitset>

#include "format.h"

namespace vorexctl {

namespace {

// Compared with s_addr as the kernel stores it, with no byte-order conversion.
constexpr std::uint32_t loopback = 0x0100007F;  // 127.0.0.1 as stored

// The cast is valid only for AF_INET entries, which host_addresses checks before calling it.
std::uint32_t stored_address(const sockaddr* a) { return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr; }

}  // namespace

std::vector<host_address> host_addresses() {
    std::vector<host_address> out;
    ifaddrs* list = nullptr;
    // A failing getifaddrs gives the same empty list as a host with no interfaces.
    if (getifaddrs(&list) != 0) return out;
    // Skips entries with no address, with a non-IPv4 address, or that are down or not running. A
    // missing netmask becomes 0 (a /0 prefix) and a missing name becomes "".
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING))
            out.push_back({stored_address(i->ifa_addr), i->ifa_netmask ? stored_address(i->ifa_netmask) : 0,
                           i->ifa_name ? i->ifa_name : ""});
    // Names are copied into std::string before the list is freed, so `out` refers to nothing
    // inside it.
    freeifaddrs(list);
    return out;
}

std::string searched_from(const std::vector<host_address>& addresses) {
    std::string text;
    for (const host_address& a : addresses) {
        if (a.address == loopback) continue;
        if (!text.empty()) text += ", ";
        text += dotted(a.address) + "/" + std::to_string(std::bitset<32>(a.mask).count()) + " (" + a.interface + ")";
    }
    return text;
}

std::string nothing_found_text(const std::vector<host_address>& addresses) {
    const std::string from = searched_from(addresses);
    // Empty when the list had no addresses or only 127.0.0.1.
    if (from.empty())
        return "no sensor found: this host has no IPv4 address to search from but 127.0.0.1, which discovery skips\n"
               "check: the cable or link to the sensor's network, and an address in the sensor's subnet\n";
    return "no sensor found; searched from " + from +
           "\n"
           "check: the sensor is powered and linked to one of these networks, with an address in one of these "
           "subnets; `vorexctl doctor` checks this host; a simulated sensor needs an address of its own "
           "(vorex-sim --ip, in a private network namespace: see the README)\n";
}

}  // namespace vorexctl
