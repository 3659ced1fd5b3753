#include "tagpath.h"

#include <cmath>

namespace kit {

namespace {

// The walk's two periods share no factor, so that in a minute it has crossed the area many ways
// rather than retraced one line.
constexpr double WalkPeriodX = 577;
constexpr double WalkPeriodY = 839;
// How far along its path each further tag is, in seconds.
constexpr double TagPhaseSeconds = 3.7;
// Each leg of the far path turns by the golden angle, so that the legs spread over every bearing.
constexpr double LegTurn = 2.39996;
// Steps for the length of the figure of eight.
constexpr int EightSteps = 64;

} // namespace

std::array<int, 3> tagPosition(double seconds, int tag, const std::array<Anchor, 4> &anchors,
                               Path path, int height, double speed)
{
    int minX = anchors[0].x, maxX = minX, minY = anchors[0].y, maxY = minY;
    for (const Anchor &a : anchors) {
        minX = qMin(minX, a.x);
        maxX = qMax(maxX, a.x);
        minY = qMin(minY, a.y);
        maxY = qMax(maxY, a.y);
    }
    const double cx = (minX + maxX) / 2.0, cy = (minY + maxY) / 2.0;
    const double w = qMax(1, maxX - minX), h = qMax(1, maxY - minY);
    const double t = seconds + tag * TagPhaseSeconds;
    double x = cx, y = cy;
    if (path == Path::Eight) {
        // Each further tag on a smaller eight of its own, once round in the time its length
        // takes at the speed.
        const double size = 0.35 * (1 - 0.1 * tag);
        double length = 0;
        for (int i = 0; i < EightSteps; ++i) {
            const double a = 2 * M_PI * i / EightSteps;
            length += std::hypot(size * w * std::sin(a), 2 * size * h * std::cos(2 * a)) * 2 * M_PI
                / EightSteps;
        }
        const double angle = 2 * M_PI * speed * t / length;
        x = cx + size * w * std::cos(angle);
        y = cy + size * h * std::sin(2 * angle);
    } else if (path == Path::Walk) {
        // Periods scaled so that the tag walks at the speed, as a root mean square.
        const double unit = 2 * M_PI * 0.4 * std::hypot(w / WalkPeriodX, h / WalkPeriodY)
            / (std::sqrt(2.0) * speed);
        x = cx + 0.4 * w * std::sin(2 * M_PI * t / (unit * WalkPeriodX));
        y = cy + 0.4 * h * std::sin(2 * M_PI * t / (unit * WalkPeriodY));
    } else {
        // Out and back along a bearing, slowing to turn at either end.
        const double leg = 2 * FarOutCm / speed;
        const double bearing = std::floor(t / leg) * LegTurn;
        const double out = FarOutCm * (1 - std::cos(2 * M_PI * std::fmod(t, leg) / leg)) / 2;
        x = cx + out * std::cos(bearing);
        y = cy + out * std::sin(bearing);
    }
    return { int(std::lround(x)), int(std::lround(y)), height };
}

} // namespace kit
