/*
 * Holds the process-wide state that exists between initialise and release: two transfer buffers,
 * the shared error text and a snapshot of up IPv4 addresses, all owned by one heap object that
 * initialise installs and release destroys. The accessors return null, an empty text or zero while
 * that object is absent. report stores each call's status per thread and, for statuses with a
 * table entry, overwrites the shared text through set_error. Writes to that text and the install
 * or removal of the state all take error_write_lock, so they happen one at a time.
 */
#include "core/state.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "net/socket.h"

namespace vorex_core {
namespace {

// Indexed by error_code's integer value, so its order must follow the enum: entry 9 is the text
// for malformed_packet.
const char* const error_table[] = {
    "No error",
    "Not implemented",
    "Failed to create service socket",
    "Failed to create data socket",
    "Failed to bind service socket",
    "Failed to bind data socket",
    "Failed to open specified file",
    "CRC does not match",
    "Socket operation timeout",
    "Malformed packet",
};
// Ties the table's length to the enum's ten values: a code added without a message stops the
// build.
static_assert(sizeof error_table / sizeof error_table[0] == 10, "ten messages");

std::mutex service_mutex;
// Read without a lock by profile reception, which holds none.
std::atomic<bool> library_running{false};
// Per thread, so one thread's status never overwrites another's; it starts as ok on each new
// thread.
thread_local vorex_status thread_status = vorex_status::ok;

// The error table's entry for the statuses that have one.
bool table_entry(vorex_status status, error_code* code) {
    // Statuses left to the default, ok and timed_out among them, make report leave the previous
    // error text in place.
    switch (status) {
    case vorex_status::malformed: *code = error_code::malformed_packet; return true;
    case vorex_status::not_implemented: *code = error_code::not_implemented; return true;
    case vorex_status::create_service_socket: *code = error_code::create_service_socket; return true;
    case vorex_status::create_data_socket: *code = error_code::create_data_socket; return true;
    case vorex_status::bind_service_socket: *code = error_code::bind_service_socket; return true;
    case vorex_status::bind_data_socket: *code = error_code::bind_data_socket; return true;
    case vorex_status::open_file: *code = error_code::open_file; return true;
    case vorex_status::crc_mismatch: *code = error_code::crc_mismatch; return true;
    case vorex_status::socket_timeout: *code = error_code::socket_timeout; return true;
    default: return false;
    }
}

// Operations under either lock and under none write the one shared text.
// This lock only orders those writes, so concurrent writers never race;
// what a reader sees is still whatever the latest operation wrote.
std::mutex error_write_lock;

// Everything that lives only between initialise and release, kept in one object so release frees
// it with one reset. Both buffers are buffer_size (32768) bytes, and the error text starts as all
// NULs.
struct running_state {
    std::unique_ptr<std::uint8_t[]> send = std::make_unique<std::uint8_t[]>(buffer_size);
    std::unique_ptr<std::uint8_t[]> receive = std::make_unique<std::uint8_t[]>(buffer_size);
    char error_text[error_text_size] = {};
    char adapters[max_adapters][adapter_text_size] = {};
    int adapter_count = 0;
};

// Null outside init/cleanup; each accessor below tests it before use.
std::unique_ptr<running_state> current;

void snapshot_adapters(running_state& s) {
    for (std::uint32_t address : vorex_net::up_ipv4_addresses()) {
        // More addresses than slots are dropped rather than written past
        // the table.
        if (s.adapter_count == static_cast<int>(max_adapters)) break;
        // The address's four bytes are printed in memory order, lowest address first.
        const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
        // snprintf bounds each entry to 64 bytes; the longest dotted quad, 15 characters plus the
        // NUL, fits.
        std::snprintf(s.adapters[s.adapter_count], adapter_text_size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        ++s.adapter_count;
    }
}

}  // namespace

std::mutex& service_lock() { return service_mutex; }

std::uint8_t* send_buffer() { return current ? current->send.get() : nullptr; }
std::uint8_t* receive_buffer() { return current ? current->receive.get() : nullptr; }
// Acquire pairs with the release stores in initialise and release, so a thread that sees true also
// sees the state installed before the flag was raised.
bool running() { return library_running.load(std::memory_order_acquire); }

void set_error(error_code code) {
    std::lock_guard<std::mutex> guard(error_write_lock);
    // Outside init/cleanup there is no text to write into, so the code is dropped.
    if (!current) return;
    // Fixed-length copy: the text, then NULs to the end of the 256 bytes.
    const char* text = error_table[static_cast<int>(code)];
    const std::size_t length = std::strlen(text);
    std::memcpy(current->error_text, text, length);
    // Clearing the tail keeps a shorter message from showing the end of a longer earlier one:
    // after "Malformed packet" (16 bytes), bytes 16 to 255 are zero.
    std::memset(current->error_text + length, 0, error_text_size - length);
}

// The pointer leads into the state, so it stops being valid once release destroys it.
const char* error_text() { return current ? current->error_text : ""; }

bool report(vorex_status status) {
    thread_status = status;
    error_code code;
    if (table_entry(status, &code)) set_error(code);
    // The thread status is stored even for ok, so last_status gives the latest report on this
    // thread.
    return status == vorex_status::ok;
}

vorex_status last_status() { return thread_status; }

// Statuses with a table entry share the table's text; the rest get fixed texts here, and any other
// value gets "Unknown status". Never returns null.
const char* status_text(vorex_status status) {
    error_code code;
    if (table_entry(status, &code)) return error_table[static_cast<int>(code)];
    switch (status) {
    case vorex_status::ok: return error_table[0];
    case vorex_status::timed_out: return "Nothing came within the wait";
    case vorex_status::short_datagram: return "Datagram shorter than a profile header";
    case vorex_status::oversize_datagram: return "Datagram longer than the largest profile";
    case vorex_status::not_connected: return "Not connected";
    case vorex_status::service_only: return "Connected for service only: no profiles";
    case vorex_status::not_initialised: return "Library not initialised";
    case vorex_status::invalid_argument: return "Invalid argument";
    case vorex_status::send_failed: return "Request not sent";
    case vorex_status::incomplete_image: return "Image incomplete";
    case vorex_status::file_too_large: return "Firmware file of 4 GiB or more";
    case vorex_status::file_read_error: return "Firmware file read error";
    case vorex_status::buffer_too_small: return "Profile larger than the buffers given";
    default: return "Unknown status";
    }
}

int adapter_count() { return current ? current->adapter_count : 0; }

const char* adapter_entry(int index) {
    // Indexes out of range and calls outside init/cleanup get an empty text, not null.
    if (!current || index < 0 || index >= current->adapter_count) return "";
    return current->adapters[index];
}

bool parse_dotted(const char* text, std::uint32_t* address) {
    std::uint8_t octets[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        int digits = 0;
        // The four-digit cap keeps value under 10000, so it cannot wrap: "12345" stops after
        // "1234" and fails because 1234 is over 255.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (value > 255) return false;
        octets[i] = static_cast<std::uint8_t>(value);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    // Copied byte for byte, so the first octet sits at the lowest address whatever the host's byte
    // order.
    std::memcpy(address, octets, 4);
    return true;
}

void initialise() {
    // The new state is built and filled before the lock is taken, so the lock covers only the
    // swap.
    auto s = std::make_unique<running_state>();
    snapshot_adapters(*s);
    // Taken so that a set_error on another thread cannot write into the text while current is
    // replaced.
    std::lock_guard<std::mutex> guard(error_write_lock);
    current = std::move(s);
    // Raised only after current is installed, so a reader that sees running() true finds the
    // buffers present.
    library_running.store(true, std::memory_order_release);
}

void release() {
    std::lock_guard<std::mutex> guard(error_write_lock);
    // Lowered before the reset, so operations that check running() refuse before the state is
    // freed.
    library_running.store(false, std::memory_order_release);
    current.reset();
}

}  // namespace vorex_core
