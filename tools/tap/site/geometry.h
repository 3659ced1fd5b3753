#ifndef GEOMETRY_H
#define GEOMETRY_H

#include <QList>

#include <array>

// The plane's few sums the site needs, on outlines of a few dozen corners: a handful of lines
// that a table of cases checks, rather than a geometry library for three functions.
namespace geometry {

struct Point
{
    double x = 0;
    double y = 0;
};
using Polygon = QList<Point>;

// Inside or on the outline (even-odd rule: a point on an edge counts as inside).
bool contains(const Polygon &polygon, const Point &point);
// Two of its edges that are not neighbours touch or cross, or two neighbours fold back.
bool crossesItself(const Polygon &polygon);

// x' = a x + b y + c, y' = d x + e y + f.
using Affine = std::array<double, 6>;
Point mapPoint(const Affine &affine, const Point &point);
// The affine map that takes `from` onto `to`: a shift, turn and even scale for two points
// (flipping y, as an image's rows run down and the plan's y up), any affine map for three.
// False when two points coincide, or three lie on a line.
bool fit(const QList<Point> &from, const QList<Point> &to, Affine &affine);

} // namespace geometry

#endif // GEOMETRY_H
