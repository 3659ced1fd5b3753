#ifndef REALRANGES_H
#define REALRANGES_H

#include "analysis/calibration.h"
#include "trilateration.h"

#include <QList>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>

// A real recording of ranges from eight surveyed anchors to the tags on a trolley, as
// tests/data/uwb-planar/SOURCE.md tells; its licence travels with it there.
namespace realranges {

constexpr int Anchors = 8;
constexpr int Tags = 3;

// Surveyed, in cm.
constexpr std::array<std::array<double, 3>, Anchors> survey { {
    { -342.03, 300.53, 104.42 },
    { 0.16, 301.10, 104.46 },
    { 360.56, 297.95, 104.63 },
    { 360.11, -0.08, 104.22 },
    { 356.74, -300.87, 104.43 },
    { -0.72, -296.52, 104.44 },
    { -346.73, -295.87, 104.45 },
    { -348.58, -0.98, 104.57 },
} };

// Each cycle's ranges in whole cm from anchor K to tag N, 0 where none was measured.
struct Cycle : std::array<std::array<int, Tags>, Anchors>
{
    double seconds = 0; // since midnight, by the ranging's clock
};

inline QList<QByteArray> lines(const char *file)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"),
               { QStringLiteral("-dc"),
                 QStringLiteral(ZORVAN_SOURCE_DIR "/tests/data/uwb-planar/") + file });
    gzip.waitForFinished(60000);
    return gzip.readAllStandardOutput().split('\n');
}

// "YYYY-MM-DD H:MM:SS.fff" as seconds since midnight.
inline double secondsOf(const QByteArray &time)
{
    const QList<QByteArray> clock = time.split(' ').value(1).split(':');
    return clock.size() == 3
        ? clock[0].toDouble() * 3600 + clock[1].toDouble() * 60 + clock[2].toDouble()
        : -1;
}

inline QList<Cycle> recording()
{
    QList<Cycle> cycles;
    for (const QByteArray &line : lines("uwb_fast.csv.gz")) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() != 1 + Anchors * Tags)
            continue;
        Cycle cycle {};
        cycle.seconds = secondsOf(fields[0]);
        for (int k = 0; k < Anchors; ++k) {
            for (int t = 0; t < Tags; ++t) {
                const QByteArray &f = fields[1 + Tags * k + t];
                cycle[size_t(k)][size_t(t)]
                    = f.isEmpty() ? 0 : int(std::lround(f.toDouble() * 100));
            }
        }
        cycles << cycle;
    }
    return cycles;
}

// Where tag N truly was, in cm, at each motion-capture sample, on the ranging's clock: the
// capture runs 0.22 s behind it.
struct Truth
{
    double seconds = 0;
    std::array<double, 3> at = {};
};

inline QList<Truth> truth(int tag)
{
    // The tags on the trolley, in its own frame, metres.
    constexpr std::array<std::array<double, 3>, Tags> mounted { {
        { -0.0689, -0.1423, 0.0011 },
        { -0.0750, 0.1402, 0.0016 },
        { 0.2034, 0.1451, -0.0008 },
    } };
    QList<Truth> out;
    for (const QByteArray &line : lines("mocap_fast.csv.gz")) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() != 8 || secondsOf(f[0]) < 0)
            continue;
        const double x = f[4].toDouble(), y = f[5].toDouble(), z = f[6].toDouble(),
                     w = f[7].toDouble();
        const std::array<double, 3> &m = mounted[size_t(tag)];
        // The tag's mount rotated by the trolley's quaternion (x, y, z, w).
        const double rx = (1 - 2 * (y * y + z * z)) * m[0] + 2 * (x * y - z * w) * m[1]
            + 2 * (x * z + y * w) * m[2];
        const double ry = 2 * (x * y + z * w) * m[0] + (1 - 2 * (x * x + z * z)) * m[1]
            + 2 * (y * z - x * w) * m[2];
        const double rz = 2 * (x * z - y * w) * m[0] + 2 * (y * z + x * w) * m[1]
            + (1 - 2 * (x * x + y * y)) * m[2];
        out << Truth { secondsOf(f[0]) + 0.22,
                       { (f[1].toDouble() + rx) * 100, (f[2].toDouble() + ry) * 100,
                         (f[3].toDouble() + rz) * 100 } };
    }
    return out;
}

// The truth at `seconds`, between the samples either side; false outside the capture.
inline bool truthAt(const QList<Truth> &samples, double seconds, std::array<double, 3> &at)
{
    const auto after = std::lower_bound(samples.begin(), samples.end(), seconds,
                                        [](const Truth &t, double s) { return t.seconds < s; });
    if (after == samples.begin() || after == samples.end())
        return false;
    const Truth &b = *after, &a = *(after - 1);
    const double share = (seconds - a.seconds) / std::max(1e-9, b.seconds - a.seconds);
    for (size_t i = 0; i < 3; ++i)
        at[i] = a.at[i] + share * (b.at[i] - a.at[i]);
    return true;
}

// A kit played from the recording: four of its anchors, typed as `told`, and tag `tag`'s ranges
// as measured, the kit's fix solved from the typed layout; counted as the calibration's tag
// `index`.
inline QList<calibration::Observation> walk(const QList<Cycle> &cycles, const QList<int> &quadruple,
                                            int tag, const tools::Anchors &told, int index = 0)
{
    QList<calibration::Observation> observations;
    for (const Cycle &cycle : cycles) {
        calibration::Observation o;
        o.tag = index;
        tools::Ranges ranges;
        for (size_t k = 0; k < 4; ++k)
            ranges[k] = o.ranges[k] = cycle[size_t(quadruple[int(k)])][size_t(tag)];
        const Eigen::Vector3d fit
            = tools::trilaterate(told, ranges, tools::startBelow(told)).position;
        o.fit = { fit.x(), fit.y(), fit.z() };
        observations << o;
    }
    return observations;
}

} // namespace realranges

#endif // REALRANGES_H
