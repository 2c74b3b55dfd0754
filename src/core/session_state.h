// What a session keeps beside its record and handles: the lock that lets a
// disconnect run during another thread's call, and the storage its profiles
// are received into.
#ifndef VOREX_CORE_SESSION_STATE_H
#define VOREX_CORE_SESSION_STATE_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "data/profile_decode.h"
#include "net/socket.h"
#include "vorex.h"

enum class socket_kind { service = 0, data = 1 };

struct vorex_session_state {
    // Guards the session's two handle fields, `loans`, `retired` and
    // `service_only`. Held only for a moment, never across a wait.
    std::mutex handles;
    // Calls now using each socket.
    int loans[2] = {0, 0};
    // Sockets disconnected while a call still used them: closed when the
    // last loan of their kind returns, so no call ever meets a closed
    // number, or one the system has given to another socket since.
    std::vector<vorex_net::handle> retired[2];
    bool service_only = false;

    // One reception at a time per session; guards `datagram` and `batch`.
    std::mutex receiving;
    alignas(64) std::uint8_t datagram[vorex_data::max_profile_datagram];
    // Room for get_results' datagrams, made on its first call and kept.
    std::vector<std::uint8_t> batch;
};

namespace vorex_core {

// Borrows one of a session's sockets for the length of a call.
class socket_loan {
public:
    socket_loan(vorex& session, socket_kind kind);
    ~socket_loan();
    socket_loan(const socket_loan&) = delete;
    socket_loan& operator=(const socket_loan&) = delete;

    vorex_net::handle get() const { return handle_; }
    bool valid() const { return handle_ != vorex_net::invalid_handle; }
    // True once a disconnect has taken the socket from the session.
    bool withdrawn() const;

private:
    vorex_session_state& state_;
    const vorex_net::handle* field_;
    int kind_;
    vorex_net::handle handle_;
};

}  // namespace vorex_core

#endif
