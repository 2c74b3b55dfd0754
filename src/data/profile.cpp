// Profile reception on the data channel.
#include <mutex>

#include "core/session_access.h"
#include "core/session_state.h"
#include "core/state.h"
#include "data/profile_decode.h"
#include "net/socket.h"
#include "vorex.h"

namespace {

vorex_status outcome_of(vorex_data::decode_outcome outcome) {
    switch (outcome) {
    case vorex_data::decode_outcome::accepted:
        return vorex_status::ok;
    case vorex_data::decode_outcome::malformed:
        return vorex_status::malformed;
    case vorex_data::decode_outcome::too_small:
        return vorex_status::buffer_too_small;
    case vorex_data::decode_outcome::too_short:
        break;
    }
    return vorex_status::short_datagram;
}

// Takes at most one datagram: a refused one is consumed all the same, and
// one longer than the largest profile fails the receive (it is never read
// shortened). The wait holds no process-wide lock, only this session's turn,
// so a silent sensor never holds up another session's reception; it runs
// beside every service operation too. `received_ns`, when given, gets the
// datagram's arrival. `destination` is the caller's record or storage.
template <typename Destination>
vorex_status take_profile(vorex& session, Destination& destination, std::int64_t* received_ns) {
    if (!vorex_core::running()) return vorex_status::not_initialised;
    vorex_core::set_error(vorex_core::error_code::no_error);
    vorex_session_state& state = vorex_session_access::state(session);
    std::lock_guard<std::mutex> turn(state.receiving);
    const vorex_core::socket_loan data(session, socket_kind::data);
    if (!data.valid()) {
        std::lock_guard<std::mutex> guard(state.handles);
        return state.service_only ? vorex_status::service_only : vorex_status::not_connected;
    }

    std::uint8_t* in = state.datagram;
    const std::size_t capacity = vorex_data::max_profile_datagram;
    const int n = received_ns ? vorex_net::receive_stamped(data.get(), in, capacity, received_ns)
                              : vorex_net::receive(data.get(), in, capacity);
    if (n == vorex_net::oversize_datagram) return vorex_status::oversize_datagram;
    if (n < 0) return vorex_status::timed_out;
    // Woken by a disconnect on another thread, not by a datagram.
    if (data.withdrawn()) return vorex_status::not_connected;
    return outcome_of(vorex_data::decode_profile(in, static_cast<std::size_t>(n), destination));
}

}  // namespace

bool vorex::get_result(vorex_profile& profile) { return vorex_core::report(take_profile(*this, profile, nullptr)); }

namespace {

template <typename Destination>
bool take_stamped(vorex& session, Destination& destination, vorex_receive_time& received) {
    std::int64_t at = 0;
    const bool accepted = vorex_core::report(take_profile(session, destination, &at));
    if (at != 0) received = vorex_receive_time(std::chrono::nanoseconds(at));
    return accepted;
}

}  // namespace

bool vorex::get_result(vorex_profile& profile, vorex_receive_time& received) {
    return take_stamped(*this, profile, received);
}

bool vorex::get_result(vorex_profile_buffers& into, vorex_receive_time& received) {
    into.point_count = 0;
    into.raw_count = 0;
    if (!into.header || !into.points) return vorex_core::report(vorex_status::invalid_argument);
    return take_stamped(*this, into, received);
}
