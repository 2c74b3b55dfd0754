// Library lifecycle and the session object.
#include <cstring>
#include <mutex>

#include "core/session_access.h"
#include "core/session_state.h"
#include "core/state.h"
#include "net/socket.h"
#include "vorex.h"

namespace {
constexpr std::uint32_t library_version = 0x13041600;
}

// Both lifecycle steps wait for every service operation in flight: those
// use the buffers that cleanup releases. Profile reception uses only its
// session's storage and socket; one that starts later finds the library
// stopped (or whole again) and fails as before init.
bool vorex::init() {
    std::lock_guard<std::mutex> quiet(vorex_core::service_lock());
    bool started = vorex_net::start();
    vorex_core::initialise();
    vorex_core::report(vorex_status::ok);
    return started;
}

void vorex::cleanup() {
    std::lock_guard<std::mutex> quiet(vorex_core::service_lock());
    vorex_core::release();
    vorex_net::stop();
}

std::uint32_t vorex::version() { return library_version; }
vorex_status vorex::last_status() { return vorex_core::last_status(); }
const char* vorex::status_text(vorex_status status) { return vorex_core::status_text(status); }

vorex::vorex(const vorex_device_info_t* info, std::uint16_t first_counter)
    : user_params{},  // zeros until the first read, rather than indeterminate bytes
      message_counter(first_counter),
      service_socket(vorex_net::invalid_handle),
      data_socket(vorex_net::invalid_handle),
      state(std::make_unique<vorex_session_state>()) {
    std::memcpy(&device_info, info, sizeof device_info);
    vorex_core::set_error(vorex_core::error_code::no_error);
}

namespace {

// A second handle on one of another session's sockets, borrowed while it
// is duplicated so that its disconnect cannot close it meanwhile.
vorex_net::handle duplicate_of(const vorex& other, socket_kind kind) {
    const vorex_core::socket_loan loan(const_cast<vorex&>(other), kind);
    return vorex_net::duplicate(loan.get());
}

}  // namespace

vorex::vorex(const vorex& other)
    : device_info(other.device_info),
      user_params(other.user_params),
      message_counter(other.message_counter),
      service_socket(duplicate_of(other, socket_kind::service)),
      data_socket(duplicate_of(other, socket_kind::data)),
      state(std::make_unique<vorex_session_state>()) {
    state->service_only = other.state->service_only;
}

vorex::~vorex() { disconnect(); }

// Each object owns its handles: the assigned object takes duplicates of the
// other's sockets and closes what it held, so neither can later close a
// number that the other, or an unrelated socket, still uses.
vorex& vorex::operator=(const vorex& other) {
    if (this == &other) return *this;
    std::memcpy(&device_info, &other.device_info, sizeof device_info);
    std::memcpy(&user_params, &other.user_params, sizeof user_params);
    message_counter = other.message_counter;
    vorex_net::handle service = duplicate_of(other, socket_kind::service);
    vorex_net::handle data = duplicate_of(other, socket_kind::data);
    close_sockets();
    std::lock_guard<std::mutex> guard(state->handles);
    service_socket = service;
    data_socket = data;
    state->service_only = other.state->service_only;
    return *this;
}

const vorex_device_info_t& vorex::info() const { return device_info; }
vorex_user_params_t& vorex::params() { return user_params; }
const char* vorex::error_msg() { return vorex_core::error_text(); }

namespace {

// Takes one socket from its session: closed now when no call uses a socket
// of its kind, else woken and closed by the last such call when it returns.
// REQUIRES: state.handles is held.
void withdraw(vorex_session_state& state, std::uintptr_t& field, socket_kind kind) {
    if (field == vorex_net::invalid_handle) return;
    const int k = static_cast<int>(kind);
    if (state.loans[k] == 0) {
        vorex_net::close(field);
    } else {
        vorex_net::shut_down_receiving(field);
        state.retired[k].push_back(field);
    }
    field = vorex_net::invalid_handle;
}

}  // namespace

void vorex::close_sockets() {
    std::lock_guard<std::mutex> guard(state->handles);
    withdraw(*state, service_socket, socket_kind::service);
    withdraw(*state, data_socket, socket_kind::data);
    state->service_only = false;
}

namespace vorex_core {

socket_loan::socket_loan(vorex& session, socket_kind kind)
    : state_(vorex_session_access::state(session)),
      field_(&vorex_session_access::socket_field(session, kind)),
      kind_(static_cast<int>(kind)) {
    std::lock_guard<std::mutex> guard(state_.handles);
    handle_ = *field_;
    ++state_.loans[kind_];
}

socket_loan::~socket_loan() {
    std::vector<vorex_net::handle> closing;
    {
        std::lock_guard<std::mutex> guard(state_.handles);
        if (--state_.loans[kind_] == 0) closing.swap(state_.retired[kind_]);
    }
    for (vorex_net::handle h : closing) vorex_net::close(h);
}

bool socket_loan::withdrawn() const {
    std::lock_guard<std::mutex> guard(state_.handles);
    return *field_ != handle_;
}

}  // namespace vorex_core
