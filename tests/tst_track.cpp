#include "analysis/analysis.h"
#include "analysis/calibration.h"
#include "kitprotocol.h"
#include "rangeerrors.h"
#include "realranges.h"
#include "statistics.h"
#include "trilateration.h"

#include <Eigen/QR>

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>

namespace {

using Point = std::array<double, 3>;

double horizontal(const Point &a, const Point &b)
{
    return std::hypot(a[0] - b[0], a[1] - b[1]);
}

// Feeds frames to the tap's analysis as a kit sends them and keeps what it makes of each.
class Feed
{
public:
    explicit Feed(const StreamAnalysis::Settings &settings)
        : m_analysis(settings)
    {
        m_analysis.onFrame = [this](const StreamAnalysis::Frame &f) { frames << f; };
    }

    // One frame at `seconds` with the kit's ranges (0 where none was measured), its anchors as
    // typed, and its fix solved from them as a kit solves it.
    void send(double seconds, const tools::Anchors &typed, const std::array<int, 4> &ranges,
              const std::array<int, 4> &ids = { 0, 1, 2, 3 })
    {
        const kit::Scene scene = m_kit.scene({ seconds, tagId, ranges }, ids, typed);
        m_analysis.fromKit(qint64(std::llround(seconds * 1e6)), kit::encodeReport(scene));
    }

    QList<StreamAnalysis::Frame> frames;
    int tagId = 1;

private:
    StreamAnalysis m_analysis;
    realranges::Kit m_kit;
};

// A calibration's result as the tap reads it from --calibrate --json; its tags' identifiers
// are their indices.
RangeCorrection correctionOf(const calibration::Result &r)
{
    RangeCorrection c;
    for (const calibration::AnchorEstimate &a : r.anchors)
        c.anchors.insert(a.id, { a.estimated, a.offset });
    for (int t = 0; t < r.tags.size(); ++t)
        c.tagOffsets.insert(t, r.tags[t].offset);
    c.scale = r.scale;
    c.noise = r.noise;
    return c;
}

} // namespace

// The tap's tracks: on the real recording against motion capture, and through faults a
// simulated kit with real errors meets.
class TrackTest : public QObject
{
    Q_OBJECT

private slots:
    void realRecording_data();
    void realRecording();
    void faults_data();
    void faults();
};

void TrackTest::realRecording_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("tag");
    QTest::addColumn<double>("median"); // cm from the truth, at most
    QTest::addColumn<double>("percentile95");
    QTest::addColumn<double>("rmse");
    // The median step beyond the truth's: at 100 frames a second indoors, 10 outdoors, where the
    // reference's own 8 a second are drawn straight between.
    QTest::addColumn<double>("jitter");
    QTest::newRow("corners, tag 1") << "corners" << 1 << 10.0 << 20.0 << 15.0 << 0.5;
    // Offsets read off the truth bring tag 0 to 14.2 and 24.9 cm; its errors follow the
    // trolley's heading by up to 20 cm either way, which no offset of an anchor can take out.
    QTest::newRow("corners, tag 0, noisier") << "corners" << 0 << 16.0 << 26.0 << 20.0 << 0.5;
    // Outdoors, 1.5 to 23 m out, looping round the anchors: three quarters of the data set's
    // own better figure (45 cm).
    QTest::newRow("outdoors, around the anchors") << "b4_los" << 0 << 20.0 << 80.0 << 34.0 << 3.0;
}

// A real recording's anchors, calibrated from all its tags' ranges as a user would calibrate
// the whole capture, then every cycle tracked with the correction if it was offered: as
// accurate as a fix with offsets read off the truth, never more than a tenth worse than the
// track of the ranges as they come, and steady.
void TrackTest::realRecording()
{
    QFETCH(QString, run);
    QFETCH(int, tag);
    QFETCH(double, median);
    QFETCH(double, percentile95);
    QFETCH(double, rmse);
    QFETCH(double, jitter);
    const realranges::Run recording = realranges::run(run);
    const QList<realranges::Truth> &truth = recording.truth[tag];
    std::array<std::pair<int, std::array<double, 3>>, 4> configured;
    for (size_t k = 0; k < 4; ++k)
        configured[k]
            = { recording.ids[k],
                { recording.anchors[k].x(), recording.anchors[k].y(), recording.anchors[k].z() } };
    const calibration::Result calibrated = calibration::calibrate(
        realranges::observations(recording, recording.anchors), configured, calibration::Options());
    QVERIFY2(calibrated.error.isEmpty(), qPrintable(calibrated.error));
    // Against the truth, indoors tag 1's ranges read 4.2 cm shorter than tag 0's.
    QVERIFY2(
        calibrated.tags.size() < 2 || std::abs(calibrated.tags.value(1).offset + 4.2) <= 3,
        qPrintable(
            QStringLiteral("tag 1 reads %1 cm over tag 0").arg(calibrated.tags.value(1).offset)));

    const auto track = [&](bool corrected) {
        StreamAnalysis::Settings settings;
        if (corrected && calibrated.helps) {
            settings.correction = correctionOf(calibrated);
            settings.tracking.rangeSigma = calibrated.noise;
        }
        Feed feed(settings);
        feed.tagId = tag;
        for (const realranges::Frame &frame : recording.frames) {
            if (frame.tag == tag)
                feed.send(frame.seconds, recording.anchors, frame.ranges, recording.ids);
        }
        return feed.frames;
    };
    const auto rmseOf = [](const QList<double> &errors) {
        double squares = 0;
        for (double e : errors)
            squares += e * e;
        return std::sqrt(squares / std::max<qsizetype>(1, errors.size()));
    };
    QList<double> errors, plainErrors, kitErrors, steps;
    for (const bool corrected : { false, true }) {
        const QList<StreamAnalysis::Frame> frames = track(corrected);
        Point before = {}, truthBefore = {};
        for (int i = 0; i < frames.size(); ++i) {
            const StreamAnalysis::Frame &f = frames[i];
            Point at;
            // The first second lets the track settle.
            if (f.micros < 1000000 || !realranges::truthAt(truth, double(f.micros) / 1e6, at))
                continue;
            (corrected ? errors : plainErrors) << horizontal(f.track, at);
            if (!corrected)
                continue;
            kitErrors << horizontal({ double(f.tag[0]), double(f.tag[1]), 0 }, at);
            if (i > 0 && before != Point {})
                steps << std::hypot(f.track[0] - before[0] - (at[0] - truthBefore[0]),
                                    f.track[1] - before[1] - (at[1] - truthBefore[1]));
            before = f.track;
            truthBefore = at;
        }
    }
    const QString seen
        = QStringLiteral("track %1 / %2 cm, RMSE %3 cm (%4 cm as the ranges come), kit %5 / %6 "
                         "cm, jitter %7 cm")
              .arg(tools::percentile(errors, 0.5), 0, 'f', 1)
              .arg(tools::percentile(errors, 0.95), 0, 'f', 1)
              .arg(rmseOf(errors), 0, 'f', 1)
              .arg(rmseOf(plainErrors), 0, 'f', 1)
              .arg(tools::percentile(kitErrors, 0.5), 0, 'f', 1)
              .arg(tools::percentile(kitErrors, 0.95), 0, 'f', 1)
              .arg(tools::percentile(steps, 0.5), 0, 'f', 2);
    qInfo("%s", qPrintable(seen));
    QVERIFY2(errors.size() > truth.size() / 2, qPrintable(seen));
    QVERIFY2(tools::percentile(errors, 0.5) <= median, qPrintable(seen));
    QVERIFY2(tools::percentile(errors, 0.95) <= percentile95, qPrintable(seen));
    QVERIFY2(rmseOf(errors) <= rmse && rmseOf(errors) <= 1.1 * rmseOf(plainErrors),
             qPrintable(seen));
    QVERIFY2(tools::percentile(steps, 0.5) <= jitter, qPrintable(seen));
}

void TrackTest::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("a 50 cm burst on one anchor for a second") << "burst";
    QTest::newRow("a tag standing still on a zone's border for a minute") << "still";
    QTest::newRow("a 2 s gap in reports") << "gap";
    QTest::newRow("a tag turning harder than a walker") << "turns";
    QTest::newRow("a tag 25 m outside anchors at mixed heights") << "outside";
    QTest::newRow("a tag 25 m outside level anchors") << "outside level";
    QTest::newRow("two anchors' ranges 50 cm long for a second, 20 m out") << "outside burst";
    QTest::newRow("an anchor below the floor") << "below";
}

// A simulated kit at 20 reports a second with real range errors, calibrated (its offsets and
// scale known), meets one fault; with the errors of each of eight seeds, so that no goal holds by
// the luck of one draw.
void TrackTest::faults()
{
    QFETCH(QString, fault);
    const bool outside = fault.startsWith("outside");
    tools::Anchors anchors;
    if (outside && fault != "outside level")
        anchors = { Eigen::Vector3d(0, 0, 50), { 500, 0, 200 }, { 500, 400, 120 }, { 0, 400, 80 } };
    else
        anchors = { Eigen::Vector3d(0, 0, 250),
                    { 500, 0, 250 },
                    { 500, 400, fault == "below" ? -250.0 : 250.0 },
                    { 0, 400, 250 } };
    kit::RangeErrorSettings errors = kit::RealErrors::with({ 12, 7, 21, 16 });
    // The burst is the one reflection: three anchors of four at once cannot be told from a move.
    if (outside || fault == "burst" || fault == "below")
        errors.outliers = 0;
    StreamAnalysis::Settings settings;
    for (size_t k = 0; k < 4; ++k)
        settings.correction.anchors.insert(
            int(k),
            { { anchors[k].x(), anchors[k].y(), anchors[k].z() }, double(errors.offsetCm[k]) });
    settings.correction.scale = 1 + errors.scalePercent / 100;
    settings.tracking.rangeSigma = 3;
    // Two zones, split where the walk crosses and the still tag stands.
    settings.zones = { { "west", { { 0, 0 }, { 2.5, 0 }, { 2.5, 4 }, { 0, 4 } }, 1, 3 },
                       { "east", { { 2.5, 0 }, { 5, 0 }, { 5, 4 }, { 2.5, 4 } }, 1, 3 } };

    // The truth: a walk at 1 m/s round the room; standing still in the middle; out to 25 m
    // beyond the anchors and back.
    const auto truthAt = [&](double t) -> Point {
        if (fault == "still")
            return { 250, 200, 100 };
        if (outside) {
            const double out = 2500 * (1 - std::cos(2 * M_PI * t / 60)) / 2;
            return { 250 + out, 200 + 0.3 * out, 100 };
        }
        if (fault == "turns") { // a figure of eight at up to 2 m/s and 2 m/s²
            const double a = 2 * M_PI * t / 10;
            return { 250 + 175 * std::cos(a), 200 + 140 * std::sin(2 * a), 100 };
        }
        const double a = 2 * M_PI * t / 14;
        return { 250 + 180 * std::cos(a), 200 + 140 * std::sin(a), 100 };
    };
    const double seconds = outside || fault == "still" ? 60 : 20;
    const double rate = 20;
    // The same ranges with and without the fault, to see what the fault alone does.
    const auto run = [&](quint32 seed, bool faulty) {
        QRandomGenerator random(seed);
        kit::RangeErrors measure(errors);
        Feed feed(settings);
        for (int i = 0; i < int(seconds * rate); ++i) {
            const double t = i / rate;
            const Point p = truthAt(t);
            std::array<int, 4> ranges;
            for (size_t k = 0; k < 4; ++k) {
                ranges[k]
                    = measure.measure(k, (Eigen::Vector3d(p.data()) - anchors[k]).norm(), random)
                          .reported;
                if (faulty && fault == "burst" && k == 0 && t >= 10 && t < 11 && ranges[k] > 0)
                    ranges[k] += 50;
                if (faulty && fault == "outside burst" && k < 2 && t >= 20 && t < 21
                    && ranges[k] > 0)
                    ranges[k] += 50;
            }
            if (faulty && fault == "gap" && t >= 10 && t < 12)
                continue;
            feed.send(t, anchors, ranges);
        }
        return feed.frames;
    };
    for (quint32 seed = 1; seed <= 16; ++seed) {
        const QString at = QStringLiteral("seed %1: ").arg(seed);
        const QList<StreamAnalysis::Frame> frames = run(seed, true);
        if (fault == "burst") {
            const QList<StreamAnalysis::Frame> clean = run(seed, false);
            double worst = 0;
            for (int i = 0; i < frames.size(); ++i)
                worst = std::max(worst, horizontal(frames[i].track, clean[i].track));
            QVERIFY2(worst < 10,
                     qPrintable(at + QStringLiteral("the burst moved the track %1 cm").arg(worst)));
            // The walk crosses from zone to zone three times, once in the burst: each enter and
            // leave comes within half a second of the truth's own, a dwell or a grace after it.
            ZoneWatch truth(settings.zones);
            QList<std::pair<QString, double>> expected, seen;
            for (int i = 0; i < int(seconds * rate); ++i) {
                const Point p = truthAt(i / rate);
                for (const ZoneWatch::Event &e :
                     truth.update(5, qint64(i * 1e6 / rate), { p[0] / 100, p[1] / 100 }))
                    expected << std::make_pair(e.zone + (e.enter ? " enter" : " leave"),
                                               double(e.micros) / 1e6);
            }
            QStringList before;
            for (const StreamAnalysis::Frame &f : frames) {
                for (const QString &zone : f.zones + before) {
                    if (f.zones.contains(zone) != before.contains(zone))
                        seen << std::make_pair(zone + (before.contains(zone) ? " leave" : " enter"),
                                               double(f.micros) / 1e6);
                }
                before = f.zones;
            }
            QVERIFY2(seen.size() == expected.size(),
                     qPrintable(at + QStringLiteral("%1 zone events").arg(seen.size())));
            for (int i = 0; i < seen.size(); ++i)
                QVERIFY2(seen[i].first == expected[i].first
                             && std::abs(seen[i].second - expected[i].second) < 0.5,
                         qPrintable(at
                                    + QStringLiteral("%1 at %2 s, not %3 at %4 s")
                                          .arg(seen[i].first)
                                          .arg(seen[i].second)
                                          .arg(expected[i].first)
                                          .arg(expected[i].second)));
        } else if (fault == "still") {
            QList<double> steps;
            for (int i = 1; i < frames.size(); ++i)
                steps << horizontal(frames[i].track, frames[i - 1].track);
            QVERIFY2(
                tools::percentile(steps, 0.5) < 1,
                qPrintable(
                    at
                    + QStringLiteral("moved %1 cm a report").arg(tools::percentile(steps, 0.5))));
            // Right on the border its track is seen on either side now and then, but the dwell
            // and grace keep it from flickering: in, and at most one crossing in the minute.
            int changes = 0;
            for (int i = 1; i < frames.size(); ++i)
                changes += frames[i].zones != frames[i - 1].zones;
            QVERIFY2(changes <= 3, qPrintable(at + QStringLiteral("%1 zone changes").arg(changes)));
        } else if (fault == "turns") {
            // It loses accuracy in the turns, and near an anchor now and then the tag, but has it
            // back within a second, and is close in most reports.
            QList<double> off;
            double lostSince = -1, longest = 0;
            for (const StreamAnalysis::Frame &f : frames) {
                const double t = double(f.micros) / 1e6;
                off << horizontal(f.track, truthAt(t));
                if (off.last() > 30 && lostSince < 0)
                    lostSince = t;
                else if (off.last() <= 30 && lostSince >= 0)
                    longest = std::max(longest, t - std::exchange(lostSince, -1.0));
            }
            QVERIFY2(lostSince < 0 && longest <= 1 && tools::percentile(off, 0.9) < 20,
                     qPrintable(at
                                + QStringLiteral("lost for up to %1 s; 90 % within %2 cm")
                                      .arg(longest)
                                      .arg(tools::percentile(off, 0.9))));
        } else if (fault == "gap") {
            for (const StreamAnalysis::Frame &f : frames) {
                const double t = double(f.micros) / 1e6;
                if (t >= 13 && t < 14)
                    QVERIFY2(horizontal(f.track, truthAt(t)) < 20,
                             qPrintable(at
                                        + QStringLiteral("%1 cm off at %2 s")
                                              .arg(horizontal(f.track, truthAt(t)))
                                              .arg(t)));
            }
        } else if (fault == "below") {
            // No mirror to avoid: the fit takes the best solution, and the track its height.
            int over = 0;
            QList<double> heights;
            for (const StreamAnalysis::Frame &f : frames) {
                over += f.inconsistent;
                heights << f.track[2];
            }
            QVERIFY2(over * 20 <= frames.size()
                         && std::abs(tools::percentile(heights, 0.5) - 100) < 10,
                     qPrintable(at
                                + QStringLiteral("%1 of %2 over the limit, track at %3 cm")
                                      .arg(over)
                                      .arg(frames.size())
                                      .arg(tools::percentile(heights, 0.5))));
        } else {
            // From anchors on one plane never on the mirror image's side (a fit within 1 cm of
            // the plane tells neither); the layout typed right is consistent; the track's error
            // stays within three of its sigmas, which grow with it far out; after bad ranges it
            // is back within a second.
            const bool planar = tools::offPlane(anchors) < 1;
            const Eigen::Vector3d plane = tools::anchorPlane(anchors);
            const auto sideOf = [&plane](const Eigen::Vector3d &p) {
                return p.z() - plane(0) - plane(1) * p.x() - plane(2) * p.y();
            };
            int over = 0, outside3 = 0;
            QList<double> nearSigmas, farSigmas;
            double lostSince = -1, longest = 0;
            for (const StreamAnalysis::Frame &f : frames) {
                const double t = double(f.micros) / 1e6;
                const Point p = truthAt(t);
                const double side = sideOf(Eigen::Vector3d(p.data()));
                const double fitSide = sideOf(Eigen::Vector3d(f.fit.data()));
                const double trackSide = sideOf(Eigen::Vector3d(f.track.data()));
                QVERIFY2(
                    !planar
                        || ((fitSide * side > 0 || std::abs(fitSide) < 1) && trackSide * side > 0),
                    qPrintable(at
                               + QStringLiteral("fit at %1 cm, track at %2 cm high, %3 m "
                                                "out: the mirror image")
                                     .arg(f.fit[2])
                                     .arg(f.track[2])
                                     .arg((p[0] - 250) / 100)));
                over += f.inconsistent;
                const double off = horizontal(f.track, p);
                outside3 += off > 3 * f.trackSigma;
                if (p[0] < 300 && t > 1)
                    nearSigmas << f.trackSigma;
                else if (p[0] > 2500)
                    farSigmas << f.trackSigma;
                if (t >= 21 && off > 3 * f.trackSigma && lostSince < 0)
                    lostSince = t;
                else if (off <= 3 * f.trackSigma && lostSince >= 0)
                    longest = std::max(longest, t - std::exchange(lostSince, -1.0));
            }
            QVERIFY2(
                over * 20 <= frames.size(),
                qPrintable(
                    at + QStringLiteral("%1 of %2 over the limit").arg(over).arg(frames.size())));
            const double nearSigma = tools::percentile(nearSigmas, 0.5);
            const double farSigma = tools::percentile(farSigmas, 0.5);
            QVERIFY2(outside3 * 10 <= frames.size() && farSigma > 2 * nearSigma,
                     qPrintable(at
                                + QStringLiteral("%1 of %2 beyond 3 sigmas; sigma %3 cm near, %4 "
                                                 "cm far out")
                                      .arg(outside3)
                                      .arg(frames.size())
                                      .arg(nearSigma)
                                      .arg(farSigma)));
            QVERIFY2(lostSince < 0 && longest <= 1,
                     qPrintable(at + QStringLiteral("lost for %1 s").arg(longest)));
        }
    }
}

QTEST_GUILESS_MAIN(TrackTest)
#include "tst_track.moc"
