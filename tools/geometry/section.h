// Cross-sections of solids in the rig frame, and where a beam meets them:
// what the simulated rig measures and what the alignment fits to.
#ifndef VOREX_GEOMETRY_SECTION_H
#define VOREX_GEOMETRY_SECTION_H

#include <string>
#include <vector>

#include "rig.h"

namespace vorex_geometry {

struct disc {
    point2 centre;
    double radius = 0;
};

// A union of convex polygons (vertices counter-clockwise, X right, Z up)
// and discs.
struct section {
    std::vector<std::vector<point2>> polygons;
    std::vector<disc> discs;
};

// How far along the ray from `from` in the unit direction `along` it first
// enters the section; negative when it misses. A ray that starts inside
// enters at 0.
double ray_entry(const section& s, point2 from, point2 along);

// The calibration bar, a prism along the travel whose section is this
// convex octagon in the rig frame (mm), counter-clockwise from its bottom
// left: (-60,0) (40,0) (80,25) (80,45) (20,70) (-30,60) (-80,40) (-80,15).
// Its faces differ in length and slope, with no symmetry, so that a sensor
// above sees three faces of its top and one below sees its base and two
// chamfers: any two of them fix a sensor's angle and translation. It
// defines the rig frame while a rig is aligned: its base on Z = 0.
const std::vector<point2>& calibration_bar();

// The target a rig is aligned on: "bar" for the calibration bar, or a
// JSON file {"outline": [[x, z], ...]} of a convex polygon, counter-
// clockwise, at least three vertices. Throws rig_error.
std::vector<point2> target_outline(const std::string& name_or_file);

}  // namespace vorex_geometry

#endif
