/*
 * Tests zorvan-kit, the simulated kit, and zorvan-tap, the relay that records, exports, analyses
 * and publishes the kit's stream. Most tests start the real programs with ToolProcess, talk to
 * them over TCP, a serial pty, a WebSocket or an MQTT broker, and judge them by their stderr
 * lines, their exit status and the files they leave. Others call the same code in-process: the
 * option tables, summarize(), StreamAnalysis and CaptureOutput. Captures written by one test are
 * read back by the tap's --summary, --calibrate and --replay, so recording, reading and replay are
 * checked against one another.
 */
#include "broker.h"
#include "kitoptions.h"
#include "offline/summary.h"
#include "outputs/captureoutput.h"
#include "outputs/csvoutput.h"
#include "outputs/rotatingoutput.h"
#include "statistics.h"
#include "tapoptions.h"
#include "testsupport.h"
#include "toolprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QWebSocket>
#include <QtEndian>
#include <QtTest>

#include <cmath>

#include <csignal>

namespace {

// A whole command that the kit applies. badInputIsReportedAndSkipped shows the config line the kit
// logs for it, and other tests send it whole, repeated, truncated or with its last byte changed.
const QByteArray workedCommand = QByteArray::fromHex(
    "93 83 00 01 02 03 00 00 00 00 00 FA 01 F4 00 00 00 FA 01 F4 01 F4 00 FA 00 00 01 F4 00 FA"
    " 05 85 95");

// Counts frames in a byte stream. A frame is counted wherever "78" starts a span and "'(" sits 50
// bytes later, so each 52-byte frame counts once. The bound at + 52 <= size keeps a frame that is
// still arriving from being counted.
int framesIn(const QByteArray &bytes)
{
    int count = 0;
    for (int at = bytes.indexOf("78"); at >= 0 && at + 52 <= bytes.size();
         at = bytes.indexOf("78", at + 1))
        count += bytes.mid(at + 50, 2) == "'(" ? 1 : 0;
    return count;
}

} // namespace

// Lets Verdict be a column type for QFETCH in frameAnalysis_data.
Q_DECLARE_METATYPE(Verdict)

class KitTest : public QObject
{
    Q_OBJECT

private slots:
    void badOptions_data();
    void badOptions();
    void configFile();
    void statusLines_data();
    void statusLines();
    void recordingsRotate();
    void startFailures_data();
    void startFailures();
    void everyOptionIsDeclared_data();
    void everyOptionIsDeclared();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();
    void calibratedFromItsOwnRecording();
    void tapWithoutRetryStopsWithTheKit();
    void tapHoldsBackAFlood();
    void badInputIsReportedAndSkipped();
    void badInputOnSerial();
    void damagedCapture_data();
    void damagedCapture();
    void frameAnalysis_data();
    void frameAnalysis();
    void recordingStopsWhenTheDiskFills_data();
    void recordingStopsWhenTheDiskFills();
    void replayOfALargeCapture();
};

// Each row names the tool, its arguments, and a text its single refusal must contain. FILE: marks
// an argument that badOptions turns into a file, and CONFIG marks where that file's path appears
// in the message.
void KitTest::badOptions_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    const QString kit = QStringLiteral("zorvan-kit");
    const QString tap = QStringLiteral("zorvan-tap");
    QTest::newRow("unknown option") << kit << QStringList { "--bogus" } << "Unknown option";
    QTest::newRow("rate not a number") << kit << QStringList { "--rate", "fast" } << "--rate";
    QTest::newRow("negative count") << kit << QStringList { "--count", "-1" } << "--count";
    QTest::newRow("garbage above 1") << kit << QStringList { "--garbage", "1.5" } << "0 to 1";
    QTest::newRow("listen without port")
        << kit << QStringList { "--listen", "127.0.0.1" } << "HOST:PORT";
    QTest::newRow("listen on a name")
        << kit << QStringList { "--listen", "kit.invalid:8080" } << "numeric";
    QTest::newRow("stray argument") << kit << QStringList { "now" } << "unexpected";
    QTest::newRow("hang up after no frames")
        << kit << QStringList { "--hangup-after", "0" } << "--hangup-after";
    QTest::newRow("speed without a replay")
        << kit << QStringList { "--speed", "2" } << "--speed needs --replay";
    // A replay speed is bounded below, so a speed of 1e-15 that would barely move is refused by
    // its range.
    QTest::newRow("a replay that stands still")
        << kit << QStringList { "--replay", "x", "--speed", "1e-15" } << "0.001 to";
    QTest::newRow("misplace without DY")
        << kit << QStringList { "--misplace", "1:100" } << "ANCHOR:DX,DY";
    // The layout takes exactly four anchors, so three are refused.
    QTest::newRow("layout of three anchors")
        << kit << QStringList { "--layout", "0:0,0,250 1:500,0,250 2:500,400,250" } << "four";
    QTest::newRow("nine tags") << kit << QStringList { "--tags", "9" } << "1 to 8";
    QTest::newRow("outliers above 1") << kit << QStringList { "--outliers", "2" } << "--outliers";
    QTest::newRow("tap: calibrate and relay")
        << tap << QStringList { "--calibrate", "x", "--kit", "127.0.0.1:1" } << "give one of";
    QTest::newRow("tap: json without calibrate")
        << tap << QStringList { "--summary", "x", "--json" } << "--json needs --calibrate";
    QTest::newRow("tap: no kit") << tap << QStringList {} << "give one of";
    QTest::newRow("tap: kit and summary")
        << tap << QStringList { "--kit", "127.0.0.1:1", "--summary", "x" } << "give one of";
    QTest::newRow("tap: listen on a name")
        << tap << QStringList { "--kit", "127.0.0.1:1", "--listen", "tap.invalid:8081" }
        << "numeric";
    // A publish rate of 1e-12 a second would never publish, so it is refused by its range of 0.01
    // to 1000.
    QTest::newRow("tap: mqtt rate that never publishes")
        << tap << QStringList { "--kit", "x", "--mqtt", "mqtt://h", "--mqtt-rate", "1e-12" }
        << "0.01 to 1000";
    QTest::newRow("tap: not an mqtt url")
        << tap << QStringList { "--kit", "x", "--mqtt", "http://h" } << "not 'http://h'";
    QTest::newRow("tap: a password without a user")
        << tap << QStringList { "--kit", "x", "--mqtt", "mqtt://h", "--mqtt-password-file", "f" }
        << "needs a user";
    // /dev/zero never ends a line, so reading the password file must give up at a length limit and
    // not read forever.
    QTest::newRow("tap: a password file without end")
        << tap
        << QStringList { "--kit", "x", "--mqtt", "mqtt://u@h", "--mqtt-password-file", "/dev/zero" }
        << "no line of at most";
    // A 70000-character kit name exceeds the 128 bytes a topic level may take here.
    QTest::newRow("tap: a kit name no topic can hold")
        << tap
        << QStringList { "--kit", "x", "--mqtt", "mqtt://h", "--kit-name", QString(70000, 'k') }
        << "at most 128 bytes";
    QTest::newRow("tap: a wildcard in the prefix")
        << tap << QStringList { "--kit", "x", "--mqtt", "mqtt://h", "--mqtt-prefix", "a/#" }
        << "may not hold";
    // A password file whose hash is cut short, or that names one twice, would leave a name
    // that no password opens.
    const QString bcrypt = "$2b$12$Es.bSuD6iY5yUDuR2XC92OTnF2sb5k6NCkX1EYLKTsxH5xgyiE5/y";
    QTest::newRow("tap: a quoted value in the config file")
        << tap << QStringList { "--config", "FILE:kit = \"127.0.0.1:9\"\n" }
        << "CONFIG:1: kit takes its value without quotes: kit = 127.0.0.1:9";
    QTest::newRow("tap: a password hash cut short")
        << tap << QStringList { "--kit",
                                "x",
                                "--web",
                                "0",
                                "--web-password-file",
                                "FILE:alice:" + bcrypt.left(20) }
        << "CONFIG:1: takes NAME:HASH";
    QTest::newRow("tap: a name twice in the password file")
        << tap
        << QStringList { "--kit",
                         "x",
                         "--web",
                         "0",
                         "--web-password-file",
                         "FILE:\xEF\xBB\xBF"
                         "alice:"
                             + bcrypt + "\nalice:" + bcrypt }
        << "CONFIG:2: alice is on line 1 already";
    // "run" and "./run" name the same file, so recording and CSV would write into one.
    QTest::newRow("tap: record and csv into one file")
        << tap << QStringList { "--kit", "x", "--record", "run", "--csv", "./run" } << "one file";
    // FILE: is replaced by a file that holds what follows it.
    QTest::newRow("tap: an unknown name in a config file")
        << tap << QStringList { "--config", "FILE:kit = x\n# a comment\nbogus = 1\n" }
        << ":3: unknown option 'bogus'";
    QTest::newRow("tap: a wrong value in a config file")
        << tap << QStringList { "--config", "FILE:kit = x\nmqtt = mqtt://h\nmqtt-rate = 0\n" }
        << ":3: --mqtt-rate takes";
    QTest::newRow("tap: a flag in a config file that is neither")
        << tap << QStringList { "--config", "FILE:kit = x\nread-only = maybe\n" }
        << ":2: read-only is true or false";
    QTest::newRow("tap: a key given twice in a config file")
        << tap << QStringList { "--config", "FILE:kit = x\nread-only = true\nkit = y\n" }
        << ":3: kit is given twice, on lines 1 and 3";
    QTest::newRow("tap: a site whose zones are not a list")
        << tap << QStringList { "--kit", "x", "--site", R"(FILE:{"zones": {"name": "A"}})" }
        << "zones: expected a list";
    QTest::newRow("tap: a site whose zone is text")
        << tap << QStringList { "--kit", "x", "--site", R"(FILE:{"zones": ["Store"]})" }
        << "zones[0]: expected an object";
    // Every wrong line is reported, in file order, each on its own line. The expected text holds
    // three lines, and badOptions checks that the count matches.
    QTest::newRow("tap: every wrong line of a config file, in order")
        << tap << QStringList { "--config", "FILE:kit = x\nbogus = 1\nread-only = no\nother\n" }
        << ":2: unknown option 'bogus'\nCONFIG:3: read-only is true or false, not 'no'\n"
           "CONFIG:4: unknown option 'other'";
    QTest::newRow("tap: a config file's site that is wrong, named by its line")
        << tap << QStringList { "--config", "FILE:kit = x\n\nsite = /nonexistent/site.json\n" }
        << ":3: cannot read the site /nonexistent/site.json";
    // A name with no '=' after it lacks its value.
    QTest::newRow("tap: a name without its value")
        << tap << QStringList { "--config", "FILE:kit\n" } << ":1: kit needs a value";
    QTest::newRow("tap: a config file that is not there")
        << tap << QStringList { "--config", "/nonexistent.conf" } << "cannot read";
    // Each refusal names the field and its rule.
    const auto calibration = [&](const QString &scale, const QString &ids, const QString &tag) {
        return QStringList { "--kit", "x", "--calibration",
                             QStringLiteral("FILE:{\"correction\": {\"scale\": %1, \"anchors\": "
                                            "[%2], \"tags\": [%3]}}")
                                 .arg(scale, ids, tag) };
    };
    // An anchor entry at the origin with a 9 cm offset. Only its id varies between rows.
    const QString anchor = R"({"id": %1, "at": [0, 0, 0], "offset_cm": 9})";
    const QString anchors = anchor.arg(1) + ", " + anchor.arg(2);
    QTest::newRow("tap: a calibration with a tag but no offset")
        << tap << calibration("1", anchors, R"({"id": 5})")
        << "\"correction.tags[0].offset_cm\" must be a number of cm within +/-200";
    // Anchor 2.5 is not a whole id, so entry [1] is named.
    QTest::newRow("tap: a calibration's anchor 2.5")
        << tap << calibration("1", anchor.arg(1) + ", " + anchor.arg(2.5), "")
        << "\"correction.anchors[1].id\" must be a whole number from 0 to 255, each once";
    QTest::newRow("tap: a calibration's anchor 1e12")
        << tap << calibration("1", anchor.arg("1e12"), "") << "\"correction.anchors[0].id\"";
    // Anchor 1 listed a third time breaks the "each once" rule at entry [2].
    QTest::newRow("tap: a calibration's anchor twice")
        << tap << calibration("1", anchors + ", " + anchor.arg(1), "")
        << "\"correction.anchors[2].id\" must be a whole number from 0 to 255, each once";
    QTest::newRow("tap: a calibration's scale 1e-9")
        << tap << calibration("1e-9", anchors, "")
        << "\"correction.scale\" must be a number from 0.8 to 1.2";
    QTest::newRow("tap: a calibration's tag offset 1e308")
        << tap << calibration("1", anchors, R"({"id": 5, "offset_cm": 1e308})")
        << "\"correction.tags[0].offset_cm\"";
    // A third anchor also at [0, 0, 0] puts all three on one spot, which is also on one line.
    QTest::newRow("tap: a calibration's anchors on one spot")
        << tap << calibration("1", anchors + ", " + anchor.arg(3), "")
        << "its anchors stand on one line";
    // A calibration that found nothing better than the raw ranges, with a negative held-out gain,
    // is refused as offering no correction.
    QTest::newRow("tap: a calibration that offers no correction")
        << tap
        << QStringList { "--kit", "x", "--calibration",
                         R"(FILE:{"anchors": [{"id": 1, "configured": [0, 0, 0]}], "held_out_gain": -2})" }
        << "offers no correction: none it found fitted the ranges better than they come";
    // A calibration file that carries an error is refused with that error's own text.
    QTest::newRow("tap: a calibration that failed")
        << tap
        << QStringList { "--kit", "x", "--calibration",
                         R"(FILE:{"error": "spread only 9 by 3 cm"})" }
        << "failed: spread only 9 by 3 cm";
    QTest::newRow("tap: check without a config file")
        << tap << QStringList { "--kit", "x", "--check" } << "--check needs --config";
}

// Each wrong command line is refused with one line that says what is wrong.
void KitTest::badOptions()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    const QTemporaryDir dir;
    // Each FILE: argument is written to tap.conf in the temporary folder, and the argument becomes
    // that file's path.
    for (QString &argument : arguments) {
        if (argument.startsWith(QLatin1String("FILE:"))) {
            QFile file(dir.filePath(QStringLiteral("tap.conf")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(argument.mid(5).toUtf8());
            argument = file.fileName();
        }
    }
    KitOptions kit;
    TapSettings tap;
    QString said;
    // The kit's options are parsed by its option table and the tap's by parseTapOptions. The tool
    // name goes first, as argv[0].
    const auto outcome = tool == QLatin1String("zorvan-kit")
        ? kitOptionTable(kit).parse(QStringList { tool } + arguments, &said)
        : parseTapOptions(QStringList { tool } + arguments, tap, &said);
    // A wrong option and a wrong file both count as refusals.
    QVERIFY(outcome == tools::OptionTable::Outcome::Error
            || outcome == tools::OptionTable::Outcome::FileError);
    // One line for each thing wrong.
    error.replace(QStringLiteral("CONFIG"), dir.filePath(QStringLiteral("tap.conf")));
    // The refusal must contain the expected text and have the same number of line breaks, so each
    // fault gets one line and no more.
    QVERIFY2(said.contains(error) && said.count('\n') == error.count('\n'), qPrintable(said));
}

// A config file gives options as the command line does, and the command line overrides it.
void KitTest::configFile()
{
    const QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("tap.conf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file has a comment line, trailing comments, a blank line, "listen=" without spaces, a
    // '#' inside a record path, relative and absolute paths, and web-host given twice.
    file.write("# the kit\nkit = 127.0.0.1:9  # its module\n\nmqtt = mqtt://broker\n"
               "mqtt-rate = 5\nread-only = true\nquiet = false\nlisten=127.0.0.1:7000\n"
               "record = runs/run#1.zvcap # beside the file\ncsv = /tmp/run.csv\n"
               "web = 0\nweb-host = a.example\nweb-host = b.example\nhistory = h.sqlite\n");
    file.close();
    TapSettings settings;
    QString error;
    // --mqtt-rate 2 comes before --config, and it still overrides the file's 5.
    QCOMPARE(parseTapOptions({ "zorvan-tap", "--mqtt-rate", "2", "--config", file.fileName() },
                             settings, &error),
             tools::OptionTable::Outcome::Run);
    QCOMPARE(settings.relay.kit, QStringLiteral("127.0.0.1:9"));
    QCOMPARE(settings.outputs.mqttRate, 2.0);
    QVERIFY(settings.relay.readOnly && !settings.outputs.quiet);
    QCOMPARE(settings.relay.listenPort, quint16(7000));
    // A # inside a value is kept, and a relative path is taken from the file's folder.
    QCOMPARE(settings.outputs.record, dir.filePath(QStringLiteral("runs/run#1.zvcap")));
    QCOMPARE(settings.outputs.history.path, dir.filePath(QStringLiteral("h.sqlite")));
    QCOMPARE(settings.outputs.csv, QStringLiteral("/tmp/run.csv"));
    // A repeated web-host adds to the list instead of being refused as a duplicate.
    QCOMPARE(settings.outputs.page.names, (QStringList { "a.example", "b.example" }));

    // The example the package installs names options that exist, every one a relay can take.
    QFile example(QLatin1String(ZORVAN_SOURCE_DIR) + QStringLiteral("/packaging/tap.conf.example"));
    // Every line of the installed example that looks like "name =" or "#name =" must name a
    // declared option.
    QVERIFY(example.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(example.readAll());
    const tools::OptionTable table = tapOptionTable(settings);
    QStringList names;
    for (const tools::Option &option : table.options())
        names << option.name;
    // The pattern takes an optional '#', a lowercase hyphenated name, an optional space and '=' at
    // the start of any line.
    const QRegularExpression line(QStringLiteral("^#?([a-z-]+) ?="),
                                  QRegularExpression::MultilineOption);
    for (auto match = line.globalMatch(text); match.hasNext();)
        QVERIFY2(names.contains(match.next().captured(1)), qPrintable(text));
    // Every option that needs --kit must appear in the example, commented out or not.
    for (const tools::Option &option : table.options()) {
        if (option.needs.contains(QStringLiteral("kit")))
            QVERIFY2(text.contains(QRegularExpression(QStringLiteral("^#?%1 =").arg(option.name),
                                                      QRegularExpression::MultilineOption)),
                     qPrintable(option.name + QStringLiteral(" is not in the example")));
    }
}

void KitTest::statusLines_data()
{
    QTest::addColumn<QStringList>("kitOptions");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("lines"); // in about five seconds, give or take one
    QTest::addColumn<QString>("says"); // in every line
    // With no --status-every and no terminal, the status comes once a minute, so none are expected
    // in the 5.5 s wait.
    QTest::newRow("into a journal: once a minute") << QStringList {} << QStringList {} << 0 << "";
    // A line every 2 s over 5.5 s gives 2, give or take one. Every line after the first must say
    // the layout is consistent.
    QTest::newRow("every 2 s") << QStringList {} << QStringList { "--status-every", "2" } << 2
                               << ", layout consistent";
    // Without a recording there is nothing to calibrate from: it says how to make one.
    QTest::newRow("a layout off, nothing recorded")
        << QStringList { "--range-bias", "1:60" } << QStringList { "--status-every", "2" } << 2
        << "layout inconsistent: record a walk (--record FILE) and run --calibrate on it";
}

// Without a terminal the status line comes seldom, a journal's worth; asked for, it sums its
// seconds.
void KitTest::statusLines()
{
    QFETCH(QStringList, kitOptions);
    QFETCH(QStringList, options);
    QFETCH(int, lines);
    QFETCH(QString, says);
    ToolProcess kit;
    // The kit sends 20 frames a second, so each status line should report a rate of about 20.
    QVERIFY(kit.start(QStringList { "--rate", "20" } + kitOptions));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start(QStringList { "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()) }
                      + options));
    QTest::qWait(5500);
    // Status lines are recognised by " frames/s, ". The second space-separated field is the rate,
    // and every line but the first must show 20 ± 5.
    const QStringList said = tap.errorLines().filter(" frames/s, ");
    QVERIFY2(std::abs(said.size() - lines) <= 1, qPrintable(said.join('\n')));
    // A rate, not the interval's count.
    for (const QString &line : said.mid(1))
        QVERIFY2(std::abs(line.section(' ', 1, 1).toInt() - 20) <= 5 && line.contains(says),
                 qPrintable(line));
}

// Recordings that rotate every second keep within --max-disk, the oldest deleted first, and
// every capture closed is whole. Two outputs of one tap and a second tap share the folder:
// no file that a tap has open is ever deleted, nor one that rotation did not name, and a file
// named in the future is judged by when it was written.
void KitTest::recordingsRotate()
{
    const QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("recordings"));
    QVERIFY(QDir().mkpath(folder));
    // Writes a file in the folder and backdates its modification time by daysOld days.
    const auto make = [&](const QString &name, const QByteArray &bytes, int daysOld) {
        QFile file(QDir(folder).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        file.setFileTime(QDateTime::currentDateTime().addDays(-daysOld),
                         QFileDevice::FileModificationTime);
    };
    // None of these names is one rotation gives for a capture, so a capture folder treats them as
    // foreign.
    for (const char *foreign : { "notes.txt", "20240101T000000Z.csv", "2024-01-01.zvcap" })
        make(QLatin1String(foreign), "not a recording\n", 30);
    const QString future = QDir(folder).filePath(QStringLiteral("20991231T235959Z.zvcap"));
    // A capture with a valid start, padded with zeros to 20 bytes, named in the future but written
    // three days ago. It is the only file paths() lists.
    make(QFileInfo(future).fileName(), QByteArray("ZVCAPTUR\x01", 9).leftJustified(20, 0), 3);
    // Names rotation never gives, or gives another kind, are foreign to a capture folder.
    QCOMPARE(RotatingOutput::paths({ { folder, QStringLiteral("zvcap") } }),
             QStringList { future });

    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "200" }));
    const QString kitAt = QStringLiteral("127.0.0.1:%1").arg(kit.port());
    ToolProcess tap("zorvan-tap"), other("zorvan-tap");
    // One tap records both captures and CSV files into one folder, rotating each second within
    // 0.25 MB. The second tap records captures into the same folder within 0.05 MB, so each tap's
    // pruning meets files the other has open.
    QVERIFY(tap.start({ "--kit", kitAt, "--record-dir", folder, "--csv-dir", folder + "/",
                        "--rotate-every", "1", "--max-disk", "0.25" }));
    QVERIFY(other.start(
        { "--kit", kitAt, "--record-dir", folder, "--rotate-every", "1", "--max-disk", "0.05" }));
    const QList<Rotation::Kind> kinds { { folder, QStringLiteral("zvcap") },
                                        { folder, QStringLiteral("csv") } };
    // The recordings each tap has open, as the system sees them: a deleted one says so.
    const auto openNow = [&] {
        QStringList paths;
        for (ToolProcess *process : { &tap, &other }) {
            const QString fds = QStringLiteral("/proc/%1/fd").arg(process->process().processId());
            for (const QFileInfo &fd : QDir(fds).entryInfoList(QDir::System))
                if (fd.symLinkTarget().startsWith(folder)
                    || fd.symLinkTarget().contains("(deleted)"))
                    paths << fd.symLinkTarget();
        }
        return paths;
    };
    QStringList seen, deleted;
    // Samples until 14 rotated names have been seen, or until either tap holds open a file that
    // was deleted, which fails the test.
    QVERIFY(tap.waitFor(
        [&] {
            deleted << openNow().filter(QStringLiteral("(deleted)"));
            for (const QString &path : RotatingOutput::paths(kinds)) {
                if (!seen.contains(path))
                    seen << path;
            }
            return seen.size() >= 14 || !deleted.isEmpty();
        },
        PatienceMs));
    QVERIFY2(deleted.isEmpty(), qPrintable(deleted.join('\n')));
    // The tap with the larger limit must warn exactly once about the future-named file. The other
    // tap may warn once or not at all.
    const int futureSaid
        = tap.errorLines().filter(QStringLiteral("is named later than now")).size();
    QVERIFY(futureSaid == 1
            && other.errorLines().filter(QStringLiteral("is named later than now")).size() <= 1);
    // Rotating in the same second, each tap takes a name of its own and goes on recording.
    for (ToolProcess *process : { &tap, &other }) {
        ::kill(pid_t(process->process().processId()), SIGTERM);
        QVERIFY(process->waitForExit(PatienceMs));
        QVERIFY2(process->errorLines().filter(QStringLiteral("recording stopped")).isEmpty(),
                 qPrintable(process->errorLines().join('\n')));
    }
    // The foreign files outlive every pruning.
    for (const char *foreign : { "notes.txt", "2024-01-01.zvcap" })
        QVERIFY(QFileInfo::exists(QDir(folder).filePath(QLatin1String(foreign))));
    // What is kept must fit the larger limit, 0.25 MB counted as 250000 bytes, and some files must
    // have been deleted.
    const QStringList kept = RotatingOutput::paths(kinds);
    qint64 bytes = 0;
    for (const QString &path : kept)
        bytes += QFileInfo(path).size();
    QVERIFY2(bytes <= 250000 && kept.size() < seen.size(), qPrintable(kept.join(' ')));
    // The frames that --summary or --calibrate --json read.
    const auto frames = [](const QStringList &arguments) {
        QProcess summary;
        summary.start(ToolProcess::program("zorvan-tap"), arguments);
        const QRegularExpression count(QStringLiteral("\\bframes(?:: |_read\":)(\\d+)"));
        const QRegularExpressionMatch match
            = count.match(summary.waitForFinished(PatienceMs) && summary.exitCode() != 2
                              ? QString::fromUtf8(summary.readAllStandardOutput())
                              : QString());
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    QStringList files;
    int total = 0;
    // Each kept capture must read on its own, and the counts are summed over all of them.
    for (const QString &path : kept) {
        if (!path.endsWith(QLatin1String(".zvcap")))
            continue;
        files << path;
        const int framesIn = frames({ "--summary", path });
        QVERIFY2(framesIn >= 0, qPrintable(path));
        total += framesIn;
    }
    // Room for a few closed seconds beside the files being written, so that some are kept.
    QVERIFY2(total > 0, qPrintable(kept.join(' ')));
    // The kept captures are one recording, named one after another.
    QCOMPARE(frames(QStringList { "--json", "--calibrate" } + files), total);
    // Replaying every kept capture at speed 0 must report the same total, with the files played in
    // turn.
    ToolProcess replay;
    QVERIFY(replay.start(QStringList { "--speed", "0", "--replay" } + files));
    QVERIFY2(
        replay.waitFor(
            [&] {
                return !replay.lines().filter(QStringLiteral(" %1 frames").arg(total)).isEmpty();
            },
            PatienceMs),
        qPrintable(replay.lines().join('\n')));
}

void KitTest::startFailures_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("seeHelp"); // the options are wrong, not what they name
    const QString kit = QStringLiteral("zorvan-kit");
    const QString tap = QStringLiteral("zorvan-tap");
    // TAKEN is replaced by the address of a port that is in use.
    QTest::newRow("kit: port in use") << kit << QStringList { "--listen", "TAKEN" } << false;
    // The tap's listen port and its kit address are the same busy port, so starting fails on the
    // port before any kit is reached.
    QTest::newRow("tap: port in use")
        << tap << QStringList { "--listen", "TAKEN", "--kit", "TAKEN" } << false;
    QTest::newRow("kit: unknown option") << kit << QStringList { "--bogus" } << true;
    // A missing replay file is an error about what an option names, so no --help hint is given.
    QTest::newRow("replay of a missing file")
        << kit << QStringList { "--replay", "/nonexistent" } << false;
    // Nothing listens on port 1, so the kit does not answer.
    QTest::newRow("tap: kit not answering")
        << tap << QStringList { "--kit", "127.0.0.1:1" } << false;
    QTest::newRow("tap: no such device")
        << tap << QStringList { "--kit", "/nonexistent/tty" } << false;
    // The file must survive: without --force nothing is ever overwritten.
    QTest::newRow("tap: record over an existing file")
        << tap << QStringList { "--kit", "TAKEN", "--record", ToolProcess::program() } << false;
    // The record target is real and the kit exists, so only the missing site file stops the start.
    QTest::newRow("tap: a site that is not there")
        << tap << QStringList { "--kit", "TAKEN", "--site", "/nonexistent/site.json" } << false;
    // "/" is a folder, which cannot be read as a config file.
    QTest::newRow("tap: a config file that is a folder")
        << tap << QStringList { "--config", "/" } << false;
    // A rate that is not a number is a wrong option, so this row expects the --help hint.
    QTest::newRow("tap: a rate that is not a number")
        << tap << QStringList { "--kit", "TAKEN", "--mqtt", "mqtt://h", "--mqtt-rate", "x" }
        << true;
}

// A tool that cannot start says why in one line and exits 2, leaving every file as it was;
// only a wrong option points to --help.
void KitTest::startFailures()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(bool, seeHelp);
    // The listening socket lives for the whole test, so its port stays busy while the tool runs.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    arguments.replaceInStrings(QStringLiteral("TAKEN"),
                               QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()));
    const QFileInfo before(ToolProcess::program());
    QProcess process;
    // The tool runs as its own process, so its exit status and stderr are what a user sees.
    process.start(ToolProcess::program(qPrintable(tool)), arguments);
    QVERIFY(process.waitForFinished(PatienceMs));
    QCOMPARE(process.exitCode(), 2);
    const QByteArray error = process.readAllStandardError();
    // stderr must be one line starting with the tool's name and ": ". "(see --help)" appears
    // exactly when the row expects it.
    QVERIFY2(error.startsWith(tool.toLatin1() + ": ") && error.count('\n') == 1
                 && error.contains("(see --help)") == seeHelp,
             error.constData());
    // The record-over-existing-file row aims at the test program's own binary, which must keep its
    // size.
    QCOMPARE(QFileInfo(ToolProcess::program()).size(), before.size());
}

void KitTest::everyOptionIsDeclared_data()
{
    QTest::addColumn<QString>("tool");
    QTest::newRow("kit") << "zorvan-kit";
    QTest::newRow("tap") << "zorvan-tap";
}

// Every declared option is in the help and the man page, and one that needs another is refused
// without it. The help itself comes from a run of the tool, as users see it.
void KitTest::everyOptionIsDeclared()
{
    QFETCH(QString, tool);
    KitOptions kit;
    TapSettings tap;
    // The table is built only to read its declared options. The settings it fills are not used.
    const tools::OptionTable table
        = tool == QLatin1String("zorvan-kit") ? kitOptionTable(kit) : tapOptionTable(tap);
    QProcess process;
    // The help comes from running the tool, so it reflects the built program and not only the
    // table.
    process.start(ToolProcess::program(qPrintable(tool)), { "--help" });
    QVERIFY(process.waitForFinished(PatienceMs));
    QCOMPARE(process.exitCode(), 0);
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    // The man page is read from the source tree's packaging folder.
    QFile manual(QLatin1String(ZORVAN_SOURCE_DIR) + QStringLiteral("/packaging/%1.1").arg(tool));
    QVERIFY(manual.open(QIODevice::ReadOnly));
    const QString page = QString::fromUtf8(manual.readAll());
    QStringList modes;
    for (const tools::Option &option : table.options()) {
        QVERIFY2(help.contains(QStringLiteral("--") + option.name), qPrintable(option.name));
        // Looks for a roff entry line starting with .B or .BI, with each hyphen escaped. For
        // example, record-dir must appear as \-\-record\-dir followed by a space or the end of the
        // line.
        const QString entry = QStringLiteral("\\n\\.BI? \\\\-\\\\-%1( |\\n)")
                                  .arg(QString(option.name).replace('-', QStringLiteral("\\\\-")));
        QVERIFY2(page.contains(QRegularExpression(entry)),
                 qPrintable(option.name + QStringLiteral(" is not in the man page")));
        // Options marked as modes are collected, to be given later to options that need some other
        // mode.
        if (option.mode)
            modes << option.name;
    }
    for (const tools::Option &option : table.options()) {
        if (option.needs.isEmpty())
            continue;
        // The option is given with "1" if it takes a value. Then the first mode it does not need
        // is added with "x", so it runs alongside a mode but never the one it needs.
        QStringList arguments { tool, QStringLiteral("--") + option.name };
        if (!option.value.isEmpty())
            arguments << QStringLiteral("1");
        for (const QString &mode : std::as_const(modes)) {
            if (!option.needs.contains(mode)) {
                arguments << QStringLiteral("--") + mode << QStringLiteral("x");
                break;
            }
        }
        QString error;
        // Every such command line must be refused, with a message that says what the option needs.
        QCOMPARE(table.parse(arguments, &error), tools::OptionTable::Outcome::Error);
        QVERIFY2(error.contains(QStringLiteral(" needs ")), qPrintable(error));
    }
}

void KitTest::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<bool>("tap");
    QTest::addColumn<bool>("interrupt");
    // A rotating row records into folders and rotates its files every second.
    QTest::addColumn<bool>("rotating"); // recordings in folders, a file a second
    QTest::newRow("kit, SIGTERM") << false << false << false;
    QTest::newRow("kit, Ctrl+C") << false << true << false;
    QTest::newRow("recording tap, SIGTERM") << true << false << false;
    QTest::newRow("recording tap, Ctrl+C") << true << true << false;
    QTest::newRow("rotating tap, SIGTERM") << true << false << true;
}

// Stopping is clean: status 0, and a tap leaves its capture and CSV whole, with the same frames.
// The capture replayed gives the same CSV, and with the calibration of a kit whose anchor 1
// reads 30 cm long, ranges that fit. A folder of captures gives the CSV its folder of CSV
// files gave live, row for row, the track carried across the files.
void KitTest::stopsCleanlyOnSignal()
{
    QFETCH(bool, tap);
    QFETCH(bool, interrupt);
    QFETCH(bool, rotating);
    ToolProcess kit;
    // The kit also serves a serial port, and anchor 1's ranges read 30 cm long. Later checks of
    // the fit rely on this bias.
    QVERIFY(kit.start({ "--serial", "--rate", "100", "--range-bias", "1:30" }));
    ToolProcess tapProcess("zorvan-tap");
    const QTemporaryDir dir;
    const QString capture = dir.filePath(rotating ? "captures" : "run.zvcap");
    const QString csv = dir.filePath(rotating ? "csv" : "run.csv");
    if (tap)
        QVERIFY(tapProcess.start(
            QStringList { "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--quiet" }
            + (rotating ? QStringList { "--record-dir", capture, "--csv-dir", csv, "--rotate-every",
                                        "1" }
                        : QStringList { "--record", capture, "--csv", csv })));
    // The process that gets the signal is the tap in tap rows and the kit in kit rows.
    ToolProcess &stopped = tap ? tapProcess : kit;
    QTcpSocket client;
    // A connected viewer that has already received data makes sure the process is running with a
    // client when the signal arrives.
    client.connectToHost(QHostAddress::LocalHost, stopped.port());
    QVERIFY(client.waitForConnected(PatienceMs));
    QVERIFY(client.waitForReadyRead(PatienceMs));
    // Rotating rows wait for at least three CSV files, so the rows must be joined across files.
    if (rotating)
        QVERIFY(
            kit.waitFor([&] { return QDir(csv).entryList(QDir::Files).size() >= 3; }, PatienceMs));
    ::kill(pid_t(stopped.process().processId()), interrupt ? SIGINT : SIGTERM);
    QVERIFY(stopped.waitForExit(PatienceMs));
    // Kit rows check only the clean exit inside waitForExit.
    if (!tap)
        return;

    // The live rows, each file's header but the first left out.
    QByteArray live;
    // Rotated CSV files are taken in the order RotatingOutput lists them. A single CSV is just
    // that one file.
    const QStringList files
        = rotating ? RotatingOutput::paths({ { csv, CsvOutput::Extension } }) : QStringList { csv };
    for (const QString &path : files) {
        QFile rows(path);
        QVERIFY(rows.open(QIODevice::ReadOnly));
        const QByteArray text = rows.readAll();
        // Later files repeat the header, so their first line is dropped to give one header and all
        // the rows.
        live += live.isEmpty() ? text : text.mid(text.indexOf('\n') + 1);
    }
    // All lines minus the header are frames, since each line ends in '\n'.
    const int frames = live.count('\n') - 1;
    QVERIFY(frames > 0);
    // The stop says what each file holds.
    const QStringList wrote = tapProcess.errorLines().filter(QStringLiteral("tap: wrote "));
    // The tap reports one "wrote" line for the capture and one for the CSV, both giving the frame
    // count the CSV holds. A rotating capture reports "N files into" its folder; a single one
    // reports its path and ": ".
    QVERIFY2(wrote.size() == 2
                 && wrote.filter(QStringLiteral("%1 frames, ").arg(frames)).size() == 2
                 && wrote.filter(rotating ? " files into " + capture : capture + ": ").size() == 1,
             qPrintable(wrote.join('\n')));
    // Runs --summary on the capture with more arguments. It returns stdout on success, or stderr
    // marked " (failed)" so a failing check shows why.
    const auto summarize = [&](const QStringList &more) {
        QProcess summary;
        summary.start(ToolProcess::program("zorvan-tap"),
                      QStringList { "--summary", capture } + more);
        return summary.waitForFinished(PatienceMs) && summary.exitCode() == 0
            ? summary.readAllStandardOutput()
            : summary.readAllStandardError() + " (failed)";
    };
    const QString replayed = dir.filePath(QStringLiteral("replayed.csv"));
    QVERIFY(summarize({}).contains(QByteArray("frames: ") + QByteArray::number(frames) + ','));
    // --force lets the replayed CSV overwrite an earlier export.
    QVERIFY(summarize({ "--csv", replayed, "--force" }).contains("frames: "));
    QFile again(replayed);
    QVERIFY(again.open(QIODevice::ReadOnly));
    // Replaying the capture must give byte for byte the CSV written live.
    QCOMPARE(again.readAll(), live);
    // With a site: the recording's zone events, and each row's zones.
    const QString site = dir.filePath(QStringLiteral("site.json"));
    QFile siteFile(site);
    QVERIFY(siteFile.open(QIODevice::WriteOnly));
    // One zone larger than the whole layout, so every frame falls inside it.
    siteFile.write(R"({"zones": [{"name": "Floor", "dwell": 0,
        "polygon": [[-10, -10], [20, -10], [20, 20], [-10, 20]]}]})");
    siteFile.close();
    const QByteArray events = summarize({ "--csv", replayed, "--force", "--site", site });
    // The tag enters Floor once and never leaves, so there is exactly one event.
    QVERIFY2(events.contains("zone events: 1\n  at ")
                 && events.contains(" s: tag 5 entered Floor at ("),
             events.constData());
    QVERIFY(again.seek(0));
    // Each row's zone column is its last, so every frame ends in ",Floor".
    QCOMPARE(again.readAll().count(",Floor\n"), frames);

    // The calibration as --calibrate --json gives it, with the layout the kit reported: anchor
    // 1's ranges read 30 cm long, told as 45 cm of its own and 15 cm less of this tag's; another
    // tag's offset is not applied to this one.
    const QList<QByteArray> first = live.split('\n').value(1).split(',');
    QJsonArray anchors;
    // The first data row gives the layout the kit reported. Anchor k's fields start at column 5 +
    // 6k, with its id at offset 0 and its x, y, z at offsets 2 to 4.
    for (int k = 0; k < 4; ++k) {
        const auto cell = [&](int i) { return first.value(5 + 6 * k + i).toInt(); };
        // Anchor offsets of 45 cm for anchor 1 and 15 cm for the others are combined with tag 5's
        // -15 cm below. The net is 30 cm for anchor 1, which matches --range-bias 1:30, and 0 for
        // the rest.
        anchors.append(QJsonObject { { "id", cell(0) },
                                     { "at", QJsonArray { cell(2), cell(3), cell(4) } },
                                     { "offset_cm", k == 1 ? 45 : 15 } });
    }
    const QString calibration = dir.filePath(QStringLiteral("calibration.json"));
    QFile file(calibration);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Tag 9's 50 cm must not be applied to tag 5, or every range would be 50 cm off.
    file.write(
        QJsonDocument(
            QJsonObject {
                { "correction",
                  QJsonObject {
                      { "scale", 1 },
                      { "anchors", anchors },
                      { "tags",
                        QJsonArray { QJsonObject { { "id", 9 }, { "offset_cm", 50 } },
                                     QJsonObject { { "id", 5 }, { "offset_cm", -15 } } } } } } })
            .toJson());
    file.close();
    QVERIFY(summarize({ "--csv", replayed, "--force", "--calibration", calibration })
                .contains("frames: "));
    QVERIFY(again.seek(0));
    // The header is dropped, so the list holds the frames plus one empty piece after the final
    // newline.
    const QList<QByteArray> corrected = again.readAll().split('\n').mid(1);
    QCOMPARE(corrected.size() - 1, frames);
    int biased = 0;
    // Checks the live rows, which are uncorrected, together with the replayed rows, which are
    // corrected.
    for (const QByteArray &row : live.split('\n').mid(1, frames) + corrected.mid(0, frames)) {
        const QList<QByteArray> cells = row.split(',');
        // Every row has 39 columns, whether or not a calibration is applied.
        QCOMPARE(cells.size(), 39);
        // A row is taken as corrected if the same text appears among the replayed rows.
        const bool calibrated = corrected.contains(row);
        // fit_rms_cm: the kit's own noise once corrected, the bias before (a fit takes some of
        // it in at a few places); fit_z_cm: the tag's height of 120 cm once corrected.
        biased += !calibrated && cells[32].toDouble() >= 5;
        // In a corrected row, fit_rms_cm (column 32) is under 5 and fit_z_cm (column 31) is within
        // 5 of the tag's 120 cm.
        if (calibrated)
            QVERIFY2(cells[32].toDouble() < 5 && std::abs(cells[31].toDouble() - 120) < 5,
                     row.constData());
        // Column 35 is the tracked value, which must be filled in both runs.
        QVERIFY2(!cells[35].isEmpty(), row.constData()); // tracked
    }
    // At least four in five uncorrected rows must show the 30 cm bias as an RMS of 5 or more.
    QVERIFY2(biased >= frames * 4 / 5,
             qPrintable(QStringLiteral("%1 of %2").arg(biased).arg(frames)));
}

// What a user does with a new kit: record a walk, calibrate from it, and apply the calibration.
// The simulated kit's second tag reads 2 cm long; once corrected, both tags' own fits stand
// within 15 cm of their height of 120 cm, where the ranges' offsets had put them about 55 cm
// lower. The ranges read 2 % long, which this walk cannot tell from a common offset: that is
// held, and the rest of the 15 cm.
void KitTest::calibratedFromItsOwnRecording()
{
    ToolProcess kit;
    // At --rate 0 the kit sends its 4000 frames of a walk as fast as possible, with realistic
    // errors, for two tags, and then exits.
    QVERIFY(kit.start(
        { "--rate", "0", "--count", "4000", "--path", "walk", "--real-errors", "--tags", "2" }));
    const QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("walk.zvcap"));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--record",
                        capture, "--quiet" }));
    // The kit exits after its count. The tap is then stopped, so that it closes the capture.
    QVERIFY(kit.waitForExit(PatienceMs));
    ::kill(pid_t(tap.process().processId()), SIGTERM);
    QVERIFY(tap.waitForExit(PatienceMs));

    QProcess calibrate;
    calibrate.start(ToolProcess::program("zorvan-tap"), { "--calibrate", capture, "--json" });
    QVERIFY(calibrate.waitForFinished(PatienceMs));
    const QByteArray json = calibrate.readAllStandardOutput();
    QVERIFY2(calibrate.exitCode() == 0, json.constData());
    // The calibration's JSON lists one entry per tag seen, here tags 5 and 6.
    const QJsonArray tags = QJsonDocument::fromJson(json).object().value("tags").toArray();
    QCOMPARE(tags.size(), 2);
    const QJsonObject second = tags[1].toObject();
    // The second tag's 2 cm must be found within 2.5 of its own stated sigma, plus 0.5 cm.
    QVERIFY2(std::abs(second.value("offset_cm").toDouble() - 2)
                 <= 2.5 * second.value("offset_sigma_cm").toDouble() + 0.5,
             json.constData());
    const QString calibration = dir.filePath(QStringLiteral("calibration.json"));
    QFile file(calibration);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The JSON that --calibrate printed is used as it stands as the calibration file.
    file.write(json);
    file.close();

    const QString rows = dir.filePath(QStringLiteral("walk.csv"));
    QProcess summary;
    summary.start(ToolProcess::program("zorvan-tap"),
                  { "--summary", capture, "--csv", rows, "--calibration", calibration });
    QVERIFY(summary.waitForFinished(PatienceMs));
    QVERIFY2(summary.exitCode() == 0, summary.readAllStandardError().constData());
    QFile csv(rows);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QMap<QByteArray, QList<double>> heights;
    // Groups fit_z_cm (column 31) by the tag id text in column 1. Short rows, such as the empty
    // one after the last newline, are skipped.
    for (const QByteArray &row : csv.readAll().split('\n').mid(1)) {
        const QList<QByteArray> cells = row.split(',');
        if (cells.size() > 31)
            heights[cells[1]] << cells[31].toDouble();
    }
    QCOMPARE(heights.keys(), (QList<QByteArray> { "5", "6" }));
    // Each tag's median height must lie within 15 cm of 120.
    for (const QList<double> &z : heights)
        QVERIFY2(std::abs(tools::percentile(z, 0.5) - 120) < 15,
                 qPrintable(QString::number(tools::percentile(z, 0.5))));
}

// Told not to retry, the tap exits 1 when the kit goes, with what it recorded intact.
void KitTest::tapWithoutRetryStopsWithTheKit()
{
    ToolProcess kit;
    // The kit closes the link after 20 frames.
    QVERIFY(kit.start({ "--rate", "200", "--drop-after", "20" }));
    const QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("run.zvcap"));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--no-retry",
                        "--record", capture }));
    // With --no-retry the tap's exit status must be 1.
    QVERIFY(tap.waitForExit(PatienceMs, 1));
    QVERIFY(!tap.errorLines().filter("kit link lost").isEmpty());
    QProcess summary;
    summary.start(ToolProcess::program("zorvan-tap"), { "--summary", capture });
    QVERIFY(summary.waitForFinished(PatienceMs));
    const QByteArray out = summary.readAllStandardOutput();
    // The capture holds the 20 frames and records the lost link once.
    QVERIFY2(out.contains("frames: 20,") && out.contains("kit link lost: 1 time\n"),
             out.constData());
}

// Anyone who reaches the tap may send the kit commands; a hundred in a second is a flood, and
// only a few of them reach the kit.
void KitTest::tapHoldsBackAFlood()
{
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "50" }));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()) }));
    // Twenty viewers from one address, one after another, each with five commands: coming
    // back does not buy a new share.
    QElapsedTimer flooding;
    flooding.start();
    // Twenty connections in a row from one address, each sending the command five times: 100
    // commands in all.
    for (int i = 0; i < 20; ++i) {
        QTcpSocket viewer;
        viewer.connectToHost(QHostAddress::LocalHost, tap.port());
        QVERIFY(viewer.waitForConnected(PatienceMs));
        viewer.write(workedCommand.repeated(5));
        QVERIFY(viewer.waitForBytesWritten(PatienceMs));
        viewer.disconnectFromHost();
    }
    // The elapsed time, rounded down, plus 2 allows for the seconds at either end that the flood
    // only partly covers.
    const qint64 seconds = flooding.elapsed() / 1000 + 2;
    // Said at once, not only in the next status line, and once.
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("flood the kit").isEmpty(); },
                        PatienceMs));
    // Waits until at least one command has reached the kit.
    QVERIFY(kit.waitFor([&] { return !kit.lines().filter("tcp: config:").isEmpty(); }, PatienceMs));
    // Waits 1.5 s more, so a second flood warning would have appeared if the tap were going to
    // repeat it.
    QTest::qWait(1500);
    QCOMPARE(tap.errorLines().filter("flood the kit").size(), 1);
    // Four commands a second pass, over the seconds the flood straddles.
    const int applied = kit.lines().filter("tcp: config:").size();
    // At four commands a second, at most 4 per second counted may be applied.
    QVERIFY2(applied <= 4 * seconds,
             qPrintable(QStringLiteral("%1 in %2 s").arg(applied).arg(seconds)));
}

// Junk, a truncated command and a command with a wrong tail are reported and skipped; the
// command after them is applied, and frames keep coming throughout.
void KitTest::badInputIsReportedAndSkipped()
{
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "100" }));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, kit.port());
    QVERIFY(client.waitForConnected(PatienceMs));

    // A fixed seed makes the junk the same on every run.
    QRandomGenerator random(3);
    QByteArray junk(5000, '\0');
    for (char &c : junk)
        c = char(random.bounded(256));
    // The copy keeps its length and changes only its last byte.
    QByteArray badTail = workedCommand;
    badTail[32] = 0;
    // Junk, the command's first 20 bytes and the copy with the changed last byte go in one write.
    // The whole command follows in a second write.
    client.write(junk + workedCommand.left(20) + badTail);
    client.write(workedCommand);
    client.flush();

    QVERIFY(kit.waitFor([&] { return !kit.lines().filter("tcp: config:").isEmpty(); }, PatienceMs));
    QVERIFY(!kit.lines().filter("tcp: skipped").isEmpty());
    // Only the whole command is applied, and the truncated one does not combine with later bytes
    // into a second command.
    QCOMPARE(kit.lines().filter("tcp: config:").size(), 1);
    QVERIFY(
        kit.lines().filter("tcp: config:").first().endsWith("anchor 3 at (0, 500, 250) cm; tag 5"));

    QByteArray received;
    // Frames keep arriving after the bad input, and the kit is still running.
    QVERIFY(kit.waitFor([&] { return framesIn(received += client.readAll()) >= 20; }, PatienceMs));
    QCOMPARE(kit.process().state(), QProcess::Running);
}

void KitTest::badInputOnSerial()
{
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "100", "--serial" }));
    // Opens the kit's serial pty without making it the controlling terminal. It is non-blocking so
    // the read inside waitFor can return at once.
    const int fd
        = ::open(kit.serialPath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(fd >= 0);
    termios raw;
    tcgetattr(fd, &raw);
    // Raw mode keeps the terminal layer from changing the bytes in either direction.
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    // A few stray bytes go ahead of the whole command. The explicit length of 8 takes the stray
    // part exactly.
    const QByteArray input = QByteArray("\x93\x83\x01 junk", 8) + workedCommand;
    QCOMPARE(::write(fd, input.constData(), size_t(input.size())), ssize_t(input.size()));
    QVERIFY(
        kit.waitFor([&] { return !kit.lines().filter("serial: config:").isEmpty(); }, PatienceMs));
    QVERIFY(!kit.lines().filter("serial: skipped").isEmpty());
    QByteArray received;
    char chunk[4096];
    QVERIFY(kit.waitFor(
        [&] {
            // A non-blocking read returns -1 when nothing is waiting, and only positive counts are
            // kept.
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n > 0)
                received.append(chunk, int(n));
            return framesIn(received) >= 10;
        },
        PatienceMs));
    ::close(fd);
}

void KitTest::damagedCapture_data()
{
    // Written here from the documented layout, so that the reader is checked against it.
    const auto record = [](qint64 micros, quint8 direction, const QByteArray &bytes) {
        QByteArray out(13, '\0');
        qToLittleEndian<qint64>(micros, out.data());
        out[8] = char(direction);
        qToLittleEndian<quint32>(quint32(bytes.size()), out.data() + 9);
        return out + bytes;
    };
    // Builds a 20-byte file header: 12 fixed bytes, then the start time in microseconds,
    // little-endian, at bytes 12 to 19.
    const auto header = [](qint64 startMicros) {
        QByteArray out = QByteArray("ZVCAPTUR\x01\0\0\0", 12) + QByteArray(8, '\0');
        qToLittleEndian<qint64>(startMicros, out.data() + 12);
        return out;
    };
    // Four records, three of them 52-byte frames. Starting after the 20-byte header, they lie at
    // offsets 20, 85 and 150, and at 168 with 65 bytes. The third is a 5-byte record going to the
    // kit, so 3 frames are read from kit data.
    const QByteArray records = record(0, 0, testsupport::frameWith(1, 100, 100))
        + record(4500, 0, testsupport::frameWith(1, 110, 100)) + record(9000, 1, "\x93junk")
        + record(9001, 0, testsupport::frameWith(1, 120, 100));
    const QByteArray whole = header(0) + records;
    // The same records behind a start one hour (3600000000 µs) later.
    const QByteArray hourLater = header(3600000000) + records;

    // Each file of a recording, in the order given.
    QTest::addColumn<QList<QByteArray>>("files");
    // Each row gives the expected status, a text in the printed summary, and a text in the single
    // error line. The csv column is empty for no export, ROWS for a file in the folder, CAPTURE
    // for the last capture itself, or a path.
    QTest::addColumn<QString>("csv");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("error");
    QTest::newRow("whole") << QList<QByteArray> { whole } << "" << 0 << "frames: 3,"
                           << "";
    // Cutting 10 bytes leaves the record at 168 with 42 of its 52 payload bytes, so 2 frames are
    // read.
    QTest::newRow("cut inside the last record")
        << QList<QByteArray> { whole.left(whole.size() - 10) } << "" << 1 << "frames: 2,"
        << "record at offset 168 cut short: 42 of 52 bytes";
    QByteArray badDirection = whole;
    // Offset 20 + 65 + 8 is the direction byte of the record at 85. A value of 9 makes that record
    // corrupt after 1 frame.
    badDirection[20 + 65 + 8] = char(9);
    QTest::newRow("impossible direction")
        << QList<QByteArray> { badDirection } << "" << 1 << "frames: 1,"
        << "corrupt record at offset 85";
    // The record at 85 is earlier than the one before it. It is corrupt, and the summary covers
    // only the first, at 0 s duration.
    QTest::newRow("time going back")
        << QList<QByteArray> { header(0) + record(9000, 0, testsupport::frameWith(1, 100, 100))
                               + record(4500, 0, testsupport::frameWith(1, 110, 100)) }
        << "" << 1 << "duration: 0.000 s"
        << "corrupt record at offset 85";
    // A position report without measured ranges, exported to ROWS so its columns can be checked.
    QTest::newRow("frames without ranges")
        << QList<QByteArray> { header(0)
                               + record(0, 0,
                                        encodePositionReport(
                                            testsupport::fieldsAmongAnchors(1, 100, 100, 120))) }
        << "ROWS" << 0 << "tag 1: 1 frames: no ranges measured"
        << "";
    QTest::newRow("not a capture") << QList<QByteArray> { "time_s,tag_id\n" } << "" << 2 << ""
                                   << "is not a zorvan-tap capture";
    // A recording of several files is read in the order they started, each to its damage.
    QTest::newRow("two files, the first cut short")
        << QList<QByteArray> { whole.left(whole.size() - 10), hourLater } << "" << 1 << "frames: 5,"
        << "record at offset 168 cut short";
    // Read in start order, the files span 3600.009 s with 6 frames. The rate is taken over the
    // files' own 2 × 9.001 ms, giving 333.3 a second, and the hour between them counts as one gap.
    QTest::newRow("two files an hour apart, given the other way round")
        << QList<QByteArray> { hourLater, whole } << "" << 0
        << "duration: 3600.009 s\nframes: 6, 333.3 per second\ngaps between files: 1, 3600.0 s"
        << "";
    // Two files with the same start overlap, which is reported as one file starting before the
    // previous one ended.
    QTest::newRow("two files at one time, as two taps in one folder write them")
        << QList<QByteArray> { whole, whole } << "" << 0
        << "files that start before the one before them ended: 1 "
        << "";
    // One file that is not a capture fails the whole run with status 2.
    QTest::newRow("a capture and a file that is not one")
        << QList<QByteArray> { whole, "time_s,tag_id\n" } << "" << 2 << ""
        << "is not a zorvan-tap capture";
    QByteArray later = whole;
    // Byte 8, right after the first eight bytes, is the version, and 2 is not a version this
    // reader takes.
    later[8] = char(2);
    QTest::newRow("a later version") << QList<QByteArray> { later } << "" << 2 << ""
                                     << "capture version 2";
    // /dev/full accepts opening but fails every write, so the export fails with status 2.
    QTest::newRow("CSV to a full disk") << QList<QByteArray> { whole } << "/dev/full" << 2 << ""
                                        << "cannot write /dev/full: No space left on device";
    // The CSV target is the last of the captures being read.
    QTest::newRow("CSV over the capture it reads")
        << QList<QByteArray> { hourLater, whole } << "CAPTURE" << 2 << ""
        << "will not write the CSV over the capture";
}

// A damaged capture is read up to the damage, which is named with its offset; an export that
// cannot be written fails. Nothing crashes.
void KitTest::damagedCapture()
{
    QFETCH(QList<QByteArray>, files);
    QFETCH(QString, csv);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, error);
    const QTemporaryDir dir;
    SummaryOptions options;
    // Files are named 0.zvcap, 1.zvcap, … in row order.
    for (int i = 0; i < files.size(); ++i) {
        options.captures << dir.filePath(QStringLiteral("%1.zvcap").arg(i));
        QFile file(options.captures.last());
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(files[i]) == files[i].size());
    }
    options.csv = csv == QLatin1String("CAPTURE") ? options.captures.last()
        : csv == QLatin1String("ROWS")            ? dir.filePath(QStringLiteral("rows.csv"))
                                                  : csv;
    // --force is set, so only the rules tested here, and not an existing file, can stop the
    // export.
    options.force = true;
    QString printed, errors;
    QTextStream printedStream(&printed), errorStream(&errors);
    QCOMPARE(summarize(options, printedStream, errorStream), status);
    QVERIFY2(printed.contains(out), qPrintable(printed));
    // A failing run writes exactly one error line, and a successful run writes none.
    QVERIFY2(errors.contains(error) && errors.count(QLatin1Char('\n')) == (status ? 1 : 0),
             qPrintable(errors));
    // Reading never changes a capture, even one that is damaged.
    for (int i = 0; i < files.size(); ++i)
        QCOMPARE(QFileInfo(options.captures[i]).size(), qint64(files[i].size()));
    // A frame without ranges has no fit, RMS, GDOP or offset of the tap's own.
    if (csv == QLatin1String("ROWS")) {
        QFile rows(options.csv);
        QVERIFY(rows.open(QIODevice::ReadOnly));
        // Columns 29 to 34 are the fit, RMS, GDOP and offset columns, and they stay empty for a
        // frame without ranges.
        QCOMPARE(rows.readAll().split('\n').value(1).split(',').mid(29, 6),
                 (QList<QByteArray> { "", "", "", "", "", "" }));
    }
}

void KitTest::frameAnalysis_data()
{
    using testsupport::exactFrame;
    // fromKit chunks go to the analysis in turn. toKit is sent split after its tenth byte. seqs
    // gives each frame's count for its tag, and the totals follow.
    QTest::addColumn<QList<QByteArray>>("fromKit");
    QTest::addColumn<QByteArray>("toKit");
    QTest::addColumn<QList<int>>("seqs"); // each frame's count for its tag
    QTest::addColumn<int>("junk");
    QTest::addColumn<int>("inconsistent");
    QTest::addColumn<int>("commands");
    QTest::addColumn<Verdict>("verdict"); // tag 5's
    // With a calibration of these anchors where they stand, anchor 0's offset this many cm: what
    // the analysis says of it.
    QTest::addColumn<QList<int>>("calibrated");
    QTest::addColumn<int>("offset0");
    QTest::addColumn<QList<int>>("notices");
    // The calibration made with every anchor typed this many cm further along x than the kit has
    // it.
    QTest::addColumn<int>("moved");

    // Tag 5 at (250, 200, 120) cm, with ranges exact to the cm.
    const QByteArray frame = exactFrame(5, 250, 200, 120);
    QTest::newRow("an exact frame")
        << QList<QByteArray> { frame } << QByteArray() << QList<int> { 1 } << 0 << 0 << 0
        << Verdict::Consistent << QList<int> {} << 0 << QList<int> {} << 0;
    const ReportFields among = testsupport::fieldsAmongAnchors(5, 250, 200, 120);
    // first is anchor 0's distance rounded to the cm. Passing -first makes that range 0, which
    // counts as not measured.
    const int first = int(std::lround(
        std::hypot(250 - among.anchorX[0], 200 - among.anchorY[0], 120 - among.anchorZ[0])));
    QTest::newRow("a range not measured")
        << QList<QByteArray> { exactFrame(5, 250, 200, 120, { -first, 0, 0, 0 }) } << QByteArray()
        << QList<int> { 1 } << 0 << 0 << 0 << Verdict::Consistent << QList<int> {} << 0
        << QList<int> {} << 0;
    // Nothing measured: the fit agrees with the kit's own fix and tells nothing.
    QTest::newRow("no range measured")
        << QList<QByteArray> { encodePositionReport(among) } << QByteArray() << QList<int> { 1 }
        << 0 << 0 << 0 << Verdict::NoRanges << QList<int> {} << 0 << QList<int> {} << 0;
    // Anchor 1's range is 60 cm long, which makes the frame inconsistent and is counted once.
    QTest::newRow("one range 60 cm long")
        << QList<QByteArray> { exactFrame(5, 250, 200, 120, { 0, 60, 0, 0 }) } << QByteArray()
        << QList<int> { 1 } << 0 << 1 << 0 << Verdict::Inconsistent << QList<int> {} << 0
        << QList<int> {} << 0;
    // Three junk bytes, then a frame split across two reads, which must be rejoined.
    QTest::newRow("junk, then a frame in two pieces")
        << QList<QByteArray> { "xyz" + frame.left(20), frame.mid(20) } << QByteArray()
        << QList<int> { 1 } << 3 << 0 << 0 << Verdict::Consistent << QList<int> {} << 0
        << QList<int> {} << 0;
    // Tag 6 in between does not advance tag 5's count, so the third frame is tag 5's second.
    QTest::newRow("two tags, counted apart")
        << QList<QByteArray> { frame + exactFrame(6, 100, 100, 120) + frame } << QByteArray()
        << QList<int> { 1, 1, 2 } << 0 << 0 << 0 << Verdict::Consistent << QList<int> {} << 0
        << QList<int> {} << 0;
    // The junk before the command is in the stream to the kit and does not count toward junk from
    // the kit.
    QTest::newRow("a command among junk")
        << QList<QByteArray> {} << QByteArray("\x93junk") + workedCommand << QList<int> {} << 0 << 0
        << 1 << Verdict::NoRanges << QList<int> {} << 0 << QList<int> {} << 0;
    // 200 identical frames, numbered 1 to 200.
    QList<QByteArray> still;
    QList<int> counted;
    for (int i = 1; i <= 200; ++i) {
        still << frame;
        counted << i;
    }
    // Ids 7 and 8 take anchor 3's position, since min(id, 3) picks it. The kit never reports them,
    // so the analysis says anchors go uncorrected.
    QTest::newRow("a calibration of anchors the kit never reports")
        << QList<QByteArray> { frame, frame } << QByteArray() << QList<int> { 1, 2 } << 0 << 0 << 0
        << Verdict::Consistent << QList<int> { 7, 8 } << 0
        << QList<int> { int(StreamAnalysis::CorrectionNotice::Kind::AnchorsUncorrected) } << 0;
    // A 100 cm offset on anchor 0 puts it wrong in every one of the 200 frames, so the fit gets
    // worse.
    QTest::newRow("a calibration whose corrected ranges fit worse")
        << still << QByteArray() << counted << 0 << 200 << 0 << Verdict::Inconsistent
        << QList<int> { 0, 1, 2, 3 } << 100
        << QList<int> { int(StreamAnalysis::CorrectionNotice::Kind::FitsWorse) } << 0;
    using Kind = StreamAnalysis::CorrectionNotice::Kind;
    // Every anchor is typed 300 cm further along x, with that position given as configured, so the
    // layout has moved.
    QTest::newRow("a calibration of another layout")
        << QList<QByteArray> { frame, frame } << QByteArray() << QList<int> { 1, 2 } << 0 << 0 << 0
        << Verdict::Consistent << QList<int> { 0, 1, 2, 3 } << 0
        << QList<int> { int(Kind::LayoutMoved) } << 300;
    // The second frame reports other anchor ids, so the calibration no longer covers the anchors
    // that frame uses.
    QTest::newRow("anchors renumbered after the first frame")
        << QList<QByteArray> { frame, exactFrame(5, 250, 200, 120, {}, 10) } << QByteArray()
        << QList<int> { 1, 2 } << 0 << 0 << 0 << Verdict::Consistent << QList<int> { 0, 1, 2, 3 }
        << 0 << QList<int> { int(Kind::AnchorsUncorrected) } << 0;
    QTest::newRow("a calibration that fits")
        << still << QByteArray() << counted << 0 << 0 << 0 << Verdict::Consistent
        << QList<int> { 0, 1, 2, 3 } << 0 << QList<int> {} << 0;
}

// Each frame is read as the viewer reads it and checked by the tap's own fit: ranges exact to
// the cm fit within 2 cm of the kit's position, a long range makes the frame inconsistent, junk
// is counted.
void KitTest::frameAnalysis()
{
    QFETCH(QList<QByteArray>, fromKit);
    QFETCH(QByteArray, toKit);
    QFETCH(QList<int>, seqs);
    QFETCH(int, junk);
    QFETCH(int, inconsistent);
    QFETCH(int, commands);
    QFETCH(Verdict, verdict);
    QFETCH(QList<int>, calibrated);
    QFETCH(int, offset0);
    QFETCH(QList<int>, notices);
    QFETCH(int, moved);
    StreamAnalysis::Settings settings;
    const ReportFields among = testsupport::fieldsAmongAnchors(5, 250, 200, 120);
    // Each calibrated id gets anchor min(id, 3)'s position shifted by moved along x. Anchor 0 gets
    // offset0. The configured position is set only when moved is not 0.
    for (int id : calibrated) {
        const size_t k = size_t(std::min(id, 3));
        const std::array<double, 3> at { double(among.anchorX[k] + moved), double(among.anchorY[k]),
                                         double(among.anchorZ[k]) };
        settings.correction.anchors.insert(
            id, { at, id == 0 ? double(offset0) : 0, moved ? std::optional(at) : std::nullopt });
    }
    StreamAnalysis analysis(settings);
    QList<StreamAnalysis::Frame> frames;
    analysis.onFrame = [&](const StreamAnalysis::Frame &frame) { frames << frame; };
    QList<int> said;
    analysis.onCorrection
        = [&](const StreamAnalysis::CorrectionNotice &notice) { said << int(notice.kind); };
    // Every fromKit chunk is stamped at time 0.
    for (const QByteArray &bytes : fromKit)
        analysis.fromKit(0, bytes);
    // An empty toKit sends two empty pieces.
    analysis.toKit(0, toKit.left(10));
    analysis.toKit(0, toKit.mid(10));
    QCOMPARE(frames.size(), seqs.size());
    for (int i = 0; i < frames.size(); ++i) {
        const StreamAnalysis::Frame &f = frames[i];
        QCOMPARE(f.seq, qint64(seqs[i]));
        // A consistent frame's fit is within 2 cm of the kit's position, with RMS under 1 and
        // every residual 0.
        if (!f.inconsistent) {
            QVERIFY2(f.offset < 2 && f.rms < 1, qPrintable(QString::number(f.offset)));
            QCOMPARE(f.residual, (std::array<int, 4> {}));
        }
    }
    QCOMPARE(analysis.totals().junk, qint64(junk));
    QCOMPARE(analysis.totals().inconsistent, qint64(inconsistent));
    QCOMPARE(analysis.totals().commands, qint64(commands));
    // The layout verdict is judged from tag 5's totals.
    QCOMPARE(layoutVerdict(analysis.totals().tags.value(5)), verdict);
    // Notices must arrive in this order and this number, with nothing extra.
    QCOMPARE(said, notices);
}

// A recording whose disk fills stops at its last whole record, says so at once, in the status
// line, on the page and over MQTT, and the tap goes on relaying. A disk full before the tap
// starts, as at a boot, stops nothing but the recording, which starts once there is room.
void KitTest::recordingStopsWhenTheDiskFills_data()
{
    // A single capture can only stop. A rotating one resumes once there is room. A disk already
    // full at start shows how a boot behaves.
    QTest::addColumn<bool>("rotating");
    QTest::addColumn<bool>("fullAtStart");
    QTest::newRow("one capture") << false << false;
    QTest::newRow("rotating captures, resumed once there is room") << true << false;
    QTest::newRow("rotating captures on a disk full at the start") << true << true;
}

void KitTest::recordingStopsWhenTheDiskFills()
{
    QFETCH(bool, rotating);
    QFETCH(bool, fullAtStart);
    QString error, said;
    // Writing to /dev/full succeeds at start() and reports the failure through the failed
    // callback.
    CaptureOutput full(QStringLiteral("/dev/full"), true);
    full.failed = [&](const QString &why) { said = why; };
    QVERIFY(full.start(&error));
    QVERIFY2(said.contains(QLatin1String("No space left on device")), qPrintable(said));

    const QTemporaryDir dir;
    QProcess mount;
    // A 20 KiB tmpfs under the temporary folder. Mounting needs root, so the test skips otherwise.
    mount.start(QStringLiteral("mount"), { "-t", "tmpfs", "-o", "size=20k", "tmpfs", dir.path() });
    if (!mount.waitForFinished(PatienceMs) || mount.exitCode() != 0)
        QSKIP("a small file system to fill needs root: mount -t tmpfs was refused");
    const auto unmount = qScopeGuard([&] { QProcess::execute("umount", { dir.path() }); });
    const QString filler = dir.filePath(QStringLiteral("filler"));
    // For a disk full at start, 1 KiB blocks are written until a write fails, before the tap
    // starts.
    if (fullAtStart) {
        QFile file(filler);
        QVERIFY(file.open(QIODevice::WriteOnly));
        while (file.write(QByteArray(1024, 'x')) > 0 && file.flush()) { }
    }
    Broker broker;
    QVERIFY(broker.start());
    Subscriber subscriber;
    // The tap publishes under zorvan/<kit-name>/…, so --kit-name disk puts every topic under this
    // subscription.
    QVERIFY(subscriber.start(broker, "zorvan/disk/#"));
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "200" }));
    ToolProcess tap("zorvan-tap");
    QString capture = dir.filePath(QStringLiteral("run.zvcap"));
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()),
                        rotating ? "--record-dir" : "--record", rotating ? dir.path() : capture,
                        "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                        "--kit-name", "disk", "--status-every", "1", "--web", "0" }));
    const QList<Rotation::Kind> captures { { dir.path(), capture::Extension } };
    // In a folder, the capture's name comes from rotation, so the test waits for the first one and
    // then watches it.
    if (rotating)
        QVERIFY(
            tap.waitFor([&] { return !RotatingOutput::paths(captures).isEmpty(); }, PatienceMs));
    if (rotating)
        capture = RotatingOutput::paths(captures).first();
    // A relay client, to check that the stream still flows once recording has stopped.
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, tap.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    const QString web = tap.lines().filter(QStringLiteral("web: ")).value(0).mid(5);
    // The page's address comes from the "web: " line. Its trailing character is dropped for the
    // HTTP origin, and the live WebSocket is that address with ws in place of http, plus "live".
    QWebSocket page(web.chopped(1));
    QStringList statuses;
    // Only status messages from the page are kept.
    connect(&page, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
        if (text.startsWith(QLatin1String("{\"status\"")))
            statuses << text;
    });
    page.open(QUrl(QString(web).replace(QStringLiteral("http"), QStringLiteral("ws")) + "live"));
    QVERIFY(tap.waitFor(
        [&] {
            return !tap.errorLines()
                        .filter("cannot write " + capture
                                + ": No space left on device; recording stopped")
                        .isEmpty();
        },
        PatienceMs));
    // Drops what arrived before the stop, so relayed counts only later bytes.
    viewer.readAll();
    qint64 relayed = 0;
    // After the stop, the tap must relay at least 50 frames of 52 bytes. The stop must show in the
    // status line, on MQTT /recording and on the page, and positions must still be published.
    QVERIFY(tap.waitFor(
        [&] {
            relayed += viewer.readAll().size();
            return relayed >= 50 * 52
                && !tap.errorLines().filter(QRegularExpression(", recording stopped")).isEmpty()
                && subscriber.payloads("/recording").contains("stopped")
                && subscriber.payloads("/position").size() > 20
                && !statuses.filter("\"recordingStopped\":true").isEmpty();
        },
        PatienceMs));
    SummaryOptions options;
    options.captures = QStringList { capture };
    QString printed;
    QTextStream out(&printed), err(&printed);
    // A capture that stopped keeps its whole records and reads with status 0. One begun on a full
    // disk cannot be read and fails with 2.
    QCOMPARE(summarize(options, out, err), fullAtStart ? 2 : 0);
    if (!rotating)
        return;
    // Room again, as when someone deletes a file: a new capture, said, and said over MQTT.
    QVERIFY(QFile::remove(fullAtStart ? filler : capture));
    // After room is made, the tap must say it records again into the folder, and the last
    // /recording payload must be "recording".
    QVERIFY(tap.waitFor(
        [&] {
            return !tap.errorLines().filter("recording again, into " + dir.path()).isEmpty()
                && subscriber.payloads("/recording").endsWith("recording");
        },
        PatienceMs));
    // The newest capture must grow past 20 bytes, the size of a header alone, so frames reach it.
    QVERIFY(tap.waitFor(
        [&] { return QFileInfo(RotatingOutput::paths(captures).last()).size() > 20; }, PatienceMs));
}

// A capture of 100 MB is played as it is read: the simulator stays small, and plays.
void KitTest::replayOfALargeCapture()
{
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.zvcap"));
    capture::Writer writer;
    QString error;
    QVERIFY(writer.open(path, false, 0, &error));
    // 1260 frames of 52 bytes make each chunk 65520 bytes. 1600 chunks make about 105 MB.
    const QByteArray chunk = testsupport::exactFrame(5, 250, 200, 120).repeated(1260);
    // Chunks are 1 ms apart.
    for (int i = 0; i < 1600; ++i)
        QVERIFY(writer.write(i * 1000, capture::Direction::FromKit, chunk));
    writer.close();
    ToolProcess kit;
    QVERIFY(kit.start({ "--replay", path }));
    // The kit reports all 1600 chunks before serving, so it has gone through the whole file.
    QVERIFY(kit.waitFor([&] { return !kit.lines().filter("replay: 1600 chunks").isEmpty(); },
                        PatienceMs));
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, kit.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    QByteArray received;
    // Two chunks' worth of frames must arrive.
    QVERIFY(kit.waitFor([&] { return framesIn(received += viewer.readAll()) >= 2 * 1260; },
                        PatienceMs));
    const long resident = kit.residentKiB(true);
    // 60 MiB of peak resident memory is far below the file's size, so the file cannot have been
    // held whole. The check only applies where MeasuresMemory is set.
    QVERIFY2(resident < 60 * 1024 || !MeasuresMemory,
             qPrintable(QStringLiteral("peak %1 KiB resident").arg(resident)));
}

QTEST_GUILESS_MAIN(KitTest)
#include "tst_kit.moc"
