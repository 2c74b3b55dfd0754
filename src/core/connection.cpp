// Connection of a session's two sockets and the choice of local address.
#include <cstring>
#include <mutex>

#include "core/connection.h"
#include "core/session_access.h"
#include "core/state.h"
#include "net/socket.h"
#include "vorex.h"

namespace vorex_core {

std::uint32_t select_local_address(std::uint32_t peer, std::uint32_t mask) {
    if (peer == 0) return 0;
    for (int i = 0; i < adapter_count(); ++i) {
        std::uint32_t local;
        if (!parse_dotted(adapter_entry(i), &local)) continue;
        if ((local & mask) == (peer & mask)) return local;
    }
    return 0;
}

}  // namespace vorex_core

namespace {

// Room for about 800 type 19 profiles, 40 ms at 20,000/s: the default
// buffer holds some 25, so a receiving thread that stalls for a
// millisecond or two would lose profiles. Not examined: the platform may
// grant less, and reception works with whatever it grants.
constexpr int data_receive_buffer_bytes = 4 * 1024 * 1024;

vorex_net::handle open_with_timeout() {
    vorex_net::handle h = vorex_net::open_udp();
    if (h != vorex_net::invalid_handle) vorex_net::set_receive_timeout(h, vorex_net::library_receive_timeout_ms());
    return h;
}

std::uint32_t local_address_for(const std::uint8_t* record) {
    std::uint32_t peer, mask;
    std::memcpy(&peer, record + vorex_wire::device::at_ip_address, 4);
    std::memcpy(&mask, record + vorex_wire::device::at_subnet_mask, 4);
    return vorex_core::select_local_address(peer, mask);
}

}  // namespace

namespace {

// Opens the service socket and, when asked, the data socket into the two
// fields, reporting the first that fails; the fields keep what opened.
vorex_status open_into(const std::uint8_t* record, bool with_data, vorex_net::handle& service,
                       vorex_net::handle& data) {
    const vorex_net::handle s = open_with_timeout();
    if (s == vorex_net::invalid_handle) return vorex_status::create_service_socket;
    if (!vorex_net::bind(s, {local_address_for(record), 0})) {
        vorex_net::close(s);
        return vorex_status::bind_service_socket;
    }
    service = s;
    if (!with_data) return vorex_status::ok;

    const vorex_net::handle d = open_with_timeout();
    if (d == vorex_net::invalid_handle) return vorex_status::create_data_socket;
    vorex_net::set_receive_buffer(d, data_receive_buffer_bytes);
    vorex_net::set_receive_timestamps(d);
    const vorex_net::endpoint data_local{local_address_for(record),
                                         vorex_wire::load_u16_le(record + vorex_wire::device::at_data_port)};
    bool bound = vorex_net::bind(d, data_local);
    if (!bound) {
        // Another socket of this host may hold the port and permit sharing.
        if (vorex_net::last_error_address_in_use()) vorex_net::set_reuse_address(d);
        bound = vorex_net::bind(d, data_local);
    }
    if (!bound) {
        vorex_net::close(d);
        return vorex_status::bind_data_socket;
    }
    data = d;
    return vorex_status::ok;
}

}  // namespace

bool vorex::open_sockets(bool with_data) {
    vorex_core::set_error(vorex_core::error_code::no_error);
    // A second connect would otherwise orphan the sockets already open.
    close_sockets();
    vorex_net::handle service = vorex_net::invalid_handle;
    vorex_net::handle data = vorex_net::invalid_handle;
    const vorex_status status = open_into(vorex_session_access::record(*this), with_data, service, data);
    {
        std::lock_guard<std::mutex> guard(state->handles);
        service_socket = service;
        data_socket = data;
        state->service_only = !with_data && status == vorex_status::ok;
    }
    return vorex_core::report(status);
}

bool vorex::connect() { return open_sockets(true); }
bool vorex::connect(service_only_t) { return open_sockets(false); }

void vorex::disconnect() {
    vorex_core::set_error(vorex_core::error_code::no_error);
    close_sockets();
    vorex_core::report(vorex_status::ok);
}
