// The rig's geometry against numbers worked out by hand: sensor points in
// the rig frame for every kind of pose, the rig file read back, profiles of
// several sensors on one time base, and a pose fitted to the calibration
// bar from profiles with known truth.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "align.h"
#include "frames.h"
#include "rig_scan.h"
#include "section.h"

namespace {

using namespace vorex_geometry;
using namespace std::chrono_literals;

TEST(rig_transform, places_sensor_points_in_the_rig_frame_and_back) {
    const struct {
        const char* what;
        pose where;
        point2 sensor, rig;
        bool down;
    } cases[] = {
        {"looking down at the origin", {0, 0, 0, 0, false}, {10, 100}, {10, -100}, true},
        {"looking down from above", {0, 5, 300, 0, false}, {10, 100}, {15, 200}, true},
        {"mirrored from above", {0, 5, 300, 0, true}, {10, 100}, {-5, 200}, true},
        {"from below, mirrored", {180, 0, -250, 0, true}, {10, 100}, {10, -150}, false},
        {"from below", {180, 0, -250, 0, false}, {10, 100}, {-10, -150}, false},
        {"looking along +X", {90, 0, 0, 0, false}, {10, 100}, {100, 10}, false},
        {"turned 30 degrees", {30, 1, 2, 7, false}, {10, 100}, {59.6602540378, -79.6025403784}, true},
        {"turned -45 degrees, mirrored", {-45, 0, 0, 0, true}, {10, 100}, {-77.7817459305, -63.6396103068}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const placement place(c.where);
        const point2 r = place.to_rig(c.sensor);
        EXPECT_NEAR(r.x, c.rig.x, 1e-9);
        EXPECT_NEAR(r.z, c.rig.z, 1e-9);
        const point2 back = place.to_sensor(r);
        EXPECT_NEAR(back.x, c.sensor.x, 1e-9);
        EXPECT_NEAR(back.z, c.sensor.z, 1e-9);
        EXPECT_EQ(looks_down(c.where), c.down);
        // The same point through the frame /tf_static carries, in metres
        // and 3-D: the quaternion turns (x, 0, z) onto it.
        const frame_transform f = sensor_frame(c.where);
        const double qx = f.rotation[0], qy = f.rotation[1], qz = f.rotation[2], qw = f.rotation[3];
        EXPECT_NEAR(qx * qx + qy * qy + qz * qz + qw * qw, 1, 1e-12);
        const double v[3] = {c.sensor.x / 1000, 0, c.sensor.z / 1000};
        // v + 2 q_vec x (q_vec x v + w v)
        const double t[3] = {qy * v[2] - qz * v[1] + qw * v[0], qz * v[0] - qx * v[2] + qw * v[1], qx * v[1] - qy * v[0] + qw * v[2]};
        const double turned[3] = {v[0] + 2 * (qy * t[2] - qz * t[1]), v[1] + 2 * (qz * t[0] - qx * t[2]),
                                  v[2] + 2 * (qx * t[1] - qy * t[0])};
        EXPECT_NEAR(turned[0] + f.translation[0], c.rig.x / 1000, 1e-12);
        EXPECT_NEAR(turned[1] + f.translation[1], c.where.travel_offset / 1000, 1e-12);
        EXPECT_NEAR(turned[2] + f.translation[2], c.rig.z / 1000, 1e-12);
    }
}

TEST(rig_file, reads_back_what_it_writes_and_names_the_first_fault) {
    rig r;
    r.frame = "cell";
    r.sensors = {{2001, "top", {0.1 + 0.2, -55.25, 301.7, 0, false}}, {2003, "sensor_2003", {178.6, 4.2, -248.8, 25, true}}};
    const rig back = parse_rig(rig_text(r));
    EXPECT_EQ(back.frame, "cell");
    ASSERT_EQ(back.sensors.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.sensors[i].serial, r.sensors[i].serial);
        EXPECT_EQ(back.sensors[i].name, r.sensors[i].name);
        EXPECT_EQ(back.sensors[i].where.angle_deg, r.sensors[i].where.angle_deg) << "every digit kept";
        EXPECT_EQ(back.sensors[i].where.x, r.sensors[i].where.x);
        EXPECT_EQ(back.sensors[i].where.z, r.sensors[i].where.z);
        EXPECT_EQ(back.sensors[i].where.travel_offset, r.sensors[i].where.travel_offset);
        EXPECT_EQ(back.sensors[i].where.mirrored, r.sensors[i].where.mirrored);
    }
    EXPECT_EQ(parse_rig(R"({"sensors": [{"serial": 7}]})").sensors[0].name, "sensor_7");

    const struct {
        const char* text;
        const char* error;
    } faults[] = {
        {"[", "not JSON"},
        {R"({"sensors": []})", "\"sensors\" must be a list of at least one sensor"},
        {R"({"sensors": [{"serial": -1}]})", "sensor 1: \"serial\" must be a whole number 0..4294967295"},
        {R"({"sensors": [{"serial": 1}, {"serial": 2, "x_mm": "3"}]})", "sensor 2: \"x_mm\" is not a number"},
        {R"({"sensors": [{"serial": 1, "mirrored": 1}]})", "sensor 1: \"mirrored\" must be true or false"},
        {R"({"sensors": [{"serial": 1}, {"serial": 1, "name": "b"}]})", "serial 1 appears twice"},
        {R"({"sensors": [{"serial": 1, "name": "a"}, {"serial": 2, "name": "a"}]})", "name \"a\" appears twice"},
        {R"({"frame": "a", "sensors": [{"serial": 1, "name": "a"}]})", "name \"a\" is the rig's frame"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.text);
        try {
            parse_rig(f.text);
            ADD_FAILURE() << "accepted";
        } catch (const rig_error& e) {
            EXPECT_STREQ(e.what(), f.error);
        }
    }
}

// Two sensors facing each other across a plate, the lower one 20 mm
// further along the travel.
rig facing_pair() {
    rig r;
    r.sensors = {{1, "top", {0, 0, 300, 0, false}}, {2, "bottom", {180, 0, -300, 20, true}}};
    return r;
}

std::vector<vorex_point_t> flat(double distance) {
    std::vector<vorex_point_t> points;
    for (int i = -50; i <= 50; ++i) points.push_back({i * 0.5, distance});
    return points;
}

TEST(rig_scan, puts_every_sensor_on_one_time_base_and_measures_a_plate_between_facing_sensors) {
    rig_assembly scan(facing_pair());
    // The lower sensor's profiles come 5 ms after the upper one's.
    for (int i = 0; i < 40; ++i) {
        scan.add(0, flat(290), 1s + i * 10ms);        // top face at Z = 10
        scan.add(1, flat(296.5), 1s + 5ms + i * 10ms);  // bottom face at Z = -3.5
    }
    const std::vector<rig_point> by_speed = scan.cloud({0, 100});
    ASSERT_EQ(by_speed.size(), 80u * 101);
    EXPECT_DOUBLE_EQ(by_speed.front().y, 0);
    EXPECT_DOUBLE_EQ(by_speed.front().z, 10);
    const rig_point& lower = by_speed[101];
    EXPECT_EQ(lower.sensor, 1u);
    EXPECT_NEAR(lower.y, 0.5 - 20, 1e-9) << "5 ms at 100 mm/s, less the offset";
    EXPECT_DOUBLE_EQ(lower.z, -3.5);
    EXPECT_NEAR(lower.x, -25, 1e-9) << "mirrored from below: its x runs along +X";
    EXPECT_NEAR(scan.cloud({2, 0})[101 * 3].y, 2 - 20, 1e-9) << "by pitch, each sensor counts its own profiles";

    // Receive times only ever run late: a late profile keeps its slot, a
    // lost one leaves its slot empty.
    rig_assembly jittery(facing_pair());
    for (const auto at : {0ms, 10ms, 24ms, 30ms, 41ms, 60ms, 70ms}) jittery.add(0, flat(290), 1s + at);
    std::vector<double> ys;
    for (const rig_point& p : jittery.cloud({0, 100}))
        if (ys.empty() || p.y != ys.back()) ys.push_back(p.y);
    const std::vector<double> slots = {0, 1, 2, 3, 4, 6, 7};
    ASSERT_EQ(ys.size(), slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_NEAR(ys[i], slots[i], 1e-9) << i;

    const vorex_scan::height_map thick = scan.thickness({1, 0}, 0.5);
    ASSERT_GT(thick.rows, 0u);
    std::size_t both = 0;
    for (const float t : thick.z) {
        if (std::isnan(t)) continue;
        ++both;
        EXPECT_FLOAT_EQ(t, 13.5f);
    }
    // The plate's sections seen from both sides: Y from 0 to 19, each
    // seen from above at i and from below at i + 20.
    EXPECT_EQ(both, 20u * 101);
    EXPECT_EQ(thick.profiles, 80u);
}

// Profiles of the calibration bar from `truth`, as a sensor would measure
// them: seeded noise on the distance, a few points lost, a few far off.
std::vector<point2> bar_profiles(const pose& truth, int profiles, unsigned seed) {
    section bar;
    bar.polygons = {calibration_bar()};
    const placement place(truth);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 0.02);
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<point2> out;
    for (int p = 0; p < profiles; ++p)
        for (int i = 0; i < 1296; ++i) {
            const double x = -120 + 240.0 * i / 1295;
            const double z = ray_entry(bar, place.to_rig({x, 0}), place.beam());
            if (z < 0 || chance(random) < 0.05) continue;
            out.push_back({x, z + (chance(random) < 0.01 ? 5 : noise(random))});
        }
    return out;
}

TEST(rig_align, fits_each_sensors_pose_to_the_bar_from_a_nominal_start) {
    const struct {
        const char* what;
        pose truth, nominal;
    } cases[] = {
        {"above, left", {3.2, -55.3, 301.7, 0, false}, {0, -55, 300, 0, false}},
        {"above, right", {-4.1, 58.9, 296.4, 12, false}, {0, 55, 300, 12, false}},
        {"below", {178.6, 4.2, -248.8, 25, true}, {180, 0, -250, 25, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pose_fit fit = fit_pose(bar_profiles(c.truth, 10, 7), calibration_bar(), c.nominal);
        EXPECT_TRUE(fit.converged);
        EXPECT_NEAR(fit.fitted.angle_deg, c.truth.angle_deg, 0.002);
        EXPECT_NEAR(fit.fitted.x, c.truth.x, 0.005);
        EXPECT_NEAR(fit.fitted.z, c.truth.z, 0.005);
        EXPECT_EQ(fit.fitted.travel_offset, c.nominal.travel_offset);
        EXPECT_EQ(fit.fitted.mirrored, c.nominal.mirrored);
        EXPECT_NEAR(fit.rms, 0.02, 0.002) << "the noise, the outliers left out";
        EXPECT_LT(fit.max, 0.1);
        EXPECT_GT(fit.rejected, fit.used / 200) << "the far points are not used";
    }
}

}  // namespace
