// A hostile device on the sensor network for vorex-bridge's tests: it
// answers every discovery request with many records of sensors that do
// not exist. Run it only inside a private network namespace.
//
// bridge_hostile --subnet A.B.C [--records N] [--unreachable N]
//                [--duplicate SERIAL] [--churn SERIAL]
//   --records N       N records, serials 5000.., addresses A.B.C.100.. in
//                     the subnet, data ports 40000.., MACs of their own
//   --unreachable N   N records, serials 7000.., in 203.0.113.0/24
//   --duplicate S     a record of serial S from A.B.C.99 with a MAC of its
//                     own and data port 50020
//   --churn S         a record of serial S that stays the same for the
//                     first three searches, then names another data port
//                     in each
// Prints "answered search N" after each search it answers.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "sim/device_model.h"
#include "sim/udp_endpoint.h"

namespace {

std::atomic<bool> stopping{false};
void on_signal(int) { stopping = true; }

std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d) {
    const std::uint8_t octets[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                    static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)};
    std::uint32_t out;
    std::memcpy(&out, octets, 4);
    return out;
}

vorex_sim::device_config fake(std::uint32_t serial, std::uint32_t ip, std::uint16_t data_port, std::uint8_t kind,
                              unsigned index) {
    vorex_sim::device_config c;
    c.serial = serial;
    c.ip_address = ip;
    c.subnet_mask = address(255, 255, 255, 0);
    c.data_port = data_port;
    c.service_port = 50030;
    c.mac = {{0x02, 0x66, kind, 0x00, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)}};
    return c;
}

struct options {
    unsigned a = 0, b = 0, c = 0, records = 0, unreachable = 0;
    std::uint32_t duplicate = 0, churn = 0;
};

bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char* v = argv[i + 1];
        if (k == "--subnet") {
            if (std::sscanf(v, "%u.%u.%u", &o.a, &o.b, &o.c) != 3) return false;
        } else if (k == "--records") o.records = static_cast<unsigned>(std::atoi(v));
        else if (k == "--unreachable") o.unreachable = static_cast<unsigned>(std::atoi(v));
        else if (k == "--duplicate") o.duplicate = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else if (k == "--churn") o.churn = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else return false;
    }
    return argc % 2 == 1 && o.a != 0;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: bridge_hostile --subnet A.B.C [--records N] [--unreachable N] [--duplicate S] "
                             "[--churn S]\n");
        return 2;
    }
    std::vector<vorex_sim::device_config> steady_records;
    for (unsigned i = 0; i < o.records; ++i)
        steady_records.push_back(fake(5000 + i, address(o.a, o.b, o.c, 100 + i % 150), static_cast<std::uint16_t>(40000 + i), 1, i));
    for (unsigned i = 0; i < o.unreachable; ++i)
        steady_records.push_back(fake(7000 + i, address(203, 0, 113, 10 + i), 50020, 2, i));
    if (o.duplicate) steady_records.push_back(fake(o.duplicate, address(o.a, o.b, o.c, 99), 50020, 3, 0));
    std::vector<std::unique_ptr<vorex_sim::device_model>> models;
    for (const auto& c : steady_records) models.push_back(std::make_unique<vorex_sim::device_model>(c));

    std::atomic<unsigned> searches{0};
    vorex_sim::udp_endpoint discovery(
        {0, vorex_wire::discovery_port},
        [&](const vorex_sim::datagram& d, vorex_sim::udp_endpoint& ep) {
            // Requests only: the bridge's acknowledgements come here too.
            if (d.data.size() != vorex_wire::header_size || (vorex_wire::decode(d.data.data()).flags >> 4) != 1) return;
            const unsigned n = ++searches;
            for (auto& m : models) ep.send(m->discovery_reply(), d.from);
            if (o.churn) {
                const auto port = static_cast<std::uint16_t>(n <= 3 ? 45000 : 45000 + n);
                vorex_sim::device_model churner(fake(o.churn, address(o.a, o.b, o.c, 98), port, 4, 0));
                ep.send(churner.discovery_reply(), d.from);
            }
            std::printf("answered search %u\n", n);
            std::fflush(stdout);
        },
        true);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
