// The user parameter block: whole-block commands and the eleven groups,
// all through the session's cache and the one service exchange.
#include <cstring>

#include "core/exchange.h"
#include "core/session_access.h"
#include "core/state.h"
#include "params/groups.h"
#include "vorex.h"

namespace {

using vorex_core::ack_rule;
using vorex_core::command;
using vorex_core::count_rule;
using vorex_core::service_operation;
using vorex_wire::class_params;
using vorex_wire::flags_request;
using vorex_wire::header_size;

// The whole parameter block's size as an int, the form exchange takes for a payload length. It is
// both the write payload and the part of a read reply that follows the header.
constexpr int block_size = static_cast<int>(sizeof(vorex_user_params_t));
// A reply that is only the wire header, with no payload; read commands add their payload size to
// it.
constexpr int bare_reply = static_cast<int>(header_size);

// read_params takes one receive and always acknowledges, from its own request.
constexpr command read_block{class_params, 0x02, flags_request, bare_reply + block_size, 0, count_rule::on_send,
                             ack_rule::always_from_request};
// Whole-block writes and the bare commands never acknowledge and count on send, unlike the group
// commands built below, which count on reply.
constexpr command write_block{class_params, 0x03, flags_request, bare_reply, 3000, count_rule::on_send, ack_rule::never};
constexpr command flush_block{class_params, 0x10, flags_request, bare_reply, 3000, count_rule::on_send, ack_rule::never};
constexpr command reboot_sensor{class_params, 0x12, flags_request, bare_reply, 2000, count_rule::on_send,
                                ack_rule::never};

// The session's cached vorex_user_params_t seen as bytes, so a group's slice can be found from its
// byte offset.
std::uint8_t* cache_bytes(vorex& session) {
    return reinterpret_cast<std::uint8_t*>(&vorex_session_access::cache(session));
}

// Sends no payload, and turns the exchange's status into the bool result through report.
bool bare_command(vorex& session, const command& cmd) {
    service_operation op(session);
    return vorex_core::report(op.exchange(cmd, nullptr, 0));
}

}  // namespace

// On ok the cache is refreshed from the bytes after the reply header, then copied out; params may
// be null to refresh only the cache. On failure neither is touched.
bool vorex::read_params(vorex_user_params_t* params) {
    service_operation op(*this);
    const vorex_status status = op.exchange(read_block, nullptr, 0);
    if (status == vorex_status::ok) {
        std::memcpy(&user_params, vorex_core::receive_buffer() + header_size, sizeof user_params);
        if (params) std::memcpy(params, &user_params, sizeof user_params);
    }
    return vorex_core::report(status);
}

bool vorex::write_params(vorex_user_params_t* params) {
    service_operation op(*this);
    // Checked before the cache is written, so an operation that fails to start leaves the cache as
    // it was.
    if (op.status() != vorex_status::ok) return vorex_core::report(op.status());
    // The cache takes the caller's values before sending, and keeps them
    // whatever the outcome. memmove: params may be the cache itself.
    if (params) std::memmove(&user_params, params, sizeof user_params);
    return vorex_core::report(op.exchange(write_block, &user_params, block_size));
}

bool vorex::flush_params() { return bare_command(*this, flush_block); }
bool vorex::reboot() { return bare_command(*this, reboot_sensor); }

// Reports not_implemented without opening a service operation, so nothing reaches the sensor.
bool vorex::reset_params() { return vorex_core::report(vorex_status::not_implemented); }

bool vorex::group_exchange(int group, bool write, void* record) {
    // group must be a valid index into vorex_params::groups; the macro uses below pass 0 to 10.
    const vorex_params::group& g = vorex_params::groups[group];
    service_operation op(*this);
    if (op.status() != vorex_status::ok) return vorex_core::report(op.status());
    std::uint8_t* slice = cache_bytes(*this) + g.offset;
    // Group commands go out under class_discovery, not class_params. A write sends the slice and
    // expects a bare reply; a read expects g.size bytes after the header and acknowledges only
    // when asked.
    const command cmd{vorex_wire::class_discovery,
                      static_cast<std::uint8_t>(write ? g.write_code() : g.read_code()),
                      flags_request,
                      bare_reply + (write ? 0 : g.size),
                      3000,
                      count_rule::on_reply,
                      write ? ack_rule::never : ack_rule::when_asked};
    if (write) {
        // memmove because record may point into the cache; as with the whole block, the slice
        // keeps the new values whatever the exchange returns.
        if (record) std::memmove(slice, record, static_cast<std::size_t>(g.size));
        return vorex_core::report(op.exchange(cmd, slice, g.size));
    }
    const vorex_status status = op.exchange(cmd, nullptr, 0);
    if (status == vorex_status::ok) {
        // The cache is filled first, then the caller's record from it, so both hold the same
        // reply; on failure neither changes.
        std::memcpy(slice, vorex_core::receive_buffer() + header_size, static_cast<std::size_t>(g.size));
        if (record) std::memcpy(record, slice, static_cast<std::size_t>(g.size));
    }
    return vorex_core::report(status);
}

// Each use defines a read and write pair: VOREX_GROUP_OPERATIONS(laser, 8) gives
// read_laser_params(p), which calls group_exchange(8, false, p).
#define VOREX_GROUP_OPERATIONS(name, index)                                                            \
    bool vorex::read_##name##_params(vorex_##name##_params_t* params) {                                \
        return group_exchange(index, false, params);                                                   \
    }                                                                                                  \
    bool vorex::write_##name##_params(vorex_##name##_params_t* params) {                               \
        return group_exchange(index, true, params);                                                    \
    }

VOREX_GROUP_OPERATIONS(general, 0)
VOREX_GROUP_OPERATIONS(sysmon, 1)
VOREX_GROUP_OPERATIONS(tavikcompat, 2)
VOREX_GROUP_OPERATIONS(sensor, 3)
VOREX_GROUP_OPERATIONS(roi, 4)
VOREX_GROUP_OPERATIONS(network, 5)
VOREX_GROUP_OPERATIONS(stream, 6)
VOREX_GROUP_OPERATIONS(image_processing, 7)
VOREX_GROUP_OPERATIONS(laser, 8)
VOREX_GROUP_OPERATIONS(inputs, 9)
VOREX_GROUP_OPERATIONS(outputs, 10)

#undef VOREX_GROUP_OPERATIONS
