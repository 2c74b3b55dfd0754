// Internal access to a session's private fields, for the library's own
// subsystems and for tests. Not part of the installed interface.
#ifndef VOREX_CORE_SESSION_ACCESS_H
#define VOREX_CORE_SESSION_ACCESS_H

#include <cstdint>

#include "core/exchange.h"
#include "core/session_state.h"
#include "core/wire.h"
#include "vorex.h"

struct vorex_session_access {
    static std::uint16_t& counter(vorex& s) { return s.message_counter; }
    static std::uintptr_t service_socket(const vorex& s) { return s.service_socket; }
    static std::uintptr_t data_socket(const vorex& s) { return s.data_socket; }
    static vorex_user_params_t& cache(vorex& s) { return s.user_params; }
    static vorex_session_state& state(vorex& s) { return *s.state; }
    static std::uintptr_t& socket_field(vorex& s, socket_kind kind) {
        return kind == socket_kind::service ? s.service_socket : s.data_socket;
    }

    static const std::uint8_t* record(const vorex& s) {
        return reinterpret_cast<const std::uint8_t*>(&s.device_info);
    }

    static vorex_net::endpoint service_address(const vorex& s) {
        const std::uint8_t* r = record(s);
        vorex_net::endpoint e;
        std::memcpy(&e.address, r + vorex_wire::device::at_ip_address, 4);  // as stored
        e.port = vorex_wire::load_u16_le(r + vorex_wire::device::at_service_port);
        return e;
    }

    // `socket`: the service socket as the operation borrowed it.
    static vorex_core::service_link link(vorex& s, vorex_net::handle socket) {
        return vorex_core::service_link{socket, service_address(s),
                                        vorex_wire::load_u32_le(record(s) + vorex_wire::device::at_serial),
                                        &s.message_counter};
    }
};

#endif
