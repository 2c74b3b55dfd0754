/*
 * Carries service requests over UDP and waits for their replies. exchange builds the request
 * header in send_buffer, sends it with send_packet, then takes a reply either with one receive or
 * through receive_reply, acknowledges it by the command's ack_rule and advances the session
 * counter by its count_rule. All routines share send_buffer and receive_buffer: receive_reply
 * resends whatever request send_buffer still holds, and a successful exchange leaves the reply in
 * receive_buffer.
 */
#include "core/exchange.h"

#include <cstring>

#include "core/session_access.h"
#include "core/state.h"

namespace vorex_core {

bool send_packet(vorex_net::handle socket, const std::uint8_t* header, vorex_net::endpoint to, int payload_length,
                 const void* payload) {
    std::uint8_t* out = send_buffer();
    // memmove, not memcpy, because exchange passes send_buffer itself as the header, and memcpy
    // does not allow overlapping ranges.
    std::memmove(out, header, vorex_wire::header_size);
    // Without a payload pointer the payload already lies behind the header.
    const int length = payload_length > 0 ? payload_length : 0;
    if (length > 0 && payload)
        std::memmove(out + vorex_wire::header_size, payload, static_cast<std::size_t>(length));
    // A negative payload_length counts as none, so the datagram is 14 bytes; with 20 payload bytes
    // it is 34, and a partial send yields false.
    int total = static_cast<int>(vorex_wire::header_size) + length;
    return vorex_net::send_to(socket, out, static_cast<std::size_t>(total), to) == total;
}

bool receive_reply(vorex_net::handle socket, std::uint8_t* header_out, int limit_ms, int payload_length,
                   void* payload_out, const vorex_net::endpoint* resend_to) {
    std::uint8_t* in = receive_buffer();
    // Only an exact match is a reply: a payload_length of 6 accepts only 20-byte datagrams.
    const int wanted = static_cast<int>(vorex_wire::header_size) + payload_length;
    const wait_deadline deadline(flood_bound_ms(limit_ms));
    int waited = 0;
    int empty = 0;
    // The request being waited for: its payload length is in its header.
    const int resend_payload = vorex_wire::load_u16_le(send_buffer() + vorex_wire::at_payload_length);
    while (waited < limit_ms && !deadline.passed()) {
        int n = vorex_net::receive(socket, in, buffer_size);
        if (n == wanted) {
            std::memcpy(header_out, in, vorex_wire::header_size);
            if (payload_length > 0 && payload_out)
                std::memcpy(payload_out, in + vorex_wire::header_size, static_cast<std::size_t>(payload_length));
            return true;
        }
        // With a step of 100 ms and a resend every 5th empty receive, a 1000 ms limit resends
        // after 500 and 1000 ms of silence, the second just before giving up.
        if (n <= 0) {
            waited += receive_step_ms;
            ++empty;
            if (resend_to && empty % resend_every == 0)
                send_packet(socket, send_buffer(), *resend_to, resend_payload, nullptr);
        }
    }
    return false;
}

bool send_acknowledgement(vorex_net::handle socket, std::uint8_t* header, vorex_net::endpoint to) {
    // The caller's header bytes are changed.
    vorex_wire::make_acknowledgement(header);
    return send_packet(socket, header, to, 0, nullptr);
}

service_link link_of(vorex& session, vorex_net::handle socket) { return vorex_session_access::link(session, socket); }

void build_request(const service_link& link, const command& cmd, int payload_length) {
    vorex_wire::header h;
    h.flags = cmd.flags;
    h.serial = link.serial;
    // The counter as it stands; exchange advances it afterwards, by the command's rule.
    h.counter = *link.counter;
    h.command_class = cmd.command_class;
    h.command_code = cmd.command_code;
    h.payload_length = static_cast<std::uint16_t>(payload_length);
    vorex_wire::encode(h, send_buffer());
}

namespace {

// One receive of at most the reply's length, no resend.
bool receive_once(const service_link& link, int reply_length) {
    int n = vorex_net::receive(link.socket, receive_buffer(), static_cast<std::size_t>(reply_length));
    return n == reply_length;
}

void acknowledge(const service_link& link, ack_rule rule) {
    if (rule == ack_rule::always_from_request) {
        // The request header in send_buffer becomes the acknowledgement, so that request can no
        // longer be resent.
        send_acknowledgement(link.socket, send_buffer(), link.sensor);
    } else if (rule == ack_rule::when_asked && vorex_wire::asks_ack(receive_buffer())) {
        std::uint8_t header[vorex_wire::header_size];
        // The copy leaves the reply in receive_buffer whole for the caller.
        std::memcpy(header, receive_buffer(), sizeof header);
        send_acknowledgement(link.socket, header, link.sensor);
    }
}

}  // namespace

vorex_status exchange(const service_link& link, const command& cmd, const void* payload, int payload_length) {
    if (link.socket == vorex_net::invalid_handle) return vorex_status::not_connected;
    build_request(link, cmd, payload_length);
    if (!send_packet(link.socket, send_buffer(), link.sensor, payload_length, payload))
        return vorex_status::send_failed;
    // on_send advances even when no reply follows; on_reply only after a reply.
    if (cmd.counting == count_rule::on_send) ++*link.counter;

    bool replied;
    if (cmd.wait_ms == 0) {
        replied = receive_once(link, cmd.reply_length);
    } else {
        std::uint8_t header[vorex_wire::header_size];
        // reply_length includes the header, so a reply_length of 30 waits for 16 payload bytes;
        // the reply is read from receive_buffer.
        replied = receive_reply(link.socket, header, cmd.wait_ms,
                                cmd.reply_length - static_cast<int>(vorex_wire::header_size), nullptr, &link.sensor);
    }
    if (!replied) return vorex_status::timed_out;

    acknowledge(link, cmd.acknowledging);
    if (cmd.counting == count_rule::on_reply) ++*link.counter;
    return vorex_status::ok;
}

}  // namespace vorex_core
