#ifndef REALRANGES_H
#define REALRANGES_H

#include "analysis/calibration.h"
#include "kitprotocol.h"
#include "trilateration.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>

// Real recordings of ranges under tests/data, each played as a kit of four anchors would have
// reported it. Their SOURCE.md files tell where they come from; their licences travel with them.
namespace realranges {

// Indoors: eight surveyed anchors, three tags on a trolley, motion capture.
constexpr int IndoorAnchors = 8;
constexpr int IndoorTags = 3;
// The indoor anchors, surveyed, in cm.
constexpr std::array<std::array<double, 3>, IndoorAnchors> survey { {
    { -342.03, 300.53, 104.42 },
    { 0.16, 301.10, 104.46 },
    { 360.56, 297.95, 104.63 },
    { 360.11, -0.08, 104.22 },
    { 356.74, -300.87, 104.43 },
    { -0.72, -296.52, 104.44 },
    { -346.73, -295.87, 104.45 },
    { -348.58, -0.98, 104.57 },
} };

// One tag's four ranges in whole cm, 0 where none was measured, as one frame carries them.
struct Frame
{
    double seconds = 0; // since the run's first frame, by the ranging's clock
    int tag = 0;
    std::array<int, 4> ranges = {};
};

// Where a tag truly was, in cm, on the ranging's clock.
struct Truth
{
    double seconds = 0;
    std::array<double, 3> at = {};
};

// A run as a kit of four anchors reports it.
struct Run
{
    QString name;
    std::array<int, 4> ids = {};
    // The anchors as the data set gives them, in cm: typed so, they are right.
    tools::Anchors anchors;
    QList<Frame> frames;
    qint64 startUnixMicros = 0;
    QMap<int, QList<Truth>> truth; // by tag
    // The data set's own horizontal RMSE, cm: least squares and its Kalman filter; 0 when none.
    std::array<double, 2> published = {};
};

inline QList<QByteArray> lines(const QString &file)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"),
               { QStringLiteral("-dc"), QStringLiteral(ZORVAN_SOURCE_DIR "/tests/data/") + file });
    gzip.waitForFinished(60000);
    return gzip.readAllStandardOutput().split('\n');
}

// Indoors: "YYYY-MM-DD H:MM:SS.fff" as seconds since midnight.
inline double secondsOf(const QByteArray &time)
{
    const QList<QByteArray> clock = time.split(' ').value(1).split(':');
    return clock.size() == 3
        ? clock[0].toDouble() * 3600 + clock[1].toDouble() * 60 + clock[2].toDouble()
        : -1;
}

// The indoor run's tags 0 and 1 (tag 2's ranges agree less well with the motion capture) from
// the four anchors `quadruple`, in turn each cycle.
inline Run indoor(const QString &name, const std::array<int, 4> &quadruple)
{
    Run run;
    run.name = name;
    for (size_t k = 0; k < 4; ++k) {
        run.ids[k] = quadruple[k];
        run.anchors[k] = Eigen::Vector3d(survey[size_t(quadruple[k])].data());
    }
    double first = -1;
    for (const QByteArray &line : lines(QStringLiteral("uwb-planar/uwb_fast.csv.gz"))) {
        const QList<QByteArray> fields = line.split(',');
        if (fields.size() != 1 + IndoorAnchors * IndoorTags)
            continue;
        const double seconds = secondsOf(fields[0]);
        if (first < 0) {
            first = seconds;
            run.startUnixMicros = QDateTime::fromString(QString::fromLatin1(fields[0].left(10)),
                                                        QStringLiteral("yyyy-MM-dd"))
                                      .toMSecsSinceEpoch()
                    * 1000
                + qint64(seconds * 1e6);
        }
        for (int tag : { 0, 1 }) {
            Frame frame { seconds - first, tag, {} };
            for (size_t k = 0; k < 4; ++k) {
                const QByteArray &f = fields[1 + IndoorTags * quadruple[k] + tag];
                frame.ranges[k] = f.isEmpty() ? 0 : int(std::lround(f.toDouble() * 100));
            }
            run.frames << frame;
        }
    }
    // The tags on the trolley, in its own frame, metres.
    constexpr std::array<std::array<double, 3>, IndoorTags> mounted { {
        { -0.0689, -0.1423, 0.0011 },
        { -0.0750, 0.1402, 0.0016 },
        { 0.2034, 0.1451, -0.0008 },
    } };
    for (const QByteArray &line : lines(QStringLiteral("uwb-planar/mocap_fast.csv.gz"))) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() != 8 || secondsOf(f[0]) < 0)
            continue;
        const double x = f[4].toDouble(), y = f[5].toDouble(), z = f[6].toDouble(),
                     w = f[7].toDouble();
        for (int tag : { 0, 1 }) {
            const std::array<double, 3> &m = mounted[size_t(tag)];
            // The tag's mount rotated by the trolley's quaternion (x, y, z, w).
            const double rx = (1 - 2 * (y * y + z * z)) * m[0] + 2 * (x * y - z * w) * m[1]
                + 2 * (x * z + y * w) * m[2];
            const double ry = 2 * (x * y + z * w) * m[0] + (1 - 2 * (x * x + z * z)) * m[1]
                + 2 * (y * z - x * w) * m[2];
            const double rz = 2 * (x * z - y * w) * m[0] + 2 * (y * z + x * w) * m[1]
                + (1 - 2 * (x * x + y * y)) * m[2];
            // The motion capture runs 0.22 s behind the ranging.
            run.truth[tag] << Truth { secondsOf(f[0]) + 0.22 - first,
                                      { (f[1].toDouble() + rx) * 100, (f[2].toDouble() + ry) * 100,
                                        (f[3].toDouble() + rz) * 100 } };
        }
    }
    return run;
}

// An outdoor run: one tag, anchors A3, A5, A9 and A12 as its SOURCE.md gives them.
inline Run outdoor(const QString &name)
{
    Run run;
    run.name = name;
    run.ids = { 3, 5, 9, 12 };
    const bool a1 = name.startsWith(QLatin1String("a1"));
    const double x = 257.75;
    if (name == QLatin1String("a1_los"))
        run.anchors
            = { Eigen::Vector3d(x, 87, 197), { x, -87, 197 }, { x, -87, 50 }, { 69, 87, 50 } };
    else if (a1)
        run.anchors
            = { Eigen::Vector3d(x, -87, 197), { x, 87, 197 }, { x, -87, 50 }, { 69, 87, 50 } };
    else
        run.anchors = {
            Eigen::Vector3d(258, -87, 197), { -258, 87, 197 }, { -179, 87, 50 }, { -258, -87, 197 }
        };
    const QMap<QString, std::array<double, 2>> published { { "a1_los", { 104, 112 } },
                                                           { "a1_nlos", { 98, 94 } },
                                                           { "b4_los", { 45, 48 } },
                                                           { "b4_nlos", { 50, 51 } } };
    run.published = published.value(name);
    double first = -1;
    for (const QByteArray &line : lines(QStringLiteral("uwb-outdoor/uwb_%1.csv.gz").arg(name))) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() != 5 || f[0] == "time")
            continue;
        if (first < 0) {
            first = f[0].toDouble();
            run.startUnixMicros = qint64(first * 1e6);
        }
        Frame frame { f[0].toDouble() - first, 0, {} };
        for (size_t k = 0; k < 4; ++k)
            frame.ranges[k]
                = f[int(k) + 1].isEmpty() ? 0 : int(std::lround(f[int(k) + 1].toDouble() * 100));
        run.frames << frame;
    }
    // The ranges are stamped 0.20 s late against the RTK's clock; the tag was carried 1.0 m
    // above the RTK point.
    for (const QByteArray &line : lines(QStringLiteral("uwb-outdoor/rtk_%1.csv.gz").arg(name))) {
        const QList<QByteArray> f = line.split(',');
        if (f.size() != 4 || f[0] == "time")
            continue;
        run.truth[0] << Truth { f[0].toDouble() + 0.20 - first,
                                { f[1].toDouble() * 100, f[2].toDouble() * 100,
                                  f[3].toDouble() * 100 + 100 } };
    }
    return run;
}

// Every run by name: indoors on the corner and the mid-side anchors, and the outdoor runs.
inline QStringList runNames()
{
    return { "corners", "mid-sides", "a1_los", "a1_nlos", "b4_los", "b4_nlos" };
}

inline Run run(const QString &name)
{
    if (name == QLatin1String("corners"))
        return indoor(name, { 0, 2, 4, 6 });
    if (name == QLatin1String("mid-sides"))
        return indoor(name, { 1, 3, 5, 7 });
    return outdoor(name);
}

// The truth at `seconds`, between the samples either side; false outside the reference.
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

// The frames as the kit reports them with its anchors typed as `typed`: its own fix solved
// from them, a range it did not measure taken as the last it had.
class Kit
{
public:
    kit::Scene scene(const Frame &frame, const std::array<int, 4> &ids, const tools::Anchors &typed)
    {
        kit::Scene scene;
        tools::Ranges solve;
        std::array<double, 4> &last = m_last[frame.tag];
        for (size_t k = 0; k < 4; ++k) {
            scene.anchors[k] = { ids[k], int(std::lround(typed[k].x())),
                                 int(std::lround(typed[k].y())), int(std::lround(typed[k].z())) };
            scene.ranges[k] = frame.ranges[k];
            if (frame.ranges[k] > 0)
                last[k] = frame.ranges[k];
            solve[k] = last[k];
        }
        const Eigen::Vector3d fix
            = tools::trilaterate(typed, solve, tools::startBelow(typed)).position;
        scene.tagId = frame.tag;
        scene.tagX = int(std::lround(fix.x()));
        scene.tagY = int(std::lround(fix.y()));
        scene.tagZ = int(std::lround(fix.z()));
        return scene;
    }

private:
    QMap<int, std::array<double, 4>> m_last;
};

// The calibration's view of a run, its anchors typed as `told`: tags counted in the order they
// are first heard, each frame fitted from the typed layout; `onlyTag` keeps one tag's frames.
inline QList<calibration::Observation> observations(const Run &run, const tools::Anchors &told,
                                                    int onlyTag = -1)
{
    QList<calibration::Observation> out;
    QList<int> tags;
    for (const Frame &frame : run.frames) {
        if (onlyTag >= 0 && frame.tag != onlyTag)
            continue;
        if (!tags.contains(frame.tag))
            tags << frame.tag;
        calibration::Observation o;
        o.tag = int(tags.indexOf(frame.tag));
        tools::Ranges ranges;
        for (size_t k = 0; k < 4; ++k)
            ranges[k] = o.ranges[k] = frame.ranges[k];
        const Eigen::Vector3d fit
            = tools::trilaterate(told, ranges, tools::startBelow(told)).position;
        o.fit = { fit.x(), fit.y(), fit.z() };
        out << o;
    }
    return out;
}

} // namespace realranges

#endif // REALRANGES_H
