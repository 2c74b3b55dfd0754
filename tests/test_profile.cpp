// Profile reception: datagrams sent to the session's data port on loopback,
// decoded by get_result.
#include <cmath>
#include <cstring>
#include <chrono>
#include <limits>
#include <thread>

#include "data_support.h"

namespace vorex_test {
namespace {

// Each test sends datagrams through `sender` to the session's data port and reads them back with
// get_result into `profile`; `previous` holds a copy to compare against whenever a call must leave
// the record alone.
class profile_test : public scripted_test {
protected:
    // The base class is built before the members, so `session` already exists when the sender
    // takes its data port from the session's info.
    profile_test() : sender(session->info().data_port) {}

    // Sends one datagram and takes it with get_result.
    bool receive(const bytes& d) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
        // only compile in functions returning void.
        EXPECT_TRUE(sender.send(d));
        return session->get_result(profile);
    }

    // A record holding a known earlier profile, to show it stays untouched.
    void hold_previous_profile() {
        // A type 16 profile with divisor 1, so the single nonzero sample set next becomes one
        // point at x 7, z 700.
        bytes d = profile_datagram(16, 0, 0, 1);
        set_value(d, 7, 700);
        ASSERT_TRUE(receive(d));
        previous = profile;
    }

    void expect_previous_profile_kept() const {
        // The headers are compared byte for byte, so any field a refused datagram wrote would
        // show.
        EXPECT_EQ(std::memcmp(&profile.header, &previous.header, sizeof profile.header), 0);
        ASSERT_EQ(profile.points.size(), previous.points.size());
        // Only the first point is compared: the held profile has exactly one, and the size check
        // above guards the index.
        EXPECT_EQ(profile.points[0].x, previous.points[0].x);
        EXPECT_EQ(profile.points[0].z, previous.points[0].z);
        EXPECT_EQ(profile.raw_values, previous.raw_values);
    }

    loopback_sender sender;
    vorex_profile profile;
    vorex_profile previous;
};

TEST_F(profile_test, type_16_example_gives_index_and_divided_value_and_every_raw_sample) {
    bytes d = profile_datagram(16, 0, 0, 64);
    set_value(d, 3, 1000);
    ASSERT_TRUE(receive(d));
    EXPECT_STREQ(session->error_msg(), "No error");
    ASSERT_EQ(profile.points.size(), 1u);
    // For type 16 the point's x is the sample index, 3, and z is the sample divided by the
    // divisor: 1000 / 64 = 15.625.
    EXPECT_EQ(profile.points[0].x, 3.0);
    EXPECT_EQ(profile.points[0].z, 15.625);
    // 648 samples of 2 bytes follow the 64-byte header, and every one is kept, zeros included.
    ASSERT_EQ(profile.raw_values.size(), 648u);
    for (std::size_t i = 0; i < 648; ++i) EXPECT_EQ(profile.raw_values[i], i == 3 ? 1000 : 0) << i;
    EXPECT_EQ(std::memcmp(&profile.header, d.data(), 64), 0);  // the sensor's bytes unchanged
    EXPECT_EQ(profile.header.scale_divisor, 64);
}

TEST_F(profile_test, type_17_example_scales_signed_x_and_unsigned_z) {
    bytes d = profile_datagram(17, 200, 500, 16384);
    // Little-endian 0xE000 read as signed is -8192; with x factor 200 and divisor 16384 that gives
    // -8192 * 200 / 16384 = -100, and z gives 16384 * 500 / 16384 = 500.
    d[64] = 0x00, d[65] = 0xE0;  // X -8192
    d[66] = 0x00, d[67] = 0x40;  // Z 16384
    ASSERT_TRUE(receive(d));
    ASSERT_EQ(profile.points.size(), 1u);
    EXPECT_EQ(profile.points[0].x, -100.0);
    EXPECT_EQ(profile.points[0].z, 500.0);
    EXPECT_EQ(profile.raw_values.size(), 648u);
}

TEST_F(profile_test, x_samples_are_signed_and_z_samples_unsigned) {
    struct {
        std::uint16_t x, z;
        double want_x, want_z;
    } cases[] = {
        {0xFFFF, 0xFFFF, -1.0 * 3 / 2, 65535.0 * 5 / 2},
        {0x8000, 0x0001, -32768.0 * 3 / 2, 5.0 / 2},
        {0x7FFF, 0x8000, 32767.0 * 3 / 2, 32768.0 * 5 / 2},
        {0x0000, 0x0002, 0.0, 5.0},
    };
    // Factors 3 and 5 with divisor 2: 0xFFFF as X is -1, giving -1.5, while as Z it stays 65535,
    // giving 163837.5.
    bytes d = profile_datagram(17, 3, 5, 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) set_pair(d, i, cases[i].x, cases[i].z);
    set_pair(d, std::size(cases), 0x1234, 0);  // X without Z: no measurement
    ASSERT_TRUE(receive(d));
    // Only the four cases become points, since the fifth pair has Z 0.
    ASSERT_EQ(profile.points.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(profile.points[i].x, cases[i].want_x) << i;
        EXPECT_EQ(profile.points[i].z, cases[i].want_z) << i;
    }
}

TEST_F(profile_test, products_are_formed_in_double_before_dividing) {
    // 49 * (1 / 49) is not 1 in binary floating point: a precomputed scale
    // factor would show. 65535 * 65535 overflows 32-bit signed arithmetic.
    bytes small = profile_datagram(19, 1, 1, 49);
    // Multiplying first gives 49 * 1 / 49 = 1 exactly, which the exact comparisons below depend
    // on.
    set_pair(small, 0, 49, 49);
    ASSERT_TRUE(receive(small));
    ASSERT_EQ(profile.points.size(), 1u);
    EXPECT_EQ(profile.points[0].x, 1.0);
    EXPECT_EQ(profile.points[0].z, 1.0);

    bytes large = profile_datagram(19, 65535, 65535, 3);
    set_pair(large, 0, 0x8000, 0xFFFF);
    ASSERT_TRUE(receive(large));
    ASSERT_EQ(profile.points.size(), 1u);
    // Both results are built in double the same way, so the comparison is exact.
    EXPECT_EQ(profile.points[0].x, (-32768.0 * 65535.0) / 3.0);
    EXPECT_EQ(profile.points[0].z, (65535.0 * 65535.0) / 3.0);
}

TEST_F(profile_test, all_zero_type_16_is_accepted_with_no_points_and_648_zeros) {
    ASSERT_TRUE(receive(profile_datagram(16, 0, 0, 64)));
    // With every sample zero no point is made, yet all 648 raw values are still filled in.
    EXPECT_TRUE(profile.points.empty());
    EXPECT_EQ(profile.raw_values, std::vector<std::uint16_t>(648, 0));
}

TEST_F(profile_test, type_19_with_one_zero_z_closes_the_gap_in_points) {
    bytes d = profile_datagram(19, 1, 1, 1);
    // 1296 pairs with x equal to the index; only pair 5 has Z 0, so points after it shift down by
    // one.
    for (std::size_t i = 0; i < 1296; ++i) set_pair(d, i, static_cast<std::uint16_t>(i), i == 5 ? 0 : 100);
    ASSERT_TRUE(receive(d));
    ASSERT_EQ(profile.points.size(), 1295u);
    EXPECT_EQ(profile.points[4].x, 4.0);
    // Point 5 comes from pair 6, since pair 5 was dropped.
    EXPECT_EQ(profile.points[5].x, 6.0);
    EXPECT_EQ(profile.points[1294].x, 1295.0);
    EXPECT_EQ(profile.raw_values.size(), 1296u);
}

TEST_F(profile_test, type_18_then_17_keeps_the_first_648_raw_values_and_the_points_storage) {
    bytes d18 = profile_datagram(18, 0, 0, 1);
    for (std::size_t i = 0; i < 1296; ++i) set_value(d18, i, static_cast<std::uint16_t>(i + 1));
    ASSERT_TRUE(receive(d18));
    // Type 18 has 1296 single samples, all nonzero here, so each becomes a point.
    ASSERT_EQ(profile.points.size(), 1296u);
    const vorex_point_t* storage = profile.points.data();
    const std::size_t capacity = profile.points.capacity();

    bytes d17 = profile_datagram(17, 1, 1, 1);
    set_pair(d17, 0, 1, 1);
    ASSERT_TRUE(receive(d17));
    // raw_values shrinks to type 17's 648 entries; the check below shows the surviving entries
    // still hold the type 18 values.
    ASSERT_EQ(profile.raw_values.size(), 648u);
    for (std::size_t i = 0; i < 648; ++i) ASSERT_EQ(profile.raw_values[i], i + 1) << i;  // not written by type 17
    EXPECT_EQ(profile.points.size(), 1u);
    // The point vector shrank to one element without reallocating, so its data pointer and
    // capacity stay as they were.
    EXPECT_EQ(profile.points.data(), storage);  // emptied, not freed
    EXPECT_EQ(profile.points.capacity(), capacity);
}

TEST_F(profile_test, scale_divisor_0_follows_ieee_754) {
    const double inf = std::numeric_limits<double>::infinity();
    bytes d16 = profile_datagram(16, 0, 0, 0);
    set_value(d16, 0, 5);
    ASSERT_TRUE(receive(d16));
    ASSERT_EQ(profile.points.size(), 1u);
    // A nonzero value over a divisor of 0 gives +infinity in IEEE 754 double arithmetic.
    EXPECT_EQ(profile.points[0].z, inf);

    bytes d17 = profile_datagram(17, 2, 0, 0);
    set_pair(d17, 0, 0xFFFF, 3);  // x = -2 / 0, z = (0 * 3) / 0
    set_pair(d17, 1, 0, 3);       // x = 0 / 0
    ASSERT_TRUE(receive(d17));
    ASSERT_EQ(profile.points.size(), 2u);
    // 0xFFFF is -1, times factor 2 is -2, and -2 / 0 is -infinity; Z uses factor 0, so 0 * 3 / 0
    // is NaN.
    EXPECT_EQ(profile.points[0].x, -inf);
    EXPECT_TRUE(std::isnan(profile.points[0].z));
    EXPECT_TRUE(std::isnan(profile.points[1].x));
}

TEST_F(profile_test, unknown_data_types_are_malformed_and_leave_the_record) {
    hold_previous_profile();
    // Only types 16 to 19 are decoded; these lie on both sides of that range and at its byte
    // limits.
    for (int type : {0, 15, 20, 255}) {
        bytes d = profile_datagram(19, 1, 1, 1);
        // The first byte of the header carries the data type.
        d[0] = static_cast<std::uint8_t>(type);
        EXPECT_FALSE(receive(d)) << type;
        EXPECT_STREQ(session->error_msg(), "Malformed packet") << type;
        EXPECT_EQ(vorex::last_status(), vorex_status::malformed) << type;
        expect_previous_profile_kept();
    }
}

TEST_F(profile_test, datagrams_shorter_than_a_header_fail_quietly_and_leave_the_record) {
    hold_previous_profile();
    // Each length is below the 64-byte header; such a datagram sets the short_datagram status but
    // leaves the error text at "No error".
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
        bytes d = profile_datagram(16, 0, 0, 1);
        d.resize(length);
        EXPECT_FALSE(receive(d)) << length;
        EXPECT_STREQ(session->error_msg(), "No error") << length;
        EXPECT_EQ(vorex::last_status(), vorex_status::short_datagram) << length;
        expect_previous_profile_kept();
    }
}

TEST_F(profile_test, datagram_shorter_than_its_type_is_refused_not_read_from_stale_bytes) {
    // A full type 19 leaves 5248 bytes in the data buffer; the short ones
    // after it must not be completed from them.
    bytes full = profile_datagram(19, 1, 1, 1);
    for (std::size_t i = 0; i < 1296; ++i) set_pair(full, i, 1, 9);
    ASSERT_TRUE(receive(full));
    previous = profile;
    struct {
        int type;
        std::size_t length;
    } cases[] = {{16, 64}, {16, 1359}, {17, 2655}, {18, 2654}, {19, 5247}, {19, 64}};
    for (auto c : cases) {
        bytes d = profile_datagram(c.type, 1, 1, 1);
        d.resize(c.length);
        EXPECT_FALSE(receive(d)) << c.type << " " << c.length;
        EXPECT_STREQ(session->error_msg(), "Malformed packet");
        expect_previous_profile_kept();
    }
}

TEST_F(profile_test, longer_datagram_is_decoded_from_its_first_bytes_up_to_the_largest_profile) {
    bytes d = profile_datagram(16, 0, 0, 1);
    set_value(d, 647, 9);
    // 5248 is the size of a full type 19, the largest profile, so the receive still takes the
    // whole datagram.
    d.resize(5248, 0xFF);  // trailing bytes past the type's size are not samples
    ASSERT_TRUE(receive(d));
    ASSERT_EQ(profile.points.size(), 1u);
    EXPECT_EQ(profile.points[0].x, 647.0);

    // Beyond the largest profile the receive itself fails: nothing is read.
    previous = profile;
    // One byte past the largest profile: the call reports oversize_datagram and leaves the error
    // text at "No error".
    d.resize(5249);
    EXPECT_FALSE(receive(d));
    EXPECT_STREQ(session->error_msg(), "No error");
    EXPECT_EQ(vorex::last_status(), vorex_status::oversize_datagram);
    expect_previous_profile_kept();
}

TEST_F(profile_test, success_resets_the_error_text) {
    bytes bad = profile_datagram(16, 0, 0, 1);
    // Type 20 is out of range, so the call fails with "Malformed packet".
    bad[0] = 20;
    EXPECT_FALSE(receive(bad));
    EXPECT_STREQ(session->error_msg(), "Malformed packet");
    ASSERT_TRUE(receive(profile_datagram(18, 0, 0, 1)));
    EXPECT_STREQ(session->error_msg(), "No error");
    EXPECT_EQ(vorex::last_status(), vorex_status::ok);
}

TEST_F(profile_test, no_datagram_or_no_socket_is_false_with_no_error) {
    hold_previous_profile();
    // Nothing was sent, so the receive times out.
    EXPECT_FALSE(session->get_result(profile));
    EXPECT_STREQ(session->error_msg(), "No error");
    EXPECT_EQ(vorex::last_status(), vorex_status::timed_out);
    expect_previous_profile_kept();

    // Without a socket the call fails at once with not_connected.
    session->disconnect();
    EXPECT_FALSE(session->get_result(profile));
    EXPECT_STREQ(session->error_msg(), "No error");
    EXPECT_EQ(vorex::last_status(), vorex_status::not_connected);
    expect_previous_profile_kept();
}

TEST_F(profile_test, each_call_takes_exactly_one_datagram_in_arrival_order) {
    for (std::uint16_t v : {std::uint16_t{11}, std::uint16_t{22}, std::uint16_t{33}}) {
        bytes d = profile_datagram(16, 0, 0, 1);
        set_value(d, 0, v);
        ASSERT_TRUE(sender.send(d));
    }
    // Type 15 is refused, yet the following calls show it still takes its turn in the queue.
    bytes bad = profile_datagram(16, 0, 0, 1);
    bad[0] = 15;
    ASSERT_TRUE(sender.send(bad));
    for (std::uint16_t v : {std::uint16_t{11}, std::uint16_t{22}, std::uint16_t{33}}) {
        ASSERT_TRUE(session->get_result(profile));
        EXPECT_EQ(profile.raw_values[0], v);
    }
    EXPECT_FALSE(session->get_result(profile));  // the refused one is consumed
    EXPECT_FALSE(session->get_result(profile));  // and nothing stands behind it
    EXPECT_STREQ(session->error_msg(), "No error");
}

// Whether this platform stamps datagrams as they arrive: Linux does, Winsock
// does not, nor does qemu-i386, which refuses the option. Linux turns
// stamping on a moment after the first socket asks, and stamps what comes
// meanwhile when it is taken; so this waits until a datagram sent to
// itself comes back stamped before it was taken.
bool arrival_stamps_on() {
    const vorex_net::handle probe = vorex_net::open_udp();
    vorex_net::endpoint self{};
    // Each setup step runs only if the one before it succeeded; port 0 lets the system choose a
    // port, which local_endpoint then reads back so the probe can send to itself.
    bool on = vorex_net::set_receive_timestamps(probe) && vorex_net::set_receive_timeout(probe, 1000) &&
              vorex_net::bind(probe, {loopback, 0}) && vorex_net::local_endpoint(probe, &self);
    // Up to 5000 round trips of about a millisecond each, giving stamping some seconds to come on.
    for (int attempt = 0; on && attempt < 5000; ++attempt) {
        const char x = 'x';
        if (vorex_net::send_to(probe, &x, 1, self) != 1) break;
        // The pause makes an arrival stamp fall clearly before `taking`, which is read only after
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::int64_t taking = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
        char in[8];
        std::int64_t stamp = 0;
        if (vorex_net::receive_stamped(probe, in, sizeof in, &stamp) != 1) break;
        // A stamp earlier than the moment of taking can only come from stamping at arrival.
        if (stamp < taking) {
            vorex_net::close(probe);
            return true;
        }
    }
    vorex_net::close(probe);
    // Reached with `on` still true when setup worked but no early stamp came, or when a send or
    // receive failed; either way the test fails.
    EXPECT_FALSE(on) << "stamping was asked for and never came on";
    return false;
}

// The stamp is when the datagram arrived, not when get_result took it: two
// datagrams queued a while apart keep their own times. Without arrival
// stamps it is when the receive returned.
TEST_F(profile_test, receive_time_is_each_datagram_arrival) {
    using clock = std::chrono::system_clock;
    const bool arrival = arrival_stamps_on();
    // Returns the clock just before and just after the send, bracketing the datagram's arrival.
    auto sent = [&](std::uint16_t v) {
        bytes d = profile_datagram(16, 0, 0, 1);
        set_value(d, 0, v);
        const vorex_receive_time before = clock::now();
        EXPECT_TRUE(sender.send(d));
        return std::make_pair(before, vorex_receive_time(clock::now()));
    };
    const auto first = sent(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = sent(2);
    bytes bad = profile_datagram(16, 0, 0, 1);
    bad[0] = 15;
    ASSERT_TRUE(sender.send(bad));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read after all three datagrams are queued and before any is taken.
    const vorex_receive_time taking = clock::now();

    vorex_receive_time at[3];
    ASSERT_TRUE(session->get_result(profile, at[0]));
    ASSERT_TRUE(session->get_result(profile, at[1]));
    EXPECT_EQ(profile.raw_values[0], 2);
    EXPECT_FALSE(session->get_result(profile, at[2]));  // refused, but it came
    const vorex_receive_time untouched = at[2];
    // The queue is now empty; this call times out and leaves at[2] as it was.
    EXPECT_FALSE(session->get_result(profile, at[2]));
    EXPECT_EQ(at[2], untouched);
    if (!arrival) {
        // Without arrival stamps each time is taken at the receive, which happens after `taking`.
        for (const vorex_receive_time& t : at) EXPECT_GE(t, taking);
        return;
    }
    EXPECT_GE(at[0], first.first);
    EXPECT_LE(at[0], first.second);
    EXPECT_GE(at[1], second.first);
    EXPECT_LE(at[1], second.second);
    // The refused datagram was sent after the second bracket closed and arrived before `taking`.
    EXPECT_GE(at[2], second.second);
    EXPECT_LE(at[2], taking);
}

}  // namespace
}  // namespace vorex_test

namespace vorex_test {
namespace {

// Every kind of datagram, accepted and refused, taken in one batch and then
// one by one: the same statuses, the same records, in the same order.
TEST_F(profile_test, a_batch_takes_what_single_calls_take_with_the_same_statuses) {
    std::vector<bytes> sequence;
    for (int type : {16, 17, 18, 19}) {
        bytes d = profile_datagram(type, 3, 5, 7);
        for (std::size_t i = 0; i < 40; ++i) {
            // Z is i + 1, never 0, so each of the 40 pairs becomes a point; types 16 and 18 take
            // single samples instead.
            if (type == 17 || type == 19) set_pair(d, i, static_cast<std::uint16_t>(i * 977), static_cast<std::uint16_t>(i + 1));
            else set_value(d, i, static_cast<std::uint16_t>(i * 331));
        }
        sequence.push_back(d);
    }
    bytes malformed = profile_datagram(16, 0, 0, 1);
    malformed[0] = 20;
    sequence.push_back(malformed);
    // 63 bytes, one short of a header.
    sequence.push_back(bytes(63, 16));                    // short
    // One byte past the largest profile, so the receive refuses it.
    sequence.push_back(bytes(5249, 19));                  // oversize
    sequence.push_back(profile_datagram(19, 1, 1, 0));   // a divisor of zero is a profile too
    const std::size_t n = sequence.size();

    for (const bytes& d : sequence) ASSERT_TRUE(sender.send(d));
    std::vector<vorex_profile> batch(n);
    std::vector<vorex_receive_time> times(n);
    std::vector<vorex_status> statuses(n);
    // The count includes refused datagrams: each queued one is consumed and given a status.
    ASSERT_EQ(session->get_results(batch.data(), times.data(), statuses.data(), n), n) << "all queued, one call";
    // The batch itself reports ok even though some entries carry other statuses.
    EXPECT_EQ(vorex::last_status(), vorex_status::ok);

    // The same sequence again, now to be taken one call at a time.
    for (const bytes& d : sequence) ASSERT_TRUE(sender.send(d));
    for (std::size_t i = 0; i < n; ++i) {
        // Starting from the batch's record means a refused datagram, which leaves its record
        // untouched, still compares equal.
        vorex_profile single = batch[i];  // a refused datagram leaves the record as it was
        vorex_receive_time at;
        const bool accepted = session->get_result(single, at);
        ASSERT_EQ(statuses[i], vorex::last_status()) << i;
        EXPECT_EQ(accepted, statuses[i] == vorex_status::ok) << i;
        EXPECT_EQ(std::memcmp(&single.header, &batch[i].header, sizeof single.header), 0) << i;
        ASSERT_EQ(single.points.size(), batch[i].points.size()) << i;
        for (std::size_t k = 0; k < single.points.size(); ++k)
            ASSERT_EQ(std::memcmp(&single.points[k], &batch[i].points[k], sizeof(vorex_point_t)), 0) << i << " " << k;
        EXPECT_EQ(single.raw_values, batch[i].raw_values) << i;
        // One that does not fit is never read, so the single call gives no time.
        if (statuses[i] != vorex_status::oversize_datagram) {
            // The batch received every datagram before the second sending, so its times cannot be
            // later than the single call's.
            EXPECT_LE(times[i], at) << i;
        }
    }
    // Indexes 4 to 6 are the malformed, short and oversize entries, in the order they were queued.
    EXPECT_EQ(statuses[4], vorex_status::malformed);
    EXPECT_EQ(statuses[5], vorex_status::short_datagram);
    EXPECT_EQ(statuses[6], vorex_status::oversize_datagram);

    // Nothing queued: one receive timeout, then none.
    EXPECT_EQ(session->get_results(batch.data(), times.data(), statuses.data(), n), 0u);
    // The batch waited one receive timeout, found nothing, and returned 0.
    EXPECT_EQ(vorex::last_status(), vorex_status::timed_out);
}

}  // namespace
}  // namespace vorex_test
