// What vorex-bridge makes of the records a search brings: the caps, the
// serial an established sensor holds, records that change, the back-off
// of restarts, unreachable records, all on a clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sensor_policy.h"

namespace {

using namespace vorex_bridge;
using namespace std::chrono_literals;

std::uint32_t address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    const std::uint8_t octets[4] = {a, b, c, d};
    std::uint32_t out;
    std::memcpy(&out, octets, 4);
    return out;
}

vorex_device_info_t record(std::uint32_t serial, std::uint8_t mac_tail, std::uint16_t data_port = 50020,
                           std::uint32_t ip = address(198, 18, 1, 10)) {
    vorex_device_info_t r{};
    r.serial = serial;
    r.ip_address = ip;
    r.subnet_mask = address(255, 255, 255, 0);
    r.data_port = data_port;
    r.service_port = 50030;
    const std::uint8_t mac[6] = {0x02, 0x56, 0x58, static_cast<std::uint8_t>(serial >> 8),
                                 static_cast<std::uint8_t>(serial), mac_tail};
    std::memcpy(r.mac_address, mac, 6);
    return r;
}

// A policy driven search by search, a second apart unless told otherwise.
struct searches {
    explicit searches(policy_limits limits = {}, std::vector<std::uint32_t> wanted = {})
        : policy(limits, std::move(wanted)) {}

    std::vector<take_up> next(const std::vector<vorex_device_info_t>& found, steady::duration after = 1s) {
        now += after;
        notes.clear();
        return policy.review(found, hosts, now, [&](std::uint32_t s) { return silent.count(s) > 0; }, notes);
    }
    std::size_t notes_with(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(notes.begin(), notes.end(), [&](const std::string& n) {
            return n.find(text) != std::string::npos;
        }));
    }

    sensor_policy policy;
    std::vector<std::uint32_t> hosts = {address(127, 0, 0, 1), address(198, 18, 1, 1)};
    std::set<std::uint32_t> silent;
    steady::time_point now{};
    std::vector<std::string> notes;
};

TEST(bridge_policy, a_flood_of_records_is_taken_up_sixteen_a_search_up_to_the_cap) {
    std::vector<vorex_device_info_t> flood;
    for (std::uint32_t i = 0; i < 150; ++i) flood.push_back(record(5000 + i, 1, static_cast<std::uint16_t>(40000 + i)));
    searches s;
    EXPECT_TRUE(s.next(flood).empty()) << "a record seen once is not taken";
    EXPECT_TRUE(s.policy.confirming());
    std::vector<std::uint32_t> taken;
    const std::size_t expected[] = {16, 16, 16, 16, 0, 0};
    for (std::size_t round = 0; round < std::size(expected); ++round) {
        const auto out = s.next(flood);
        EXPECT_EQ(out.size(), expected[round]) << "search " << round + 2;
        for (const auto& t : out) {
            EXPECT_FALSE(t.again);
            taken.push_back(t.record.serial);
        }
        // The cap is noted once, in the search that first meets it.
        EXPECT_EQ(s.notes_with("the cap of 64 sensors is reached"), round == 3 ? 1u : 0u) << "search " << round + 2;
    }
    EXPECT_EQ(s.policy.taken(), 64u);
    EXPECT_FALSE(s.policy.confirming()) << "nothing left that a confirmation could take up";
    // In the order found, each once.
    for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(taken[i], 5000 + i);
}

TEST(bridge_policy, only_the_named_serials_are_considered) {
    searches s({}, {1002});
    s.next({record(1001, 1), record(1002, 1)});
    const auto out = s.next({record(1001, 1), record(1002, 1)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].record.serial, 1002u);
    EXPECT_TRUE(s.notes.empty());
}

TEST(bridge_policy, a_forged_serial_never_displaces_the_sensor_that_holds_it) {
    searches s;
    const auto real = record(1001, 0x10), forged = record(1001, 0x99, 50020, address(198, 18, 1, 99));
    s.next({real});
    ASSERT_EQ(s.next({real}).size(), 1u);
    // Found before the real one, after it, or alone: refused, named once.
    const std::vector<std::vector<vorex_device_info_t>> rounds = {
        {forged, real}, {real, forged}, {forged}, {forged, real}, {forged}, {forged}};
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        EXPECT_TRUE(s.next(rounds[i]).empty()) << "round " << i;
        EXPECT_EQ(s.notes_with("s1001: 198.18.1.99 (MAC 02:56:58:03:e9:99) claims the serial of 198.18.1.10 "
                               "(MAC 02:56:58:03:e9:10), which keeps it; the newcomer is not taken up"),
                  i == 0 ? 1u : 0u)
            << "round " << i;
    }
    // Gone from five searches and silent: the serial is free to be taken
    // again, by a record that is then seen twice.
    s.silent.insert(1001);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s.next({}).empty());
    EXPECT_TRUE(s.next({forged}).empty());
    const auto out = s.next({forged});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].again);
    EXPECT_EQ(out[0].record.ip_address, forged.ip_address);
}

TEST(bridge_policy, two_new_claims_of_one_serial_the_first_found_is_the_candidate) {
    searches s;
    const auto a = record(7, 1), b = record(7, 2, 50020, address(198, 18, 1, 11));
    s.next({a, b});
    EXPECT_EQ(s.notes_with("s7: 198.18.1.11 (MAC 02:56:58:00:07:02) claims the serial of 198.18.1.10 "
                           "(MAC 02:56:58:00:07:01), found first"),
              1u);
    // Alternating order: never the same candidate twice in a row.
    EXPECT_TRUE(s.next({b, a}).empty());
    EXPECT_TRUE(s.next({a, b}).empty());
    const auto out = s.next({a, b});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].record.ip_address, a.ip_address);
}

TEST(bridge_policy, a_changed_record_is_taken_once_stable_and_restarts_back_off) {
    searches s;
    s.next({record(1001, 1)});
    ASSERT_EQ(s.next({record(1001, 1)}).size(), 1u);
    // A data port that changes on every search is never taken.
    for (std::uint16_t port = 41000; port < 41020; ++port) {
        EXPECT_TRUE(s.next({record(1001, 1, port)}).empty()) << port;
        EXPECT_TRUE(s.next({record(1001, 1)}, 10ms).empty());
    }
    // Changes that settle: the first is taken on its second sighting, the
    // later ones no sooner than 1, 2, 4, 8 s after the one before, however
    // often they are confirmed; a minute's calm starts over at 1 s.
    std::vector<double> gaps;
    steady::time_point last{};
    std::uint16_t port = 42000;
    auto settle = [&](int searches_each) {
        ++port;
        for (int i = 0; i < searches_each; ++i) {
            const auto out = s.next({record(1001, 1, port)}, 250ms);
            if (out.empty()) continue;
            EXPECT_TRUE(out[0].again);
            EXPECT_EQ(out[0].record.data_port, port);
            if (last != steady::time_point{}) gaps.push_back(std::chrono::duration<double>(s.now - last).count());
            last = s.now;
            return;
        }
        ADD_FAILURE() << "port " << port << " never taken";
    };
    for (int i = 0; i < 5; ++i) settle(100);
    EXPECT_EQ(gaps, (std::vector<double>{1.0, 2.0, 4.0, 8.0}));
    s.now += 80s;
    settle(2);
    settle(100);
    EXPECT_DOUBLE_EQ(gaps.back(), 1.0);
}

TEST(bridge_policy, an_unreachable_record_is_reported_once_and_taken_when_the_host_reaches_it) {
    searches s;
    const auto far = record(3001, 1, 50020, address(203, 0, 113, 5));
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(s.next({far}).empty());
        EXPECT_EQ(s.notes_with("s3001 at 203.0.113.5 (MAC 02:56:58:0b:b9:01), data port 50020: no address of this "
                               "host lies in its subnet 255.255.255.0; not taken up"),
                  i == 0 ? 1u : 0u);
    }
    s.hosts.push_back(address(203, 0, 113, 1));
    s.next({far});
    EXPECT_EQ(s.next({far}).size(), 1u);

    // Records invented anew on every search are listed up to the limit.
    policy_limits l;
    l.max_listed = 3;
    searches t(l);
    std::size_t lines = 0;
    for (std::uint16_t i = 0; i < 10; ++i) {
        t.next({record(4000 + i, 1, 50020, address(203, 0, 113, 9))});
        lines += t.notes.size();
    }
    EXPECT_EQ(lines, 4u) << "three records and the line that says no more are listed";
}

}  // namespace
