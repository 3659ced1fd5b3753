#include "analysis/calibration.h"
#include "offline/calibrationinput.h"
#include "rangeerrors.h"
#include "realranges.h"
#include "statistics.h"
#include "tagpath.h"
#include "trilateration.h"

#include <QRandomGenerator>
#include <QtTest>

#include <cmath>

namespace {

// A walk of the simulator's `path` at 1 m/s, 20 frames a second, among `physical` anchors, with
// the tag at `height`: the observations a capture of it gives, ranges as the simulated kit
// measures them with `errors`, fitted as the tap fits them from `configured`.
QList<calibration::Observation> walk(int frames, const std::array<kit::Anchor, 4> &physical,
                                     int height, const tools::Anchors &configured,
                                     const kit::RangeErrorSettings &errors, kit::Path path)
{
    QRandomGenerator random(7);
    kit::RangeErrors measure(errors);
    QList<calibration::Observation> observations;
    for (int step = 0; step < frames; ++step) {
        const std::array<int, 3> at = kit::tagPosition(step / 20.0, 0, physical, path, height, 100);
        calibration::Observation o;
        tools::Ranges ranges;
        for (size_t k = 0; k < 4; ++k) {
            const Eigen::Vector3d anchor(physical[k].x, physical[k].y, physical[k].z);
            const kit::RangeErrors::Range range = measure.measure(
                k, (Eigen::Vector3d(at[0], at[1], at[2]) - anchor).norm(), random);
            o.ranges[k] = range.reported;
            ranges[k] = range.measured;
        }
        const Eigen::Vector3d fit
            = tools::trilaterate(configured, ranges, tools::startBelow(configured)).position;
        o.fit = { fit.x(), fit.y(), fit.z() };
        observations << o;
    }
    return observations;
}

// Each recording read once.
const realranges::Run &runOf(const QString &name)
{
    static QMap<QString, realranges::Run> runs;
    if (!runs.contains(name))
        runs.insert(name, realranges::run(name));
    return runs[name];
}

} // namespace

// Where the anchors stand, estimated from a recording: on the simulator's walks, on the real
// recording under tests/data, and on the simulator with real errors in the recording's layouts.
class CalibrationTest : public QObject
{
    Q_OBJECT

private slots:
    void calibration_data();
    void calibration();
    void calibrationIsHonest();
    void input_data();
    void input();

private:
    // Over the calibration rows: the anchors whose true place lay within the reported radius.
    int m_covered = 0;
    int m_estimates = 0;
};

void CalibrationTest::calibration_data()
{
    // walk: the simulator's default room, 3 cm of noise; kit: the simulator with real errors in
    // the recording's layout; real: the recording itself.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("run"); // the recording's, for kit and real
    QTest::addColumn<int>("tag");
    QTest::addColumn<QList<int>>("misplace"); // anchor, dx, dy as typed
    QTest::addColumn<QList<int>>("bias"); // cm on each anchor's ranges
    QTest::addColumn<double>("drops"); // share of ranges not measured
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("evaluations");
    QTest::addColumn<QString>("error");
    QTest::addColumn<double>("within"); // cm of the truth
    QTest::addColumn<int>("silent"); // an anchor that never ranges, or -1

    const QList<int> none { 0, 0, 0, 0 };
    QTest::newRow("walk: one anchor typed 1 m off")
        << "walk" << QString() << 0 << QList<int> { 1, 100, -60 } << none << 0.0 << 1200 << 2000
        << "" << 5.0 << -1;
    QTest::newRow("walk: one anchor's ranges 15 cm long")
        << "walk" << QString() << 0 << QList<int> {} << QList<int> { 0, 0, 15, 0 } << 0.0 << 1200
        << 2000 << "" << 5.0 << -1;
    QTest::newRow("walk: too few frames")
        << "walk" << QString() << 0 << QList<int> {} << none << 0.0 << 30 << 2000
        << "only 30 of 30 frames have all four" << 0.0 << -1;
    QTest::newRow("walk: the tag barely moved")
        << "walk" << QString() << 0 << QList<int> {} << none << 0.0 << 60 << 2000
        << "Carry the tag about" << 0.0 << -1;
    QTest::newRow("walk: one anchor typed 45 m off")
        << "walk" << QString() << 0 << QList<int> { 2, 4500, 0 } << none << 0.0 << 1200 << 2000
        << "do not fit the typed layout" << 0.0 << -1;
    QTest::newRow("walk: no range measured")
        << "walk" << QString() << 0 << QList<int> {} << none << 1.0 << 1200 << 2000
        << "no ranges measured in 1200 frames" << 0.0 << -1;
    QTest::newRow("walk: anchor 2 never ranges")
        << "walk" << QString() << 0 << QList<int> {} << none << 0.0 << 200 << 2000
        << "anchor 2 measured no range in 200 frames" << 0.0 << 2;
    QTest::newRow("far: 25 m out and back from a small footprint, real errors")
        << "far"
        << "b4_los" << 0 << QList<int> {} << none << 0.0 << 3000 << 2000 << "" << 15.0 << -1;
    QTest::newRow("walk: a fit cut short")
        << "walk" << QString() << 0 << QList<int> { 1, 100, -60 } << none << 0.0 << 1200 << 3
        << "did not converge in 3" << 0.0 << -1;
    // Indoors the real recording's tags 1 and 0, outdoors its one tag walked around the anchors
    // and along one bearing.
    for (const QString source : { "real", "kit" }) {
        for (const QString &name : source == "real"
                 ? QStringList { "corners", "mid-sides", "b4_los", "a1_nlos" }
                 : QStringList { "corners", "mid-sides" }) {
            const bool indoors = runOf(name).truth.contains(1);
            for (const int tag :
                 source == "real" && indoors ? QList<int> { 1, 0 } : QList<int> { 0 }) {
                for (int wrong = -1; wrong < 4; ++wrong) {
                    // Outdoors, typed right and one anchor typed off are enough: along one
                    // bearing the one once flagged in another's place, around the anchors the
                    // one that reads long.
                    if (!indoors && wrong >= 0 && wrong != 1 + (name == "b4_los"))
                        continue;
                    QTest::addRow("%s, %s, tag %d, %s", qPrintable(source), qPrintable(name), tag,
                                  wrong < 0 ? "typed right"
                                            : qPrintable(QStringLiteral("anchor %1 typed off")
                                                             .arg(runOf(name).ids[size_t(wrong)])))
                        << source << name << tag
                        << (wrong < 0 ? QList<int> {} : QList<int> { wrong, 100, -60 }) << none
                        << 0.0 << 3000 << 2000 << ""
                        << ((tag == 0 || !indoors) && source == "real" && wrong >= 0 ? 20.0 : 15.0)
                        << -1;
                }
            }
        }
    }
}

// Where the anchors really stand: every anchor near its place, the misplaced one named and no
// other (or the recording said it cannot tell), and a capture that cannot fix the layout, or a
// fit that did not settle, said as such.
void CalibrationTest::calibration()
{
    QFETCH(QString, source);
    QFETCH(QString, run);
    QFETCH(int, tag);
    QFETCH(QList<int>, misplace);
    QFETCH(QList<int>, bias);
    QFETCH(double, drops);
    QFETCH(int, frames);
    QFETCH(int, evaluations);
    QFETCH(QString, error);
    QFETCH(double, within);
    QFETCH(int, silent);
    std::array<kit::Anchor, 4> physical { kit::Anchor { 0, 100, 50, 230 },
                                          kit::Anchor { 1, 600, 50, 260 },
                                          kit::Anchor { 2, 600, 450, 240 },
                                          kit::Anchor { 3, 100, 450, 250 } };
    tools::Anchors truth, told;
    std::array<std::pair<int, std::array<double, 3>>, 4> configured;
    for (size_t k = 0; k < 4; ++k) {
        if (!run.isEmpty()) {
            const Eigen::Vector3d &at = runOf(run).anchors[k];
            physical[k] = { int(k), int(std::lround(at.x())), int(std::lround(at.y())),
                            int(std::lround(at.z())) };
        }
        truth[k] = { double(physical[k].x), double(physical[k].y), double(physical[k].z) };
        told[k] = truth[k];
        if (!misplace.isEmpty() && misplace[0] == int(k))
            told[k] += Eigen::Vector3d(misplace[1], misplace[2], 0);
        configured[k] = { int(k), { told[k].x(), told[k].y(), told[k].z() } };
    }
    kit::RangeErrorSettings errors;
    if (source == "walk") {
        errors.noiseCm = 3;
        errors.drops = drops;
        for (size_t k = 0; k < 4; ++k)
            errors.offsetCm[k] = bias[int(k)];
    } else {
        // As zorvan-kit --real-errors.
        errors = kit::RealErrors::with({ 12, 7, 21, 16 });
    }
    const QMap<QString, double> heights { { "walk", 120 }, { "far", 100 }, { "kit", 97 } };
    QList<double> truthHeights;
    for (const realranges::Truth &t : runOf(run.isEmpty() ? "corners" : run).truth.value(tag))
        truthHeights << t.at[2];
    const double height
        = source == "real" ? tools::percentile(truthHeights, 0.5) : heights.value(source);
    calibration::Options options;
    options.maxEvaluations = evaluations;
    QList<calibration::Observation> observations = source == "real"
        ? realranges::observations(runOf(run), told, tag)
        : walk(frames, physical, height, told, errors,
               source == "far" ? kit::Path::Far : kit::Path::Walk);
    if (silent >= 0) {
        for (calibration::Observation &o : observations)
            o.ranges[size_t(silent)] = 0;
    }
    const calibration::Result result = calibration::calibrate(observations, configured, options);
    QVERIFY2(error.isEmpty() ? result.error.isEmpty() : result.error.contains(error),
             qPrintable(result.error));
    if (!error.isEmpty())
        return;
    const int wrong = misplace.isEmpty() ? -1 : misplace[0];
    // A height it gives is near the truth; otherwise it says it cannot tell.
    for (const calibration::TagEstimate &h : result.tags)
        QVERIFY2(!h.observable || std::abs(h.height - height) <= 2.5 * h.sigma + 5,
                 qPrintable(QStringLiteral("tag at %1 +/- %2 cm").arg(h.height).arg(h.sigma)));
    QVERIFY2(result.undecided.isEmpty() || result.undecided.contains(wrong),
             qPrintable(QStringLiteral("undecided among %1 anchors").arg(result.undecided.size())));
    for (size_t k = 0; k < 4; ++k) {
        const calibration::AnchorEstimate &a = result.anchors[k];
        const double off = std::hypot(a.estimated[0] - truth[k].x(), a.estimated[1] - truth[k].y());
        const QString seen = QStringLiteral("anchor %1 is %2 cm off, within %3 cm, evidence %4")
                                 .arg(k)
                                 .arg(off, 0, 'f', 1)
                                 .arg(a.radius, 0, 'f', 1)
                                 .arg(a.evidence, 0, 'f', 2);
        m_covered += off <= a.radius;
        ++m_estimates;
        if (!result.undecided.isEmpty())
            continue;
        QVERIFY2(a.misplaced == (int(k) == wrong), qPrintable(seen));
        // An anchor the recording cannot place closely may be further off, if it says so.
        QVERIFY2(off <= within || !a.pinned, qPrintable(seen));
        if (run.isEmpty())
            QVERIFY2(std::abs(a.offset - bias.at(int(k))) <= 2.5 * a.offsetSigma || !a.separable,
                     qPrintable(QStringLiteral("anchor %1's offset %2 +/- %3 cm")
                                    .arg(k)
                                    .arg(a.offset)
                                    .arg(a.offsetSigma)));
    }
}

// The reported radius holds the true place of at least 9 anchors in 10 over every row.
void CalibrationTest::calibrationIsHonest()
{
    if (m_estimates < 60)
        QSKIP("needs every calibration row first");
    qInfo("%d of %d anchors within their reported radius", m_covered, m_estimates);
    QVERIFY2(m_covered * 10 >= m_estimates * 9,
             qPrintable(QStringLiteral("%1 of %2 covered").arg(m_covered).arg(m_estimates)));
}

void CalibrationTest::input_data()
{
    QTest::addColumn<QList<int>>("frames"); // each frame's tag; negative: that tag without ranges
    QTest::addColumn<int>("changeFrom"); // the frame from which the layout changes, or -1
    QTest::addColumn<bool>("ids"); // the anchors' identifiers change, else anchor 1's place
    QTest::addColumn<int>("tag"); // --tag
    QTest::addColumn<QList<int>>("numbered");
    QTest::addColumn<QString>("error");
    QTest::newRow("a tag heard first without ranges is not the reference")
        << QList<int> { -5, 6, -5, 7 } << -1 << false << -1 << QList<int> { 6, 7, 5 } << "";
    QTest::newRow("two kits' anchors")
        << QList<int> { 5, 5, 5 } << 2 << true << -1 << QList<int> { 5 }
        << "the anchors change within the recording: 0, 1, 2, 3 at first, 10, 11, 12, 13 from "
           "frame 3";
    QTest::newRow("an anchor typed anew")
        << QList<int> { 5, 5, 5 } << 1 << false << -1 << QList<int> { 5 }
        << "anchor 1 typed at (600, 0, 250) at first, at (700, 0, 250) from frame 2";
    QTest::newRow("a tag never heard")
        << QList<int> { 5, 6 } << -1 << false << 9 << QList<int> {}
        << "tag 9 was never heard in this recording, which heard tags 5, 6 only";
}

// What a capture's frames give the calibration: its tags numbered, one layout, or why not.
void CalibrationTest::input()
{
    QFETCH(QList<int>, frames);
    QFETCH(int, changeFrom);
    QFETCH(bool, ids);
    QFETCH(int, tag);
    QFETCH(QList<int>, numbered);
    QFETCH(QString, error);
    CalibrationInput input(tag);
    for (int i = 0; i < frames.size(); ++i) {
        StreamAnalysis::Frame frame;
        frame.tagId = std::abs(frames[i]);
        const bool changed = changeFrom >= 0 && i >= changeFrom;
        frame.anchorId = ids && changed ? std::array<int, 4> { 10, 11, 12, 13 }
                                        : std::array<int, 4> { 0, 1, 2, 3 };
        frame.anchor = { { { 0, 0, 250 }, { 600 + 100 * (changed && !ids), 0, 250 } } };
        frame.range.fill(frames[i] > 0 ? 300 : 0);
        input.add(frame);
    }
    QVERIFY2(error.isEmpty() ? input.error().isEmpty() : input.error().contains(error),
             qPrintable(input.error()));
    if (error.isEmpty())
        QCOMPARE(input.tags(), numbered);
}

QTEST_GUILESS_MAIN(CalibrationTest)
#include "tst_calibration.moc"
