#include "data/profile_decode.h"

#include <cstring>

#include "core/wire.h"
#include "data/profile_decode_simd.h"

namespace vorex_data {
namespace {

constexpr profile_layout layouts[] = {
    {648, false, 64 + 648 * 2},    // 16
    {648, true, 64 + 648 * 4},     // 17
    {1296, false, 64 + 1296 * 2},  // 18
    {1296, true, 64 + 1296 * 4},   // 19
};
constexpr int first_type = 16;
constexpr int last_type = 19;
static_assert(layouts[3].size == max_profile_datagram, "type 19 is the largest datagram");

// How the generic loops divide a numerator by the record's divisor: by the
// divider, or by the reciprocal corrected once with fused multiply-add,
// which rounds as the division does (see the vector kernels). Inlined into
// the FMA-built loops below, the fused operations are single instructions.
struct divided {
    double divisor;
    double operator()(double a) const { return a / divisor; }
};

struct corrected {
    double divisor, reciprocal;
    explicit corrected(double d) : divisor(d), reciprocal(1.0 / d) {}
    double operator()(double a) const {
        const double q = a * reciprocal;
        const double r = __builtin_fma(q, divisor, -a);
        return __builtin_fma(-r, reciprocal, q);
    }
};

// Where the generic loops put what they decode: the caller's record, whose
// arrays grow, or the caller's own storage, which the count checked before
// was found to hold every point (the raw values only when wanted).
struct record_sink {
    vorex_profile& profile;
    void start() { profile.points.clear(); }
    std::uint16_t* raw() { return profile.raw_values.data(); }
    void point(double x, double z) { profile.points.push_back({x, z}); }
};

struct buffer_sink {
    vorex_point_t* next;
    std::uint16_t* raw_values;
    void start() {}
    std::uint16_t* raw() { return raw_values; }
    void point(double x, double z) { *next++ = {x, z}; }
};

template <typename Quotient, typename Sink>
inline __attribute__((always_inline)) void generic_single_values(const std::uint8_t* samples, int count,
                                                                 Quotient quotient, Sink& sink) {
    std::uint16_t* raw = sink.raw();
    for (int i = 0; i < count; ++i) {
        const std::uint16_t v = vorex_wire::load_u16_le(samples + 2 * i);
        if (raw) raw[i] = v;
        if (v != 0) sink.point(static_cast<double>(i), quotient(static_cast<double>(v)));
    }
}

template <typename Quotient, typename Sink>
inline __attribute__((always_inline)) void generic_pairs(const std::uint8_t* samples, int count, double x_scale,
                                                         double z_scale, Quotient quotient, Sink& sink) {
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* s = samples + 4 * i;
        const std::uint16_t rz = vorex_wire::load_u16_le(s + 2);
        // A zero Z marks a point the sensor did not measure.
        if (rz == 0) continue;
        const double rx = vorex_wire::load_i16_le(s);
        sink.point(quotient(rx * x_scale), quotient(z_scale * static_cast<double>(rz)));
    }
}

template <typename Quotient, typename Sink>
inline __attribute__((always_inline)) void generic_decode(const decode_job& job, bool pairs, Quotient quotient,
                                                          Sink& sink) {
    sink.start();
    if (pairs) generic_pairs(job.samples, job.count, job.x_scale, job.z_scale, quotient, sink);
    else generic_single_values(job.samples, job.count, quotient, sink);
}

template <typename Sink>
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("fma")))
#endif
void generic_fma_decode(const decode_job& job, bool pairs, Sink& sink) {
    // A divisor of 0 keeps the division, for the infinities and NaN.
    if (job.divisor == 0) return generic_decode(job, pairs, divided{job.divisor}, sink);
    generic_decode(job, pairs, corrected(job.divisor), sink);
}

// The points a datagram yields, counted before the caller's storage is
// written: non-zero values, or pairs with a non-zero Z.
std::size_t generic_count(const decode_job& job, bool pairs) {
    std::size_t n = 0;
    for (int i = 0; i < job.count; ++i)
        n += vorex_wire::load_u16_le(job.samples + (pairs ? 4 * i + 2 : 2 * i)) != 0;
    return n;
}

// The vector kernels write whole lanes and count as they go: the points
// are sized to the most the type can hold (zeroing only entries the record
// did not have yet, a reused record has nearly all), overwritten in place,
// and cut to what was written: the same record as emptying and appending,
// in one pass over the samples.
void vector_decode(decode_path path, const decode_job& job, bool pairs, vorex_profile& profile) {
    profile.points.resize(static_cast<std::size_t>(job.count));
    if (!pairs) {
        // Vector paths exist only on little-endian x86: the samples are the
        // raw values as they lie.
        std::memcpy(profile.raw_values.data(), job.samples, static_cast<std::size_t>(job.count) * 2);
    }
    const std::size_t written = pairs ? decode_pairs(path, job, profile.points.data())
                                      : decode_single_values(path, job, profile.points.data());
    profile.points.resize(written);
}

}  // namespace

const profile_layout* layout_of(int data_type) {
    if (data_type < first_type || data_type > last_type) return nullptr;
    return &layouts[data_type - first_type];
}

namespace {

// Length and type checks, shared by both kinds of destination: the layout
// of an acceptable datagram, or why it is not one.
decode_outcome check(const std::uint8_t* datagram, std::size_t length, const profile_layout** layout) {
    if (length < profile_header_size) return decode_outcome::too_short;
    *layout = layout_of(datagram[at_data_type]);
    if (!*layout || length < (*layout)->size) return decode_outcome::malformed;
    return decode_outcome::accepted;
}

decode_job job_of(const std::uint8_t* datagram, const profile_layout& layout) {
    return {datagram + profile_header_size, layout.points,
            static_cast<double>(vorex_wire::load_u16_le(datagram + at_x_scale)),
            static_cast<double>(vorex_wire::load_u16_le(datagram + at_z_scale)),
            static_cast<double>(vorex_wire::load_u16_le(datagram + at_scale_divisor))};
}

bool vector_path(decode_path path) { return path == decode_path::avx2 || path == decode_path::avx512; }

}  // namespace

decode_outcome decode_profile(const std::uint8_t* datagram, std::size_t length, vorex_profile& profile) {
    return decode_profile(datagram, length, profile, best_decode_path());
}

decode_outcome decode_profile(const std::uint8_t* datagram, std::size_t length, vorex_profile& profile,
                              decode_path path) {
    const profile_layout* layout = nullptr;
    const decode_outcome checked = check(datagram, length, &layout);
    if (checked != decode_outcome::accepted) return checked;

    // Every allocation the decode may need happens before the record
    // changes: a failed one leaves the caller's record as it was.
    const auto most = static_cast<std::size_t>(layout->points);
    profile.raw_values.reserve(most);
    profile.points.reserve(most);
    std::memcpy(&profile.header, datagram, profile_header_size);
    profile.raw_values.resize(most);

    const decode_job job = job_of(datagram, *layout);
    record_sink sink{profile};
    switch (path) {
    case decode_path::generic: generic_decode(job, layout->pairs, divided{job.divisor}, sink); break;
    case decode_path::generic_fma: generic_fma_decode(job, layout->pairs, sink); break;
    case decode_path::avx2:
    case decode_path::avx512: vector_decode(path, job, layout->pairs, profile); break;
    }
    return decode_outcome::accepted;
}

decode_outcome decode_profile(const std::uint8_t* datagram, std::size_t length, vorex_profile_buffers& into) {
    return decode_profile(datagram, length, into, best_decode_path());
}

decode_outcome decode_profile(const std::uint8_t* datagram, std::size_t length, vorex_profile_buffers& into,
                              decode_path path) {
    const profile_layout* layout = nullptr;
    const decode_outcome checked = check(datagram, length, &layout);
    if (checked != decode_outcome::accepted) return checked;

    const decode_job job = job_of(datagram, *layout);
    // The vector kernels write whole lanes and count as they go, so they
    // need room for every point the type can hold; a smaller buffer is
    // measured first and filled by the exact loop.
    const bool room_for_lanes =
        vector_path(path) && into.point_capacity >= static_cast<std::size_t>(layout->points);
    into.point_count = room_for_lanes ? 0 : generic_count(job, layout->pairs);
    into.raw_count = layout->pairs ? 0 : static_cast<std::size_t>(layout->points);
    if (into.point_count > into.point_capacity || (into.raw_values && into.raw_count > into.raw_capacity))
        return decode_outcome::too_small;

    std::memcpy(into.header, datagram, profile_header_size);
    std::uint16_t* raw = layout->pairs ? nullptr : into.raw_values;
    buffer_sink sink{into.points, raw};
    if (room_for_lanes) {
        // Vector paths exist only on little-endian x86: the samples are the
        // raw values as they lie.
        if (raw) std::memcpy(raw, job.samples, static_cast<std::size_t>(job.count) * 2);
        into.point_count = layout->pairs ? decode_pairs(path, job, into.points)
                                         : decode_single_values(path, job, into.points);
        return decode_outcome::accepted;
    }
    if (path == decode_path::generic) generic_decode(job, layout->pairs, divided{job.divisor}, sink);
    else generic_fma_decode(job, layout->pairs, sink);
    return decode_outcome::accepted;
}

}  // namespace vorex_data
