/*
 * Shared plumbing for the commands that talk to a sensor. Failures become command_error exceptions
 * carrying an exit status. The --serial, --ip and --mac options become a selector, which
 * open_sensor uses to search for the sensor and connect to it. Signal handling, live status lines,
 * output files and input reading are wrapped in objects that put back or release what they hold
 * when destroyed. read_with_retries takes its retry count and verbosity from one function-local
 * static reached through shared(), and a library_scope must live while open_sensor runs.
 */
#include "session.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "failure_text.h"
#include "files.h"
#include "format.h"
#include "udp_table.h"

namespace vorexctl {

namespace {
// Only the handler sets this, and each stop_request constructor resets it; a volatile sig_atomic_t
// is the type the C standard lets a signal handler assign.
volatile std::sig_atomic_t stop_signalled = 0;
void on_stop_signal(int) { stop_signalled = 1; }
}  // namespace

stop_request::stop_request()
    : previous_interrupt_(std::signal(SIGINT, on_stop_signal)), previous_terminate_(std::signal(SIGTERM, on_stop_signal)) {
    // Cleared after both handlers are in place, so a signal caught under an earlier stop_request
    // does not end this collection at once.
    stop_signalled = 0;
}

// Puts back whatever handlers were installed when this object was made, whether default or custom.
stop_request::~stop_request() {
    std::signal(SIGINT, previous_interrupt_);
    std::signal(SIGTERM, previous_terminate_);
}

bool stop_request::requested() const { return stop_signalled != 0; }

shared_options& shared() {
    // Built on the first call and returned to every later one, so options parsed into it before a
    // command runs are the ones read_with_retries sees.
    static shared_options options;
    return options;
}

bool read_with_retries(const std::string& operation, const std::function<bool()>& read) {
    // attempt counts the retries made so far. With retries 3, read runs at most four times, and
    // the messages number the retries 1 of 3 to 3 of 3.
    for (int attempt = 0;; ++attempt) {
        if (read()) return true;
        const vorex_status why = vorex::last_status();
        // Only a failure that lost_on_the_way says went missing in transit is tried again; any
        // other status returns false at once.
        if (!lost_on_the_way(why) || attempt >= shared().retries) return false;
        if (shared().verbose)
            std::fprintf(stderr, "vorexctl: %s: %s; trying again (%d of %d)\n", operation.c_str(),
                         failure_reason(operation, why).c_str(), attempt + 1, shared().retries);
    }
}

void fail(const std::string& message) { throw command_error(exit_failed, message); }
void usage_error(const std::string& message) { throw command_error(exit_usage, message); }

void operation_failed(const std::string& operation) {
    fail(operation + " failed: " + failure_reason(operation, vorex::last_status()));
}

selector selector_options::resolve() const {
    selector s;
    // The serial counts only when --serial was given, so the default 0 never narrows the
    // selection.
    if (serial_given && serial_given->count() > 0) s.serial = serial;
    if (!ip.empty()) {
        std::uint32_t address;
        // The validators have already checked this text; parsing it again here fills the selector
        // and still gives a usage error if unchecked text reaches resolve.
        if (!parse_dotted(ip, &address)) usage_error("--ip: not a dotted IPv4 address: " + ip);
        s.ip = address;
    }
    if (!mac.empty()) {
        mac_address m;
        if (!parse_mac(mac, &m)) usage_error("--mac: not a MAC address such as 02:56:58:00:00:01: " + mac);
        s.mac = m;
    }
    return s;
}

void add_selector_options(CLI::App& command, selector_options& options) {
    const CLI::Validator dotted_address(
        [](std::string& text) {
            std::uint32_t address;
            // An empty string tells CLI11 the value passed; any other text becomes its error
            // message.
            return parse_dotted(text, &address) ? std::string() : "not a dotted IPv4 address: " + text;
        },
        "A.B.C.D");
    const CLI::Validator mac(
        [](std::string& text) {
            mac_address m;
            return parse_mac(text, &m) ? std::string() : "not a MAC address: " + text;
        },
        "MAC");
    options.serial_given =
        command.add_option("--serial", options.serial, "Choose the sensor with this serial number")->group("Sensor");
    command.add_option("--ip", options.ip, "Choose the sensor at this IPv4 address")->check(dotted_address)->group("Sensor");
    command.add_option("--mac", options.mac, "Choose the sensor with this MAC address (02:56:58:00:00:01)")
        ->check(mac)
        ->group("Sensor");
}

library_scope::library_scope() {
    // cleanup runs even when init fails, because no destructor runs for a constructor that throws.
    if (!vorex::init()) {
        vorex::cleanup();
        fail("the library could not start the socket layer");
    }
}

library_scope::~library_scope() { vorex::cleanup(); }

namespace {

// A data port that another program holds is the usual reason connect
// fails (a second vorexctl view or stream); name the port and its holder.
[[noreturn]] void connect_failed(vorex& sensor) {
    const std::uint16_t port = sensor.info().data_port;
    // A holder is looked up only when binding the data socket failed. port_holder with no address
    // matches the port on any address, and an empty result falls back to the generic message.
    const std::string holder = vorex::last_status() == vorex_status::bind_data_socket ? port_holder(port) : "";
    if (holder.empty()) operation_failed("connect");
    fail("connect failed: UDP port " + std::to_string(port) + " (the sensor's data port) is held by " + holder);
}

}  // namespace

std::shared_ptr<vorex> open_sensor(const selector& wanted, connection link) {
    // A sensor busy for longer than the search's 100 ms window misses one
    // round; asking again costs little next to a command that fails.
    constexpr int search_rounds = 3;
    std::vector<std::shared_ptr<vorex>> found;
    selection chosen;
    // Stops after the first round whose records select_sensor accepts. found keeps that round's
    // list, so chosen.index indexes the same vector.
    for (int round = 0; round < search_rounds && chosen.index < 0; ++round) {
        found = vorex::search();
        std::vector<vorex_device_info_t> records;
        for (const auto& s : found) records.push_back(s->info());
        chosen = select_sensor(records, wanted);
    }
    // After three rounds without a match, the command fails with the selection's own error text.
    if (chosen.index < 0) fail(chosen.error);
    std::shared_ptr<vorex> sensor = found[static_cast<std::size_t>(chosen.index)];
    // connection::none returns the sensor unconnected, profiles takes a full connection and
    // explains a held data port, and service connects with vorex::service_only.
    if (link == connection::profiles && !sensor->connect()) connect_failed(*sensor);
    if (link == connection::service && !sensor->connect(vorex::service_only)) operation_failed("connect");
    return sensor;
}

std::function<void()> command_registry::chosen() const {
    // The first registered subcommand that CLI11 reports as parsed wins.
    for (const auto& [command, run] : entries_)
        if (command->parsed()) return run;
    return {};
}

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

live_line::live_line(std::chrono::milliseconds period, at_end end)
    : live_(is_terminal(stderr)), period_(period), end_(end) {}

live_line::~live_line() {
    // A kept line gets its newline only if something was drawn, so nothing is printed when stderr
    // is not a terminal.
    if (end_ == at_end::clear) clear();
    else if (drawn_) std::fputs("\n", stderr);
}

void live_line::show(const std::string& text, bool now) {
    const auto t = std::chrono::steady_clock::now();
    if (!live_ || (!now && t - last_ < period_)) return;
    // \r returns to the start of the line and \x1b[K erases whatever a longer earlier text left to
    // its right.
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    last_ = t;
    drawn_ = true;
}

void live_line::clear() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
}

output_file::output_file(const std::string& path)
    : name_(path.empty() || path == "-" ? "standard output" : path),
      file_(path.empty() || path == "-" ? stdout : create_file(path)) {
    if (!file_) fail(create_error(path));
}

output_file::~output_file() {
    // stdout is never closed. After finish, file_ is null for files, so the destructor does not
    // close them a second time.
    if (file_ && file_ != stdout) std::fclose(file_);
}

void output_file::write(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) fail("cannot write " + name_ + ": " + std::strerror(errno));
}

void output_file::finish() {
    std::FILE* f = file_;
    // file_ is dropped before closing so the destructor cannot close the stream again, even when
    // this call fails; stdout stays usable for later writes.
    if (f != stdout) file_ = nullptr;
    // fflush pushes out buffered bytes whose write errors would otherwise go unseen, and ferror
    // catches any earlier failure on the stream.
    const bool written = std::fflush(f) == 0 && !std::ferror(f);
    const bool closed = f == stdout || std::fclose(f) == 0;
    if (!written || !closed) fail("cannot write " + name_ + ": " + std::strerror(errno));
}

std::string read_input(const std::string& path) {
    const bool standard_input = path == "-";
    // Standard input gets a null owner, which unique_ptr never passes to fclose, so stdin stays
    // open.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(standard_input ? nullptr : std::fopen(path.c_str(), "rb"),
                                                          &std::fclose);
    std::FILE* f = standard_input ? stdin : owned.get();
    // An input the command cannot use is the user's to mend, as a usage
    // error is.
    if (!f) usage_error("cannot read " + path + ": " + std::strerror(errno));
    std::string contents;
    char block[4096];
    // Reads 4096-byte blocks until fread returns 0, which means either end of file or an error;
    // the ferror below tells the two apart.
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) contents.append(block, n);
    if (std::ferror(f)) usage_error("cannot read " + path + ": " + std::strerror(errno));
    return contents;
}

}  // namespace vorexctl
