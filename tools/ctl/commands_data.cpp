// stream, plot and image.
#include <chrono>
#include <csignal>
#include <cstring>

#include "commands.h"
#include "format.h"
#include "option_checks.h"
#include "picture.h"
#include "plot.h"
#include "progress.h"
#include "udp_table.h"

namespace vorexctl {

namespace {

using clock = std::chrono::steady_clock;

// Shared pace: the status line redraws at most this often, and port_drops rereads the kernel's
// table no more often than this unless asked for a fresh figure.
constexpr auto status_period = std::chrono::milliseconds(250);

// Measured on the steady clock, so a change to the wall clock does not stretch or shrink
// durations, idle times or rates.
double seconds_since(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

// One try at the next profile (at most one receive timeout); a datagram
// the library refused is counted.
bool next_profile(vorex& sensor, vorex_profile& profile, refused_datagrams& refused, vorex_receive_time* received = nullptr) {
    // Gives get_result somewhere to write the receive time when the caller passed no place for it.
    vorex_receive_time ignored;
    if (sensor.get_result(profile, received ? *received : ignored)) return true;
    // Reached only on failure, so a profile that was received never touches the counters.
    refused.count(vorex::last_status());
    return false;
}

// The kernel's drops on the data port since the stream began, read anew at
// most once per status period (the table costs a file read), or -1.
class port_drops {
public:
    // The baseline is read once, here. now_ starts equal to before_, so since_start gives 0 until
    // the first reread. read_ starts now, so that reread waits a full status period unless a fresh
    // figure is asked for.
    explicit port_drops(std::uint16_t port) : port_(port), before_(own_drops_on_port(port)), now_(before_), read_(clock::now()) {}
    std::int64_t since_start(bool fresh) {
        // A table that could not be read at the start leaves no baseline, so the figure stays -1
        // for the life of the object.
        if (before_ < 0) return -1;
        // The final summary passes fresh so its figure is current. Two calls 100 ms apart without
        // fresh return the same cached value.
        if (fresh || clock::now() - read_ >= status_period) {
            now_ = own_drops_on_port(port_);
            read_ = clock::now();
        }
        // A later failed read gives -1 instead of a meaningless difference; with before_ 10 and
        // now_ 14 the result is 4.
        return now_ < 0 ? -1 : now_ - before_;
    }

private:
    std::uint16_t port_;
    // Drops counted when the stream began; every later reading is taken relative to it.
    std::int64_t before_;
    std::int64_t now_;
    // When now_ was last read; this sets the pace of rereads.
    clock::time_point read_;
};

// A count or duration of 0 means no limit; idle is in seconds and must be positive (see --idle).
struct stream_options {
    selector_options sensor;
    std::uint64_t count = 0;
    double duration = 0;
    double idle = 5;
    std::string out;
    std::string format = "csv";
};

void run_stream(const stream_options& o) {
    // Any text other than "json" gives CSV; the option check admits only csv and json.
    const profile_format format = o.format == "json" ? profile_format::json : profile_format::csv;
    // Declared before the sensor, so the sensor is destroyed first while the library scope still
    // lives.
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::profiles);
    output_file out(o.out);
    // Polled once per loop pass. A stop ends the loop normally, so the output is finished and the
    // summary printed.
    const stop_request stop;
    live_line status_line(status_period, live_line::at_end::clear);
    // Only CSV has a heading; JSON writes one self-contained line per profile.
    if (format == profile_format::csv) out.write(profile_csv_heading());

    vorex_profile profile;
    refused_datagrams refused;
    // received is also the index written with each profile, so the first profile is 0. points
    // feeds the mean points per profile.
    std::uint64_t received = 0, points = 0;
    const auto start = clock::now();
    // The idle clock starts with the stream, so a sensor that never sends fails after --idle
    // seconds.
    auto last_datagram = start;
    // Built after the sensor is open, so the baseline is taken once the data socket exists.
    port_drops dropped(sensor->info().data_port);
    // Rate is received over elapsed seconds and mean size is points over received. For example,
    // 2000 profiles holding 1,200,000 points in 0.5 s give 4000 profiles/s and 600 points each.
    // final forces a fresh drop count.
    auto status = [&](bool final = false) {
        const double elapsed = seconds_since(start);
        return stream_status(elapsed > 0 ? static_cast<double>(received) / elapsed : 0,
                             received ? static_cast<double>(points) / static_cast<double>(received) : 0, refused,
                             received, dropped.since_start(final));
    };
    // The loop ends on a stop, on reaching --count (when nonzero) or on passing --duration (when
    // positive), whichever comes first.
    while (!stop.requested() && (o.count == 0 || received < o.count) && (o.duration <= 0 || seconds_since(start) < o.duration)) {
        // Snapshot taken so the pass can tell whether a malformed or short datagram arrived during
        // it.
        const refused_datagrams before = refused;
        vorex_receive_time at;
        // Each try waits at most one receive timeout, so stop, idle and the limits are checked at
        // least that often.
        const bool accepted = next_profile(*sensor, profile, refused, &at);
        if (accepted) {
            const std::int64_t ns = at.time_since_epoch().count();
            // Written with the index it has before the increment below.
            out.write(format == profile_format::csv ? profile_csv(received, ns, profile) : profile_json(received, ns, profile));
            ++received;
            points += profile.points.size();
        }
        // Acceptance, or a rise in the malformed or short counters, counts as traffic. Other
        // statuses that refused records do not reset the idle clock.
        if (accepted || refused.malformed != before.malformed || refused.short_ones != before.short_ones)
            last_datagram = clock::now();
        // With --idle 5, five seconds without any such traffic ends the command with a failure,
        // even after profiles have arrived.
        if (seconds_since(last_datagram) >= o.idle)
            fail("no profile for " + number_text(o.idle) + " s (" + std::to_string(received) + " received)");
        // Called every pass; live_line limits the redraws to one per status period.
        status_line.show(status());
    }
    // The output is finished before the status line is cleared and the summary printed.
    out.finish();
    status_line.clear();
    // The summary goes to stderr, so standard output holds only profile data.
    std::fprintf(stderr, "%s\n", status(true).c_str());
    // The output is finished and the summary printed even when nothing came, such as a stop or a
    // --duration that ran out first.
    if (received == 0) fail("no profile received");
}

struct plot_options {
    selector_options sensor;
    std::string out;
    double wait = 5;
};

void run_plot(const plot_options& o) {
    // The file name is checked before the library is opened, so a bad name fails without touching
    // the sensor.
    const file_kind kind = kind_of(o.out);
    if (kind != file_kind::svg && kind != file_kind::png) usage_error("--out must name a .svg or .png file: " + o.out);
    library_scope library;
    const auto sensor = open_sensor(o.sensor.resolve(), connection::profiles);
    vorex_profile profile;
    refused_datagrams refused;
    const auto start = clock::now();
    // Each try can take one receive timeout, so the wait can run past --wait by up to that much.
    // The failure names only the malformed count.
    while (!next_profile(*sensor, profile, refused))
        if (seconds_since(start) >= o.wait)
            fail("no profile within " + number_text(o.wait) + " s (" + std::to_string(refused.malformed) +
                 " malformed)");

    const std::uint32_t serial = sensor->info().serial;
    // For example, "sensor 1234, profile type 3, 600 points". It appears in the SVG and on
    // standard output.
    const std::string caption = "sensor " + std::to_string(serial) + ", profile type " +
                                std::to_string(profile.header.data_type) + ", " +
                                std::to_string(profile.points.size()) + " points";
    std::string error;
    bool written;
    if (kind == file_kind::svg) {
        written = write_file(o.out, plot_svg(profile.points, caption), &error);
    } else {
        std::vector<std::uint8_t> png;
        // && stops at a failed encode, so no file is written then; error holds whichever step
        // failed. The PNG is drawn without the caption.
        written = encode_png(plot_picture(profile.points), &png, &error) && write_file(o.out, png, &error);
    }
    if (!written) fail(error);
    std::printf("%s: %s\n", o.out.c_str(), caption.c_str());
}

struct image_options {
    selector_options sensor;
    std::string out;
    bool partial = false;
};

// "112000 of 316224 bytes came, in 37 stretches".
std::string arrival_text(const std::vector<std::uint8_t>& arrived) {
    // arrived holds one mark per image byte, nonzero where the byte came. A stretch starts at a
    // marked byte that is first or follows an unmarked one. For example, marks 0 1 1 0 1 give 3
    // bytes in 2 stretches.
    std::size_t bytes = 0, stretches = 0;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        bytes += arrived[i] != 0;
        stretches += arrived[i] != 0 && (i == 0 || arrived[i - 1] == 0);
    }
    return std::to_string(bytes) + " of " + std::to_string(arrived.size()) + " bytes came, in " +
           std::to_string(stretches) + (stretches == 1 ? " stretch" : " stretches");
}

void run_image(const image_options& o) {
    const file_kind kind = kind_of(o.out);
    if (kind != file_kind::png && kind != file_kind::pgm) usage_error("--out must name a .png or .pgm file: " + o.out);
    // Only PNG can mark the missing bytes as transparent; PGM has no transparency.
    if (o.partial && kind != file_kind::png) usage_error("--partial needs a .png file, which can show the holes");
    library_scope library;
    // Images come over the service connection, not the profile stream.
    const auto sensor = open_sensor(o.sensor.resolve(), connection::service);
    // Zero-filled before the read.
    grey_image picture(image_width, image_height, 0);
    // get_image writes image_bytes into picture.pixels, so the grey image must hold exactly that
    // many bytes.
    static_assert(image_bytes == static_cast<std::size_t>(image_width) * image_height, "one byte a pixel");
    std::vector<std::uint8_t> arrived;
    // arrived receives the arrival marks that arrival_text and encode_png_with_holes read.
    const bool whole =
        read_with_retries("get_image", [&] { return sensor->get_image(picture.pixels.data(), arrived); });
    // Only an incomplete-image status counts as partial; any other failure stays a plain failure.
    const bool incomplete = !whole && vorex::last_status() == vorex_status::incomplete_image;
    // Whole continues. Incomplete with --partial continues. Incomplete without it fails with the
    // arrival counts. Anything else reports the failed operation.
    if (!whole && !(incomplete && o.partial)) {
        if (incomplete) fail("get_image failed: no complete image from the sensor (" + arrival_text(arrived) + ")");
        operation_failed("get_image");
    }

    std::string error;
    std::vector<std::uint8_t> file;
    // PGM is reached only with a whole image, because --partial requires PNG.
    if (kind == file_kind::pgm) file = encode_pgm(picture);
    else if (!(whole ? encode_png(picture, &file, &error) : encode_png_with_holes(picture, arrived, &file, &error)))
        fail(error);
    if (!write_file(o.out, file, &error)) fail(error);
    if (whole) std::printf("%s: %d x %d, 8-bit grey\n", o.out.c_str(), image_width, image_height);
    else
        std::printf("%s: %d x %d, 8-bit grey, incomplete: %s; the holes are transparent\n", o.out.c_str(), image_width,
                    image_height, arrival_text(arrived).c_str());
}

}  // namespace

void add_data_commands(CLI::App& app, command_registry& registry) {
    // Held by shared_ptr because CLI11 writes parsed values into the struct after this function
    // returns, and the registered lambda reads them when the command runs.
    auto stream = std::make_shared<stream_options>();
    CLI::App* s = app.add_subcommand("stream", "Receive profiles and write their points as CSV or JSON lines");
    add_selector_options(*s, stream->sensor);
    s->add_option("--count", stream->count, "Stop after this many profiles (0: no limit)")->check(non_negative_count());
    s->add_option("--duration", stream->duration, "Stop after this many seconds (0: no limit)")
        ->check(non_negative_number());
    // Must be positive: with 0, seconds_since(last_datagram) >= 0 holds on the first pass and the
    // stream would fail at once.
    s->add_option("--idle", stream->idle, "Fail when no datagram arrives for this many seconds")
        ->check(positive_number())
        ->capture_default_str();
    s->add_option("--out", stream->out, "Write to this file instead of standard output");
    s->add_option("--format", stream->format, "csv: profile,x,z per point; json: one object per profile")
        ->check(CLI::IsMember({"csv", "json"}))
        ->capture_default_str();
    // The lambda keeps its own copy of the shared_ptr, so the options live as long as the
    // registration.
    registry.add(s, [stream] { run_stream(*stream); });

    auto plot = std::make_shared<plot_options>();
    CLI::App* p = app.add_subcommand("plot", "Capture one profile and draw it (X across, Z growing downward away from the sensor, in mm)");
    add_selector_options(*p, plot->sensor);
    p->add_option("--out", plot->out, "The picture: NAME.svg or NAME.png")->required();
    // Must be positive: at 0 the first missed try would fail at once.
    p->add_option("--wait", plot->wait, "Seconds to wait for a profile")->check(positive_number())->capture_default_str();
    registry.add(p, [plot] { run_plot(*plot); });

    auto image = std::make_shared<image_options>();
    CLI::App* i = app.add_subcommand("image", "Fetch the sensor's 648 x 488 grey image");
    add_selector_options(*i, image->sensor);
    i->add_option("--out", image->out, "The picture: NAME.png or NAME.pgm")->required();
    i->add_flag("--partial", image->partial,
                "Save an image that did not arrive whole, after the retries, with its holes transparent (.png)");
    registry.add(i, [image] { run_image(*image); });
}

}  // namespace vorexctl
