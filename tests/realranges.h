#ifndef REALRANGES_H
#define REALRANGES_H

#include <QList>
#include <QProcess>
#include <QString>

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
using Cycle = std::array<std::array<int, Tags>, Anchors>;

inline QList<QByteArray> lines(const char *file)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"),
               { QStringLiteral("-dc"),
                 QStringLiteral(ZORVAN_SOURCE_DIR "/tests/data/uwb-planar/") + file });
    gzip.waitForFinished(60000);
    return gzip.readAllStandardOutput().split('\n');
}

inline QList<Cycle> recording()
{
    QList<Cycle> cycles;
    for (const QByteArray &line : lines("uwb_fast.csv.gz")) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() != 1 + Anchors * Tags)
            continue;
        Cycle cycle {};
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

} // namespace realranges

#endif // REALRANGES_H
