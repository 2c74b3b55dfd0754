// firmware upload|commit and log.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "commands.h"
#include "failure_text.h"
#include "format.h"
#include "option_checks.h"
#include "progress.h"

namespace vorexctl {

namespace {

using clock = std::chrono::steady_clock;

// The most records one read_log call can carry.
constexpr unsigned log_run = 240;

// The message goes to stderr before the call, because flush_firmware_image blocks until the sensor
// answers.
void commit_firmware(vorex& sensor) {
    std::fprintf(stderr, "committing the firmware (the sensor may take up to 100 s)...\n");
    if (!sensor.flush_firmware_image()) operation_failed("flush_firmware_image");
    // Printed only after flush_firmware_image returned true.
    std::printf("the sensor reported completion\n");
    // What the sensor says of it, in its own words: its last log record.
    unsigned count = 0;
    // Zero-initialized, so nothing stale is held if a read fills nothing.
    vorex_log_record_t last{};
    // The last record sits at index count - 1: 37 records give index 36. A failed count or read
    // only leaves out this line, because the commit has already succeeded.
    if (sensor.read_log_record_count(count) && count > 0 && sensor.read_log(count - 1, &last, 1))
        std::printf("its log: %s\n", log_text(last).c_str());
}

std::string checksum_text(std::uint16_t checksum) {
    // "0x" plus four hex digits plus the terminator fits in 8 bytes for any 16-bit value, for
    // example 0x00ab.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", checksum);
    return text;
}

// A commit in a command of its own commits whatever the sensor holds, which
// an upload cut short leaves partial: the sensor's checksum must match the
// file's first.
void verify_before_commit(vorex& sensor, const std::string& file) {
    // expected is computed from the file, held is reported by the sensor; only the two together
    // can show a partial upload.
    std::uint16_t expected = 0, held = 0;
    if (!vorex::firmware_file_checksum(file.c_str(), expected)) operation_failed("firmware_file_checksum");
    if (!sensor.read_firmware_checksum(held)) operation_failed("read_firmware_checksum");
    if (held != expected)
        fail("not committed: the sensor holds an image with checksum " + checksum_text(held) + ", " + file + " has " +
             checksum_text(expected) + "; upload the whole file again");
    std::printf("the sensor holds %s (checksum %s)\n", file.c_str(), checksum_text(held).c_str());
}

// Thrown from the upload's progress callback when the user stops it: the
// upload ends at once, between two chunks.
struct upload_stopped {
    // Bytes sent and bytes in all at the moment of stopping, for the failure message.
    std::uint64_t done, total;
};

// The upload's progress bar, redrawn on a terminal at most ten times a
// second and once more when every byte is through; it stays on screen.
class upload_bar {
public:
    // start_ marks the upload's start, so the time shown includes the whole transfer.
    upload_bar() : start_(clock::now()) {}

    void update(std::uint64_t done, std::uint64_t total) {
        const double seconds = std::chrono::duration<double>(clock::now() - start_).count();
        // The second argument forces the redraw when done reaches total, so the bar always ends at
        // 100% whatever the 100 ms pace allowed.
        line_.show(progress_line(done, total, seconds), done >= total);
    }

private:
    clock::time_point start_;
    live_line line_{std::chrono::milliseconds(100), live_line::at_end::keep};
};

struct upload_options {
    selector_options sensor;
    std::string file;
    bool commit = false;
};

void run_upload(const upload_options& o) {
    // Checked before the library is opened, so an unusable file fails as a usage error without any
    // contact with the sensor.
    const std::string unusable = unusable_firmware_file(o.file);
    if (!unusable.empty()) usage_error(unusable);
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::service);
    const auto start = clock::now();
    bool uploaded = false;
    // stop and bar live only inside the try, so both are gone before any failure message is
    // printed.
    try {
        const stop_request stop;
        upload_bar bar;
        uploaded = sensor->write_firmware_image(o.file.c_str(), [&](std::uint64_t done, std::uint64_t total) {
            bar.update(done, total);
            // Checked after each progress report, so a stop takes effect at the next chunk
            // boundary.
            if (stop.requested()) throw upload_stopped{done, total};
        });
    } catch (const upload_stopped& s) {
        fail("upload stopped after " + byte_text(s.done) + " of " + byte_text(s.total) +
             ": the sensor holds a partial image, which must not be committed; upload the whole file again");
    }
    if (!uploaded) operation_failed("write_firmware_image");
    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    std::error_code ignored;
    // The error_code overload does not throw; on failure it returns static_cast<uintmax_t>(-1),
    // which the next line prints as 0.
    const std::uintmax_t size = std::filesystem::file_size(o.file, ignored);
    std::printf("uploaded %s (%s in %s); checksum verified: the sensor's matches the file's\n", o.file.c_str(),
                byte_text(size == static_cast<std::uintmax_t>(-1) ? 0 : size).c_str(), duration_text(seconds).c_str());
    // Flushed so the upload report appears before the commit's stderr message and its long wait.
    std::fflush(stdout);
    if (o.commit) commit_firmware(*sensor);
}

struct commit_options {
    selector_options sensor;
    std::string file;
    bool force = false;
};

void run_commit(const commit_options& o) {
    // Without FILE there is nothing to compare the sensor's checksum with, so either FILE or
    // --force is required.
    if (o.file.empty() && !o.force)
        usage_error("give the uploaded firmware FILE, whose checksum the sensor's must match (or --force)");
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::service);
    if (o.force)
        std::fprintf(stderr, "vorexctl firmware commit: --force: the sensor's image is not checked against a file; "
                             "a partial upload would be committed as it is\n");
    else
        verify_before_commit(*sensor, o.file);
    commit_firmware(*sensor);
}

struct log_options {
    selector_options sensor;
    unsigned from = 0;
    unsigned count = 0;
    bool hex = false;
    bool json = false;
    // Lets run_log tell --count 0 given from no --count at all, because both leave count at 0.
    CLI::Option* count_given = nullptr;
};

std::string log_entry(const log_options& o, std::uint64_t index, const vorex_log_record_t& record) {
    // --hex wins when checked first; the CLI also forbids --hex with --json.
    if (o.hex) return log_line(index, record);
    if (o.json) return log_json(index, record);
    return log_view(index, record);
}

// The request names only the first index; the sensor sends the records
// from there to the end of its log, at most 240, and read_log succeeds only
// when it is told that number. So the runs follow the log's end, and only
// the records asked for are printed.
void run_log(const log_options& o) {
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::service);
    unsigned total = 0;
    if (!read_with_retries("read_log_record_count", [&] { return sensor->read_log_record_count(total); }))
        operation_failed("read_log_record_count");
    std::printf("records: %u\n", total);
    // 0 when --from is at or past the end; for example, total 100 with --from 120 gives 0.
    const unsigned available = total > o.from ? total - o.from : 0;
    // With total 500, --from 100 and --count 50, end is 150. Without --count it is 500. With
    // --count 0 given, end equals from and nothing is printed.
    const unsigned end = o.from + (o.count_given->count() > 0 ? std::min(o.count, available) : available);
    // run never exceeds min(total - from, 240), since index starts at from, so one buffer of this
    // size holds every run.
    std::vector<vorex_log_record_t> records(std::min(available, log_run));
    for (unsigned index = o.from; index < end;) {
        // The run reaches the log's end, not end, because read_log succeeds only with that exact
        // number. With total 500 and from 100, 240 are read and 50 printed.
        const unsigned run = std::min(total - index, log_run);
        if (!read_with_retries("read_log", [&] { return sensor->read_log(index, records.data(), static_cast<int>(run)); }))
            operation_failed("read_log");
        for (unsigned i = 0; i < run && index + i < end; ++i)
            std::fputs(log_entry(o, index + i, records[i]).c_str(), stdout);
        // Advances by the full run; the loop stops once index reaches end.
        index += run;
    }
}

}  // namespace

void add_maintenance_commands(CLI::App& app, command_registry& registry) {
    CLI::App* firmware = app.add_subcommand("firmware", "Replace the sensor's firmware");
    // At most one of upload and commit per invocation.
    firmware->require_subcommand(0, 1);

    auto upload = std::make_shared<upload_options>();
    CLI::App* u = firmware->add_subcommand("upload", "Upload a firmware file and check the sensor's checksum of it");
    add_selector_options(*u, upload->sensor);
    u->add_option("FILE", upload->file, "The firmware file, sent as it is")->required()->check(CLI::ExistingFile);
    u->add_flag("--commit", upload->commit, "Once the checksum matches, have the sensor commit the firmware");
    registry.add(u, [upload] { run_upload(*upload); });

    auto commit = std::make_shared<commit_options>();
    CLI::App* c = firmware->add_subcommand(
        "commit", "Have the sensor commit the firmware uploaded last, once its checksum matches the file's");
    add_selector_options(*c, commit->sensor);
    // Optional here: run_commit requires it unless --force is given.
    c->add_option("FILE", commit->file, "The firmware file that was uploaded")->check(CLI::ExistingFile);
    c->add_flag("--force", commit->force, "Commit without checking the sensor's image against the file");
    registry.add(c, [commit] { run_commit(*commit); });

    auto log = std::make_shared<log_options>();
    CLI::App* l = app.add_subcommand("log", "Print the number of log records and each record's text beside its bytes "
                                            "(offset, hex and ASCII)");
    add_selector_options(*l, log->sensor);
    l->add_option("--from", log->from, "Index of the first record to print")
        ->check(non_negative_count())
        ->capture_default_str();
    // The option pointer is kept so run_log can ask whether --count was given.
    log->count_given = l->add_option("--count", log->count, "Number of records to print (default: all from --from)")
                           ->check(non_negative_count());
    CLI::Option* hex = l->add_flag("--hex", log->hex, "Each record as one line of its 272 hex digits alone");
    // --json and --hex cannot be given together.
    l->add_flag("--json", log->json, "Each record as a JSON object: index, text and hex")->excludes(hex);
    registry.add(l, [log] { run_log(*log); });
}

}  // namespace vorexctl
