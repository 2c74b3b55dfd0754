// Fuzz target: a scan's assembly from arbitrary options, points and receive
// times. Whatever comes in, the map is either refused as too large or laid
// out within its bounds, every cell inside the map.
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "height_map.h"

namespace {

// Reads doubles and integers off the input, zeros once it runs out.
class input {
public:
    input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    template <typename T>
    T next() {
        T v{};
        if (at_ + sizeof v <= size_) std::memcpy(&v, data_ + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    bool more() const { return at_ < size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    input in(data, size);
    const std::uint8_t mode = in.next<std::uint8_t>();
    vorex_scan::scan_options options;
    const double amount = std::fabs(in.next<double>());
    // A pitch or a speed above 0, as the callers check; the X step as given.
    if (!(amount > 0) || !std::isfinite(amount)) return 0;
    (mode & 1 ? options.speed : options.pitch) = amount;
    options.x_step = in.next<double>();
    if (!(options.x_step >= 0) || !std::isfinite(options.x_step)) return 0;

    vorex_scan::scan_assembly scan(options);
    vorex_scan::height_map map;
    try {
        for (int profiles = 0; in.more() && profiles < 64; ++profiles) {
            const auto received = std::chrono::nanoseconds(in.next<std::int64_t>());
            const std::size_t count = in.next<std::uint8_t>();
            std::vector<vorex_point_t> points;
            for (std::size_t i = 0; i < count && in.more(); ++i) points.push_back({in.next<double>(), in.next<double>()});
            scan.add(points, received);
        }
        map = scan.build();
    } catch (const vorex_scan::scan_too_large&) {
        return 0;
    }
    VOREX_FUZZ_REQUIRE(map.rows <= vorex_scan::max_rows && map.columns <= vorex_scan::max_columns);
    VOREX_FUZZ_REQUIRE(map.z.size() == map.rows * map.columns);
    VOREX_FUZZ_REQUIRE(map.rows == 0 || map.profiles + map.missing_rows == map.rows);
    return 0;
}
