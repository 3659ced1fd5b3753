// The history: what writing it costs the tap, how large a day is, how fast its questions are
// answered on a day of eight tags at 10 Hz, and how long a batch waits while retention deletes.
#include "history/historydatabase.h"
#include "history/historyquery.h"
#include "history/historyrecorder.h"
#include "history/historywriter.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QVariant>

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

constexpr int Tags = 8;
constexpr qint64 DayMs = 86400000;
// The day benchmarked starts here: 2026-12-01 00:00 UTC.
constexpr qint64 DayStartMs = 1796083200000;

QString iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Tag `tag` walks a loop of its own through a 20 x 10 m hall at about 1 m/s; the west half is
// the zone "West", the east half "East".
history::TrackRow rowAt(int tag, qint64 ms)
{
    const double s = double(ms - DayStartMs) / 1000 / 60 + tag;
    history::TrackRow row;
    row.ms = ms;
    row.tag = 5 + tag;
    row.x = int(10000 + 9000 * std::sin(s / 1.5));
    row.y = int(5000 + 4000 * std::sin(s / 0.7 + tag));
    row.z = 1200;
    row.sigma = 40;
    row.vx = 800;
    row.vy = -300;
    row.dt = 100;
    row.zones = QStringList { row.x < 10000 ? QStringLiteral("West") : QStringLiteral("East") };
    return row;
}

// A day of eight tags at 10 Hz, made once and kept beside the benchmark.
QString dayOfHistory()
{
    const QString path = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                             .filePath("zorvan-bench-history-day.sqlite");
    if (QFileInfo::exists(path))
        return path;
    HistorySettings settings;
    settings.path = path + ".part";
    settings.kitName = QStringLiteral("bench");
    settings.days = 36500;
    QFile::remove(settings.path);
    HistoryWriter writer(settings);
    QString error;
    if (!writer.open(nullptr, &error))
        return {};
    QHash<int, QString> zone;
    for (qint64 minute = 0; minute < DayMs / 60000; ++minute) {
        history::Batch batch;
        for (qint64 ms = DayStartMs + minute * 60000; ms < DayStartMs + (minute + 1) * 60000;
             ms += 100) {
            for (int tag = 0; tag < Tags; ++tag) {
                const history::TrackRow row = rowAt(tag, ms);
                batch.track << row;
                if (zone.value(tag) != row.zones.first()) {
                    if (!zone.value(tag).isEmpty())
                        batch.events
                            << history::EventRow { ms,    row.tag, zone.value(tag), false, row.x,
                                                   row.y, 0 };
                    batch.events << history::EventRow { ms,   row.tag, row.zones.first(),
                                                        true, row.x,   row.y,
                                                        0 };
                    zone.insert(tag, row.zones.first());
                }
            }
        }
        writer.write(std::move(batch));
    }
    writer.close();
    QFile::rename(settings.path, path);
    return path;
}

// Answers `what` with `query` on the day, as the page's questions are answered.
void ask(benchmark::State &state, const QString &what, QUrlQuery query)
{
    const QString path = dayOfHistory();
    QSqlDatabase db;
    QString error;
    if (path.isEmpty()
        || !historydb::open({ path, {} }, historydb::Mode::Read, QStringLiteral("bench"), db,
                            nullptr, &error)) {
        state.SkipWithError("no history to ask");
        return;
    }
    query.addQueryItem(QStringLiteral("from"), iso(DayStartMs));
    query.addQueryItem(QStringLiteral("to"), iso(DayStartMs + DayMs));
    qint64 bytes = 0;
    for (auto _ : state) {
        const historyquery::Answer answer
            = historyquery::answer(db, QStringLiteral("bench"), what, query, 30);
        if (answer.status != 200) {
            state.SkipWithError(answer.json.constData());
            break;
        }
        bytes = answer.json.size();
    }
    state.counters["answer_bytes"] = double(bytes);
    db = QSqlDatabase();
    historydb::close(QStringLiteral("bench"));
}

// The file's size for the day's rows.
void BM_HistoryDay(benchmark::State &state)
{
    const QString path = dayOfHistory();
    for (auto _ : state)
        benchmark::DoNotOptimize(QFileInfo(path).size());
    const double rows = double(DayMs / 100 * Tags);
    state.counters["rows"] = rows;
    state.counters["bytes_per_row"] = double(QFileInfo(path).size()) / rows;
}
BENCHMARK(BM_HistoryDay)->Iterations(1);

void BM_HistoryTrack(benchmark::State &state)
{
    ask(state, QStringLiteral("track"), QUrlQuery(QStringLiteral("tag=7&points=2000")));
}
BENCHMARK(BM_HistoryTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0): one tag, or every tag.
void BM_HistoryHeatmap(benchmark::State &state)
{
    ask(state, QStringLiteral("heatmap"),
        QUrlQuery(state.range(0) ? QStringLiteral("cell=0.25&tag=7")
                                 : QStringLiteral("cell=0.25")));
}
BENCHMARK(BM_HistoryHeatmap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryDwell(benchmark::State &state)
{
    ask(state, QStringLiteral("dwell"), QUrlQuery());
}
BENCHMARK(BM_HistoryDwell)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryTimeline(benchmark::State &state)
{
    ask(state, QStringLiteral("timeline"), QUrlQuery(QStringLiteral("buckets=600")));
}
BENCHMARK(BM_HistoryTimeline)->Unit(benchmark::kMillisecond)->UseRealTime();

// What one second of the tap's reports costs to keep: 221 reports over eight tags, thinned to
// 10 Hz each and committed, as the writer's thread does. The share of a core is the time per
// second of reports.
void BM_HistoryWriteSecond(benchmark::State &state)
{
    const QTemporaryDir dir;
    HistorySettings settings;
    settings.path = dir.filePath(QStringLiteral("history.sqlite"));
    settings.kitName = QStringLiteral("bench");
    HistoryWriter writer(settings);
    QString error;
    if (!writer.open(nullptr, &error)) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    HistoryRecorder recorder(10);
    StreamAnalysis::Frame frame;
    frame.tracked = true;
    qint64 ms = DayStartMs;
    for (auto _ : state) {
        for (int report = 0; report < 221; ++report) {
            ms += 1000 / 221;
            frame.tagId = 5 + report % Tags;
            frame.track = { 1000.0 + report, 500.0, 120.0 };
            frame.zones = QStringList { QStringLiteral("West") };
            recorder.frame(frame, ms);
        }
        writer.write(recorder.take());
    }
    state.counters["core_share"] = benchmark::Counter(
        double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HistoryWriteSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Retention deleting the day, a slice a call between batches of a second each: the longest a
// batch waited, which is the longest prune() call plus its own commit.
void BM_HistoryRetention(benchmark::State &state)
{
    const QString day = dayOfHistory();
    const QTemporaryDir dir;
    for (auto _ : state) {
        state.PauseTiming();
        HistorySettings settings;
        settings.path = dir.filePath(QStringLiteral("history.sqlite"));
        settings.kitName = QStringLiteral("bench");
        settings.days = 1;
        QFile::remove(settings.path);
        QFile::copy(day, settings.path);
        HistoryWriter writer(settings);
        QString error;
        if (!writer.open(nullptr, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        state.ResumeTiming();
        qint64 longest = 0, longestPrune = 0;
        QElapsedTimer wait;
        // Two days on, the whole day is past its age.
        const qint64 now = DayStartMs + 2 * DayMs;
        for (int second = 0; second < 100000; ++second) {
            history::Batch batch;
            for (int tag = 0; tag < Tags; ++tag)
                for (int tenth = 0; tenth < 10; ++tenth)
                    batch.track << rowAt(tag, now + second * 1000 + tenth * 100);
            wait.start();
            writer.prune(now + second * 1000);
            const qint64 pruned = wait.elapsed();
            writer.write(std::move(batch));
            longest = std::max(longest, wait.elapsed());
            longestPrune = std::max(longestPrune, pruned);
            if (writer.added() > 0 && second % 50 == 49) {
                QSqlDatabase db;
                historydb::open({ settings.path, {} }, historydb::Mode::Read,
                                QStringLiteral("bench-left"), db, nullptr, &error);
                QSqlQuery query(db);
                const bool empty
                    = query.exec(QStringLiteral("SELECT count(*) FROM track WHERE t < %1")
                                     .arg(DayStartMs + DayMs))
                    && query.next() && query.value(0).toLongLong() == 0;
                query = QSqlQuery();
                db = QSqlDatabase();
                historydb::close(QStringLiteral("bench-left"));
                if (empty) {
                    state.counters["seconds_to_delete_a_day"] = second + 1;
                    break;
                }
            }
        }
        state.counters["longest_wait_ms"] = double(longest);
        state.counters["longest_prune_ms"] = double(longestPrune);
    }
}
BENCHMARK(BM_HistoryRetention)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
