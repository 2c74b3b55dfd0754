// A rig of simulated sensors seeing one scene, each from its own pose (the
// truth a rig file gives), each with its own noise and losses.
//
// Scenes, in the rig frame (X across, Z up, Y along the travel, mm):
// - target: the calibration bar (vorex_geometry::calibration_bar()), still,
//   its base on Z = 0 at the rig's origin;
// - part: the moving part of the single sensor's scene as a solid with no
//   conveyor under it, so that sensors below see its underside: the block
//   from Z = 0 up to its top (20 mm, then 35 mm; 100 mm wide from X = -110
//   to -10) with the engraved V, the cylinder as a whole round bar (axis at
//   X = 35, Z = 20) and the sphere (centre X = 90, Z = 18).
// Each point's distance carries Gaussian noise of `noise` mm (then the
// 0.02 mm steps of the wire), 2 % of the points are lost and 0.2 % come
// back 2 to 8 mm off (a reflection), drawn from the sensor's own seeded
// generator.
#ifndef VOREX_SIM_RIG_SCENE_H
#define VOREX_SIM_RIG_SCENE_H

#include <cstdint>
#include <random>

#include "rig.h"
#include "section.h"
#include "sim/sensor_sim.h"

namespace vorex_sim {

enum class rig_scene { target, part };

constexpr double rig_noise = 0.02;  // mm, one standard deviation

// The part's section `y` mm from its leading edge (repeating every part::period).
vorex_geometry::section part_section(double y);

class rig_view {
public:
    rig_view(const vorex_geometry::pose& truth, rig_scene scene, std::uint32_t seed, double noise = rig_noise);
    // Profile `sequence` when the travel is at `travel` mm.
    bytes profile(int data_type, std::uint32_t sequence, double travel);

private:
    double distance(double x, const vorex_geometry::section& seen);

    vorex_geometry::pose truth_;
    vorex_geometry::placement place_;
    rig_scene scene_;
    std::mt19937 random_;
    std::normal_distribution<double> noise_;
    std::uniform_real_distribution<double> chance_{0, 1};
};

}  // namespace vorex_sim

#endif
