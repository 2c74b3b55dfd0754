// Fuzz target: one profile datagram through the decoder.
#include <cstring>
#include <vector>

#include "core/wire.h"
#include "data/profile_decode.h"
#include "fuzz_check.h"

namespace {

constexpr std::size_t earlier_raw_count = 700;  // between the two point counts
constexpr std::uint16_t earlier_raw_value = 0x1234;

// A record that already holds something, so a refused datagram that
// touched it would show.
vorex_profile filled_record() {
    vorex_profile p;
    // The 0x5A fill makes any header write visible; check_buffers uses the same fill and tests
    // data_type against 0x5A to prove a refusal left the header alone.
    std::memset(&p.header, 0x5A, sizeof p.header);
    p.points = {{1.0, 2.0}, {3.0, 4.0}};
    p.raw_values.assign(earlier_raw_count, earlier_raw_value);
    return p;
}

// Compares header and points by their bytes, not by ==, so 0.0 against -0.0 or differing NaN bits
// count as a change; raw_values are compared by value.
bool same(const vorex_profile& a, const vorex_profile& b) {
    if (std::memcmp(&a.header, &b.header, sizeof a.header) != 0) return false;
    if (a.points.size() != b.points.size() || a.raw_values != b.raw_values) return false;
    for (std::size_t i = 0; i < a.points.size(); ++i)
        if (std::memcmp(&a.points[i], &b.points[i], sizeof a.points[i]) != 0) return false;
    return true;
}

// A decode that was accepted must copy the 64 header bytes as they came, size raw_values to the
// layout's point count, and emit one point per non-zero sample.
void check_accepted(const std::uint8_t* data, const vorex_profile& p, const vorex_data::profile_layout& layout) {
    VOREX_FUZZ_REQUIRE(std::memcmp(&p.header, data, vorex_data::profile_header_size) == 0);
    VOREX_FUZZ_REQUIRE(p.raw_values.size() == static_cast<std::size_t>(layout.points));
    const std::uint8_t* samples = data + vorex_data::profile_header_size;
    std::size_t non_zero = 0;
    for (int i = 0; i < layout.points; ++i) {
        // Pair types keep the sample in the second u16 of each 4-byte pair, single-value types in
        // consecutive u16s: for i = 3 that is offset 14 or 6 past the header.
        const std::uint16_t v = vorex_wire::load_u16_le(samples + (layout.pairs ? 4 * i + 2 : 2 * i));
        if (v != 0) ++non_zero;
        if (!layout.pairs) {
            VOREX_FUZZ_REQUIRE(p.raw_values[static_cast<std::size_t>(i)] == v);
        } else {
            // Never written: what was there, or the zeros of a resize.
            const std::uint16_t kept = static_cast<std::size_t>(i) < earlier_raw_count ? earlier_raw_value : 0;
            VOREX_FUZZ_REQUIRE(p.raw_values[static_cast<std::size_t>(i)] == kept);
        }
    }
    VOREX_FUZZ_REQUIRE(p.points.size() == non_zero);
    if (!layout.pairs)
        for (std::size_t k = 1; k < p.points.size(); ++k) VOREX_FUZZ_REQUIRE(p.points[k - 1].x < p.points[k].x);
}

// The caller's-storage decode of the same bytes: the record's outcome and
// bits, and a refusal, with only the counts written, when a point less fits.
void check_buffers(const std::uint8_t* data, std::size_t size, vorex_data::decode_outcome outcome,
                   const vorex_profile& record) {
    vorex_profile_header_t header;
    std::memset(&header, 0x5A, sizeof header);
    // Sized to half the largest datagram, more than any sample count reaches, since each sample
    // takes at least two bytes.
    std::vector<vorex_point_t> points(vorex_data::max_profile_datagram / 2);
    std::vector<std::uint16_t> raw(vorex_data::max_profile_datagram / 2);
    vorex_profile_buffers into;
    into.header = &header;
    into.points = points.data();
    into.point_capacity = points.size();
    into.raw_values = raw.data();
    into.raw_capacity = raw.size();
    // Decoding into the caller's storage must give the same outcome as the record path.
    VOREX_FUZZ_REQUIRE(vorex_data::decode_profile(data, size, into) == outcome);
    if (outcome != vorex_data::decode_outcome::accepted) {
        VOREX_FUZZ_REQUIRE(header.data_type == 0x5A);
        return;
    }
    VOREX_FUZZ_REQUIRE(into.point_count == record.points.size());
    VOREX_FUZZ_REQUIRE(std::memcmp(&header, &record.header, sizeof header) == 0);
    VOREX_FUZZ_REQUIRE(std::memcmp(points.data(), record.points.data(), into.point_count * sizeof(vorex_point_t)) == 0);
    // Types 17 and 19 are the pair types, which yield no raw values.
    const bool pairs = data[0] == 17 || data[0] == 19;
    VOREX_FUZZ_REQUIRE(into.raw_count == (pairs ? 0 : record.raw_values.size()));
    VOREX_FUZZ_REQUIRE(std::memcmp(raw.data(), record.raw_values.data(), into.raw_count * sizeof(std::uint16_t)) == 0);
    // With no points there is no smaller capacity to try, and point_count - 1 would wrap around.
    if (into.point_count == 0) return;
    // One point short of what is needed must give too_small, with the counts still written and the
    // header untouched.
    into.point_capacity = into.point_count - 1;
    std::memset(&header, 0x5A, sizeof header);
    VOREX_FUZZ_REQUIRE(vorex_data::decode_profile(data, size, into) == vorex_data::decode_outcome::too_small);
    VOREX_FUZZ_REQUIRE(into.point_count == record.points.size() && header.data_type == 0x5A);
}

}  // namespace

// The outcome is predicted from the size and the type byte alone: shorter than the header means
// too_short, an unknown type or too few bytes for its layout means malformed, and anything else
// must be accepted and checked in full.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The receive never hands over more than the largest profile.
    if (size > vorex_data::max_profile_datagram) size = vorex_data::max_profile_datagram;
    vorex_profile profile = filled_record();
    const vorex_profile before = profile;
    const auto outcome = vorex_data::decode_profile(data, size, profile);
    // The size > 0 test keeps data[0] from being read on empty input.
    const vorex_data::profile_layout* layout = size > 0 ? vorex_data::layout_of(data[0]) : nullptr;

    if (size < vorex_data::profile_header_size) {
        VOREX_FUZZ_REQUIRE(outcome == vorex_data::decode_outcome::too_short);
    } else if (!layout || size < layout->size) {
        VOREX_FUZZ_REQUIRE(outcome == vorex_data::decode_outcome::malformed);
    } else {
        VOREX_FUZZ_REQUIRE(outcome == vorex_data::decode_outcome::accepted);
        check_accepted(data, profile, *layout);
        check_buffers(data, size, outcome, profile);
        return 0;
    }
    check_buffers(data, size, outcome, profile);
    // A refused datagram must leave the record bit for bit as it was before the call.
    VOREX_FUZZ_REQUIRE(same(profile, before));
    return 0;
}
