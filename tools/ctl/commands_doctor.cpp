// doctor: what makes this host lose or miss a sensor's data, one line per
// check with how to mend it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "commands.h"
#include "doctor_checks.h"
#include "host_network.h"
#include "option_checks.h"
#include "udp_table.h"

namespace vorexctl {

namespace {

struct doctor_options {
    selector_options sensor;
    double rate = 20000;
};

long read_number(const char* path) {
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

// Whether this process may pass over net.core.rmem_max (CAP_NET_ADMIN),
// as the library then does.
bool may_force_buffer() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> 12) & 1;
    return false;
}

std::vector<std::uint32_t> address_values(const std::vector<host_address>& addresses) {
    std::vector<std::uint32_t> out;
    for (const host_address& a : addresses) out.push_back(a.address);
    return out;
}

// The port profiles go to when the sensor keeps its default, and the
// port discovery asks on: what a host without a sensor found can check.
constexpr std::uint16_t usual_data_port = 50020;
constexpr std::uint16_t discovery_port = 50011;
// What connect asks for on the data socket.
constexpr long library_receive_buffer = 4L * 1024 * 1024;

// The output of a command, or "" when it cannot run.
std::string output_of(const std::string& command) {
    std::string text;
    if (std::FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, p)) > 0;) text.append(block, n);
        pclose(p);
    }
    return text;
}

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

check_result check_port_holders(std::uint16_t port) {
    const std::string holder = port_holder(port);
    if (!holder.empty())
        return {false, "data port",
                "UDP port " + std::to_string(port) + " is already held by " + holder +
                    "; the profiles reach only one of the two",
                "stop that program, or give the sensor another data port"};
    return {true, "data port", "UDP port " + std::to_string(port) + " is free", ""};
}

check_result check_firewall(const std::vector<std::uint16_t>& ports) {
    std::string tools;
    for (const char* tool : {"nft", "iptables"}) {
        if (!on_path(tool)) continue;
        tools += tools.empty() ? tool : std::string(" and ") + tool;
        const std::string rule =
            dropping_rule(output_of(std::string(tool) + (tool[0] == 'n' ? " list ruleset" : " -S")), ports);
        if (!rule.empty())
            return {false, "firewall", std::string(tool) + " drops the sensor's traffic: " + rule,
                    "accept UDP to ports " + std::to_string(ports[0]) + " and " + std::to_string(ports[1]) +
                        " before that rule"};
    }
    return {true, "firewall", tools.empty() ? "neither nft nor iptables is installed; nothing to check"
                                             : "no rule of " + tools + " drops the sensor's ports",
            ""};
}

check_result check_profiles(vorex& sensor) {
    if (!sensor.connect()) return {false, "profiles", std::string("connect failed: ") + sensor.error_msg(), "see the checks above"};
    vorex_profile profile;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until)
        if (sensor.get_result(profile))
            return {true, "profiles", "a profile of type " + std::to_string(profile.header.data_type) + " arrived", ""};
    return {false, "profiles", "no profile within 1 s of connecting",
            "make the sensor stream to this host's data port (its stream parameters), and see the checks above"};
}

check_result check_addresses(const std::vector<host_address>& addresses) {
    const std::string from = searched_from(addresses);
    if (from.empty())
        return {false, "addresses", "no IPv4 address but 127.0.0.1, which discovery skips",
                "link this host to the sensor's network and give it an address in the sensor's subnet"};
    return {true, "addresses", "searching from " + from, ""};
}

// The buffer a data socket would get here: the library's request, capped
// by net.core.rmem_max unless this process may pass over it (as Linux
// reports it: twice what it grants).
long expected_receive_buffer(long rmem_max, bool may_force) {
    const long granted = may_force || rmem_max < 0 ? library_receive_buffer : std::min(rmem_max, library_receive_buffer);
    return 2 * granted;
}

// The data socket's buffer, once connect has opened it; when another
// program holds the data port there is none to judge, and that is said.
check_result check_data_socket_buffer(std::uint16_t data_port, double rate) {
    const long own = own_receive_buffer_on_port(data_port);
    const std::string holder = own < 0 ? port_holder(data_port) : "";
    if (!holder.empty())
        return {false, "receive buffer",
                "not judged: UDP port " + std::to_string(data_port) + " (the sensor's data port) is held by " + holder +
                    ", so this host's data socket could not open",
                "stop that program, or read the sensor beside it with commands that need no profiles"};
    return check_receive_buffer(own, read_number("/proc/sys/net/core/rmem_max"), may_force_buffer(), rate);
}

int print_checks(const std::vector<check_result>& results) {
    int failed = 0;
    for (const check_result& r : results) {
        std::printf("%s\n", check_line(r).c_str());
        failed += !r.ok;
    }
    std::fflush(stdout);
    return failed;
}

// Everything that needs no sensor, then the verdict that none answered.
[[noreturn]] void doctor_without_sensor(const std::string& why, double rate) {
    const std::vector<host_address> addresses = host_addresses();
    const long rmem_max = read_number("/proc/sys/net/core/rmem_max");
    const int failed = print_checks({check_addresses(addresses),
                                     check_receive_buffer(expected_receive_buffer(rmem_max, may_force_buffer()),
                                                          rmem_max, may_force_buffer(), rate),
                                     check_port_holders(usual_data_port),
                                     check_firewall({usual_data_port, discovery_port})});
    fail(why + (failed ? " (and " + std::to_string(failed) + " of the checks above failed)" : ""));
}

void run_doctor(const doctor_options& o) {
    library_scope library;
    std::shared_ptr<vorex> sensor;
    try {
        sensor = open_sensor(o.sensor.resolve(), connection::none);
    } catch (const command_error& e) {
        if (e.status != exit_failed) throw;
        doctor_without_sensor(e.what(), o.rate);
    }
    const vorex_device_info_t info = sensor->info();
    std::vector<check_result> results;
    results.push_back(check_local_address(address_values(host_addresses()), info.ip_address, info.subnet_mask));
    results.push_back(check_port_holders(info.data_port));
    results.push_back(check_firewall({info.data_port, info.service_port}));
    results.push_back(check_profiles(*sensor));
    // What the library's data socket got, read once it is open.
    results.insert(results.begin(), check_data_socket_buffer(info.data_port, o.rate));
    const int failed = print_checks(results);
    if (failed) fail(std::to_string(failed) + " of " + std::to_string(results.size()) + " checks failed");
}

}  // namespace

void add_doctor_command(CLI::App& app, command_registry& registry) {
    auto doctor = std::make_shared<doctor_options>();
    CLI::App* d = app.add_subcommand("doctor", "Check what would make this host lose or miss the sensor's data");
    add_selector_options(*d, doctor->sensor);
    d->add_option("--rate", doctor->rate, "Profiles per second the sensor is expected to send")
        ->check(positive_number())
        ->capture_default_str();
    registry.add(d, [doctor] { run_doctor(*doctor); });
}

}  // namespace vorexctl
