/*
 * Writes the tap's batches of rows into the history database and keeps it within the settings' age
 * and size. write() queues each batch, copies every waiting one into a single batch and commits it
 * in one transaction through statements prepared once in open(); on failure all of them stay
 * queued, bounded, for the next call. For a server, a failed open or commit drops the connection
 * and the next try waits a doubling backoff. prune() deletes the oldest minute of rows per slice
 * while its time budget lasts, finding that minute in the minutes table.
 */
#include "historywriter.h"

#include "historydatabase.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace {

// Retention deletes a tag's rows a slice of this many minutes at a time, within this many ms
// a call, so that a batch never waits for more than one slice.
constexpr qint64 SliceMinutes = 1;
constexpr qint64 PruneBudgetMs = 40;
constexpr qint64 MsPerMinute = 60000;
constexpr qint64 MsPerDay = 86400000;

// The writer's address in hex makes the name, so each writer holds its own named Qt connection.
QString connectionName(const void *writer)
{
    return QStringLiteral("history-writer-%1").arg(quintptr(writer), 0, 16);
}

} // namespace

HistoryWriter::HistoryWriter(const HistorySettings &settings)
    : m_settings(settings)
    , m_connection(connectionName(this))
{ }

HistoryWriter::~HistoryWriter()
{
    close();
}

bool HistoryWriter::open(QStringList *notes, QString *error)
{
    // Started on every attempt, successful or not, so write()'s backoff is measured from the last
    // attempt.
    m_sinceAttempt.start();
    // Until it opens, writing is stopped: the caller says why, and the first batch that goes
    // in says it is written again.
    if (!historydb::open(location(), historydb::Mode::Write, m_connection, m_db, notes, error)) {
        m_stopped = true;
        return false;
    }
    QString why;
    // A negative id is refused: m_db is let go before the named connection is closed, as close()
    // also does, and writing is marked stopped.
    m_kit = historydb::kitId(m_db, m_settings.kitName, &why);
    if (m_kit < 0) {
        *error = QStringLiteral("cannot write the history %1: %2").arg(m_settings.path, why);
        m_db = QSqlDatabase();
        historydb::close(m_connection);
        m_stopped = true;
        return false;
    }
    // Each statement is prepared once on this connection and reused for every row until close(); a
    // statement that failed to prepare shows as an error when it is executed.
    const auto prepare = [this](const QString &sql) {
        auto query = std::make_unique<QSqlQuery>(m_db);
        query->prepare(sql);
        return query;
    };
    // A row already there does nothing, and commit() tells that from numRowsAffected().
    m_track = prepare(
        QStringLiteral("INSERT INTO track(kit, tag, t, x, y, z, sigma, vx, vy, dt, zones) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    // One row per kit, tag and whole second: the second's first row sets the place, and each later
    // row only adds its dt, so dt totals the time spent in that second.
    m_second = prepare(
        QStringLiteral("INSERT INTO seconds(kit, tag, s, t, x, y, z, sigma, vx, vy, dt, zones) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(kit, tag, s) DO UPDATE SET dt = seconds.dt + excluded.dt"));
    // Counts new track rows per minute and tag; prune() reads it to find the oldest minute.
    m_minute = prepare(QStringLiteral(
        "INSERT INTO minutes(kit, minute, tag, rows) VALUES(?, ?, ?, ?) "
        "ON CONFLICT(kit, minute, tag) DO UPDATE SET rows = minutes.rows + excluded.rows"));
    m_event = prepare(QStringLiteral("INSERT INTO events(kit, t, tag, zone, enter, x, y, unheard) "
                                     "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    m_state = prepare(QStringLiteral("INSERT INTO states(kit, t, kind, state, why) "
                                     "VALUES(?, ?, ?, ?, ?) ON CONFLICT DO NOTHING"));
    m_calibration = prepare(QStringLiteral(
        "INSERT INTO calibrations(kit, t, json) VALUES(?, ?, ?) ON CONFLICT DO NOTHING"));
    return true;
}

void HistoryWriter::close()
{
    // The statements go before the connection they were prepared on.
    m_track.reset();
    m_second.reset();
    m_minute.reset();
    m_event.reset();
    m_state.reset();
    m_calibration.reset();
    m_db = QSqlDatabase();
    historydb::close(m_connection);
}

void HistoryWriter::write(history::Batch batch)
{
    // An empty batch is not queued, but the call still retries whatever waits.
    if (!batch.isEmpty())
        m_waiting.push_back(std::move(batch));
    // Bounded while it cannot be written: the oldest second goes first, counted, said once.
    const size_t seconds = size_t(std::max(1, m_settings.bufferSeconds));
    // With 600 seconds, the 601st waiting batch pushes out the oldest, whose rows are added to
    // m_dropped; a setting below 1 still keeps one batch.
    while (m_waiting.size() > seconds) {
        m_dropped += m_waiting.front().size();
        m_waiting.pop_front();
        if (!m_overflowSaid) {
            m_overflowSaid = true;
            emit overflowed(m_settings.bufferSeconds);
        }
    }
    const bool server = location().isServer();
    QString why;
    if (!m_db.isOpen()) {
        // A server that is away is not knocked on every second.
        if (server && m_sinceAttempt.isValid() && !m_sinceAttempt.hasExpired(m_backoffMs))
            return;
        if (!open(nullptr, &why)) {
            // From 0 the backoff goes to 1000 ms, then 2000, 4000 and so on, held at 30000.
            m_backoffMs = std::clamp<qint64>(2 * m_backoffMs, 1000, 30000);
            fail(why);
            return;
        }
    }
    history::Batch all;
    for (const history::Batch &waiting : m_waiting)
        all.append(history::Batch(waiting));
    if (!commit(all, &why)) {
        // A connection to a server that went away is made anew; nothing of the batch is lost,
        // and what it did commit is not written twice.
        if (server) {
            // Dropping the connection and its statements makes the next call open afresh after the
            // backoff; a file keeps its connection and is retried next call.
            close();
            m_backoffMs = std::clamp<qint64>(2 * m_backoffMs, 1000, 30000);
        }
        fail(why);
        return;
    }
    // Everything queued is now in; the backoff, and the overflow notice, start over.
    m_waiting.clear();
    m_backoffMs = 0;
    m_overflowSaid = false;
    if (m_stopped) {
        m_stopped = false;
        emit resumed();
    }
}

void HistoryWriter::fail(const QString &why)
{
    // Emitted once per outage; only a successful write() clears m_stopped.
    if (m_stopped)
        return;
    m_stopped = true;
    // A server's errors run over several lines; the first says it.
    emit stopped(why.section(QLatin1Char('\n'), 0, 0).trimmed());
}

bool HistoryWriter::exec(QSqlQuery &query, QString *error)
{
    // The error names the history's path and the driver's text.
    if (query.exec())
        return true;
    *error = QStringLiteral("cannot write the history %1: %2")
                 .arg(m_settings.path, query.lastError().text());
    return false;
}

int HistoryWriter::zoneSet(const QStringList &zones)
{
    // No zones is set 0, without touching the database.
    if (zones.isEmpty())
        return 0;
    // The key is the compact JSON array of the names in their order, so ["a","b"] and ["b","a"]
    // are two sets.
    const QString names = QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(zones)).toJson(QJsonDocument::Compact));
    const auto known = m_zoneSets.constFind(names);
    if (known != m_zoneSets.constEnd())
        return *known;
    QSqlQuery query(m_db);
    // Inserting first and then selecting gives the id whether the set was new or already stored.
    query.prepare(QStringLiteral("INSERT INTO zonesets(names) VALUES(?) ON CONFLICT DO NOTHING"));
    query.addBindValue(names);
    // A failure returns -1 and caches nothing.
    if (!query.exec())
        return -1;
    query.prepare(QStringLiteral("SELECT id FROM zonesets WHERE names = ?"));
    query.addBindValue(names);
    if (!query.exec() || !query.next())
        return -1;
    const int id = query.value(0).toInt();
    // Cached for the writer's life, so each set is looked up once.
    m_zoneSets.insert(names, id);
    return id;
}

bool HistoryWriter::commit(const history::Batch &batch, QString *error)
{
    // All of the batch goes in one transaction: any failing step rolls back everything.
    if (!m_db.transaction()) {
        *error = QStringLiteral("cannot write the history %1: %2")
                     .arg(m_settings.path, m_db.lastError().text());
        return false;
    }
    // This local fail only rolls back; stopped() is emitted by write() through the member fail().
    const auto fail = [&] {
        m_db.rollback();
        return false;
    };
    // Rows that were there already (an import read twice) are not counted again.
    QHash<QPair<qint64, int>, int> minutes;
    qint64 added = 0;
    // The row's place, from `first` on: x, y, z, sigma, vx, vy, dt, zones.
    const auto bindPlace = [](QSqlQuery &q, int first, const history::TrackRow &row, int zones) {
        // A negative sigma, meaning untracked, is bound as SQL NULL.
        const QVariantList values { row.x,  row.y,  row.z,  row.sigma < 0 ? QVariant() : row.sigma,
                                    row.vx, row.vy, row.dt, zones };
        for (int i = 0; i < values.size(); ++i)
            q.bindValue(first + i, values[i]);
    };
    for (const history::TrackRow &row : batch.track) {
        // On the same connection and inside the transaction, so a new zone set rolls back with the
        // batch.
        const int zones = zoneSet(row.zones);
        if (zones < 0) {
            *error = QStringLiteral("cannot write the history %1: %2")
                         .arg(m_settings.path, m_db.lastError().text());
            return fail();
        }
        QSqlQuery &q = *m_track;
        q.bindValue(0, m_kit);
        q.bindValue(1, row.tag);
        q.bindValue(2, row.ms);
        bindPlace(q, 3, row, zones);
        if (!exec(q, error))
            return fail();
        // Zero rows means the row was stored already, so neither its second's dt nor its minute's
        // count grows again.
        if (q.numRowsAffected() == 0)
            continue;
        // A row at 125000 ms of tag 7 counts in minute 2 for tag 7.
        ++minutes[qMakePair(row.ms / MsPerMinute, row.tag)];
        ++added;
        // The second's first row, or its time added to it.
        QSqlQuery &second = *m_second;
        second.bindValue(0, m_kit);
        second.bindValue(1, row.tag);
        // 125430 ms falls in second 125.
        second.bindValue(2, row.ms / 1000);
        second.bindValue(3, row.ms);
        bindPlace(second, 4, row, zones);
        if (!exec(second, error))
            return fail();
    }
    // One upsert per minute and tag, adding this batch's new rows to any count stored.
    for (auto it = minutes.cbegin(); it != minutes.cend(); ++it) {
        QSqlQuery &q = *m_minute;
        q.bindValue(0, m_kit);
        q.bindValue(1, it.key().first);
        q.bindValue(2, it.key().second);
        q.bindValue(3, *it);
        if (!exec(q, error))
            return fail();
    }
    for (const history::EventRow &row : batch.events) {
        QSqlQuery &q = *m_event;
        q.bindValue(0, m_kit);
        q.bindValue(1, row.ms);
        q.bindValue(2, row.tag);
        q.bindValue(3, row.zone);
        q.bindValue(4, row.enter ? 1 : 0);
        q.bindValue(5, row.x);
        q.bindValue(6, row.y);
        q.bindValue(7, row.unheard);
        if (!exec(q, error))
            return fail();
        // Events count in added() only when new; states and the calibration are not counted.
        added += q.numRowsAffected() > 0;
    }
    for (const history::StateRow &row : batch.states) {
        QSqlQuery &q = *m_state;
        q.bindValue(0, m_kit);
        q.bindValue(1, row.ms);
        q.bindValue(2,
                    row.of == history::StateRow::Of::Kit ? QStringLiteral("kit")
                                                         : QStringLiteral("recording"));
        q.bindValue(3, row.state);
        // A null why is bound as an empty string, so the column gets text, not NULL.
        q.bindValue(4, row.why.isNull() ? QStringLiteral("") : row.why);
        if (!exec(q, error))
            return fail();
    }
    // At most one calibration per batch, the latest appended.
    if (!batch.calibration.isEmpty()) {
        QSqlQuery &q = *m_calibration;
        q.bindValue(0, m_kit);
        q.bindValue(1, batch.calibrationMs);
        q.bindValue(2, QString::fromUtf8(batch.calibration));
        if (!exec(q, error))
            return fail();
    }
    if (!m_db.commit()) {
        *error = QStringLiteral("cannot write the history %1: %2")
                     .arg(m_settings.path, m_db.lastError().text());
        return fail();
    }
    // Added only after the commit succeeds, so rolled-back rows are never counted.
    m_added += added;
    return true;
}

qint64 HistoryWriter::usedBytes()
{
    // A server's size is its administrator's to keep.
    if (historydb::isServer(m_db))
        return 0;
    // Pages in use times the page size: 5000 pages, 200 free, 4096 bytes each give 19660800 bytes.
    QSqlQuery query(m_db);
    qint64 pages = 0, free = 0, size = 0;
    if (query.exec(QStringLiteral("PRAGMA page_count")) && query.next())
        pages = query.value(0).toLongLong();
    if (query.exec(QStringLiteral("PRAGMA freelist_count")) && query.next())
        free = query.value(0).toLongLong();
    if (query.exec(QStringLiteral("PRAGMA page_size")) && query.next())
        size = query.value(0).toLongLong();
    return (pages - free) * size;
}

void HistoryWriter::prune(qint64 nowMs)
{
    // Nothing is pruned while the history is closed or writing has stopped.
    if (!m_db.isOpen() || m_stopped)
        return;
    QElapsedTimer budget;
    budget.start();
    // With days 0 or less the cutoff is 0, so no row is old and only the size prunes.
    const qint64 cutoff = m_settings.days > 0 ? nowMs - m_settings.days * MsPerDay : 0;
    QSqlQuery query(m_db);
    // The oldest minute the history holds, while it is too old or the history too large.
    qint64 slice = 0; // how long the last slice took: another starts only if it fits
    // Another slice starts only if it should end within the budget: 15 ms gone and a last slice of
    // 20 ms gives 35 < 40, so one more; a last slice of 30 ms stops. The first slice always runs.
    while (budget.elapsed() + slice < PruneBudgetMs) {
        const qint64 sliceStart = budget.elapsed();
        query.prepare(QStringLiteral("SELECT min(minute) FROM minutes WHERE kit = ?"));
        query.addBindValue(m_kit);
        if (!query.exec() || !query.next() || query.value(0).isNull())
            return;
        // Minutes are stored as minute numbers; times are compared in ms.
        const qint64 oldest = query.value(0).toLongLong() * MsPerMinute;
        const bool old = oldest < cutoff;
        const bool large = m_settings.maxBytes > 0 && usedBytes() > m_settings.maxBytes;
        if (!old && !large)
            return;
        // Old rows go up to the cutoff but at most one minute past the oldest; for size alone, one
        // minute. Oldest minute 100 gives until 6060000 ms unless the cutoff is earlier.
        const qint64 until = old ? std::min(cutoff, oldest + SliceMinutes * MsPerMinute)
                                 : oldest + SliceMinutes * MsPerMinute;
        // Each tag's rows are one range of the track, so a slice is a few short ranges.
        QList<int> tags;
        query.prepare(
            QStringLiteral("SELECT DISTINCT tag FROM minutes WHERE kit = ? AND minute < ?"));
        query.addBindValue(m_kit);
        // Rounded up to a whole minute: until 6060000 gives 101, so minute 100 is among them.
        query.addBindValue((until + MsPerMinute - 1) / MsPerMinute);
        if (!query.exec())
            return;
        while (query.next())
            tags << query.value(0).toInt();
        // Each slice is its own transaction; done carries any failure through to the rollback.
        bool done = m_db.transaction();
        for (int tag : std::as_const(tags)) {
            // The track in ms, its seconds in seconds.
            for (const auto &[table, unit] :
                 { std::pair { "track", 1 }, std::pair { "seconds", 1000 } }) {
                query.prepare(QStringLiteral("DELETE FROM %1 WHERE kit = ? AND tag = ? AND %2 < ?")
                                  .arg(QLatin1String(table),
                                       unit == 1 ? QStringLiteral("t") : QStringLiteral("s")));
                query.addBindValue(m_kit);
                query.addBindValue(tag);
                // The seconds table is in whole seconds, so until is divided by 1000 for it.
                query.addBindValue(until / unit);
                done = done && query.exec();
            }
        }
        for (const char *table : { "events", "states", "calibrations" }) {
            query.prepare(
                QStringLiteral("DELETE FROM %1 WHERE kit = ? AND t < ?").arg(QLatin1String(table)));
            query.addBindValue(m_kit);
            query.addBindValue(until);
            done = done && query.exec();
        }
        query.prepare(QStringLiteral("DELETE FROM minutes WHERE kit = ? AND minute < ?"));
        query.addBindValue(m_kit);
        query.addBindValue((until + MsPerMinute - 1) / MsPerMinute);
        // The slice's minute rows go last, in the same transaction; the next pass then finds the
        // next oldest minute.
        done = done && query.exec() && m_db.commit();
        if (!done) {
            m_db.rollback();
            // A failed slice ends the call; the next call starts over from the oldest minute.
            return;
        }
        // How long this slice took, for the check of the next.
        slice = budget.elapsed() - sliceStart;
    }
}
