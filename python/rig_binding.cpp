// vorex._rig: the rig geometry's fit for vorex.align, apart from the
// module's own binding. The pure-Python side (vorex/rig.py) collects the
// profiles and keeps the rig file.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "align.h"
#include "section.h"

namespace py = pybind11;

namespace {

using outline_points = std::vector<std::pair<double, double>>;
using pose_tuple = std::tuple<double, double, double, double, bool>;

// Copies the (x, z) pairs into the geometry's point type in the same order; an empty outline gives
// an empty vector.
std::vector<vorex_geometry::point2> to_points(const outline_points& in) {
    std::vector<vorex_geometry::point2> out;
    for (const auto& [x, z] : in) out.push_back({x, z});
    return out;
}

// With c_style and forcecast, an array of another dtype or layout reaches here as a C-contiguous
// float64 copy, so unchecked<2> below can index rows directly.
py::dict fit(py::array_t<double, py::array::c_style | py::array::forcecast> points, const outline_points& outline,
             const pose_tuple& start) {
    // An (N, 2) array with N = 0 passes this check and gives an empty point list.
    if (points.ndim() != 2 || points.shape(1) != 2) throw py::value_error("points must be an (N, 2) array of x, z");
    std::vector<vorex_geometry::point2> sensor_points(static_cast<std::size_t>(points.shape(0)));
    const auto view = points.unchecked<2>();
    for (py::ssize_t i = 0; i < points.shape(0); ++i) sensor_points[static_cast<std::size_t>(i)] = {view(i, 0), view(i, 1)};
    // The start tuple is read in the same order as the pose tuple returned below: angle, x, z,
    // travel offset, mirrored.
    const auto& [angle, x, z, offset, mirrored] = start;
    vorex_geometry::pose_fit result;
    {
        // The GIL is released only once every input has become a C++ value, so nothing in this
        // block touches a Python object.
        py::gil_scoped_release unlocked;
        result = vorex_geometry::fit_pose(sensor_points, to_points(outline), {angle, x, z, offset, mirrored});
    }
    const vorex_geometry::pose& p = result.fitted;
    // The Python side reads the result by these key names.
    py::dict out;
    out["pose"] = py::make_tuple(p.angle_deg, p.x, p.z, p.travel_offset, p.mirrored);
    out["rms"] = result.rms;
    out["max"] = result.max;
    out["used"] = result.used;
    out["rejected"] = result.rejected;
    out["converged"] = result.converged;
    return out;
}

outline_points outline_of(const std::string& name_or_file) {
    // A rig_error from an unknown target or a bad file reaches Python as ValueError with the same
    // text.
    try {
        outline_points out;
        for (const auto& p : vorex_geometry::target_outline(name_or_file)) out.emplace_back(p.x, p.z);
        return out;
    } catch (const vorex_geometry::rig_error& e) {
        throw py::value_error(e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_rig, m) {
    m.doc() = "The rig geometry's fit; use vorex.align.";
    m.def("fit_pose", &fit, py::arg("points"), py::arg("outline"), py::arg("start"),
          "The pose (angle_deg, x_mm, z_mm, travel_offset_mm, mirrored) that puts the sensor's points on the "
          "outline's faces, from `start`, with its residual.");
    m.def("target_outline", &outline_of, py::arg("target"),
          "The outline of \"bar\" (the calibration bar) or of a JSON file {\"outline\": [[x, z], ...]}.");
}
