/*
 * Plane geometry for site outlines and plan placement. It provides point-in-polygon and
 * self-crossing tests, both built on one cross product with the tolerance Tiny. fit() solves an
 * affine map from two or three point pairs, and mapPoint() applies it.
 */
#include "geometry.h"

#include <cmath>

namespace geometry {

namespace {

// Closer than this, in the outline's own units, counts as touching.
constexpr double Tiny = 1e-9;

// Twice the signed area of o, a, b: positive when a then b turn anticlockwise about o, and zero on
// a line. For example, (0,0), (1,0), (0,1) gives 1.
double cross(const Point &o, const Point &a, const Point &b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

bool onSegment(const Point &a, const Point &b, const Point &p)
{
    // The tolerance grows with the segment's length, as the cross product does; the box test keeps
    // p between the ends, not merely on their line.
    return std::abs(cross(a, b, p)) <= Tiny * (1 + std::hypot(b.x - a.x, b.y - a.y))
        && p.x >= std::min(a.x, b.x) - Tiny && p.x <= std::max(a.x, b.x) + Tiny
        && p.y >= std::min(a.y, b.y) - Tiny && p.y <= std::max(a.y, b.y) + Tiny;
}

bool segmentsTouch(const Point &a, const Point &b, const Point &c, const Point &d)
{
    const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    // Strict signs on both sides mean a proper crossing; otherwise an end lying on the other
    // segment counts as touching, which covers collinear overlaps.
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0)))
        return true;
    return onSegment(c, d, a) || onSegment(c, d, b) || onSegment(a, b, c) || onSegment(a, b, d);
}

} // namespace

bool contains(const Polygon &polygon, const Point &point)
{
    bool inside = false;
    // j trails i by one, so the first pass pairs the last corner with the first and closes the
    // ring; an empty polygon contains nothing.
    for (int i = 0, j = int(polygon.size()) - 1; i < polygon.size(); j = i++) {
        const Point &a = polygon[i], &b = polygon[j];
        if (onSegment(a, b, point))
            return true;
        // Even-odd ray cast toward +x: an edge counts when it straddles the point's y and meets
        // that line right of the point. The straddle test keeps b.y - a.y from being 0.
        if ((a.y > point.y) != (b.y > point.y)
            && point.x < (b.x - a.x) * (point.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside;
}

bool crossesItself(const Polygon &polygon)
{
    const int n = int(polygon.size());
    for (int i = 0; i < n; ++i) {
        const Point &a = polygon[i], &b = polygon[(i + 1) % n];
        if (std::hypot(b.x - a.x, b.y - a.y) <= Tiny)
            return true;
        // Neighbours share a corner; they fold back when the next edge runs back along this one.
        const Point &c = polygon[(i + 2) % n];
        if (n > 2 && std::abs(cross(a, b, c)) <= Tiny
            && (c.x - b.x) * (a.x - b.x) + (c.y - b.y) * (a.y - b.y) > 0)
            return true;
        for (int j = i + 2; j < n; ++j) {
            // Edges 0 and n-1 share corner 0, like the neighbours the loop already skips.
            if (i == 0 && j == n - 1)
                continue;
            if (segmentsTouch(a, b, polygon[j], polygon[(j + 1) % n]))
                return true;
        }
    }
    return false;
}

Point mapPoint(const Affine &m, const Point &p)
{
    return { m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5] };
}

bool fit(const QList<Point> &from, const QList<Point> &to, Affine &affine)
{
    if (from.size() != to.size() || from.size() < 2 || from.size() > 3)
        return false;
    if (from.size() == 2) {
        // With y flipped, the map is a complex-number product: to = s * (from - from0) + to0.
        const double ux = from[1].x - from[0].x, uy = -(from[1].y - from[0].y);
        const double vx = to[1].x - to[0].x, vy = to[1].y - to[0].y;
        const double norm = ux * ux + uy * uy;
        if (norm <= Tiny || vx * vx + vy * vy <= Tiny)
            return false;
        const double re = (vx * ux + vy * uy) / norm, im = (vy * ux - vx * uy) / norm;
        // (re + i im) * (x - i y): x' = re x + im y, y' = im x - re y.
        affine = { re, im, 0, im, -re, 0 };
        const Point shifted = mapPoint(affine, from[0]);
        affine[2] = to[0].x - shifted.x;
        affine[5] = to[0].y - shifted.y;
        return true;
    }
    const double det = cross(from[0], from[1], from[2]);
    if (std::abs(det) <= Tiny || std::abs(cross(to[0], to[1], to[2])) <= Tiny)
        return false;
    // Solve each output row from the three correspondences (Cramer's rule).
    const auto row = [&](double t0, double t1, double t2, double *out) {
        const double x0 = from[0].x, y0 = from[0].y, x1 = from[1].x, y1 = from[1].y, x2 = from[2].x,
                     y2 = from[2].y;
        out[0] = (t0 * (y1 - y2) + t1 * (y2 - y0) + t2 * (y0 - y1)) / det;
        out[1] = (t0 * (x2 - x1) + t1 * (x0 - x2) + t2 * (x1 - x0)) / det;
        out[2] = (t0 * (x1 * y2 - x2 * y1) + t1 * (x2 * y0 - x0 * y2) + t2 * (x0 * y1 - x1 * y0))
            / det;
    };
    row(to[0].x, to[1].x, to[2].x, affine.data());
    row(to[0].y, to[1].y, to[2].y, affine.data() + 3);
    return true;
}

} // namespace geometry
