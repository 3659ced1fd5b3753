/*
 * Solves a tag's position in cm from its ranges to four anchors, and measures how the anchors are
 * laid out. misfits gives each range's error at a trial point and, on request, a Jacobian whose
 * rows are unit vectors from each anchor. solve runs Levenberg-Marquardt on it, either over all
 * three coordinates or over x and y alone, keeping z from the start. multilaterate needs no start
 * because it subtracts the first sphere equation from the others. startBelow, anchorPlane and
 * offPlane help choose between a point and its mirror image.
 */
#include "trilateration.h"

#include <Eigen/QR>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tools {

namespace {

// Damped Gauss-Newton steps on a 4 by 3 problem: a few suffice from a start on the right side.
constexpr int MaxIterations = 30;
// Once a step shorter than this is accepted, the iteration ends.
constexpr double StepToleranceCm = 1e-4;
// The search starts this far below the anchors' mean, on the side where the tag hangs.
constexpr double StartBelowCm = 150;

using Jacobian = Eigen::Matrix<double, 4, 3>;
using Residuals = Eigen::Vector4d;

Residuals misfits(const Anchors &anchors, const Ranges &ranges, const Eigen::Vector3d &at,
                  Jacobian *jacobian)
{
    Residuals r;
    for (int k = 0; k < 4; ++k) {
        const Eigen::Vector3d d = at - anchors[size_t(k)];
        const double distance = d.norm();
        r(k) = distance - ranges[size_t(k)];
        if (jacobian) {
            // The direction is undefined at the anchor itself, so a zero row keeps NaN out of the
            // normal equations.
            if (distance > 0)
                jacobian->row(k) = (d / distance).transpose();
            else
                jacobian->row(k).setZero();
        }
    }
    return r;
}

} // namespace

Eigen::Vector3d startBelow(const Anchors &anchors)
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &a : anchors)
        centre += a / 4;
    centre.z() -= StartBelowCm;
    return centre;
}

Eigen::Vector3d anchorPlane(const Anchors &anchors)
{
    Eigen::Matrix<double, 4, 3> a;
    Eigen::Vector4d z;
    for (int k = 0; k < 4; ++k) {
        // Least squares for z = c0 + c1 x + c2 y: each anchor gives a row [1, x, y], with its z on
        // the right. Column-pivoting QR still returns a solution when these columns are dependent.
        a.row(k) << 1, anchors[size_t(k)].x(), anchors[size_t(k)].y();
        z(k) = anchors[size_t(k)].z();
    }
    return a.colPivHouseholderQr().solve(z);
}

Eigen::Vector3d multilaterate(const Anchors &anchors, const Ranges &ranges)
{
    Eigen::Matrix3d a;
    Eigen::Vector3d b;
    for (int k = 1; k < 4; ++k) {
        const Eigen::Vector3d &p = anchors[size_t(k)], &o = anchors[0];
        // Subtracting sphere k's equation from anchor 0's leaves a linear one: 2 (p - o)·x = r0² -
        // rk² + |p|² - |o|². For example, with o at the origin, p = (100,0,0), r0 = 60 and rk =
        // 80, this gives 200 x = 3600 - 6400 + 10000, so x = 36.
        a.row(k - 1) = 2 * (p - o).transpose();
        b(k - 1) = ranges[0] * ranges[0] - ranges[size_t(k)] * ranges[size_t(k)] + p.squaredNorm()
            - o.squaredNorm();
    }
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(a);
    // When the anchors are coplanar, the three difference rows are dependent and no single point
    // answers. NaN in every coordinate marks that case.
    if (!lu.isInvertible())
        return Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
    return lu.solve(b);
}

double offPlane(const Anchors &anchors)
{
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3d &a : anchors)
        centre += a / 4;
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3d &a : anchors)
        scatter += (a - centre) * (a - centre).transpose();
    // The direction the anchors spread least along is the plane's normal.
    const Eigen::Vector3d normal
        = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(scatter).eigenvectors().col(0);
    double furthest = 0;
    for (const Eigen::Vector3d &a : anchors)
        furthest = std::max(furthest, std::abs(normal.dot(a - centre)));
    return furthest;
}

namespace {

// Levenberg-Marquardt over the first `Dims` coordinates of the position.
template<int Dims>
Fix solve(const Anchors &anchors, const Ranges &ranges, const Eigen::Vector3d &start)
{
    using Step = Eigen::Matrix<double, Dims, 1>;
    using Normal = Eigen::Matrix<double, Dims, Dims>;
    Eigen::Vector3d x = start;
    Jacobian J;
    Residuals r = misfits(anchors, ranges, x, &J);
    double cost = r.squaredNorm();
    // Small damping gives nearly Gauss-Newton steps; large damping gives short steps along the
    // gradient.
    double lambda = 1e-3;
    for (int i = 0; i < MaxIterations; ++i) {
        const auto Jd = J.leftCols<Dims>();
        Normal damped = Jd.transpose() * Jd;
        // Each diagonal term is scaled in proportion to itself, so the damping follows each
        // coordinate's own curvature.
        damped.diagonal() *= 1 + lambda;
        Eigen::Vector3d step = Eigen::Vector3d::Zero();
        // Only the first Dims entries of the step are solved. With Dims 2 the z entry stays zero,
        // so the start's height is kept throughout.
        step.head<Dims>() = damped.ldlt().solve(Step(-(Jd.transpose() * r)));
        Jacobian nextJ;
        const Residuals next = misfits(anchors, ranges, x + step, &nextJ);
        // A step that does not raise the squared misfit is taken and the damping eased. Otherwise
        // the step is refused and the damping raised tenfold; once it passes 1e9, the search stops
        // where it stands.
        if (next.squaredNorm() <= cost) {
            x += step;
            r = next;
            J = nextJ;
            cost = r.squaredNorm();
            lambda = std::max(lambda / 10, 1e-9);
            if (step.norm() < StepToleranceCm)
                break;
        } else {
            lambda *= 10;
            if (lambda > 1e9)
                break;
        }
    }
    Fix fix;
    fix.position = x;
    // The root mean square is taken over the four ranges. For example, misfits of 2, -2, 2 and -2
    // cm give a cost of 16 and an rms of 2.
    fix.rms = std::sqrt(cost / 4);
    // GDOP is the square root of the trace of (JᵀJ)⁻¹, taken over all three columns even when
    // solving in 2D. A singular geometry reports infinity.
    Eigen::FullPivLU<Eigen::Matrix3d> lu(J.transpose() * J);
    fix.gdop = lu.isInvertible() ? std::sqrt(lu.inverse().trace())
                                 : std::numeric_limits<double>::infinity();
    return fix;
}

} // namespace

Fix trilaterate(const Anchors &anchors, const Ranges &ranges, const Eigen::Vector3d &start)
{
    return solve<3>(anchors, ranges, start);
}

Fix trilaterateAtHeight(const Anchors &anchors, const Ranges &ranges, const Eigen::Vector3d &start)
{
    return solve<2>(anchors, ranges, start);
}

Eigen::Vector2d spreadOf(const std::vector<Eigen::Vector2d> &points)
{
    Eigen::Vector2d mean = Eigen::Vector2d::Zero();
    // Each point adds its share of the mean, so an empty list divides nothing and yields zero
    // spread. The scatter is divided by the count too, which makes it the population covariance.
    for (const Eigen::Vector2d &p : points)
        mean += p / double(points.size());
    Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
    for (const Eigen::Vector2d &p : points)
        scatter += (p - mean) * (p - mean).transpose() / double(points.size());
    // The eigenvalues come in ascending order, so the narrowest spread is first. Negatives from
    // rounding are clamped to 0 before the square root.
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(scatter)
        .eigenvalues()
        .cwiseMax(0)
        .cwiseSqrt();
}

} // namespace tools
