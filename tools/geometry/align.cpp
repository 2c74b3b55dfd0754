/*
 * Fits a sensor's angle, X and Z so that its profile points fall on the faces of a known outline.
 * faces_of turns the outline into faces, each with a unit direction and a unit normal. Each round
 * of fit_pose places the points with the current pose, pairs each with its nearest face, drops
 * those beyond the gate or near a corner, and gives the pairs to Eigen's Levenberg-Marquardt
 * through face_distances. face_distances holds the pairs by reference, so the vector must outlive
 * it.
 */
#include "align.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>
#include <unsupported/Eigen/LevenbergMarquardt>

namespace vorex_geometry {

namespace {

constexpr double first_gate = 20.0;    // mm: what a nominal pose from a drawing may be off by
// Floor of the gate, so that residuals near zero cannot shrink it until every point is rejected.
constexpr double least_gate = 0.05;    // mm
// Points whose foot on their face lies within this of either end are left out.
constexpr double corner_margin = 1.0;  // mm
// Bounds the rounds when the pose never settles; the fit then stays unconverged.
constexpr int max_rounds = 60;

struct face {
    point2 a;
    point2 along;   // unit
    point2 normal;  // unit, outward
    double length;
};

// Face i runs from outline[i] to the next point, the last wrapping to outline[0], so n points give
// n faces; the normal is the direction turned a quarter, e.g. along (1,0) gives normal (0,-1).
std::vector<face> faces_of(const std::vector<point2>& outline) {
    std::vector<face> out;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const point2 a = outline[i], b = outline[(i + 1) % outline.size()];
        const double length = std::hypot(b.x - a.x, b.z - a.z);
        const point2 along{(b.x - a.x) / length, (b.z - a.z) / length};
        out.push_back({a, along, {along.z, -along.x}, length});
    }
    return out;
}

// A point held to one face for a round of the fit.
struct pairing {
    point2 sensor;
    // Points into the faces vector of fit_pose and is valid only while it lives.
    const face* on;
};

// p holds the angle in radians, then X and Z; travel offset and mirror are copied from start.
pose with(const pose& start, const Eigen::VectorXd& p) {
    pose out = start;
    out.angle_deg = p[0] * 180 / pi;
    out.x = p[1];
    out.z = p[2];
    return out;
}

// Signed distances of the paired points from their faces' lines, and
// their derivatives by angle (rad), X and Z.
struct face_distances : Eigen::DenseFunctor<double> {
    face_distances(const std::vector<pairing>& pairs, const pose& start)
        : DenseFunctor(3, static_cast<int>(pairs.size())), pairs_(pairs), start_(start) {}

    // Residual i is the placed point's offset from its face's start, dotted with the normal: face
    // from (0,0) with normal (0,-1), point (5,-2) gives 2.
    int operator()(const InputType& p, ValueType& r) const {
        const placement place(with(start_, p));
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const point2 q = place.to_rig(pairs_[i].sensor);
            const face& f = *pairs_[i].on;
            r[static_cast<Eigen::Index>(i)] = (q.x - f.a.x) * f.normal.x + (q.z - f.a.z) * f.normal.z;
        }
        return 0;
    }
    // X and Z move every point alike, so their columns are the normal's components; turning by dθ
    // moves a point by (-arm_z, arm_x)·dθ, dotted with the normal.
    int df(const InputType& p, JacobianType& j) const {
        const pose current = with(start_, p);
        const placement place(current);
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const point2 q = place.to_rig(pairs_[i].sensor);
            const face& f = *pairs_[i].on;
            // Turning by the angle moves the point at right angles to its
            // arm from the sensor's origin.
            const double arm_x = q.x - current.x, arm_z = q.z - current.z;
            const auto row = static_cast<Eigen::Index>(i);
            j(row, 0) = -arm_z * f.normal.x + arm_x * f.normal.z;
            j(row, 1) = f.normal.x;
            j(row, 2) = f.normal.z;
        }
        return 0;
    }

private:
    const std::vector<pairing>& pairs_;
    pose start_;
};

struct nearest_face {
    const face* on = nullptr;
    double distance = 0;    // signed, from the face's line
    bool in_corner = false;
};

// The gap is the distance to the face segment, e.g. length 10, t=12, d=3 gives hypot(3,2) ≈ 3.6;
// ties keep the earlier face, and on stays null only for an empty outline.
nearest_face nearest(const std::vector<face>& faces, point2 q) {
    nearest_face best;
    double best_gap = HUGE_VAL;
    for (const face& f : faces) {
        const double t = (q.x - f.a.x) * f.along.x + (q.z - f.a.z) * f.along.z;
        const double d = (q.x - f.a.x) * f.normal.x + (q.z - f.a.z) * f.normal.z;
        const double beyond = t < 0 ? -t : t > f.length ? t - f.length : 0;
        const double gap = std::hypot(d, beyond);
        if (gap < best_gap) {
            best_gap = gap;
            best = {&f, d, t < corner_margin || t > f.length - corner_margin};
        }
    }
    return best;
}

// For an even count takes the upper middle value; v is taken by value since nth_element reorders
// it.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

pose_fit fit_pose(const std::vector<point2>& points, const std::vector<point2>& outline, const pose& start) {
    const std::vector<face> faces = faces_of(outline);
    Eigen::VectorXd p(3);
    p << start.angle_deg * pi / 180, start.x, start.z;
    pose_fit result;
    double gate = first_gate;
    std::vector<pairing> pairs;
    std::vector<double> residuals;
    for (int round = 0; round < max_rounds; ++round) {
        const placement place(with(start, p));
        pairs.clear();
        residuals.clear();
        for (const point2& s : points) {
            const nearest_face n = nearest(faces, place.to_rig(s));
            if (n.on == nullptr || n.in_corner || std::fabs(n.distance) > gate) continue;
            pairs.push_back({s, n.on});
            residuals.push_back(std::fabs(n.distance));
        }
        // Fewer than 10 pairs end the rounds with converged still false.
        if (pairs.size() < 10) break;
        // Rebuilt each round because the pairs changed.
        face_distances f(pairs, start);
        Eigen::LevenbergMarquardt<face_distances> lm(f);
        const Eigen::VectorXd before = p;
        lm.minimize(p);
        // The gate follows the residuals of the pose just fitted.
        Eigen::VectorXd r(f.values());
        f(p, r);
        std::vector<double> spread(r.data(), r.data() + r.size());
        for (double& v : spread) v = std::fabs(v);
        // 1.4826 times the median absolute residual estimates a normal spread; the gate is four of
        // those, e.g. median 0.1 mm gives 0.593 mm.
        gate = std::max(least_gate, 4 * 1.4826 * median_of(spread));
        // One radian of turn counts as 100 mm, to compare with the X and Z steps; convergence
        // needs at least four rounds.
        const double moved = std::max(std::fabs(p[0] - before[0]) * 100, (p.tail(2) - before.tail(2)).cwiseAbs().maxCoeff());
        if (round > 2 && moved < 1e-7) {
            result.converged = true;
            break;
        }
    }
    result.fitted = with(start, p);
    // The residuals of the final pose, over the points within the gate.
    const placement place(result.fitted);
    double sum = 0;
    for (const point2& s : points) {
        const nearest_face n = nearest(faces, place.to_rig(s));
        if (n.on == nullptr || n.in_corner || std::fabs(n.distance) > gate) {
            ++result.rejected;
            continue;
        }
        ++result.used;
        sum += n.distance * n.distance;
        result.max = std::max(result.max, std::fabs(n.distance));
    }
    result.rms = result.used ? std::sqrt(sum / static_cast<double>(result.used)) : 0;
    // A pose resting on fewer than 10 points is reported unconverged even if it stopped moving.
    if (result.used < 10) result.converged = false;
    return result;
}

}  // namespace vorex_geometry
