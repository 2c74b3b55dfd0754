// The built vorexctl program run as a subprocess against the simulated
// sensor. Each case enters a private network namespace of its own before
// it starts the program, which inherits it: the program's discovery
// broadcasts never leave it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <tiffio.h>

#include "format.h"
#include "hexdump.h"
#include "section.h"
#include "sim/profile_scene.h"
#include "sim/rig_scene.h"
#include "support/test_support.h"
#include "udp_table.h"

// The test's environment, handed unchanged to every spawned program.
extern char** environ;

namespace vorex_test {
namespace {

using vorex_sim::device_config;
using vorex_sim::sensor_sim;

// The host reaches the sensors' subnet 198.18.1.0/24 through v1; v0 is a
// second adapter in another subnet, whose broadcasts no sensor answers.
const std::vector<std::string> sensor_network = {
    "ip link set lo up",
    "ip link add v0 type veth peer name v1",
    "ip addr add 198.18.0.1/24 brd + dev v0",
    "ip addr add 198.18.1.1/24 brd + dev v1",
    "ip addr add 198.18.1.2/24 brd + dev v1",
    "ip link set v0 up",
    "ip link set v1 up",
};

// The longest any spawned program may run before it is killed and the case fails; it also bounds
// the polling loops that wait on spawned programs.
constexpr auto program_limit = std::chrono::seconds(60);

// What a finished run left behind: its exit status and the whole text of its standard output and
// standard error.
struct run_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Reads the whole file as bytes; a missing file gives an empty string, which the polling loops
// rely on before the program has written anything.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents, creating it when needed; the temporary stream is flushed and
// closed at the end of the statement.
void put_file(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// Splits on newlines; a last line without a newline is still returned, and a trailing newline adds
// no empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Owns a posix_spawn file-actions list for its lifetime; copying is deleted because two owners
// would destroy the same list twice.
class spawn_actions {
public:
    spawn_actions() { posix_spawn_file_actions_init(&actions_); }
    ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The controlling side of a pseudo-terminal; the program opens the other
// side by name.
struct terminal_side {
    // -1 until open succeeds; the destructor closes it only then.
    int master = -1;
    std::string name;

    bool open() {
        // Non-blocking, so drain returns as soon as nothing is pending instead of waiting;
        // O_NOCTTY keeps the test from taking this terminal as its controlling one.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        // The name of the other side, which the spawned program opens as its standard error.
        name = ptsname(master);
        return true;
    }
    // Appends what the program wrote so far.
    void drain(std::string& screen) const {
        // A terminal that was never opened has nothing to read.
        if (master < 0) return;
        char block[4096];
        // Reads until read returns 0 or -1; on the non-blocking side that happens as soon as no
        // bytes are waiting.
        for (ssize_t n; (n = read(master, block, sizeof block)) > 0;) screen.append(block, static_cast<std::size_t>(n));
    }
    ~terminal_side() {
        if (master >= 0) close(master);
    }
};

// A simulated sensor with its serial, an address in a /24 subnet, its data port and a MAC whose
// last byte is `mac_last`; the other MAC bytes keep the config's defaults.
device_config sensor(std::uint32_t serial, const char* ip, std::uint8_t mac_last, std::uint16_t data_port) {
    device_config c;
    c.serial = serial;
    c.ip_address = ipv4(ip);
    c.subnet_mask = ipv4("255.255.255.0");
    c.data_port = data_port;
    c.mac[5] = mac_last;
    c.commit_delay = std::chrono::milliseconds(50);
    return c;
}

class cli_test : public ::testing::Test {
protected:
    // Each case gets a network namespace and a temporary directory of its own; either ASSERT
    // failing ends the case before its body runs.
    void SetUp() override {
        ASSERT_TRUE(enter_private_network(sensor_network));
        ASSERT_TRUE(wait_for_adapters(4));
        // mkdtemp replaces the XXXXXX in place, so the buffer then holds the created directory's
        // name.
        char pattern[] = "/tmp/vorexctl-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The simulator is stopped first, since its devices were given `dir` as their state
        // directory.
        sim.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // One sensor, serial 1001 at 198.18.1.1, profiles to host port 50020.
    void start_sensor() { start_sensors({sensor(1001, "198.18.1.1", 0x01, 50020)}); }
    void start_sensors(std::vector<device_config> configs) {
        // Each sensor keeps its state files, such as sensor-1001.params, in the case's own
        // directory.
        for (auto& c : configs) c.state_dir = dir;
        // Replaces any simulator this case started before.
        sim = std::make_unique<sensor_sim>(configs, true);
    }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Runs vorexctl with `args`, standard input from `input`, and waits for
    // it (a minute at most: a program that hangs is killed and fails). With
    // `terminal`, its standard error is a pseudo-terminal, where the
    // program draws its live lines.
    run_result run(const std::vector<std::string>& args, const std::string& input = "", bool terminal = false) {
        return run_program(VOREXCTL_PROGRAM, args, input, terminal);
    }
    run_result run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input = "", bool terminal = false) {
        // Standard input always comes from a file, empty when no input is given, so the program
        // never waits on the test's own input.
        put_file(path("stdin"), input);
        terminal_side tty;
        // Without a pseudo-terminal the case fails and the result keeps status -1 and empty
        // output.
        if (terminal && !tty.open()) {
            ADD_FAILURE() << "no pseudo-terminal";
            return {};
        }
        spawn_actions actions;
        // Descriptor 0 is opened from the input file and 1 and 2 are truncated, so each run's
        // files hold only that run's output; two runs within one case therefore must not overlap.
        posix_spawn_file_actions_addopen(actions.get(), 0, path("stdin").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions.get(), 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (terminal)
            posix_spawn_file_actions_addopen(actions.get(), 2, tty.name.c_str(), O_WRONLY | O_NOCTTY, 0);
        else
            posix_spawn_file_actions_addopen(actions.get(), 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        run_result r;
        const pid_t pid = spawn(program, args, actions);
        // A program that could not start leaves status -1 and empty output.
        if (pid <= 0) return r;
        int status = 0;
        const auto give_up = std::chrono::steady_clock::now() + program_limit;
        std::string screen;
        // Polls every 5 ms instead of blocking in waitpid, so the terminal is read while the
        // program runs and its writes there are not held up by unread output.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            tty.drain(screen);
            if (std::chrono::steady_clock::now() > give_up) {
                // Past the limit the program is killed and reaped; ended by the signal, it then
                // reports -1.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "vorexctl did not finish within a minute";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // One last drain picks up what was written just before the exit.
        tty.drain(screen);
        // A program ended by a signal reports -1, never an exit status it did not give.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = file_text(path("stdout"));
        // With a terminal, standard error is what the program drew there, carriage returns
        // included.
        r.err = terminal ? screen : file_text(path("stderr"));
        return r;
    }

    // Starts `program` with `args` and the files `actions` opens; 0 when it
    // could not start.
    static pid_t spawn(const std::string& program, const std::vector<std::string>& args, spawn_actions& actions) {
        // argv[0] is the program path itself, followed by the arguments.
        std::vector<std::string> words = {program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // posix_spawn wants non-const char*; the strings in `words` outlive the call.
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return 0;
        }
        return pid;
    }

    // An operation that failed or a usage error: one line on stderr.
    static void expect_one_line_error(const run_result& r, int status, const std::string& line) {
        // On a wrong status the program's error text is shown with it.
        EXPECT_EQ(r.status, status) << r.err;
        // The whole of standard error must be that single line behind the program's name, newline
        // included.
        EXPECT_EQ(r.err, "vorexctl: " + line + "\n");
    }

    // The case's temporary directory; empty only when SetUp stopped before creating it.
    std::string dir;
    // The simulated sensors; null until the case starts some.
    std::unique_ptr<sensor_sim> sim;
};

// --- search and selection -----------------------------------------------------

TEST_F(cli_test, search_lists_the_sensor_as_a_table_and_as_json) {
    start_sensor();
    // The simulator's service port is chosen at run time, so the expected row takes it from the
    // running sensor.
    const std::string service_port = std::to_string(sim->service(0).local().port);
    const run_result table = run({"search"});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto rows = lines_of(table.out);
    // A heading row and one row for the single sensor.
    ASSERT_EQ(rows.size(), 2u) << table.out;
    EXPECT_EQ(rows[0].substr(0, 6), "SERIAL");
    std::istringstream row(rows[1]);
    // The row is split on whitespace, so the check does not depend on column widths.
    std::vector<std::string> cells{std::istream_iterator<std::string>(row), std::istream_iterator<std::string>()};
    // The MAC ends in the 01 given to sensor(), and 50020 is its data port.
    EXPECT_EQ(cells, (std::vector<std::string>{"1001", "198.18.1.1", "255.255.255.0", "02:56:58:00:00:01",
                                               service_port, "50020", "1400"}));

    const run_result json = run({"search", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Compact JSON, one array on one line, with the keys in this order.
    EXPECT_EQ(json.out, "[{\"serial\":1001,\"ip\":\"198.18.1.1\",\"mask\":\"255.255.255.0\",\"mac\":\"02:56:58:00:00:01\","
                        "\"service_port\":" + service_port + ",\"data_port\":50020,\"image_packet_size\":1400}]\n");
    // Nothing goes to standard error when a sensor is found.
    EXPECT_EQ(json.err, "");
}

TEST_F(cli_test, several_sensors_need_a_choice_by_serial_ip_or_mac) {
    // Two sensors, so any command that talks to one must be told which.
    start_sensors({sensor(1001, "198.18.1.1", 0x01, 50020), sensor(1002, "198.18.1.2", 0x02, 50021)});
    // Without a choice the command fails with status 1 and lists every sensor found with its
    // address.
    expect_one_line_error(run({"info"}), 1,
                          "2 found (1001 at 198.18.1.1, 1002 at 198.18.1.2); choose one with --serial, --ip or --mac");
    const struct {
        std::vector<std::string> args;
        const char* ip;
    } choices[] = {
        {{"info", "--serial", "1002"}, "198.18.1.2"},
        {{"info", "--ip", "198.18.1.1"}, "198.18.1.1"},
        {{"info", "--mac", "02:56:58:00:00:02"}, "198.18.1.2"},
    };
    // Each way of choosing must pick the sensor with that address, as the ip line of the info
    // output shows.
    for (const auto& c : choices) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("ip:                ") + c.ip + "\n"), std::string::npos) << r.out;
    }
    // A serial that matches none is an error that still says how many were found.
    expect_one_line_error(run({"info", "--serial", "7"}), 1, "no sensor with serial 7 (2 found)");
    // A command that talks to the chosen sensor really reaches that one.
    const run_result sysmon = run({"params", "get", "--serial", "1002", "--group", "sysmon", "--hex"});
    ASSERT_EQ(sysmon.status, 0) << sysmon.err;
    // Only the chosen sensor's service port saw traffic; service(0) belongs to the other sensor.
    EXPECT_FALSE(sim->service(1).wire().empty());
    EXPECT_TRUE(sim->service(0).wire().empty());
}

TEST_F(cli_test, no_sensor_is_an_empty_search_and_a_failed_command) {
    // No simulator runs in this case, so nothing answers discovery.
    const run_result search = run({"search"});
    EXPECT_EQ(search.status, 0);
    EXPECT_EQ(lines_of(search.out).size(), 1u) << "the heading alone";
    // The hint names every local address searched from, with its adapter, in this order.
    EXPECT_EQ(search.err, "no sensor found; searched from 198.18.1.1/24 (v1), 198.18.1.2/24 (v1), 198.18.0.1/24 (v0)\n"
                          "check: the sensor is powered and linked to one of these networks, with an address in one "
                          "of these subnets; `vorexctl doctor` checks this host; a simulated sensor needs an address "
                          "of its own (vorex-sim --ip, in a private network namespace: see the README)\n");
    // With nothing found the JSON is an empty array, and search still succeeds.
    EXPECT_EQ(run({"search", "--json"}).out, "[]\n");
    // Commands that need a sensor fail with status 1 where search succeeds with an empty list.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info"}, {"params", "get", "--hex"},
                                                 {"image", "--out", "x.png"}, {"log"}})
        expect_one_line_error(run(args), 1, "no sensor found");

    // The doctor runs every check that needs no sensor before it says so.
    const run_result doctor = run({"doctor"});
    EXPECT_EQ(doctor.status, 1);
    EXPECT_EQ(doctor.err, "vorexctl: no sensor found\n");
    const auto checks = lines_of(doctor.out);
    // Only the four checks that need no sensor are printed, all passing; the missing sensor goes
    // to standard error with status 1.
    ASSERT_EQ(checks.size(), 4u) << doctor.out;
    EXPECT_EQ(checks[0], "ok    addresses: searching from 198.18.1.1/24 (v1), 198.18.1.2/24 (v1), 198.18.0.1/24 (v0)");
    // The receive buffer and firewall lines are checked by prefix only, since their text depends
    // on the host.
    EXPECT_EQ(checks[1].rfind("ok    receive buffer: ", 0), 0u) << checks[1];
    EXPECT_EQ(checks[2], "ok    data port: UDP port 50020 is free");
    EXPECT_EQ(checks[3].rfind("ok    firewall: ", 0), 0u) << checks[3];
}

// --- exit status and usage --------------------------------------------------------

// Both programs check their whole command line before they search or
// bind anything, and say what is wrong in one line behind their name.
TEST_F(cli_test, bad_usage_exits_with_2_and_one_line_before_any_search) {
    // A sensor runs so the test can show afterwards that no usage error reached it.
    start_sensor();
    // 81 zero bytes, one short of the 82 the sysmon group takes in the expected error below.
    put_file(path("short.bin"), std::string(81, '\0'));
    put_file(path("empty.bin"), "");
    // Named copies of the program paths, since the cases table holds references to them.
    const std::string ctl = VOREXCTL_PROGRAM, sim_program = VOREX_SIM_PROGRAM;
    const struct {
        const std::string& program;
        std::vector<std::string> args;
        std::string error;  // empty: any one line
    } cases[] = {
        {ctl, {}, "choose a command: search, info, stream, plot, image, scan, params, reboot, firmware, log, view, record, doctor, align"},
        {ctl, {"bogus"}, "The following argument was not expected: bogus"},
        {ctl, {"params"}, "params: choose one of get, set, flush"},
        {ctl, {"params", "reset"}, "The following argument was not expected: reset"},
        {ctl, {"firmware", "upload"}, "FILE is required"},
        {ctl, {"firmware", "upload", path("empty.bin")}, path("empty.bin") + " is empty: there is no firmware to upload"},
        {ctl, {"firmware", "upload", dir}, "FILE: File is actually a directory: " + dir},
        {ctl, {"firmware", "upload", path("missing.bin")}, ""},
        {ctl, {"stream", "--format", "xml"}, "--format: xml not in {csv,json}"},
        {ctl, {"stream", "--count", "many"}, "--count: must be a whole number of 0 or more, not many"},
        {ctl, {"stream", "--count", "-1"}, "--count: must be a whole number of 0 or more, not -1"},
        {ctl, {"stream", "--duration", "-0.5"}, "--duration: must be a number of 0 or more, not -0.5"},
        {ctl, {"stream", "--idle", "0"}, "--idle: must be a number more than 0, not 0"},
        {ctl, {"record", "--out", "x.pcap", "--count", "-1"}, "--count: must be a whole number of 0 or more, not -1"},
        {ctl, {"record", "--out", "x.pcap", "--duration", "1e999"}, "--duration: must be a number of 0 or more, not 1e999"},
        {ctl, {"log", "--from", "-1"}, "--from: must be a whole number of 0 or more, not -1"},
        {ctl, {"doctor", "--rate", "-3"}, "--rate: must be a number more than 0, not -3"},
        {ctl, {"plot", "--out", "plot.txt"}, "--out must name a .svg or .png file: plot.txt"},
        {ctl, {"image", "--out", "image.jpg"}, "--out must name a .png or .pgm file: image.jpg"},
        {ctl, {"image"}, "--out is required"},
        {ctl, {"scan", "--out", "part.tiff"}, "give --count or --duration"},
        {ctl, {"scan", "--count", "9", "--out", "part.jpg"}, "--out must name a .tiff, .png, .ply, .pcd or .csv file: part.jpg"},
        {ctl, {"scan", "--count", "9", "--gray16", "--out", "part.tiff"}, "--gray16 needs a .png file"},
        {ctl, {"scan", "--count", "9", "--metres", "--out", "part.png"}, "--metres needs a .ply, .pcd or .csv file"},
        {ctl, {"scan", "--count", "0", "--out", "part.png"}, "--count: must be a whole number of 1 or more, not 0"},
        {ctl, {"scan", "--count", "9", "--x-step", "0", "--out", "part.png"}, "--x-step: must be a number more than 0, not 0"},
        {ctl, {"scan", "--count", "9", "--pitch", "1", "--speed", "2", "--out", "part.png"}, ""},
        {ctl, {"scan", "--count", "9", "--duration", "2", "--out", "part.png"}, ""},
        {ctl, {"info", "--ip", "198.18.1"}, "--ip: not a dotted IPv4 address: 198.18.1"},
        {ctl, {"info", "--mac", "02:56"}, "--mac: not a MAC address: 02:56"},
        {ctl, {"params", "get", "--group", "nosuch"}, ""},
        {ctl, {"params", "set", "--group", "sysmon", "--in", path("short.bin")},
         path("short.bin") + " holds 81 bytes; the sysmon group takes 82"},
        {ctl, {"params", "set", "--in", path("missing.bin")}, "cannot read " + path("missing.bin") + ": No such file or directory"},
        {sim_program, {"--data-port", "70000"}, "--data-port: must be a whole number from 1 to 65535, not 70000"},
        {sim_program, {"--service-port", "-1"}, "--service-port: must be a whole number from 0 to 65535, not -1"},
        {sim_program, {"-n", "2", "--data-port", "65535"}, "--data-port: 2 sensors from port 65535 run past 65535"},
        {sim_program, {"--faults", "drop=2"}, "--faults: fault 'drop' is a chance from 0 to 1, not 2"},
        {sim_program, {"--faults", "drop=0.1,bogus=1"}, "--faults: unknown fault 'bogus'"},
        {sim_program, {"--speed", "2"}, "--speed needs --replay or --scene part"},
        {sim_program, {"--scene", "part", "--speed", "0"}, "--speed: must be a number more than 0, not 0"},
        {sim_program, {"--loop"}, "--loop needs --replay"},
        {sim_program, {"--rate", "0"}, "--rate: must be a number from 0.1 to 100000, not 0"},
        {sim_program, {"--replay", path("short.bin")}, ""},
        {sim_program, {"--bogus"}, "The following argument was not expected: --bogus"},
    };
    // Every case must exit with 2, print nothing on standard output and exactly one line on
    // standard error starting with the program's file name; the full line is compared only where
    // the table gives it.
    for (const auto& c : cases) {
        const std::string name = std::filesystem::path(c.program).filename().string();
        const run_result r = run_program(c.program, c.args);
        // Names the case by its program and first two arguments in any failure.
        SCOPED_TRACE(name + (c.args.empty() ? "" : " " + c.args[0]) + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "") << "nothing started";
        ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.substr(0, name.size() + 2), name + ": ");
        if (!c.error.empty()) {
            EXPECT_EQ(r.err, name + ": " + c.error + "\n");
        }
    }
    // Neither the sensor's service port nor discovery saw any traffic during all the cases above.
    EXPECT_TRUE(sim->service(0).wire().empty()) << "usage errors are found before the sensor is contacted";
    EXPECT_EQ(sim->discovery()->wire_size(), 0u);

    // --help is no usage error: it exits 0 and prints to standard output.
    const run_result help = run({"stream", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--duration"), std::string::npos);
    EXPECT_NE(help.out.find("(0: no limit)"), std::string::npos) << "what 0 means is said";
}

// A sensor that answers discovery but nothing on its service port: each
// command fails with exit status 1 and says what the silence means, and
// an image that never started is not written.
TEST_F(cli_test, a_silent_sensor_is_a_failed_operation_that_says_so) {
    start_sensor();
    // Silence set with a ten-minute window, longer than any timeout of the commands below.
    vorex_sim::fault_config silent;
    silent.silence = 1;
    silent.silence_ms = std::chrono::minutes(10);
    sim->set_faults(silent);
    // Each library call waits its own time, and the error names the call and how long it waited.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"params", "get", "--group", "laser", "--hex"}, "read_laser_params failed: no reply from the sensor within 3000 ms"},
        {{"params", "get", "--hex"}, "read_params failed: no reply from the sensor within 100 ms"},
        {{"reboot"}, "reboot failed: no reply from the sensor within 2000 ms"},
        {{"log"}, "read_log_record_count failed: no reply from the sensor within 100 ms"},
        // The library's get_image fails when no datagram of the image came.
        {{"image", "--out", path("image.png")}, "get_image failed: no complete image from the sensor"},
    };
    for (const auto& c : cases) {
        const run_result r = run(c.args);
        SCOPED_TRACE(c.args[0]);
        expect_one_line_error(r, 1, c.error);
        EXPECT_EQ(r.out, "");
    }
    // The failed image command left no file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path("image.png")));
}

// Where the library has a message of its own, it is passed on as it is.
TEST_F(cli_test, a_failed_operation_exits_with_1_and_the_library_text) {
    start_sensor();
    // 100 bytes of 'x' as the firmware; with the checksum fault set, the upload fails whatever
    // they hold.
    put_file(path("fw.bin"), std::string(100, 'x'));
    sim->device(0).set_checksum_fault(true);
    // The library's text follows the failing call's name unchanged.
    expect_one_line_error(run({"firmware", "upload", path("fw.bin")}), 1, "write_firmware_image failed: CRC does not match");
}

// A data port that another program holds is named with its holder; an
// address the simulator cannot take, with the system's reason.
TEST_F(cli_test, busy_ports_and_foreign_addresses_are_named_with_the_reason) {
    start_sensor();
    // The test itself holds the data port, bound with address 0, while the stream runs.
    vorex_net::handle holder = vorex_net::open_udp();
    ASSERT_TRUE(vorex_net::bind(holder, {0, 50020}));
    // The stream runs while the port is held; its result is checked only once the port is
    // released.
    const run_result r = run({"stream", "--count", "1"});
    // Commands that read no profiles work beside a program holding the port.
    const std::vector<std::vector<std::string>> service_only = {
        {"params", "get", "--group", "laser"}, {"image", "--out", path("beside.pgm")}, {"log"}};
    for (const auto& args : service_only) {
        const run_result beside = run(args);
        EXPECT_EQ(beside.status, 0) << args[0] << ": " << beside.err;
    }
    vorex_net::close(holder);
    // The holder named is this test's own process, by its pid and its program name.
    expect_one_line_error(r, 1, "connect failed: UDP port 50020 (the sensor's data port) is held by process " +
                                    std::to_string(getpid()) + " (cli_commands)");

    // An address no adapter in the namespace has: the simulator cannot bind its service socket
    // there and exits 1 with the system's error text.
    const run_result foreign = run_program(VOREX_SIM_PROGRAM, {"--no-discovery", "--ip", "198.18.9.9"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "vorex-sim: cannot bind the simulated sensor's socket to 198.18.9.9:50030: Cannot assign "
                           "requested address\n");
}

// --- params ---------------------------------------------------------------------

std::vector<std::uint8_t> sysmon_of(const vorex_user_params_t& p) {
    // The sysmon group's raw bytes as a vector, for comparison.
    return std::vector<std::uint8_t>(p.sysmon.bytes, p.sysmon.bytes + sizeof p.sysmon.bytes);
}

TEST_F(cli_test, params_get_returns_the_sensors_bytes_as_hex_or_binary) {
    start_sensor();
    // The parameter block as the simulated device holds it, read directly and not through the
    // program.
    const vorex_user_params_t block = sim->device(0).parameters();

    const run_result hex = run({"params", "get", "--group", "sysmon", "--hex"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    // 82 bytes at 16 a line make five full lines and one of 2 bytes.
    EXPECT_EQ(lines_of(hex.out).size(), 6u) << "82 bytes, 16 a line";
    std::vector<std::uint8_t> read_back;
    std::string error;
    // Parsing the dump back checks both its format and every byte.
    ASSERT_TRUE(vorexctl::parse_hex_dump(hex.out, &read_back, &error)) << error;
    EXPECT_EQ(read_back, sysmon_of(block));

    const run_result binary = run({"params", "get", "--out", path("block.bin")});
    ASSERT_EQ(binary.status, 0) << binary.err;
    const std::string file = file_text(path("block.bin"));
    // Without --group, --out receives the whole block, byte for byte as the device holds it.
    ASSERT_EQ(file.size(), sizeof block);
    EXPECT_EQ(std::memcmp(file.data(), &block, sizeof block), 0);
}

TEST_F(cli_test, params_set_writes_a_group_from_a_hex_dump_and_flushes) {
    start_sensor();
    std::vector<std::uint8_t> changed = sysmon_of(sim->device(0).parameters());
    // XOR with 0x5A changes every byte, so a byte the write skipped cannot go unnoticed.
    for (std::uint8_t& b : changed) b = static_cast<std::uint8_t>(b ^ 0x5A);
    // The dump is headed by a comment line, so the parser must skip lines beginning with #.
    put_file(path("sysmon.hex"), "# edited\n" + vorexctl::hex_dump(changed.data(), changed.size()));

    const run_result r = run({"params", "set", "--group", "sysmon", "--in", path("sysmon.hex"), "--hex", "--flush"});
    ASSERT_EQ(r.status, 0) << r.err;
    const vorex_user_params_t after = sim->device(0).parameters();
    EXPECT_EQ(sysmon_of(after), changed);
    // The flush made the sensor persist the whole block as it now stands.
    const std::string stored = file_text(path("sensor-1001.params"));
    // The stored file is the whole block, not just the group that was written.
    ASSERT_EQ(stored.size(), sizeof after);
    EXPECT_EQ(std::memcmp(stored.data(), &after, sizeof after), 0);

    // The whole block from standard input, binary.
    std::string block(sizeof(vorex_user_params_t), '\0');
    // Bytes 0 to 250, repeating, so a shifted or dropped byte changes the comparison.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i % 251);
    // --in - reads the block from standard input, which is `block` here.
    ASSERT_EQ(run({"params", "set", "--in", "-"}, block).status, 0);
    const vorex_user_params_t whole = sim->device(0).parameters();
    EXPECT_EQ(std::memcmp(block.data(), &whole, sizeof whole), 0);
}

// --- stream, plot and image ---------------------------------------------------------

constexpr std::uint16_t data_port = 50020;

// Sends `datagrams` to the host's data port round and round, one every
// `gap`, from the sensor's address, until destroyed.
class profile_sender {
public:
    // The socket is bound to the sensor's address with port 0, so the datagrams come from that
    // address with some free source port; `datagrams` is copied into the thread and must not be
    // empty, or the modulo would divide by zero.
    profile_sender(std::vector<bytes> datagrams, std::chrono::milliseconds gap)
        : socket_({ipv4("198.18.1.1"), 0}), thread_([this, datagrams, gap] {
              // stop_ is checked before each send, so once the destructor sets it, at most one
              // more send and one more `gap` pass before the thread ends.
              for (std::size_t i = 0; !stop_; ++i) {
                  socket_.send(datagrams[i % datagrams.size()], {ipv4("198.18.1.1"), data_port});
                  std::this_thread::sleep_for(gap);
              }
          }) {}
    ~profile_sender() {
        stop_ = true;
        thread_.join();
    }

private:
    vorex_sim::udp_endpoint socket_;
    std::atomic<bool> stop_{false};
    // Declared last, so the socket and the flag are initialised before the thread that uses them
    // starts.
    std::thread thread_;
};

// Profile 7 of the simulated scene as type 19, and the points it decodes
// to: one per non-zero Z sample.
const bytes& scene_profile() {
    // Built once, on first use, and shared by every test.
    static const bytes p = vorex_sim::make_profile(19, 7);
    return p;
}
std::vector<vorex_point_t> scene_points() {
    std::vector<vorex_point_t> out;
    const bytes& p = scene_profile();
    // The first 64 bytes are skipped as the header; each sample after it is 4 bytes, a signed
    // 16-bit X then an unsigned 16-bit Z, both little-endian, and a tail shorter than 4 bytes is
    // ignored.
    for (std::size_t at = 64; at + 4 <= p.size(); at += 4) {
        const std::uint16_t rz = vorex_wire::load_u16_le(&p[at + 2]);
        const auto rx = static_cast<std::int16_t>(vorex_wire::load_u16_le(&p[at]));
        // A Z of 0 yields no point; the raw values are scaled by the scene's factors and divisor
        // into millimetres.
        if (rz != 0)
            out.push_back({static_cast<double>(rx) * vorex_sim::scene::pair_x_scale / vorex_sim::scene::pair_divisor,
                           vorex_sim::scene::pair_z_scale * static_cast<double>(rz) / vorex_sim::scene::pair_divisor});
    }
    return out;
}
bytes malformed_profile() {
    // Profile 8 with its first byte overwritten by 15, which the program must count as malformed.
    bytes p = vorex_sim::make_profile(19, 8);
    p[0] = 15;
    return p;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Each search starts one past the last match, so overlapping matches count too.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(cli_test, simulators_with_different_serials_are_different_sensors_and_a_busy_address_is_refused) {
    std::vector<pid_t> simulators;
    for (const char* serial : {"1001", "1002"}) {
        spawn_actions quiet;
        // The simulators' output goes to /dev/null; they run until killed at the end of the case.
        posix_spawn_file_actions_addopen(quiet.get(), 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(quiet.get(), 2, "/dev/null", O_WRONLY, 0);
        // serial[3] is the last digit: 1001 takes the first address, 1002 the second.
        const std::string ip = serial[3] == '1' ? "198.18.1.1" : "198.18.1.2";
        simulators.push_back(spawn(VOREX_SIM_PROGRAM,
                                   {"--ip", ip, "--mask", "255.255.255.0", "--serial", serial, "--no-stream"}, quiet));
    }
    // Until both answer: each search that finds fewer asks again.
    run_result found;
    // Up to 50 searches, stopping once two serial keys appear in the JSON.
    for (int search = 0; search < 50 && occurrences(found.out, "\"serial\"") < 2; ++search)
        found = run({"search", "--json"});
    // Each simulator derives its MAC from its serial: 1001 is 0x03e9 and 1002 is 0x03ea, its last
    // two bytes.
    EXPECT_NE(found.out.find("\"serial\":1001,\"ip\":\"198.18.1.1\",\"mask\":\"255.255.255.0\",\"mac\":\"02:56:58:00:03:e9\""),
              std::string::npos) << found.out;
    EXPECT_NE(found.out.find("\"serial\":1002,\"ip\":\"198.18.1.2\",\"mask\":\"255.255.255.0\",\"mac\":\"02:56:58:00:03:ea\""),
              std::string::npos) << found.out;

    // A third simulator on the address and service port the first already holds is refused with
    // status 2, naming the first simulator's pid.
    const run_result busy = run_program(VOREX_SIM_PROGRAM, {"--ip", "198.18.1.1", "--serial", "1003", "--no-stream"});
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err, "vorex-sim: 198.18.1.1:50030 is held by process " + std::to_string(simulators[0]) +
                            " (vorex-sim): choose another --ip or --service-port\n");
    // SIGTERM and a blocking wait for each, so no simulator outlives the case.
    for (pid_t p : simulators) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
}

TEST_F(cli_test, reads_that_change_nothing_are_tried_again_when_a_reply_is_lost) {
    start_sensor();
    vorex_sim::fault_config lossy;
    // A drop chance of 0.6 with a fixed seed, so which replies are lost repeats from run to run.
    lossy.drop = 0.6;
    lossy.seed = 8;
    sim->set_faults(lossy);
    // Counts the 14-byte datagrams on the service port's wire that have these bytes at offsets 0,
    // 10 and 11.
    const auto block_reads = [&] {
        std::size_t n = 0;
        for (const auto& d : sim->service(0).wire())
            n += d.data.size() == 14 && d.data[0] == 0x1C && d.data[10] == 0x50 && d.data[11] == 0x02;
        return n;
    };
    // --retries 9 allows up to ten tries, and --verbose prints a line for each retry.
    const run_result r = run({"--verbose", "--retries", "9", "params", "get", "--hex"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t said = occurrences(r.err, "read_params: no reply from the sensor within 100 ms; trying again (");
    EXPECT_EQ(said, 1u) << "the seed drops the first reply only: " << r.err;
    // Each try sends a new request, so the requests number the retry lines plus one.
    EXPECT_EQ(block_reads(), said + 1) << "one request per try, each on the wire";

    // Cleared so the next count holds only the next run's requests.
    sim->service(0).clear_wire();
    const run_result once = run({"--retries", "0", "params", "get", "--hex"});
    EXPECT_EQ(block_reads(), 1u);
    // With no retries a lost reply fails the run: success must come with empty standard error and
    // failure with an error text, whichever this seed gives.
    EXPECT_EQ(once.status == 0, once.err.empty()) << once.err;
}

TEST_F(cli_test, stream_writes_json_lines_and_counts_malformed_datagrams) {
    start_sensor();
    const std::size_t points = scene_points().size();
    // The scene profile must be large enough for the per-point checks below to mean something.
    ASSERT_GT(points, 1000u);
    // A good and a malformed datagram alternate, one every 3 ms.
    profile_sender sender({scene_profile(), malformed_profile()}, 3ms);
    const run_result r = run({"stream", "--count", "20", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 20u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Profiles are numbered from 0 in the order printed; malformed datagrams take no number.
        const std::string head = "{\"profile\":" + std::to_string(i) + ",\"received_ns\":";
        EXPECT_EQ(lines[i].substr(0, head.size()), head);
        const std::string body = "Z\",\"data_type\":19,\"count\":" + std::to_string(points) + ",\"points\":[[";
        EXPECT_NE(lines[i].find(body), std::string::npos) << lines[i].substr(0, 120);
        // n points joined by "],[" give n - 1 separators.
        EXPECT_EQ(occurrences(lines[i], "],["), points - 1);
        EXPECT_EQ(lines[i].substr(lines[i].size() - 3), "]]}");
    }
    // Every other datagram was malformed: one between each two profiles,
    // and perhaps one before the first.
    unsigned long long malformed = 99, dropped = 99, received = 0;
    double rate = 0, per_profile = 0;
    // The summary line on standard error; all five fields must parse.
    ASSERT_EQ(std::sscanf(r.err.c_str(), "%lf profiles/s  %lf points/profile  %llu malformed  %llu dropped  (%llu received)",
                          &rate, &per_profile, &malformed, &dropped, &received),
              5)
        << r.err;
    EXPECT_EQ(dropped, 0u) << "a 4 MiB buffer, one profile every 3 ms";
    EXPECT_EQ(received, 20u);
    // Every profile carries the full point count, so the average is exact.
    EXPECT_EQ(per_profile, static_cast<double>(points));
    EXPECT_GE(malformed, 19u);
    EXPECT_LE(malformed, 20u);
}

TEST_F(cli_test, stream_writes_csv_for_a_duration_with_a_live_status_line) {
    start_sensor();
    const auto expected = scene_points();
    profile_sender sender({scene_profile()}, 5ms);
    // With a terminal as standard error, the status line is redrawn in place with carriage
    // returns.
    const run_result r = run({"stream", "--duration", "0.8", "--out", path("points.csv")}, "", true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GE(occurrences(r.err, "\r"), 2u) << "redrawn in place while streaming: " << r.err;
    EXPECT_NE(r.err.find("profiles/s  " + std::to_string(expected.size()) + " points/profile  0 malformed"),
              std::string::npos)
        << r.err;

    const auto lines = lines_of(file_text(path("points.csv")));
    // More than a heading plus one profile's rows, so at least two profiles were written.
    ASSERT_GT(lines.size(), 1 + expected.size());
    EXPECT_EQ(lines[0], "profile,received_ns,x,z");
    // Each profile contributes exactly as many rows as it has points.
    ASSERT_EQ((lines.size() - 1) % expected.size(), 0u);
    const auto wall_ns = [] { return std::chrono::system_clock::now().time_since_epoch().count(); };
    for (std::size_t row = 1; row < lines.size(); row += expected.size()) {
        // A profile's rows are contiguous, so row r belongs to profile (r - 1) / points.
        const std::string profile = std::to_string((row - 1) / expected.size());
        // Every point of a profile carries its datagram's arrival, which
        // lies in this run.
        const std::string stamp = lines[row].substr(profile.size() + 1, lines[row].find(',', profile.size() + 1) -
                                                                            profile.size() - 1);
        // The stamp must fall within the last minute, the longest a run may take, and not after
        // now.
        EXPECT_GT(std::stoll(stamp), wall_ns() - 60'000'000'000LL) << lines[row];
        EXPECT_LE(std::stoll(stamp), wall_ns()) << lines[row];
        // The first and last rows of each profile carry the scene's first and last points, written
        // with the program's own number_text.
        EXPECT_EQ(lines[row], profile + "," + stamp + "," + vorexctl::number_text(expected[0].x) + "," +
                                  vorexctl::number_text(expected[0].z));
        const std::size_t last = row + expected.size() - 1;
        EXPECT_EQ(lines[last], profile + "," + stamp + "," + vorexctl::number_text(expected.back().x) + "," +
                                   vorexctl::number_text(expected.back().z));
    }
}

TEST_F(cli_test, stream_fails_when_no_profile_comes) {
    start_sensor();
    // No sender runs, so after 0.5 s without a profile the stream fails and says how many arrived.
    expect_one_line_error(run({"stream", "--idle", "0.5"}), 1, "no profile for 0.5 s (0 received)");
}

// A PNG file read back: its header fields and its grey pixels.
struct png_file {
    // 0 and -1 until read_png fills them, so a failed read fails the header checks.
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = -1;
    std::vector<std::uint8_t> pixels;
};

png_file read_png(const std::string& path) {
    const std::string file = file_text(path);
    png_file out;
    // 33 bytes cover the 8-byte signature and the IHDR chunk; bytes 24 and 25 are its bit depth
    // and colour type, taken straight from the file.
    if (file.size() < 33) {
        ADD_FAILURE() << path << " is not a PNG file";
        return out;
    }
    out.bit_depth = static_cast<std::uint8_t>(file[24]);
    out.colour_type = static_cast<std::uint8_t>(file[25]);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << path << ": " << image.message;
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    // libpng converts to 8-bit grey, so `pixels` has one byte per pixel whatever the file stores.
    image.format = PNG_FORMAT_GRAY;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed at the image's width.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) ADD_FAILURE() << image.message;
    png_image_free(&image);
    return out;
}

TEST_F(cli_test, plot_draws_every_point_of_the_profile) {
    start_sensor();
    const std::size_t points = scene_points().size();
    profile_sender sender({scene_profile()}, 5ms);

    const run_result svg = run({"plot", "--out", path("profile.svg")});
    ASSERT_EQ(svg.status, 0) << svg.err;
    EXPECT_EQ(svg.out, path("profile.svg") + ": sensor 1001, profile type 19, " + std::to_string(points) + " points\n");
    const std::string text = file_text(path("profile.svg"));
    // One circle element per point.
    EXPECT_EQ(occurrences(text, "<circle "), points);
    EXPECT_NE(text.find(">X (mm)</text>"), std::string::npos);
    EXPECT_NE(text.find(">Z (mm)</text>"), std::string::npos);

    ASSERT_EQ(run({"plot", "--out", path("profile.png")}).status, 0);
    const png_file png = read_png(path("profile.png"));
    // The PNG plot is 800 x 500 pixels, 8-bit, colour type 0 (grey).
    EXPECT_EQ(png.width, 800u);
    EXPECT_EQ(png.height, 500u);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 0);
    EXPECT_GT(std::count(png.pixels.begin(), png.pixels.end(), std::uint8_t{40}), static_cast<long>(points))
        << "each point is a dark 3 x 3 mark";
}

TEST_F(cli_test, image_is_written_as_648_by_488_grey_png_and_as_pgm) {
    start_sensor();
    // The image the simulator serves, for the pixel-by-pixel comparison.
    const bytes& truth = vorex_sim::synthetic_image();
    // Row-major, 648 pixels a row.
    auto pixel = [](const std::vector<std::uint8_t>& p, std::size_t x, std::size_t y) { return p[y * 648 + x]; };

    const run_result r = run({"image", "--out", path("image.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path("image.png") + ": 648 x 488, 8-bit grey\n");
    const png_file png = read_png(path("image.png"));
    EXPECT_EQ(png.width, 648u);
    EXPECT_EQ(png.height, 488u);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.colour_type, 0);
    ASSERT_EQ(png.pixels.size(), truth.size());
    // The scene's landmarks, row 0 at the top: the white marker square at
    // the top-left, the gradient rising to the right, the disc reversing it.
    EXPECT_EQ(pixel(png.pixels, 30, 30), 255);
    EXPECT_EQ(pixel(png.pixels, 0, 400), 0);
    EXPECT_EQ(pixel(png.pixels, 647, 400), 255);
    // The centre pixel, inside the disc: the gradient there is 324 * 255 / 647 = 127 in integer
    // division, reversed to 255 - 127 = 128.
    EXPECT_EQ(pixel(png.pixels, 324, 244), 255 - 324 * 255 / 647);
    EXPECT_EQ(pixel(png.pixels, 30, 460), pixel(truth, 30, 460));
    EXPECT_TRUE(png.pixels == truth) << "every pixel as the simulator made it";

    ASSERT_EQ(run({"image", "--out", path("image.pgm")}).status, 0);
    const std::string pgm = file_text(path("image.pgm"));
    // Binary PGM: P5, width and height, a maximum of 255, then the raw pixels.
    const std::string head = "P5\n648 488\n255\n";
    ASSERT_EQ(pgm.size(), head.size() + truth.size());
    EXPECT_EQ(pgm.substr(0, head.size()), head);
    EXPECT_EQ(std::memcmp(pgm.data() + head.size(), truth.data(), truth.size()), 0);
}

// --- firmware and log -------------------------------------------------------------

std::string firmware_file(const std::string& path, std::size_t size) {
    // Byte i is (i * 31 + i / 256) & 0xFF, a pattern that shifts every 256 bytes; at i = 300 that
    // is (9300 + 1) & 0xFF = 85.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 256) & 0xFF);
    put_file(path, bytes);
    return bytes;
}

TEST_F(cli_test, firmware_upload_draws_progress_and_reports_the_checksum_verdict) {
    start_sensor();
    firmware_file(path("fw.bin"), 5000);
    // Run with a terminal, so the progress bar is drawn.
    const run_result r = run({"firmware", "upload", path("fw.bin")}, "", true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("checksum verified"), std::string::npos) << r.out;
    // The bar is redrawn in place and ends full, with bytes, rate and ETA.
    EXPECT_NE(r.err.find("\r[########################] 100%  4.9 KiB / 4.9 KiB  "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/s  ETA 0:00"), std::string::npos) << r.err;
    EXPECT_EQ(sim->device(0).firmware().received, 5000u);
    // An upload alone receives every byte and commits nothing.
    EXPECT_EQ(sim->device(0).firmware().commits, 0u);

    // A commit of its own checks what the sensor holds against the file.
    expect_one_line_error(run({"firmware", "commit"}), 2,
                          "give the uploaded firmware FILE, whose checksum the sensor's must match (or --force)");
    // A different file of 4999 bytes: the commit is refused with status 1, naming both the
    // sensor's checksum and the file's.
    firmware_file(path("other.bin"), 4999);
    const run_result refused = run({"firmware", "commit", path("other.bin")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not committed: the sensor holds an image with checksum 0x"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(path("other.bin") + " has 0x"), std::string::npos) << refused.err;
    EXPECT_EQ(sim->device(0).firmware().commits, 0u);
    // With the uploaded file itself the commit goes ahead and says three lines.
    const run_result commit = run({"firmware", "commit", path("fw.bin")});
    ASSERT_EQ(commit.status, 0) << commit.err;
    const auto said = lines_of(commit.out);
    ASSERT_EQ(said.size(), 3u) << commit.out;
    EXPECT_EQ(said[0].rfind("the sensor holds " + path("fw.bin") + " (checksum 0x", 0), 0u) << said[0];
    EXPECT_EQ(said[1], "the sensor reported completion");
    EXPECT_EQ(said[2].rfind("its log: firmware committed, 5000 bytes", 0), 0u) << said[2];
    EXPECT_EQ(sim->device(0).firmware().commits, 1u);

    // With the checksum fault set, upload with --commit stops at the upload, and the commit count
    // stays 1.
    sim->device(0).set_checksum_fault(true);
    expect_one_line_error(run({"firmware", "upload", path("fw.bin"), "--commit"}), 1,
                          "write_firmware_image failed: CRC does not match");
    EXPECT_EQ(sim->device(0).firmware().commits, 1u) << "no commit after a checksum mismatch";
}

// The log read requests on the wire: the index each asked from.
std::vector<std::uint32_t> log_reads(const vorex_sim::udp_endpoint& service) {
    // Keeps the 18-byte datagrams with these bytes at offsets 10 and 11 and reads the
    // little-endian 32-bit index at offset 14.
    std::vector<std::uint32_t> out;
    for (const auto& d : service.wire())
        if (d.data.size() == 18 && d.data[10] == 0x5E && d.data[11] == 0x17)
            out.push_back(vorex_wire::load_u32_le(d.data.data() + 14));
    return out;
}

vorex_log_record_t record_from_hex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    vorex_log_record_t r{};
    EXPECT_TRUE(vorexctl::parse_hex_dump(hex, &bytes, &error)) << error;
    // A dump of the wrong length is reported; the copy takes at most the record's size, and a
    // short dump leaves the rest zero.
    EXPECT_EQ(bytes.size(), sizeof r.bytes);
    std::memcpy(r.bytes, bytes.data(), std::min(bytes.size(), sizeof r.bytes));
    return r;
}

TEST_F(cli_test, log_prints_the_count_and_every_record_reading_at_most_240_at_a_time) {
    start_sensor();
    // 300 events after the power-on record, more than a single read of 240 can return.
    for (int i = 0; i < 300; ++i) sim->device(0).log_event(100, "event " + std::to_string(i));
    const std::uint32_t total = sim->device(0).log_size();
    ASSERT_EQ(total, 301u);  // the power-on record, then ours

    const run_result all = run({"log", "--hex"});
    ASSERT_EQ(all.status, 0) << all.err;
    const auto lines = lines_of(all.out);
    ASSERT_EQ(lines.size(), 1u + total);
    EXPECT_EQ(lines[0], "records: 301");
    // Record 0, the power-on record, is not checked; record i holds event i - 1.
    for (std::uint32_t i = 1; i < total; ++i) {
        const std::string prefix = std::to_string(i) + ": ";
        ASSERT_EQ(lines[1 + i].substr(0, prefix.size()), prefix);
        const auto entry = vorex_sim::decode_log_record(record_from_hex(lines[1 + i].substr(prefix.size())));
        EXPECT_EQ(entry.text, "event " + std::to_string(i - 1));
        EXPECT_EQ(entry.code, 100);
    }
    // 301 records are read as two requests, from index 0 and from 240.
    EXPECT_EQ(log_reads(sim->service(0)), (std::vector<std::uint32_t>{0, 240}));

    sim->service(0).clear_wire();
    const run_result some = run({"log", "--from", "250", "--count", "3", "--hex"});
    ASSERT_EQ(some.status, 0) << some.err;
    const auto picked = lines_of(some.out);
    ASSERT_EQ(picked.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(picked[1 + i].substr(0, 5), std::to_string(250 + i) + ": ");
    // Records 250 to 252 fit in one request from 250.
    EXPECT_EQ(log_reads(sim->service(0)), (std::vector<std::uint32_t>{250}));

    const run_result past = run({"log", "--from", "400"});
    EXPECT_EQ(past.status, 0);
    // Starting past the end prints only the count and is no error.
    EXPECT_EQ(past.out, "records: 301\n");

    // By default each record's text, then its bytes up to the last non-zero one.
    const run_result readable = run({"log", "--from", "300"});
    ASSERT_EQ(readable.status, 0) << readable.err;
    const auto shown = lines_of(readable.out);
    ASSERT_GE(shown.size(), 3u) << readable.out;
    EXPECT_EQ(shown[1].rfind("300: ", 0), 0u) << shown[1];
    EXPECT_NE(shown[1].find("event 299"), std::string::npos) << shown[1];
    EXPECT_EQ(shown[2].rfind("    0000  ", 0), 0u) << shown[2];
    EXPECT_NE(readable.out.find("|"), std::string::npos);
    const run_result json = run({"log", "--from", "300", "--json"});
    // --json prints one object per record, its index first.
    EXPECT_EQ(lines_of(json.out)[1].rfind("{\"index\":300,\"text\":\"", 0), 0u) << json.out;
}

// --- record ----------------------------------------------------------------------

// The packets in a pcap file (classic format, as libpcap writes it).
std::size_t pcap_packets(const std::string& file) {
    const std::string f = file_text(file);
    std::size_t n = 0;
    // Skips the 24-byte global header; each record's 16-byte header holds at offset 8 the captured
    // length, in host byte order, of the data that follows. A record counts once its header fits,
    // even if its data is cut short.
    for (std::size_t at = 24; at + 16 <= f.size(); ++n) {
        std::uint32_t captured;
        std::memcpy(&captured, f.data() + at + 8, 4);
        at += 16 + captured;
    }
    return n;
}

// With no profile arriving, the first Ctrl-C or SIGTERM ends the recording
// at once, and the discovery exchange captured before it is in the file.
TEST_F(cli_test, record_stops_on_the_first_signal_while_nothing_arrives) {
    start_sensor();
    // Both signals, each on a fresh run that writes the same file.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const std::string out = path("quiet.pcap");
        spawn_actions actions;
        posix_spawn_file_actions_addopen(actions.get(), 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(actions.get(), 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Captures on the loopback adapter, writing to the same stdout and stderr files that run
        // uses.
        const pid_t pid = spawn(VOREXCTL_PROGRAM, {"record", "--out", out, "--interface", "lo"}, actions);
        ASSERT_GT(pid, 0);
        int status = 0;
        const auto give_up = std::chrono::steady_clock::now() + program_limit;
        // Waits until the ready line appears, the program exits early, or the limit passes.
        while (file_text(path("stderr")).find("(Ctrl-C stops)") == std::string::npos &&
               waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        ASSERT_NE(file_text(path("stderr")).find("(Ctrl-C stops)"), std::string::npos) << file_text(path("stderr"));
        // The signal is sent only after capture has begun, so the discovery exchange is already
        // recorded.
        kill(pid, signal);
        // It ends at the signal, not at the next packet: none comes.
        while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        // A program that outlives the limit after the signal is killed and the case fails.
        if (std::chrono::steady_clock::now() >= give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "record did not stop at the signal";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself, unflushed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(path("stderr"));
        const std::size_t packets = pcap_packets(out);
        EXPECT_GE(packets, 2u) << "the discovery request and reply";
        // The summary names the file, the packet count the file really holds, and no profiles.
        EXPECT_EQ(file_text(path("stdout")).rfind(out + ": " + std::to_string(packets) + " packets (0 profiles)", 0), 0u)
            << file_text(path("stdout"));
    }
}

// --- doctor ------------------------------------------------------------------------

TEST_F(cli_test, doctor_passes_a_sound_setup) {
    start_sensor();
    // Profiles stream, so the last check can pass.
    profile_sender sender({scene_profile()}, 5ms);
    const run_result r = run({"doctor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    const char* names[] = {"receive buffer", "local address", "data port", "firewall", "profiles"};
    // Every line begins with ok and the check's name, in this order.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(std::string("ok    ") + names[i] + ": ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[2], "ok    data port: UDP port 50020 is free");
    EXPECT_EQ(lines[4], "ok    profiles: a profile of type 19 arrived");
}

// No stream, the data port held by this test, and a rate no buffer of the
// library's size rides out: three checks fail, each with its fix.
TEST_F(cli_test, doctor_names_each_failing_check_with_its_fix) {
    start_sensor();
    vorex_net::handle holder = vorex_net::open_udp();
    ASSERT_TRUE(vorex_net::set_reuse_address(holder));
    ASSERT_TRUE(vorex_net::bind(holder, {0, 50020}));
    const run_result r = run({"doctor", "--rate", "1000000"});
    // Released only after the run, so the port stays held for the doctor's whole run.
    vorex_net::close(holder);
    EXPECT_EQ(r.status, 1);
    // Three of the five fail: receive buffer, data port and profiles; local address and firewall
    // pass.
    EXPECT_EQ(r.err, "vorexctl: 3 of 5 checks failed\n");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0].rfind("FAIL  receive buffer: ", 0), 0u) << lines[0];
    // The buffer check is judged against the 1000000 profiles/s given with --rate.
    EXPECT_NE(lines[0].find(" at 1000000 profiles/s; fix: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("ok    local address: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "FAIL  data port: UDP port 50020 is already held by process " + std::to_string(getpid()) +
                            " (cli_commands); the profiles reach only one of the two; fix: stop that program, or give "
                            "the sensor another data port");
    EXPECT_EQ(lines[3].rfind("ok    firewall: ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "FAIL  profiles: no profile within 1 s of connecting; fix: make the sensor stream to this host's "
                        "data port (its stream parameters), and see the checks above");
}

// --- scan ------------------------------------------------------------------------

// A 32-bit float TIFF read back with libtiff.
struct tiff_map {
    std::uint32_t width = 0, height = 0;
    float x_resolution = 0;
    std::uint16_t unit = 0;
    std::vector<float> z;
    // Counts the rows whose every cell is NaN, that is rows with no measurement; z must hold width
    // * height values.
    std::size_t missing_rows() const {
        std::size_t n = 0;
        for (std::size_t r = 0; r < height; ++r)
            n += std::all_of(&z[r * width], &z[r * width] + width, [](float v) { return std::isnan(v); });
        return n;
    }
};

tiff_map read_tiff(const std::string& path) {
    tiff_map m;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        ADD_FAILURE() << "libtiff cannot read " << path;
        return m;
    }
    std::uint16_t bits = 0, format = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &m.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &m.height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format);
    // Pixels per resolution unit; with centimetres, 10 / x_resolution is the cell width in
    // millimetres.
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &m.x_resolution);
    TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &m.unit);
    EXPECT_EQ(bits, 32);
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    // One float per cell, each row read as a scanline straight into its place.
    m.z.resize(std::size_t(m.width) * m.height);
    for (std::uint32_t r = 0; r < m.height; ++r)
        if (TIFFReadScanline(t, &m.z[std::size_t(r) * m.width], r, 0) != 1) ADD_FAILURE() << "row " << r;
    TIFFClose(t);
    return m;
}

struct scan_summary {
    unsigned long profiles = 0, lost = 0, columns = 0, rows = 0;
    // -1 until parsed, so a line that does not parse is not taken for zero drops.
    long long dropped = -1;
    double x_step = 0, y_step = 0, z_low = 0, z_high = 0;
};

scan_summary parse_summary(const std::string& line, const std::string& file) {
    scan_summary s;
    const std::string pattern = file + ": %lu profiles, %lu lost, %lld dropped by the kernel, grid %lu x %lu of %lf x "
                                       "%lf mm, Z %lf to %lf mm";
    // All nine fields must be read for the line to count as parsed.
    EXPECT_EQ(std::sscanf(line.c_str(), pattern.c_str(), &s.profiles, &s.lost, &s.dropped, &s.columns, &s.rows,
                          &s.x_step, &s.y_step, &s.z_low, &s.z_high),
              9)
        << line;
    return s;
}

// One whole period of the simulator's moving part at 0.5 mm a profile:
// whatever the phase the scan starts at, each flat face covers its share
// of the map, and the heights are the part's.
TEST_F(cli_test, scan_of_the_moving_part_gives_its_heights_and_lost_profiles_leave_missing_rows) {
    namespace part = vorex_sim::part;
    start_sensor();
    // A period of 5 ms: only a stall of half of it at the very last
    // profile could add a row.
    constexpr double rate = 200, speed = 100;
    // Exactly one period of profiles: the period in mm over 100 mm/s gives seconds, times 200
    // profiles/s; each profile is 0.5 mm of travel.
    const auto profiles = static_cast<unsigned long>(part::period / speed * rate);
    // Type 19 at 200 profiles/s to the host's data port, at speed 100.
    sim->start_stream(0, {19, rate, {ipv4("198.18.1.1"), data_port}, speed});
    const run_result r = run({"scan", "--count", std::to_string(profiles), "--speed", "100", "--out", path("part.tiff")});
    ASSERT_EQ(r.status, 0) << r.err;
    const scan_summary s = parse_summary(r.out, path("part.tiff"));
    EXPECT_EQ(s.profiles, profiles);
    // No profile lost on the way and none dropped by the kernel.
    EXPECT_EQ(s.lost + s.dropped, 0u) << r.out;
    EXPECT_NEAR(s.y_step, speed / rate, 0.01);
    // The nearest surface is the cylinder's top, two radii up from the plane; the farthest is the
    // plane itself.
    EXPECT_NEAR(s.z_low, vorex_sim::scene::plane_distance - 2 * part::cylinder_radius, 0.05) << "the cylinder's top";
    EXPECT_EQ(s.z_high, vorex_sim::scene::plane_distance);

    const tiff_map m = read_tiff(path("part.tiff"));
    EXPECT_EQ(m.width, s.columns);
    ASSERT_EQ(m.height, s.rows);
    EXPECT_EQ(m.unit, RESUNIT_CENTIMETER);
    // The cell width is the field's full width over 1295, compared to a float's precision.
    EXPECT_NEAR(10.0 / m.x_resolution, 2 * vorex_sim::scene::field_half_width / 1295, 1e-5)
        << "the native spacing, to a float's precision";
    std::size_t measured = 0, plane = 0, high_top = 0;
    for (const float z : m.z) {
        measured += !std::isnan(z);
        // Exact float comparisons: plane cells read exactly 250 and high-top cells exactly 250
        // minus block_high.
        plane += z == 250.0f;
        high_top += z == 250.0f - static_cast<float>(part::block_high);
    }
    // The map covers the field's width times one period; the high top's share is its area over
    // that, and the plane's is what the block, the cylinder's footprint and the sphere's disc
    // leave.
    const double area = 2 * vorex_sim::scene::field_half_width * part::period;
    const double high_area = (part::block_right - part::block_left) * (part::block_back - part::step_at);
    const double plane_area = area - (part::block_right - part::block_left) * (part::block_back - part::block_front) -
                              2 * part::cylinder_radius * (part::cylinder_back - part::cylinder_front) -
                              3.14159265 * part::sphere_radius * part::sphere_radius;
    ASSERT_GT(measured, m.z.size() * 95 / 100) << "the sensor's sparse dropouts aside, every cell is measured";
    EXPECT_NEAR(static_cast<double>(high_top) / static_cast<double>(measured), high_area / area, 0.005);
    EXPECT_NEAR(static_cast<double>(plane) / static_cast<double>(measured), plane_area / area, 0.01);

    // Profiles lost on the way: each leaves a row with nothing in it.
    sim->stop_streams();
    vorex_sim::fault_config drops;
    drops.drop = 0.1;
    drops.seed = 3;
    // A drop chance of 0.1 with seed 3, so the losses repeat from run to run.
    sim->set_faults(drops);
    sim->start_stream(0, {19, rate, {ipv4("198.18.1.1"), data_port}, speed});
    const run_result lossy = run({"scan", "--count", "300", "--speed", "100", "--out", path("lossy.tiff")});
    ASSERT_EQ(lossy.status, 0) << lossy.err;
    const scan_summary l = parse_summary(lossy.out, path("lossy.tiff"));
    const tiff_map lm = read_tiff(path("lossy.tiff"));
    EXPECT_GT(l.lost, 10u) << lossy.out;
    // Each lost profile adds a row, so the map has 300 + lost rows and exactly the lost ones are
    // empty.
    EXPECT_EQ(lm.height, 300 + l.lost);
    EXPECT_EQ(lm.missing_rows(), l.lost);
}

TEST_F(cli_test, scan_refuses_what_it_cannot_hold_or_write_and_keeps_what_it_collected_when_stopped) {
    // Checked before any search: no sensor runs, so a search would fail.
    expect_one_line_error(run({"scan", "--count", "5", "--out", path("missing/s.tiff")}), 2,
                          "cannot write " + path("missing/s.tiff") + ": No such file or directory");
    // The program does not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));

    start_sensor();
    sim->start_stream(0, {19, 200, {ipv4("198.18.1.1"), data_port}, 100});
    // An X step so small that the program refuses with status 2, before any file is written.
    const run_result tiny = run({"scan", "--count", "64", "--pitch", "1", "--x-step", "8.326672684688674e-16", "--out",
                                 path("tiny.tiff")});
    EXPECT_EQ(tiny.status, 2) << tiny.err;
    EXPECT_NE(tiny.err.find(": choose a larger X step"), std::string::npos) << tiny.err;
    EXPECT_FALSE(std::filesystem::exists(path("tiny.tiff")));

    // SIGTERM ends the collection; the file holds what came.
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn(VOREXCTL_PROGRAM, {"scan", "--duration", "60", "--speed", "100", "--out", path("stopped.ply")}, actions);
    ASSERT_GT(pid, 0);
    const auto give_up = std::chrono::steady_clock::now() + program_limit;
    // Waits until some process holds the data port, so the spawned scan has bound it and profiles
    // reach it.
    while (vorexctl::port_holder(data_port).empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    // Profiles stand queued for it by the time the signal comes.
    for (const std::uint64_t sent = sim->profiles_sent(); sim->profiles_sent() < sent + 10;)
        std::this_thread::sleep_for(5ms);
    // SIGTERM once at least ten more profiles have been sent.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(path("stderr"));
    EXPECT_EQ(file_text(path("stderr")).rfind("vorexctl scan: stopped; writing the ", 0), 0u) << file_text(path("stderr"));
    const scan_summary s = parse_summary(file_text(path("stdout")), path("stopped.ply"));
    // At least one profile was collected and the PLY file was written through its header.
    EXPECT_GE(s.profiles, 1u);
    EXPECT_NE(file_text(path("stopped.ply")).find("end_header"), std::string::npos);
}

// --- a rig of sensors ---------------------------------------------------------

// Three sensors, two side by side above and one below, as they really sit
// (the simulator's truth) and as a drawing gives them.
vorex_geometry::rig rig_of(const std::vector<vorex_geometry::pose>& poses) {
    // Serials from 2001 upward and names by position; one name per pose, so at most three poses.
    vorex_geometry::rig r;
    const char* names[] = {"top_left", "top_right", "bottom"};
    for (std::size_t i = 0; i < poses.size(); ++i) r.sensors.push_back({2001 + static_cast<std::uint32_t>(i), names[i], poses[i]});
    return r;
}
// The true poses differ from the nominal ones by a few units in their first three values; align
// must recover them.
const vorex_geometry::rig true_rig =
    rig_of({{3.2, -55.3, 301.7, 0, false}, {-4.1, 58.9, 296.4, 12, false}, {178.6, 4.2, -248.8, 25, true}});
const vorex_geometry::rig nominal_rig =
    rig_of({{0, -55, 300, 0, false}, {0, 55, 300, 12, false}, {180, 0, -250, 25, true}});

class rig_test : public cli_test {
protected:
    // The rig's sensors on one address, each streaming what it sees of
    // `scene` from its true pose to its own host port.
    void start_rig(vorex_sim::rig_scene scene, double speed = 0) {
        std::vector<device_config> configs;
        // All on one address, with MACs ending in 1, 2 and 3 and data ports 50020, 50021 and
        // 50022.
        for (std::size_t i = 0; i < true_rig.sensors.size(); ++i)
            configs.push_back(sensor(true_rig.sensors[i].serial, "198.18.1.1", static_cast<std::uint8_t>(i + 1),
                                     static_cast<std::uint16_t>(data_port + i)));
        start_sensors(configs);
        for (std::size_t i = 0; i < configs.size(); ++i) {
            // The view is shared with the stream's callback, so it lives as long as the stream and
            // not just this loop.
            auto view = std::make_shared<vorex_sim::rig_view>(true_rig.sensors[i].where, scene, configs[i].serial);
            // Each profile is the sensor's view of the scene at that sequence number and travel.
            sim->start_stream(i, {19, 200, {ipv4("198.18.1.1"), configs[i].data_port}, speed},
                              [view](std::uint32_t seq, double travel) { return view->profile(19, seq, travel); });
        }
    }
};

double median(std::vector<double> v) {
    // Empty gives NaN; for an even count the upper of the two middle values is returned. The
    // vector is a copy, so the caller's order is kept.
    if (v.empty()) return NAN;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// With 0.02 mm of noise, 2 % of points lost and 0.2 % reflected 2 to 8 mm
// off, twenty profiles put some 16000 points on each sensor's faces: the
// fit's own scatter is a few micrometres, well inside 0.05 mm and 0.02 deg.
// The rig so aligned then scans the moving part from above and below.
TEST_F(rig_test, align_recovers_the_true_poses_and_the_aligned_rig_measures_the_parts_thickness_and_width) {
    start_rig(vorex_sim::rig_scene::target);
    put_file(path("nominal.json"), vorex_geometry::rig_text(nominal_rig));
    // The fit starts from the nominal rig and writes the fitted one to rig.json.
    const run_result r = run({"align", "--rig", path("nominal.json"), "--target", "bar", "--out", path("rig.json")});
    ASSERT_EQ(r.status, 0) << r.err;
    const vorex_geometry::rig fitted = vorex_geometry::read_rig(path("rig.json"));
    ASSERT_EQ(fitted.sensors.size(), 3u);
    const std::vector<std::string> lines = lines_of(r.out);
    // One line per sensor and one more.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (std::size_t i = 0; i < 3; ++i) {
        const vorex_geometry::rig_sensor& truth = true_rig.sensors[i];
        const vorex_geometry::pose& got = fitted.sensors[i].where;
        SCOPED_TRACE(truth.name);
        EXPECT_EQ(fitted.sensors[i].serial, truth.serial);
        EXPECT_NEAR(got.angle_deg, truth.where.angle_deg, 0.02);
        EXPECT_NEAR(got.x, truth.where.x, 0.05);
        EXPECT_NEAR(got.z, truth.where.z, 0.05);
        EXPECT_EQ(got.travel_offset, truth.where.travel_offset) << "kept from the nominal rig";
        EXPECT_EQ(got.mirrored, truth.where.mirrored);
        // The line says the fitted pose as written, the residual of the
        // noise and how far the drawing was off.
        const std::string& line = lines[i];
        const std::string head = truth.name + " (serial " + std::to_string(truth.serial) + "): angle ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        // Reads the number right after the first occurrence of a label in the line.
        const auto number_after = [&](const std::string& label) { return std::stod(line.substr(line.find(label) + label.size())); };
        EXPECT_NEAR(number_after(head), got.angle_deg, 1e-4) << line;
        // The fit's residual is about the simulator's noise level.
        EXPECT_NEAR(number_after("RMS "), vorex_sim::rig_noise, 0.003) << line;
        EXPECT_NEAR(number_after("change from nominal: angle "), got.angle_deg - nominal_rig.sensors[i].where.angle_deg, 1e-4)
            << line;
        EXPECT_NEAR(number_after("deg, X "), got.x, 1e-4) << line;
    }

    sim->stop_streams();
    // The same three sensors, now streaming the moving part at 200.
    start_rig(vorex_sim::rig_scene::part, 200);
    // 400 mm of travel: a whole part, whatever the phase, seen by all three.
    const run_result scan = run({"scan", "--rig", path("rig.json"), "--speed", "200", "--duration", "2", "--thickness",
                                 "--out", path("thickness.tiff"), "--out", path("cloud.csv")});
    ASSERT_EQ(scan.status, 0) << scan.err;
    double x_step = 0, x_origin = 0;
    // Reads the X step and the grid's X origin from the summary, skipping the other fields.
    ASSERT_EQ(std::sscanf(scan.out.c_str() + scan.out.find("grid "), "grid %*u x %*u of %lf x %*f mm from X %lf", &x_step, &x_origin), 2)
        << scan.out;
    // The block's thickness: 20 mm before its step, 35 mm after; its
    // columns away from its edges, where nothing else lies.
    namespace part = vorex_sim::part;
    const tiff_map thickness = read_tiff(path("thickness.tiff"));
    std::vector<double> low, high;
    std::size_t block_cells = 0;
    for (std::uint32_t row = 0; row < thickness.height; ++row)
        for (std::uint32_t column = 0; column < thickness.width; ++column) {
            // The column's X in the rig frame: the origin plus the column times the step.
            const double x = x_origin + column * x_step;
            const float t = thickness.z[row * thickness.width + column];
            // Only measured cells at least 5 mm inside the block's edges count.
            if (x < part::block_left + 5 || x > part::block_right - 5 || std::isnan(t)) continue;
            ++block_cells;
            // Cells within 2 mm of either thickness fall into that group; each group must hold
            // over a quarter of the block's cells.
            if (std::fabs(t - part::block_low) < 2) low.push_back(t);
            if (std::fabs(t - part::block_high) < 2) high.push_back(t);
        }
    EXPECT_GT(low.size(), block_cells / 4);
    EXPECT_GT(high.size(), block_cells / 4);
    EXPECT_NEAR(median(low), part::block_low, 0.1);
    EXPECT_NEAR(median(high), part::block_high, 0.1);
    // Its width: the tilted sensors above see its sides, whose points lie
    // on X = block_left and X = block_right.
    std::vector<double> left, right;
    for (const std::string& line : lines_of(file_text(path("cloud.csv")))) {
        double x = 0, y = 0, z = 0;
        // Lines that are not three numbers, such as a heading, are skipped, and so are points
        // outside the band between 2 mm and 2 mm under the low thickness.
        if (std::sscanf(line.c_str(), "%lf,%lf,%lf", &x, &y, &z) != 3 || z < 2 || z > part::block_low - 2) continue;
        if (std::fabs(x - part::block_left) < 3) left.push_back(x);
        if (std::fabs(x - part::block_right) < 3) right.push_back(x);
    }
    EXPECT_GT(left.size(), 100u);
    EXPECT_GT(right.size(), 100u);
    // The width is the distance between the two sides' median X.
    EXPECT_NEAR(median(right) - median(left), part::block_right - part::block_left, 0.1);
}

// How far a rig point lies from the calibration bar's outline.
double off_the_bar(double x, double z) {
    const auto& bar = vorex_geometry::calibration_bar();
    double nearest = HUGE_VAL;
    for (std::size_t i = 0; i < bar.size(); ++i) {
        // The bar's outline is closed: the last corner joins the first.
        const auto a = bar[i], b = bar[(i + 1) % bar.size()];
        const double dx = b.x - a.x, dz = b.z - a.z;
        // Projects the point onto each edge, clamped to the segment's ends, and keeps the smallest
        // distance.
        const double t = std::clamp(((x - a.x) * dx + (z - a.z) * dz) / (dx * dx + dz * dz), 0.0, 1.0);
        nearest = std::min(nearest, std::hypot(x - a.x - t * dx, z - a.z - t * dz));
    }
    return nearest;
}

// The rig's view serves every sensor's latest profile in the rig frame:
// with the true poses, each sensor's points lie on the bar's outline.
TEST_F(rig_test, view_serves_every_sensors_profile_in_the_rig_frame) {
    start_rig(vorex_sim::rig_scene::target);
    // The true poses, so the served points should lie on the bar.
    put_file(path("rig.json"), vorex_geometry::rig_text(true_rig));
    spawn_actions actions;
    posix_spawn_file_actions_addopen(actions.get(), 1, path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), 2, path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // With --port 0 the program picks its own port and prints it.
    const pid_t pid = spawn(VOREXCTL_PROGRAM, {"view", "--rig", path("rig.json"), "--port", "0"}, actions);
    ASSERT_GT(pid, 0);
    int status = 0, port = 0;
    const auto give_up = std::chrono::steady_clock::now() + program_limit;
    // Polls standard output for the port until it appears, the program exits, or the limit passes.
    while (std::sscanf(file_text(path("stdout")).c_str(), "vorexctl view: rig of 3 sensors on http://127.0.0.1:%d/", &port) != 1 &&
           waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(port, 0) << file_text(path("stdout")) << file_text(path("stderr"));

    httplib::Client client("127.0.0.1", port);
    nlohmann::json rig;
    // Until every sensor has a profile to show.
    while (std::chrono::steady_clock::now() < give_up) {
        const auto answer = client.Get("/rig");
        ASSERT_TRUE(answer && answer->status == 200);
        rig = nlohmann::json::parse(answer->body);
        // Stops once every sensor's sequence is above 0.
        if (std::all_of(rig["sensors"].begin(), rig["sensors"].end(), [](const auto& s) { return s["sequence"] > 0; })) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rig["frame"], "rig");
    ASSERT_EQ(rig["sensors"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = rig["sensors"][i];
        SCOPED_TRACE(true_rig.sensors[i].name);
        EXPECT_EQ(s["name"], true_rig.sensors[i].name);
        // Each sensor's origin X is its pose's X.
        EXPECT_NEAR(s["origin"][0].get<double>(), true_rig.sensors[i].where.x, 1e-9);
        std::size_t on = 0;
        // A point counts as on the bar within 0.15 mm of its outline.
        for (const auto& p : s["points"]) on += off_the_bar(p[0], p[1]) < 0.15;
        EXPECT_GT(s["points"].size(), 500u);
        // Reflections (0.2 %) aside, at 0.02 mm of noise.
        EXPECT_GE(on, s["points"].size() * 99 / 100) << on << " of " << s["points"].size();
    }
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("vorex view: rig"), std::string::npos);

    // SIGINT ends the view with status 0 and a closing line that begins with the first sensor's
    // name.
    kill(pid, SIGINT);
    while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << file_text(path("stderr"));
    EXPECT_NE(file_text(path("stdout")).find("vorexctl view: stopped after top_left "), std::string::npos);
}

}  // namespace
}  // namespace vorex_test
