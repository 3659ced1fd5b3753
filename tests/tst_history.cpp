/*
 * Tests the tap's history store against a known minute of tracking, kept both in an SQLite file
 * and on a PostgreSQL server that the fixture starts once for all tests. walk() builds the rows
 * and hall() the settings, and a HistoryWriter writes them. Each test then reads the result back,
 * either through historydb and historyquery::answer or through the history that zorvan-tap
 * processes write. Other tests damage or fill the store and check what remains. Tests that need
 * root or the server skip when they cannot have them.
 */
#include "history/historydatabase.h"
#include "history/historyquery.h"
#include "history/historywriter.h"
#include "kitframes.h"
#include "offline/historyimport.h"
#include "offline/summary.h"
#include "postgres.h"
#include "toolprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// 2026-12-13 10:00 UTC.
constexpr qint64 T0 = 1797156000000;

// Gives milliseconds since the epoch as ISO 8601 UTC with milliseconds. The questions take from
// and to in this form, and the answers give times such as oldest or a visit's to in it.
QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// A minute of tag 5 walking east along y = 2 m at 1 m/s from x = 0, 10 rows a second: in zone
// A for its first 30 s, then in B; the history's rows as the tap would keep them.
history::Batch walk()
{
    history::Batch batch;
    // Makes 600 rows 100 ms apart, so they span T0 to T0 + 59900. x grows by 100 per row, which is
    // 1 m a second since y = 2000 is 2 m. Row i therefore stands i / 10 m east.
    for (int i = 0; i < 600; ++i) {
        history::TrackRow row;
        row.ms = T0 + i * 100;
        row.tag = 5;
        row.x = i * 100;
        row.y = 2000;
        row.z = 1200;
        row.sigma = 30;
        // The first row has no row before it, so its gap is 0; every later row follows its
        // predecessor by 100 ms.
        row.dt = i == 0 ? 0 : 100;
        // Rows 0 to 299, the first 30 s, are in A. Row 300, at T0 + 30000 and x = 30000, is the
        // first in B.
        row.zones = QStringList { i < 300 ? QStringLiteral("A") : QStringLiteral("B") };
        batch.track << row;
    }
    // These events are the zone changes the rows show: entering A at T0, then leaving A and
    // entering B together at T0 + 30000. Leaving is listed before entering, so it comes first
    // among the events at that instant.
    batch.events << history::EventRow { T0, 5, QStringLiteral("A"), true, 0, 2000, 0 }
                 << history::EventRow { T0 + 30000, 5, QStringLiteral("A"), false, 30000, 2000, 0 }
                 << history::EventRow { T0 + 30000, 5, QStringLiteral("B"), true, 30000, 2000, 0 };
    // The kit's state is set a second before T0, so any window starting at T0 finds it only as the
    // state carried in from before.
    batch.states << history::StateRow { T0 - 1000, history::StateRow::Of::Kit, "up", {} };
    return batch;
}

// The history at `path`, of the kit "hall".
HistorySettings hall(const QString &path)
{
    HistorySettings settings;
    settings.path = path;
    // The questions pass "hall" as the kit, so the written rows must carry this name to be found.
    settings.kitName = QStringLiteral("hall");
    return settings;
}

// Walks a slash-separated path through the answer's JSON. Where the current value is an array, the
// key is read as an index, so "points/5/x" is the x of the sixth point. A missing key or an index
// past the end gives Undefined, which questions() treats as the value being absent.
QJsonValue at(const QByteArray &json, const QString &path)
{
    QJsonValue value = QJsonDocument::fromJson(json).object();
    for (const QString &key : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        value = value.isArray() ? value.toArray().at(key.toInt()) : value.toObject().value(key);
    return value;
}

} // namespace

// Each private slot is one test. m_server is a PostgreSQL server shared by every test. m_serverUp
// records whether it started, so tests that need it can skip instead of failing.
class HistoryTest : public QObject
{
    Q_OBJECT

private slots:
    // A failed start is only recorded, not treated as a failure, so the tests that use a file
    // still run.
    void initTestCase() { m_serverUp = m_server.start(); }
    void questions_data();
    void questions();
    void faults_data();
    void faults();
    void fullDisk();
    void importedOnce();
    void killedMidBatch();
    void manyTapsOneServer();

private:
    Postgres m_server;
    bool m_serverUp = false;
};

// Each row is a question (its name, then an optional query string after '?'), the HTTP status
// expected, and a slash path into the JSON answer with the value expected there. An invalid value
// means the path must be absent.
void HistoryTest::questions_data()
{
    QTest::addColumn<QString>("question");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("path"); // into the answer
    QTest::addColumn<QVariant>("value");
    // This window covers exactly the minute that walk() holds.
    const QString minute = QStringLiteral("from=%1&to=%2").arg(iso(T0), iso(T0 + 60000));
    QTest::newRow("what it holds") << "range" << 200 << "oldest" << QVariant(iso(T0));
    // Six points over 60 s are one every 10 s, so point 5 starts at 50 s. Its row has x = 50000,
    // which the answer gives in metres as 50.
    QTest::newRow("a track thinned to six points")
        << "track?tag=5&points=6&" + minute << 200 << "points/5/x" << QVariant(50.0);
    // Point 3 starts at 30 s, which is row 300, the first row in zone B.
    QTest::newRow("a point's zones")
        << "track?tag=5&points=6&" + minute << 200 << "points/3/zones/0" << QVariant("B");
    // Two points over an hour centred on T0 give half an hour each. The first half holds no rows,
    // so the first point returned is the row at T0, at x = 0.
    QTest::newRow("an hour, from each second's first row")
        << "track?tag=5&points=2&from=" + iso(T0 - 1800000) + "&to=" + iso(T0 + 1800000) << 200
        << "points/0/x" << QVariant(0.0);
    // Tag 9 has no rows, so points is empty and points/0 must be undefined.
    QTest::newRow("no such tag") << "track?tag=9&" + minute << 200 << "points/0" << QVariant();
    // Ordered by time, the events are entering A at T0 and then leaving A at 30 s, so event 1 is
    // the leave.
    QTest::newRow("the events") << "events?" + minute << 200 << "events/1/event"
                                << QVariant("leave");
    QTest::newRow("the kit's state before the window")
        << "events?" + minute << 200 << "kit/0/state" << QVariant("up");
    // A is held from T0 to T0 + 30000, which is 30 s.
    QTest::newRow("half a minute in A")
        << "dwell?" + minute << 200 << "dwell/0/seconds" << QVariant(30.0);
    // The visit to B ends at its last row, T0 + 59900, and not at the window's end, T0 + 60000.
    QTest::newRow("in B until last heard")
        << "dwell?" + minute << 200 << "dwell/1/visits/0/to" << QVariant(iso(T0 + 59900));
    // The window from 10 s to 20 s lies wholly inside the visit to A, so the dwell is clipped to
    // the window's 10 s.
    QTest::newRow("a window that starts inside")
        << "dwell?from=" + iso(T0 + 10000) + "&to=" + iso(T0 + 20000) << 200 << "dwell/0/seconds"
        << QVariant(10.0);
    // At 1 m/s the tag spends 10 s in each 10 m cell. cells/2 is the third cell the walk crosses.
    QTest::newRow("ten seconds a 10 m cell")
        << "heatmap?cell=10&" + minute << 200 << "cells/2/seconds" << QVariant(10.0);
    // Two buckets over 60 s are 30 s each, which at 10 rows a second is 300 rows per bucket.
    QTest::newRow("a timeline's rows")
        << "timeline?buckets=2&" + minute << 200 << "buckets/1/rows" << QVariant(300);
    // Each refusal row is named by the exact sentence expected in the answer's error field. Status
    // 400 with any other wording fails the row.
    const auto refused = [](const char *question, const char *why) {
        QTest::newRow(why) << question << 400 << "error" << QVariant(why);
    };
    refused("track?tag=5&from=2026-12-13T10:00:00Z&to=2026-12-13T09:00:00Z",
            "to must come after from");
    // The window spans more than 31 days, which is the limit the sentence states.
    refused("heatmap?from=2026-11-01T00:00:00Z&to=2026-12-13T00:00:00Z",
            "a question spans at most 31 days; ask for a shorter window, or several");
    refused("track?tag=5&points=10001&from=2026-12-13T10:00:00Z&to=2026-12-13T11:00:00Z",
            "points takes a number from 1 to 10000, not '10001'");
    refused("heatmap?cell=0.01&from=2026-12-13T10:00:00Z&to=2026-12-13T11:00:00Z",
            "cell takes a number from 0.05 to 1000, not '0.01'");
    refused("events?from=yesterday&to=2026-12-13T11:00:00Z",
            "from takes a time in ISO 8601, as 2026-12-13T10:15:00Z, not 'yesterday'");
    refused("events?to=2026-12-13T11:00:00Z",
            "give from, a time in ISO 8601 UTC, as from=2026-12-13T10:15:00Z");
    // The text after x= is only the value of an unknown key, and the key is refused by its name.
    refused("dwell?from=2026-12-13T10:00:00Z&to=2026-12-13T11:00:00Z&x=1' OR 1=1",
            "dwell takes no 'x'; it takes from, to, tag, kit");
    // A key given twice is refused, even with a value that would be valid once.
    refused("track?tag=5&tag=6&from=2026-12-13T10:00:00Z&to=2026-12-13T11:00:00Z", "give tag once");
    // An unknown question is a 404, not a 400, and its sentence lists the questions the history
    // answers.
    QTest::newRow("an unknown question") << "tables" << 404 << "error"
                                         << QVariant("the history answers range, timeline, "
                                                     "track, events, dwell and heatmap, not "
                                                     "'tables'");
}

// The questions on a known minute: what the answers say, and every wrong question refused with
// a sentence.
// The questions on a known minute, in a file and on a server alike: what the answers say, and
// every wrong question refused with a sentence.
void HistoryTest::questions()
{
    QFETCH(QString, question);
    QFETCH(int, status);
    QFETCH(QString, path);
    QFETCH(QVariant, value);
    const QTemporaryDir dir;
    // The same row runs first against a file in a temporary folder and then against the server.
    // Each gets the walk written anew.
    for (const HistorySettings &settings :
         { hall(dir.filePath("history.sqlite")), hall(m_server.url()) }) {
        // QSKIP ends the row here, after the file case has already run its checks.
        if (settings.path == m_server.url() && !m_serverUp)
            QSKIP("no PostgreSQL server to ask");
        HistorySettings where = settings;
        where.password = "s3cret";
        // The writer puts the minute in place. A separate read-only connection named "reader" then
        // opens what the writer reports as its location, as a page would.
        HistoryWriter writer(where);
        QString error;
        QVERIFY2(writer.open(nullptr, &error), qPrintable(error));
        writer.write(walk());
        QSqlDatabase db;
        QVERIFY2(historydb::open(writer.location(), historydb::Mode::Read, "reader", db, nullptr,
                                 &error),
                 qPrintable(error));
        // The question is split at '?': the part before names the question and the part after is
        // its query.
        const historyquery::Answer answer = historyquery::answer(
            db, "hall", question.section('?', 0, 0), QUrlQuery(question.section('?', 1)), 30);
        // The handle is dropped before the named connection is closed, so no QSqlDatabase copy
        // still refers to it.
        db = QSqlDatabase();
        historydb::close("reader");
        QVERIFY2(answer.status == status, answer.json.constData());
        const QJsonValue found = at(answer.json, path);
        // An invalid expected value means the path must lead nowhere. Otherwise the JSON value,
        // converted to a QVariant, must equal it.
        if (!value.isValid())
            QVERIFY2(found.isUndefined(), answer.json.constData());
        else
            QVERIFY2(found.toVariant() == value,
                     qPrintable(settings.path + ": " + answer.json.left(600)));
    }
}

// Each row gives the bytes that stand at the history path before the writer opens it, a text to
// look for, and whether the open succeeds.
void HistoryTest::faults_data()
{
    QTest::addColumn<QByteArray>("before"); // the file's bytes; SQL when it starts with "SQL:"
    QTest::addColumn<QString>("said"); // a note when it opens, or the refusal
    QTest::addColumn<bool>("opens");
    // Plain CSV text, repeated 300 times, makes a file that SQLite cannot read as a database.
    QTest::newRow("not a database") << QByteArray("time_s,tag_id\n1,5\n").repeated(300)
                                    << "is not a history database, or is damaged" << true;
    // A real SQLite database, but holding only an unrelated table.
    QTest::newRow("a database of something else")
        << QByteArray("SQL:CREATE TABLE notes(text)") << "is a database of something else" << true;
    QTest::newRow("a later schema")
        << QByteArray("SQL:PRAGMA user_version = 99")
        << "was written by schema version 99; this tap reads version 1" << false;
}

// A file that is no history is moved aside whole and a new one started; one that a later tap
// wrote is refused, and kept.
void HistoryTest::faults()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, said);
    QFETCH(bool, opens);
    const QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    // SQL rows are run through their own connection named "maker". That connection is closed and
    // removed before the writer opens the same file.
    if (before.startsWith("SQL:")) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "maker");
        db.setDatabaseName(path);
        QVERIFY(db.open() && QSqlQuery(db).exec(QString::fromUtf8(before.mid(4))));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("maker");
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    }
    // The file's bytes are read before the writer opens it, so they can be compared with what the
    // writer leaves.
    const QByteArray bytes = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    HistoryWriter writer(hall(path));
    QStringList notes;
    QString error;
    // On success the finding is reported among the notes, and on refusal in the error. Either way
    // the text must contain said.
    QCOMPARE(writer.open(&notes, &error), opens);
    QVERIFY2((opens ? notes.join('\n') : error).contains(said),
             qPrintable(notes.join('\n') + error));
    // A file moved aside is renamed with the prefix history.sqlite.not-history-. There must be
    // exactly one such file when the open succeeds and none when it is refused.
    const QStringList aside = QDir(dir.path()).entryList({ "history.sqlite.not-history-*" });
    QCOMPARE(aside.size(), opens ? 1 : 0);
    // The untouched bytes must survive whole: in the copy moved aside when the open succeeds, or
    // at the original path when it is refused.
    QFile kept(opens ? dir.filePath(aside.value(0)) : path);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), bytes);
    if (opens) {
        // After a bad file has been moved aside, the new history accepts a full walk, and added()
        // counts 603 rows for it.
        writer.write(walk());
        QCOMPARE(writer.added(), qint64(603));
    }
}

// A full disk stops the history, said once, and it writes again, with what waited, once there
// is room.
void HistoryTest::fullDisk()
{
    const QTemporaryDir dir;
    QProcess mount;
    // Mounts a 256 KiB tmpfs over the temporary folder. Only root may do this, so the test skips
    // otherwise.
    mount.start("mount", { "-t", "tmpfs", "-o", "size=256k", "tmpfs", dir.path() });
    if (!mount.waitForFinished(PatienceMs) || mount.exitCode() != 0)
        QSKIP("a small file system to fill needs root: mount -t tmpfs was refused");
    // The guard unmounts on every way out of the test, including a failed QVERIFY.
    const auto unmount = qScopeGuard([&] { QProcess::execute("umount", { dir.path() }); });
    QFile filler(dir.filePath("filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    // Writes 4 KiB blocks until a write or flush fails, which leaves the small file system full.
    while (filler.write(QByteArray(4096, 'x')) > 0 && filler.flush()) { }
    filler.close();
    HistoryWriter writer(hall(dir.filePath("history.sqlite")));
    QStringList said;
    connect(&writer, &HistoryWriter::stopped, this, [&](const QString &why) { said << why; });
    connect(&writer, &HistoryWriter::resumed, this, [&] { said << "resumed"; });
    QString error;
    // Said once, by whoever opened it; the batches after wait.
    QVERIFY(!writer.open(nullptr, &error));
    // The full disk is reported once, by open() through its error. stopped is not emitted as well.
    QVERIFY2(error.contains("full"), qPrintable(error));
    // Two batches arrive while the history is stopped. They wait, and nothing further is said.
    writer.write(walk());
    writer.write(walk());
    QVERIFY(said.isEmpty());
    QVERIFY(filler.remove());
    // Once there is room, even an empty batch makes the writer try again. It resumes once and
    // writes what waited.
    writer.write({});
    QCOMPARE(said, QStringList { "resumed" });
    // The two waiting batches were identical, so the second adds no rows, and the total is one
    // walk's 603.
    QCOMPARE(writer.added(), qint64(603));
}

// A recording imported twice adds nothing the second time, and its summary with the site gives
// the dwell the history gives.
void HistoryTest::importedOnce()
{
    const QTemporaryDir dir;
    const QString capture = dir.filePath("walk.zvcap");
    capture::Writer recording;
    QString error;
    // The capture's start time is in microseconds, T0 * 1000, so the imported rows fall in T0's
    // minute.
    QVERIFY(recording.open(capture, false, T0 * 1000, &error));
    // Writes 100 frames 0.1 s apart (100000 µs) with x = 50 + 4i cm, so x goes from 50 cm to 446
    // cm.
    for (int i = 0; i < 100; ++i)
        QVERIFY(recording.write(i * 100000, capture::Direction::FromKit,
                                testsupport::exactFrame(5, 50 + 4 * i, 200, 120)));
    recording.close();
    ImportOptions options;
    options.captures = QStringList { capture };
    options.history = hall(dir.filePath("history.sqlite"));
    // Zone West covers x from 0 to 2.5 m and y from 0 to 4 m. The tag is inside it while x ≤ 250
    // cm, which is the frames up to i = 50.
    options.analysis.zones = { { "West", { { 0, 0 }, { 2.5, 0 }, { 2.5, 4 }, { 0, 4 } }, 0, 0 } };
    QString printed;
    QTextStream out(&printed), err(&printed);
    // The first import must report its 100 frames and must add rows, so no ": 0 rows new" appears.
    QCOMPARE(importHistory(options, out, err), 0);
    QVERIFY2(printed.contains("imported 100 frames from 1 file into"), qPrintable(printed));
    QVERIFY2(!printed.contains(": 0 rows new"), qPrintable(printed));
    printed.clear();
    // A second import of the same capture must add nothing, so the repeat is detected and not
    // stored twice.
    QCOMPARE(importHistory(options, out, err), 0);
    QVERIFY2(printed.contains(": 0 rows new"), qPrintable(printed));
    // The summary reads the capture directly, with the same zones, and must find the dwell that
    // the imported rows give.
    SummaryOptions summary;
    summary.captures = options.captures;
    summary.analysis = options.analysis;
    printed.clear();
    QCOMPARE(summarize(summary, out, err), 0);
    // 50 cm to 250 cm at 4 cm a tenth of a second: 5 s in West.
    QVERIFY2(printed.contains("dwell per zone:\n  tag 5 in West: 5.0 s in 1 visit"),
             qPrintable(printed));
}

// A tap killed in the middle of its run leaves a history that opens clean, with every batch it
// committed.
void HistoryTest::killedMidBatch()
{
    const QTemporaryDir dir;
    const QString path = dir.filePath("history.sqlite");
    ToolProcess kit;
    // The kit sends 100 frames a second for 4 tags. The tap keeps them in the history at
    // --history-rate 50.
    QVERIFY(kit.start({ "--rate", "100", "--tags", "4" }));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--history", path,
                        "--history-rate", "50" }));
    // After 3.3 s the tap gets SIGKILL, so it has no chance to finish or close the batch it is
    // writing.
    QTest::qWait(3300);
    ::kill(pid_t(tap.process().processId()), SIGKILL);
    QVERIFY(tap.process().waitForFinished(PatienceMs));
    QSqlDatabase db;
    QString error;
    // Opening in write mode is what a restarted tap would do. It must succeed on whatever the
    // killed process left.
    QVERIFY2(historydb::open({ path, {} }, historydb::Mode::Write, "after", db, nullptr, &error),
             qPrintable(error));
    QSqlQuery query(db);
    // SQLite's integrity_check returns the single row "ok" when the file is whole.
    QVERIFY(query.exec("PRAGMA integrity_check") && query.next());
    QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
    QVERIFY(query.exec("SELECT count(*) FROM track") && query.next());
    // Three seconds at 100 frames a second were kept, but for the last second's batch at most.
    QVERIFY2(query.value(0).toInt() >= 150, qPrintable(query.value(0).toString()));
    // The query and handle are released before the named connection is closed.
    query = QSqlQuery();
    db = QSqlDatabase();
    historydb::close("after");
}

// Two taps write into one server, one of them started while it was down; the server restarts
// in the middle; nothing is lost or written twice, each kit's rows carry its name, and one
// tap's page answers for the other kit too. The password shows nowhere.
void HistoryTest::manyTapsOneServer()
{
    if (!m_serverUp)
        QSKIP("no PostgreSQL server: Debian's postgresql package is not installed");
    // The server is stopped first, so the tap "east" starts while the history is unreachable.
    QVERIFY(m_server.stop());
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "20" }));
    QList<std::shared_ptr<ToolProcess>> taps;
    // Each tap reads its password from a file, so none appears on its command line. --web 0 leaves
    // the page's port to the tap, which is read later from its "web: " line. taps keeps every
    // process alive until the loop at the end.
    const auto tap = [&](const char *name) {
        taps << std::make_shared<ToolProcess>("zorvan-tap");
        return taps.last()->start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()),
                                    "--history", m_server.url(), "--history-password-file",
                                    m_server.passwordFile(), "--kit-name", name, "--web", "0" });
    };
    QVERIFY(tap("east"));
    // East must say that it cannot reach the history before the server comes up.
    QVERIFY(taps[0]->waitFor(
        [&] { return !taps[0]->errorLines().filter("cannot reach the history").isEmpty(); },
        PatienceMs));
    // The server is back, and "west" starts with it already up.
    QVERIFY(m_server.start());
    QVERIFY(tap("west"));
    // Runs SQL through psql against the database "history" and returns the printed output.
    const auto rows = [&](const char *sql) {
        QString out;
        m_server.psql("history", QLatin1String(sql), &out);
        return out;
    };
    // East knocks less often the longer the server was away, up to 30 s apart.
    QVERIFY2(
        taps[0]->waitFor(
            [&] { return rows("SELECT count(DISTINCT kit) FROM zorvan.track WHERE t > 0") == "2"; },
            2 * PatienceMs),
        qPrintable((taps[0]->errorLines() + taps[1]->errorLines()).join('\n')));
    // Both taps now write. A 2.5 s outage of the server follows in the middle of their run.
    QTest::qWait(1500);
    QVERIFY(m_server.stop());
    QTest::qWait(2500);
    QVERIFY(m_server.start());
    // East has been without the history twice (at its start and during the restart), so it must
    // say "history written again" at least twice. West was only without it at the restart, so once
    // is enough.
    QVERIFY(taps[0]->waitFor(
        [&] {
            return taps[0]->errorLines().filter("history written again").size() >= 2
                && taps[1]->errorLines().filter("history written again").size() >= 1;
        },
        PatienceMs));
    // Gives the rows held back during the restart time to be written before they are counted.
    QTest::qWait(1500);
    // West's rows from its start on: none missing across the restart, at 10 a second.
    const QStringList gaps
        = rows("SELECT max(t - prev) FROM (SELECT t, lag(t) OVER (ORDER BY t) AS "
               "prev FROM zorvan.track JOIN zorvan.kits ON kits.id = track.kit WHERE "
               "kits.name = 'west' AND tag = 5) AS s")
              .split('\n');
    QVERIFY2(gaps.value(0).toInt() < 500, qPrintable(gaps.join(' ')));
    // The page's address follows "web: ". Its port is the last colon-separated part, with its
    // final character (a trailing slash) chopped.
    const QString web = taps[0]->lines().filter("web: ").value(0).mid(5);
    const QString window = QStringLiteral("from=%1&to=%2")
                               .arg(iso(QDateTime::currentMSecsSinceEpoch() - 600000))
                               .arg(iso(QDateTime::currentMSecsSinceEpoch() + 60000));
    QTcpSocket page;
    page.connectToHost(QHostAddress::LocalHost, quint16(web.section(':', -1).chopped(1).toUInt()));
    QVERIFY(page.waitForConnected(PatienceMs));
    // A raw HTTP/1.1 request to east's page for a timeline of every kit (kit=*), over the last ten
    // minutes and the next one.
    page.write(("GET /api/history/timeline?kit=*&buckets=2&" + window
                + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                   .toUtf8());
    QByteArray answer;
    // Reads until west's rows show or the tap closes the connection, whichever comes first.
    QVERIFY(taps[0]->waitFor(
        [&] {
            page.waitForReadyRead(100);
            answer += page.readAll();
            return answer.contains("\"kit\":\"west\"")
                || page.state() != QAbstractSocket::ConnectedState;
        },
        PatienceMs));
    // One tap's page must answer for both kits from the shared server.
    QVERIFY2(answer.contains("\"kit\":\"east\"") && answer.contains("\"kit\":\"west\""),
             answer.left(800).constData());
    // For each tap, the server's password must appear neither in /proc's command line nor in
    // anything the tap writes to stderr, up to and including its exit after SIGTERM.
    for (const auto &one : std::as_const(taps)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(one->process().processId()));
        QVERIFY(cmdline.open(QIODevice::ReadOnly) && !cmdline.readAll().contains("s3cret"));
        ::kill(pid_t(one->process().processId()), SIGTERM);
        QVERIFY2(one->waitForExit(PatienceMs), qPrintable(one->errorLines().join('\n')));
        QVERIFY(!one->errorLines().join('\n').contains("s3cret"));
    }
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
