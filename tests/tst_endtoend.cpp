/*
 * End-to-end tests that drive a MainWindow against real helper processes started through
 * ToolProcess: a simulated kit, the zorvan-tap relay and recorder, and a replay of its capture.
 * Each test function gets a fresh window from init and loses it in cleanup, so no connection or
 * display state carries from one row to the next. A test connects the window over TCP or a
 * pseudo-terminal with the testsupport helpers, counts sendAnalyzeData emissions, and compares
 * what the window shows with what the kit printed. The helpers in the anonymous namespace turn hex
 * frames, decoded reports and CSV rows into one common text form so that all three can be
 * compared.
 */
#include "app/mainwindow.h"
#include "link/positionreport.h"
#include "testsupport.h"
#include "toolprocess.h"

#include <QComboBox>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <array>
#include <csignal>

using testsupport::connectTcpLink;
using testsupport::openSerialLink;

namespace {

// What the range table must show for a frame, computed from the frame alone.
QStringList expectedTable(const QByteArray &frame)
{
    // at reads byte i as 0..255; s16 joins bytes i and i+1 big-endian as a signed 16-bit value, so
    // the bytes FF F6 give -10.
    const auto at = [&](int i) { return int(uchar(frame.at(i))); };
    const auto s16 = [&](int i) { return QString::number(qint16(at(i) << 8 | at(i + 1))); };
    QStringList cells;
    // The order must match shownTable: the tag id from byte 2, the four anchor ids from bytes 9,
    // 12, 15 and 18 (three bytes per anchor), then each anchor's unsigned 16-bit range from the
    // two bytes after its id.
    cells << QStringLiteral("Tag%1").arg(at(2));
    for (int k = 0; k < 4; ++k)
        cells << QStringLiteral("Anc%1").arg(at(9 + 3 * k));
    for (int k = 0; k < 4; ++k)
        cells << QString::number(at(10 + 3 * k) << 8 | at(11 + 3 * k));
    // One row per axis: the tag coordinate at byte 3, 5 or 7, then anchor k's coordinate at 22 +
    // 7k + 2·axis; for example, anchor 1's y is at byte 31.
    for (int axis = 0; axis < 3; ++axis) {
        cells << s16(3 + 2 * axis);
        for (int k = 0; k < 4; ++k)
            cells << s16(22 + 7 * k + 2 * axis);
    }
    return cells;
}

// Collects headers 0..4, then row 0 columns 1..4, then rows 1..3 in full: 5 + 4 + 15 = 24 cells,
// the same count and order that expectedTable builds. It dereferences every item, so the table
// must already be filled.
QStringList shownTable(QTableWidget *table)
{
    QStringList cells;
    for (int c = 0; c < 5; ++c)
        cells << table->horizontalHeaderItem(c)->text();
    for (int c = 1; c < 5; ++c)
        cells << table->item(0, c)->text();
    for (int r = 1; r < 4; ++r) {
        for (int c = 0; c < 5; ++c)
            cells << table->item(r, c)->text();
    }
    return cells;
}

// Anchor discs are told apart from other scene items only by being blue ellipses 20 units wide.
// Ascending stacking order fixes the order of the result, and configurationRoundTrip compares it
// index by index with the anchors as configured.
QList<QPointF> anchorDiscCentres(QGraphicsScene *scene)
{
    QList<QPointF> centres;
    for (QGraphicsItem *item : scene->items(Qt::AscendingOrder)) {
        auto *disc = qgraphicsitem_cast<QGraphicsEllipseItem *>(item);
        if (disc && disc->brush().color() == QColor(Qt::blue) && disc->rect().width() == 20)
            centres << disc->rect().center();
    }
    return centres;
}

// A report as exact centimetres, however it was obtained.
QString reportText(int tagId, const std::array<int, 3> &tag, const std::array<int, 20> &anchors)
{
    QString text
        = QStringLiteral("tag %1 (%2, %3, %4)").arg(tagId).arg(tag[0]).arg(tag[1]).arg(tag[2]);
    for (int k = 0; k < 4; ++k) {
        // anchors holds five ints per anchor (id, range, x, y, z), so anchor k starts at index 5k;
        // anchor 2 starts at index 10.
        const int *a = anchors.data() + 5 * k;
        text += QStringLiteral("; %1: %2 (%3, %4, %5)")
                    .arg(a[0])
                    .arg(a[1])
                    .arg(a[2])
                    .arg(a[3])
                    .arg(a[4]);
    }
    return text;
}

// Coordinates go through centimetres so that a decoded report matches the integer centimetre cells
// of the CSV export.
QString reportText(const PositionReport &r)
{
    std::array<int, 20> anchors;
    // Each comma-chained statement fills all five slots of anchor k.
    for (int k = 0; k < 4; ++k)
        anchors[size_t(5 * k)] = r.anchorId[k], anchors[size_t(5 * k + 1)] = r.range[k],
                           anchors[size_t(5 * k + 2)] = centimetres(r.anchorX[k]),
                           anchors[size_t(5 * k + 3)] = centimetres(r.anchorY[k]),
                           anchors[size_t(5 * k + 4)] = centimetres(r.anchorZ[k]);
    return reportText(r.tagId, { centimetres(r.tagX), centimetres(r.tagY), centimetres(r.tagZ) },
                      anchors);
}

// A single report object is reused for every frame. The result has one text per hex frame, in the
// same order, so its size is the frame count.
QStringList reportTexts(const QStringList &hexFrames)
{
    QStringList texts;
    PositionReport report;
    for (const QString &hex : hexFrames) {
        decodePositionReport(QByteArray::fromHex(hex.toLatin1()), report);
        texts << reportText(report);
    }
    return texts;
}

// The frames of a CSV export, with the tap's fit of each: its RMS misfit and its distance from
// the kit's position.
QStringList csvTexts(const QString &path, QList<double> &rms, QList<double> &offsets)
{
    // Any problem (a file that cannot be opened, a wrong header, a row without exactly 39 cells)
    // yields an empty list, which then fails the comparison in throughTheTap as a whole.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the final newline, so that piece is not counted
    // as a row.
    QStringList rows = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    if (rows.isEmpty() || !rows.takeFirst().startsWith(QLatin1String("time_s,tag_id,")))
        return {};
    QStringList texts;
    for (const QString &row : rows) {
        const QStringList cells = row.split(',');
        if (cells.size() != 39)
            return {};
        std::array<int, 20> anchors;
        // Each anchor takes six columns starting at column 5, and the first five of them are read,
        // so anchor 3 comes from columns 23..27. The sixth column of each group is skipped.
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < 5; ++i)
                anchors[size_t(5 * k + i)] = cells.at(5 + 6 * k + i).toInt();
        }
        // rms and offsets grow one entry per row, in step with texts.
        rms << cells.at(32).toDouble();
        offsets << cells.at(34).toDouble();
        texts << reportText(cells.at(1).toInt(),
                            { cells.at(2).toInt(), cells.at(3).toInt(), cells.at(4).toInt() },
                            anchors);
    }
    return texts;
}

// Loopback address in the form the tap's --kit option is given.
QString localAddress(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// Only the signal is sent here; callers then use waitForExit to see the process actually end.
void stop(ToolProcess &process)
{
    ::kill(pid_t(process.process().processId()), SIGTERM);
}

} // namespace

class EndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyFrameOnce_data();
    void everyFrameOnce();
    void linkLost_data();
    void linkLost();
    void throughTheTap();
    void tapKeepsItsViewers_data();
    void tapKeepsItsViewers();
    void configurationRoundTrip_data();
    void configurationRoundTrip();
    void screenshot();

private:
    // Created in init and deleted in cleanup for each test function and data row.
    MainWindow *window = nullptr;
};

void EndToEndTest::init()
{
    window = new MainWindow;
}

void EndToEndTest::cleanup()
{
    delete window;
    window = nullptr;
}

// The rows cross the two transports with and without a damaged stream. The fault options are
// appended to the kit's own arguments.
void EndToEndTest::everyFrameOnce_data()
{
    QTest::addColumn<bool>("serial");
    QTest::addColumn<QStringList>("faults");

    QTest::newRow("tcp, clean") << false << QStringList {};
    QTest::newRow("tcp, chopped with junk")
        << false << QStringList { "--chop", "--garbage", "0.2" };
    QTest::newRow("pseudo-terminal, clean") << true << QStringList {};
    QTest::newRow("pseudo-terminal, chopped with junk")
        << true << QStringList { "--chop", "--garbage", "0.2" };
}

void EndToEndTest::everyFrameOnce()
{
    QFETCH(bool, serial);
    QFETCH(QStringList, faults);
    const int frames = 300;

    ToolProcess kit;
    QStringList arguments = { "--rate", "400",        "--count", QString::number(frames), "--seed",
                              "7",      "--noise-cm", "3",       "--print-frames" };
    if (serial)
        arguments << "--serial";
    // On failure the message names the program path that ToolProcess tried to start.
    QVERIFY2(kit.start(arguments + faults), qPrintable(ToolProcess::program()));

    // The spy is set up before the link opens so that no report emitted early goes uncounted.
    QSignalSpy reports(window, SIGNAL(sendAnalyzeData()));
    QVERIFY(reports.isValid());
    QVERIFY(serial ? openSerialLink(*window, kit.serialPath())
                   : connectTcpLink(*window, kit.port()));

    // The kit exits after sending --count frames, so from here on no more frames arrive.
    QVERIFY(kit.waitForExit(PatienceMs));
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), frames, PatienceMs);
    // The extra 100 ms lets any late duplicate arrive, and the exact check below would then catch
    // a count above frames.
    QTest::qWait(100);
    QVERIFY2(reports.count() == frames,
             qPrintable(QStringLiteral("%1 of %2 frames shown; the kit said:\n%3")
                            .arg(reports.count())
                            .arg(frames)
                            .arg(kit.lines().filter(QRegularExpression("^[^0-9a-f]")).join('\n'))));

    const QStringList sent = kit.frames();
    QCOMPARE(sent.size(), frames);
    // Only the last frame is compared, since the table shows the most recent report.
    const QByteArray last = QByteArray::fromHex(sent.last().toLatin1());
    auto *table = window->findChild<QTableWidget *>("rangeDisplaytableWidget");
    QCOMPARE(shownTable(table), expectedTable(last));
}

void EndToEndTest::linkLost_data()
{
    QTest::addColumn<bool>("serial");
    QTest::newRow("adapter pulled out") << true;
    QTest::newRow("network module reboots") << false;
}

// The kit goes away mid-stream: the viewer goes idle, says what it must, and takes the kit
// back once it returns.
void EndToEndTest::linkLost()
{
    QFETCH(bool, serial);
    ToolProcess kit;
    // Serial rows end the link with a hang-up after 20 frames; TCP rows drop the connection after
    // 20 frames.
    QVERIFY(kit.start({ "--rate", "100", serial ? "--serial" : "--print-frames",
                        serial ? "--hangup-after" : "--drop-after", "20" }));
    QSignalSpy reports(window, SIGNAL(sendAnalyzeData()));
    auto *serialButton = window->findChild<QPushButton *>("serialPushBtn");
    auto *wifiButton = window->findChild<QPushButton *>("wifiPushBtn");
    const QString firstPath = kit.serialPath();
    QVERIFY(serial ? openSerialLink(*window, firstPath) : connectTcpLink(*window, kit.port()));

    const QString lost = serial ? QStringLiteral("^Zorvan: serial link lost: ")
                                : QStringLiteral("^Zorvan: network link error: .*closed");
    // ignoreMessage also makes the test fail if this debug message is never logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(lost));
    QVERIFY(kit.waitFor(
        [&] { return !kit.lines().filter(QRegularExpression("hung up|dropped")).isEmpty(); },
        PatienceMs));
    QVERIFY(reports.count() > 0);
    // Over serial the viewer returns to idle: the button reads Open again and the port choice and
    // network button are enabled. Over TCP the button still reads Disconnect after 200 ms.
    if (serial) {
        QTRY_COMPARE_WITH_TIMEOUT(serialButton->text(), QStringLiteral("Open"), PatienceMs);
        QVERIFY(window->findChild<QComboBox *>("serialComboBox")->isEnabled());
        QVERIFY(wifiButton->isEnabled());
    } else {
        QTest::qWait(200);
        QCOMPARE(wifiButton->text(), QStringLiteral("Disconnect"));
    }
    // Less than 0.1 s of CPU in one second checks that the viewer does not spin while the link is
    // gone.
    const double cpu = testsupport::cpuSecondsDuring(1000);
    QVERIFY2(cpu < 0.1, qPrintable(QStringLiteral("%1 s of CPU in an idle second").arg(cpu)));

    if (serial) {
        // The kit offers its terminal again a second after the hang-up.
        const auto replugged = [&] {
            const QStringList lines = kit.lines();
            const int hungUp = lines.indexOf(QRegularExpression("^serial: .* hung up$"));
            // The search starts at the hang-up line, so only a terminal path printed after the
            // hang-up counts as the kit being back.
            return lines.indexOf(QRegularExpression("^serial: /\\S+$"), hungUp) > hungUp;
        };
        QVERIFY(kit.waitFor(replugged, PatienceMs));
    } else {
        // The user disconnects first, so the reconnect below starts from the Connect state.
        QTest::mouseClick(wifiButton, Qt::LeftButton);
        QCOMPARE(wifiButton->text(), QStringLiteral("Connect"));
    }
    // New reports after this count prove that the viewer took the kit back.
    const int before = reports.count();
    QVERIFY(serial ? openSerialLink(*window, kit.serialPath())
                   : connectTcpLink(*window, kit.port()));
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() > before, PatienceMs);
}

// Kit, tap and viewer as users run them, with a stream that is chopped and salted with junk:
// the viewer shows each frame once from when it attached, the CSV holds every frame to the cm,
// and the capture replayed gives the viewer the very same reports.
void EndToEndTest::throughTheTap()
{
    const int frames = 300;
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "400", "--count", QString::number(frames), "--seed", "7",
                        "--noise-cm", "3", "--print-frames", "--chop", "--garbage", "0.2" }));
    const QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("run.zvcap"));
    const QString csv = dir.filePath(QStringLiteral("run.csv"));
    // The viewer attaches to the tap, not to the kit. The tap records the raw capture and writes
    // the CSV export.
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", localAddress(kit.port()), "--record", capture, "--csv", csv }));
    QStringList shown;
    // Each report the window emits is stored in text form, so the checks below can compare order
    // and duplicates, not just the count.
    connect(window, &MainWindow::sendAnalyzeData, this,
            [&] { shown << reportText(window->currentReport()); });
    QVERIFY(connectTcpLink(*window, tap.port()));

    QVERIFY(kit.waitForExit(PatienceMs));
    const QStringList sent = reportTexts(kit.frames());
    QCOMPARE(sent.size(), frames);
    // The kit served the tap a moment before the viewer attached to it.
    QTRY_VERIFY_WITH_TIMEOUT(!shown.isEmpty() && shown.last() == sent.last(), PatienceMs);
    QVERIFY2(shown.size() > frames / 2, qPrintable(QString::number(shown.size())));
    // shown must equal the tail of sent exactly, with no gaps, duplicates or reordering from the
    // frame where the viewer joined.
    QCOMPARE(shown, sent.mid(frames - shown.size()));
    // The tap reports losing the kit once the kit has exited.
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("kit link lost").isEmpty(); },
                        PatienceMs));
    // The tap is stopped and waited for before its CSV is read.
    stop(tap);
    QVERIFY(tap.waitForExit(PatienceMs));

    // Ranges 3 cm off at most fit within 3 cm RMS, but for the height the tap holds from an
    // earlier frame, and the tap's solution is the kit's within their noise: the tap holds the
    // height that the kit's free fit lets wander.
    QList<double> rms, offsets;
    // The CSV must hold every frame the kit sent, including those from before the viewer attached,
    // and must match them to the centimetre.
    QCOMPARE(csvTexts(csv, rms, offsets), sent);
    QVERIFY2(*std::max_element(rms.cbegin(), rms.cend()) <= 5,
             qPrintable(QString::number(*std::max_element(rms.cbegin(), rms.cend()))));
    QVERIFY2(*std::max_element(offsets.cbegin(), offsets.cend()) <= 6,
             qPrintable(QString::number(*std::max_element(offsets.cbegin(), offsets.cend()))));

    // Clicking disconnects the viewer from the tap, and clearing shown makes the replay's reports
    // counted from zero.
    QTest::mouseClick(window->findChild<QPushButton *>("wifiPushBtn"), Qt::LeftButton);
    shown.clear();
    ToolProcess replay;
    QVERIFY(replay.start({ "--replay", capture, "--speed", "0" }));
    QVERIFY(connectTcpLink(*window, replay.port()));
    QVERIFY(replay.waitForExit(PatienceMs));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), frames, PatienceMs);
    // The replay must give all frames, identical to what the kit sent, so the capture also holds
    // the frames from before the viewer attached.
    QCOMPARE(shown, sent);
}

void EndToEndTest::tapKeepsItsViewers_data()
{
    QTest::addColumn<bool>("serial");
    QTest::newRow("adapter pulled out") << true;
    QTest::newRow("network module reboots") << false;
}

// The kit goes away under the tap: its viewer stays attached and gets reports again once the
// kit is back, recording goes on, and an anchor configured 1 m off makes the layout
// inconsistent, live and in the summary, without a single frame's misfit naming an anchor.
void EndToEndTest::tapKeepsItsViewers()
{
    QFETCH(bool, serial);
    ToolProcess kit;
    // The serial faults are the default; TCP rows replace them with a connection drop every 20
    // frames.
    QStringList faults { "--serial", "--hangup-after", "20" };
    if (!serial)
        faults = QStringList { "--drop-after", "20" };
    QVERIFY(kit.start(QStringList { "--rate", "100", "--misplace", "1:0,100" } + faults));
    // A stable name for the adapter, as udev gives one: gone while the adapter is out, since
    // its old terminal's number may go to another program's, and then the kit's new terminal.
    const QTemporaryDir dir;
    const QString device = dir.filePath(QStringLiteral("kit-tty"));
    QString linked;
    // follow points the device link at the kit's current terminal. If the kit's latest serial
    // event is a hang-up, the target is empty and the link is removed. Otherwise the target is
    // kit.serialPath(). Nothing is touched unless the target changed, so calling it on every poll
    // is cheap.
    const auto follow = [&] {
        const QStringList events = kit.lines().filter(QStringLiteral("serial: /"));
        const QString now = !events.isEmpty() && events.last().endsWith(QLatin1String(" hung up"))
            ? QString()
            : kit.serialPath();
        if (now != linked) {
            QFile::remove(device);
            if (!(linked = now).isEmpty())
                QFile::link(linked, device);
        }
    };
    // The link must exist before the tap starts, because the tap is given the device name as its
    // --kit.
    if (serial)
        follow();
    const QString capture = dir.filePath(QStringLiteral("run.zvcap"));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", serial ? device : localAddress(kit.port()), "--record", capture,
                        "--status-every", "1" }));
    QSignalSpy reports(window, SIGNAL(sendAnalyzeData()));
    QVERIFY(connectTcpLink(*window, tap.port()));

    QVERIFY(tap.waitFor(
        [&] {
            // follow runs on each poll so the link keeps tracking the kit while the test waits for
            // the tap to report it back.
            follow();
            return !tap.errorLines().filter("tap: kit link back").isEmpty();
        },
        PatienceMs));
    const int before = reports.count();
    QVERIFY(before > 0);
    // The kit hangs up every 20 frames, and some of these came before the count: the adapter's
    // name must follow it through the next hang-up too.
    QTRY_VERIFY_WITH_TIMEOUT((follow(), reports.count() > before + 10), PatienceMs);
    // The viewer stays connected to the tap throughout.
    QCOMPARE(window->findChild<QPushButton *>("wifiPushBtn")->text(), QStringLiteral("Disconnect"));
    QVERIFY(tap.waitFor(
        [&] {
            // Both phrases must appear in one line of the tap's error output.
            return !tap.errorLines()
                        .filter("tag 5: fit rms up to")
                        .filter("layout inconsistent: run --calibrate on the recording")
                        .isEmpty();
        },
        PatienceMs));
    stop(tap);
    QVERIFY(tap.waitForExit(PatienceMs));

    // The summary is read from the capture after the tap has exited.
    QProcess summary;
    summary.start(ToolProcess::program("zorvan-tap"), { "--summary", capture });
    QVERIFY(summary.waitForFinished(PatienceMs));
    QCOMPARE(summary.exitCode(), 0);
    const QString text = QString::fromUtf8(summary.readAllStandardOutput());
    // The summary must count at least one lost kit link, must call tag 5's layout inconsistent,
    // and must not blame any one anchor.
    QVERIFY2(!text.contains(QLatin1String("kit link lost: 0 times")), qPrintable(text));
    QVERIFY2(text.contains(QRegularExpression("tag 5: .*: layout inconsistent")), qPrintable(text));
    QVERIFY2(!text.contains(QRegularExpression("anchor \\d")), qPrintable(text));
}

void EndToEndTest::configurationRoundTrip_data()
{
    // The rows send the configuration straight to the kit, through a quiet tap, and through a
    // read-only tap.
    QTest::addColumn<QStringList>("tap");
    QTest::newRow("direct") << QStringList {};
    QTest::newRow("through the tap") << QStringList { "--quiet" };
    QTest::newRow("through a read-only tap")
        << QStringList { "--read-only", "--status-every", "1" };
}

void EndToEndTest::configurationRoundTrip()
{
    QFETCH(QStringList, tap);
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "50" }));
    ToolProcess tapProcess("zorvan-tap");
    if (!tap.isEmpty())
        QVERIFY(tapProcess.start(QStringList { "--kit", localAddress(kit.port()) } + tap));
    QVERIFY(connectTcpLink(*window, tap.isEmpty() ? kit.port() : tapProcess.port()));

    auto *settings = window->findChild<QTableWidget *>("anchorMestableWidget");
    // The settings rows 1, 3, 5 and 7 are also the anchor ids the report must carry, as checked at
    // the end.
    const int rows[] = { 1, 3, 5, 7 };
    // x and y in centimetres, with every anchor 300 cm high.
    const QPoint places[] = { { -200, -100 }, { 600, -100 }, { 600, 700 }, { -200, 700 } };
    for (int i = 0; i < 4; ++i) {
        settings->item(rows[i], 0)->setCheckState(Qt::Checked);
        settings->item(rows[i], 1)->setText(QString::number(places[i].x()));
        settings->item(rows[i], 2)->setText(QString::number(places[i].y()));
        settings->item(rows[i], 3)->setText(QStringLiteral("300"));
    }
    window->findChild<QLineEdit *>("tagIdLineEdit")->setText(QStringLiteral("9"));
    QTest::mouseClick(window->findChild<QPushButton *>("setPushButton"), Qt::LeftButton);

    // This is the text the kit logs for the command that the Set button sends with this table and
    // tag id 9.
    const QString command
        = QStringLiteral("anchor 1 at (-200, -100, 300) cm; anchor 3 at (600, -100, 300) cm; "
                         "anchor 5 at (600, 700, 300) cm; anchor 7 at (-200, 700, 300) cm; tag 9");
    // A read-only tap drops the viewer's 33 bytes and the kit logs no config line, so this row
    // ends here.
    if (tap.contains(QStringLiteral("--read-only"))) {
        QVERIFY(tapProcess.waitFor(
            [&] {
                return !tapProcess.errorLines()
                            .filter("33 viewer bytes dropped (read-only)")
                            .isEmpty();
            },
            PatienceMs));
        QVERIFY(kit.lines().filter("config:").isEmpty());
        return;
    }
    QVERIFY(
        kit.waitFor([&] { return kit.lines().contains("tcp: config: " + command); }, PatienceMs));
    if (!tap.isEmpty())
        QVERIFY(tapProcess.waitFor(
            [&] { return tapProcess.errorLines().contains("tap: command relayed: " + command); },
            PatienceMs));
    // kit.waitFor only serves as a polling loop here; the condition is the window's next report
    // carrying tag 9.
    QVERIFY(kit.waitFor([&] { return window->currentReport().tagId == 9; }, PatienceMs));
    const PositionReport &report = window->currentReport();
    auto *scene = window->findChild<QGraphicsScene *>();
    const QList<QPointF> discs = anchorDiscCentres(scene);
    QCOMPARE(discs.size(), 4);
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(report.anchorId[i], rows[i]);
        QCOMPARE(centimetres(report.anchorZ[i]), 300);
        // The scene's y runs opposite to the plan's, so a disc for an anchor at (600, -100) is
        // centred at (600, 100).
        QCOMPARE(discs.at(i), QPointF(places[i].x(), -places[i].y()));
    }
}

void EndToEndTest::screenshot()
{
    ToolProcess kit;
    // Ten frames are enough to draw the tag and the anchors.
    QVERIFY(kit.start({ "--rate", "50", "--count", "10" }));
    // The window must be shown and exposed for grab to render real pixels.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(connectTcpLink(*window, kit.port()));
    QVERIFY(kit.waitForExit(PatienceMs));
    QTest::qWait(100);
    // Fit the plan, as a user would, then zoom in a little on the kit's room.
    QTest::keyClick(window->findChild<QGraphicsView *>(), Qt::Key_Space);
    auto *view = window->findChild<QGraphicsView *>();
    // Replaces the transform from the fit with a fixed scale of 0.8 before centring.
    view->setTransform(QTransform::fromScale(0.8, 0.8));
    view->centerOn(250, -200);

    const QImage image = window->grab().toImage();
    int green = 0;
    int blue = 0;
    // Only pixels exactly pure green or pure blue in the top-left 1000 by 900 area are counted;
    // shaded or antialiased pixels do not count.
    for (int y = 0; y < 900; ++y) {
        for (int x = 0; x < 1000; ++x) {
            const QColor c = image.pixelColor(x, y);
            green += c == QColor(Qt::green);
            blue += c == QColor(Qt::blue);
        }
    }
    QVERIFY2(green > 50, qPrintable(QString::number(green)));
    QVERIFY2(blue > 200, qPrintable(QString::number(blue)));
    // The image is saved only when the environment variable names a path.
    const QString path = qEnvironmentVariable("ZORVAN_SCREENSHOT");
    if (!path.isEmpty())
        QVERIFY(image.save(path));
}

// The moc include below is needed because EndToEndTest declares Q_OBJECT in this .cpp file.
QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
