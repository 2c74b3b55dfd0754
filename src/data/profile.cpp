// Profile reception on the data channel.
#include <algorithm>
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
// Why a session has no data socket to receive on.
vorex_status without_data_socket(vorex_session_state& state) {
    std::lock_guard<std::mutex> guard(state.handles);
    return state.service_only ? vorex_status::service_only : vorex_status::not_connected;
}

template <typename Destination>
vorex_status take_profile(vorex& session, Destination& destination, std::int64_t* received_ns) {
    if (!vorex_core::running()) return vorex_status::not_initialised;
    vorex_core::set_error(vorex_core::error_code::no_error);
    vorex_session_state& state = vorex_session_access::state(session);
    std::lock_guard<std::mutex> turn(state.receiving);
    const vorex_core::socket_loan data(session, socket_kind::data);
    if (!data.valid()) return without_data_socket(state);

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

constexpr std::size_t most_a_batch = 64;
constexpr std::size_t chunk = 8;

// get_results' datagrams into `state.batch`, then each decoded as
// take_profile does; how many were taken, the failure when none.
std::size_t take_profiles(vorex& session, vorex_profile* profiles, vorex_receive_time* received,
                          vorex_status* statuses, std::size_t count, vorex_status* failure) {
    const auto none = [failure](vorex_status why) {
        *failure = why;
        return std::size_t{0};
    };
    if (!vorex_core::running()) return none(vorex_status::not_initialised);
    if (count == 0 || !profiles || !received || !statuses) return none(vorex_status::invalid_argument);
    vorex_core::set_error(vorex_core::error_code::no_error);
    vorex_session_state& state = vorex_session_access::state(session);
    std::lock_guard<std::mutex> turn(state.receiving);
    const vorex_core::socket_loan data(session, socket_kind::data);
    if (!data.valid()) return none(without_data_socket(state));
    count = count < most_a_batch ? count : most_a_batch;
    const std::size_t capacity = vorex_data::max_profile_datagram;
    if (state.batch.size() < chunk * capacity) state.batch.resize(chunk * capacity);
    vorex_net::batch_slot slots[chunk];
    for (std::size_t i = 0; i < chunk; ++i) {
        slots[i].buffer = state.batch.data() + i * capacity;
        slots[i].capacity = capacity;
    }
    // A few datagrams a system call, each decoded while its bytes are
    // still in the cache: taking all at once would copy more than the
    // cache holds before the first is read. Only the first chunk waits.
    std::size_t taken = 0;
    bool malformed = false;
    while (taken < count) {
        const std::size_t wanted = std::min(chunk, count - taken);
        const std::size_t got = taken == 0 ? vorex_net::receive_batch(data.get(), slots, wanted)
                                           : vorex_net::take_queued(data.get(), slots, wanted);
        if (got == 0) break;
        for (std::size_t k = 0; k < got; ++k, ++taken) {
            received[taken] = vorex_receive_time(std::chrono::nanoseconds(slots[k].received_ns));
            if (slots[k].length == vorex_net::oversize_datagram) {
                statuses[taken] = vorex_status::oversize_datagram;
                continue;
            }
            statuses[taken] = outcome_of(vorex_data::decode_profile(static_cast<const std::uint8_t*>(slots[k].buffer),
                                                                    static_cast<std::size_t>(slots[k].length),
                                                                    profiles[taken]));
            malformed |= statuses[taken] == vorex_status::malformed;
        }
        if (got < wanted) break;
    }
    if (taken == 0) return none(vorex_status::timed_out);
    if (data.withdrawn()) return none(vorex_status::not_connected);
    // As after get_result: the text tells of the last refusal, here any.
    if (malformed) vorex_core::set_error(vorex_core::error_code::malformed_packet);
    *failure = vorex_status::ok;
    return taken;
}

}  // namespace

std::size_t vorex::get_results(vorex_profile* profiles, vorex_receive_time* received, vorex_status* statuses,
                               std::size_t count) {
    vorex_status failure = vorex_status::ok;
    const std::size_t taken = take_profiles(*this, profiles, received, statuses, count, &failure);
    vorex_core::report(failure);
    return taken;
}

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
