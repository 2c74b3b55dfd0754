// Image reception on the service channel.

#include "core/exchange.h"
#include "core/session_access.h"
#include "data/image_assembly.h"
#include "vorex.h"

namespace {

using vorex_core::service_link;

constexpr vorex_core::command image_request{vorex_wire::class_image,
                                            0x10,
                                            vorex_wire::flags_image_request,
                                            0,  // the answer is a stream of datagrams, not one reply
                                            0,
                                            vorex_core::count_rule::on_send,
                                            vorex_core::ack_rule::when_asked};
constexpr std::uint8_t request_payload[1] = {0};

vorex_status send_request(const service_link& link) {
    if (link.socket == vorex_net::invalid_handle) return vorex_status::not_connected;
    vorex_core::build_request(link, image_request, sizeof request_payload);
    if (!vorex_core::send_packet(link.socket, vorex_core::send_buffer(), link.sensor, sizeof request_payload,
                                 request_payload))
        return vorex_status::send_failed;
    ++*link.counter;
    return vorex_status::ok;
}

std::int32_t image_packet_size(const vorex& session) {
    const std::uint8_t* record = vorex_session_access::record(session);
    return static_cast<std::int32_t>(vorex_wire::load_u32_le(record + vorex_wire::device::at_image_packet_size));
}

vorex_status unfinished(const vorex_data::image_assembly& assembly) {
    return assembly.end() == 0 ? vorex_status::timed_out : vorex_status::incomplete_image;
}

// A complete image whose final acknowledgement went out whole is ok. An
// image that never started is timed_out, one that stopped short (silence, a
// datagram shorter than a header, or one larger than the receive size,
// which fails the receive rather than arriving cut short) incomplete_image,
// with the chunks that came in the buffer and "No error" as the text. A
// transfer still incomplete image_bound_ms after the request is a flood,
// not a sensor: it ends the same way.
vorex_status receive_image(vorex& session, const service_link& link, unsigned char* image, std::uint8_t* arrived) {
    const vorex_status sent = send_request(link);
    if (sent != vorex_status::ok) return sent;

    const std::size_t receive_size = vorex_data::image_receive_size(image_packet_size(session));
    const vorex_core::wait_deadline deadline(vorex_data::image_bound_ms);
    std::uint8_t* in = vorex_core::receive_buffer();
    vorex_data::image_assembly assembly(image, arrived);
    while (!deadline.passed()) {
        const int n = vorex_net::receive(link.socket, in, receive_size);
        switch (assembly.take(in, n)) {
        case vorex_data::image_step::stop:
            return unfinished(assembly);
        case vorex_data::image_step::pass_over:
        case vorex_data::image_step::chunk:
            break;
        case vorex_data::image_step::answer:
        case vorex_data::image_step::chunk_acked:
            vorex_core::send_acknowledgement(link.socket, in, link.sensor);
            break;
        case vorex_data::image_step::complete:
            // The only acknowledgement whose sending decides the result.
            return vorex_core::send_acknowledgement(link.socket, in, link.sensor) ? vorex_status::ok
                                                                                    : vorex_status::send_failed;
        }
    }
    return unfinished(assembly);
}

}  // namespace

namespace {

bool fetch_image(vorex& session, unsigned char* image, std::uint8_t* arrived) {
    // The first chunk would be written through it: refused before anything
    // is sent, like read_log's null array.
    if (!image) return vorex_core::report(vorex_status::invalid_argument);
    vorex_core::service_operation op(session);
    if (op.status() != vorex_status::ok) return vorex_core::report(op.status());
    return vorex_core::report(receive_image(session, op.link(), image, arrived));
}

}  // namespace

bool vorex::get_image(unsigned char* image) { return fetch_image(*this, image, nullptr); }

bool vorex::get_image(unsigned char* image, std::vector<std::uint8_t>& arrived) {
    // Sized before the call changes anything: a failed allocation leaves
    // no half-made transfer behind.
    arrived.assign(vorex_wire::image_size, 0);
    return fetch_image(*this, image, arrived.data());
}
