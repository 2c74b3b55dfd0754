// Several sessions on several threads: a silent sensor holds up no other
// session's reception, each thread learns its own call's outcome, a
// service-only session works beside one that holds the data port, and a
// disconnect during another thread's call never lets that call touch a
// closed or reused socket.
#include <atomic>
#include <thread>

#include "data_support.h"

namespace vorex_test {
namespace {

using side_by_side_test = scripted_test;

// A second session on loopback whose data port nothing ever sends to.
std::unique_ptr<vorex> silent_session() {
    const vorex_device_info_t record = make_record(0x0A0B0C0D, loopback, mask_8, free_port(), free_port());
    return std::make_unique<vorex>(&record, 0);
}

TEST_F(side_by_side_test, a_silent_session_waiting_holds_up_no_other_reception) {
    // The silent session waits far longer than the whole exchange below
    // needs; the streaming session takes every profile, one after another,
    // while that single wait is still going on.
    vorex_test_seam::set_receive_timeout_ms(20000);
    auto silent = silent_session();
    ASSERT_TRUE(silent->connect());
    vorex_test_seam::set_receive_timeout_ms(test_timeout_ms);
    std::atomic<bool> silent_returned{false};
    vorex_status silent_status = vorex_status::ok;
    std::thread waiting([&] {
        vorex_profile nothing;
        EXPECT_FALSE(silent->get_result(nothing));
        silent_status = vorex::last_status();
        silent_returned = true;
    });

    constexpr int sent = 300;
    loopback_sender profiles(session->info().data_port);
    vorex_profile profile;
    int taken = 0;
    for (int n = 0; n < sent; ++n) {
        bytes d = profile_datagram(16, 0, 0, 1);
        set_value(d, 0, static_cast<std::uint16_t>(n + 1));
        ASSERT_TRUE(profiles.send(d));
        for (int tries = 0; tries < 50 && !session->get_result(profile); ++tries) {
        }
        if (profile.raw_values.size() == 648 && profile.raw_values[0] == n + 1) ++taken;
    }
    EXPECT_EQ(taken, sent);
    EXPECT_FALSE(silent_returned) << "the streaming session waited for the silent one";

    // The disconnect wakes the wait, which reports it. Where the platform
    // cannot wake it (Winsock), a datagram to the port it still holds does.
    silent->disconnect();
    loopback_sender(silent->info().data_port).send(profile_datagram(16, 0, 0, 1));
    waiting.join();
    EXPECT_EQ(silent_status, vorex_status::not_connected);
}

TEST_F(side_by_side_test, each_thread_reads_its_own_status_while_others_fail) {
    auto other = silent_session();
    std::atomic<bool> stop{false};
    std::thread failing([&] {
        while (!stop) {
            EXPECT_FALSE(other->reset_params());
            EXPECT_EQ(vorex::last_status(), vorex_status::not_implemented);
        }
    });
    vorex_profile profile;
    for (int n = 0; n < 20; ++n) {
        EXPECT_FALSE(session->get_result(profile));
        EXPECT_EQ(vorex::last_status(), vorex_status::timed_out) << n;
    }
    stop = true;
    failing.join();
    // What the other thread wrote is in the shared text; this thread's own
    // outcome was never read from it.
    EXPECT_STREQ(session->error_msg(), "Not implemented");
    EXPECT_STREQ(vorex::status_text(vorex_status::timed_out), "Nothing came within the wait");
}

TEST_F(side_by_side_test, service_only_session_works_beside_the_one_that_holds_the_data_port) {
    // The fixture's session holds the data port; a second ordinary connect
    // to the same sensor cannot bind it.
    vorex beside(&session->info(), 7);
    EXPECT_FALSE(beside.connect());
    EXPECT_EQ(vorex::last_status(), vorex_status::bind_data_socket);
    EXPECT_STREQ(beside.error_msg(), "Failed to bind data socket");

    ASSERT_TRUE(beside.connect(vorex::service_only));
    EXPECT_EQ(vorex_session_access::data_socket(beside), vorex_net::invalid_handle);
    script([](const bytes& request, std::size_t) { return std::vector<bytes>{reply_for(request, 0x1C, {})}; });
    EXPECT_TRUE(beside.flush_params());
    const std::vector<bytes> sent = wire(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], header_bytes(0x1C, serial, 7, 0x50, 0x10, 0));

    vorex_profile profile;
    EXPECT_FALSE(beside.get_result(profile));
    EXPECT_EQ(vorex::last_status(), vorex_status::service_only);

    // The data connection still takes its profiles.
    loopback_sender profiles(session->info().data_port);
    ASSERT_TRUE(profiles.send(profile_datagram(18, 0, 0, 1)));
    EXPECT_TRUE(session->get_result(profile));
}

TEST_F(side_by_side_test, a_socket_disconnected_during_a_call_closes_when_the_call_ends) {
    // A call borrows the socket: the disconnect takes it from the session at
    // once, but its number stays with the call until the call gives it back.
    const vorex_net::handle data = vorex_session_access::data_socket(*session);
    vorex_net::endpoint bound;
    {
        const vorex_core::socket_loan call(*session, socket_kind::data);
        session->disconnect();
        EXPECT_EQ(vorex_session_access::data_socket(*session), vorex_net::invalid_handle);
        EXPECT_TRUE(call.withdrawn());
        EXPECT_TRUE(vorex_net::local_endpoint(data, &bound));
        EXPECT_EQ(bound.port, session->info().data_port);
    }
    EXPECT_FALSE(vorex_net::local_endpoint(data, &bound));
}

TEST_F(side_by_side_test, disconnect_during_a_receive_in_either_order_ends_it_without_a_profile) {
    // The receive starts before the disconnect, or the disconnect comes
    // first; a socket opened right after it keeps its own datagram.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(session->connect());
        std::atomic<bool> started{false};
        bool accepted = true;
        std::thread receiving([&] {
            vorex_profile profile;
            started = true;
            accepted = session->get_result(profile);
        });
        if (round % 2 == 0)
            while (!started) std::this_thread::yield();
        session->disconnect();

        vorex_net::owned_socket newcomer(vorex_net::open_udp());
        vorex_net::set_receive_timeout(newcomer.get(), 2000);
        const std::uint16_t port = free_port();
        ASSERT_TRUE(vorex_net::bind(newcomer.get(), {loopback, port}));
        loopback_sender(port).send(profile_datagram(16, 0, 0, 1));
        receiving.join();

        EXPECT_FALSE(accepted) << round;
        std::uint8_t in[5248];
        EXPECT_EQ(vorex_net::receive(newcomer.get(), in, sizeof in), 1360) << round;
    }
}

}  // namespace
}  // namespace vorex_test
