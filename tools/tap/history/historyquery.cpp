/*
 * Answers questions about the stored history (range, timeline, track, events, dwell and heatmap)
 * with a status code and compact JSON. answer checks the query once into a Question, builds a
 * Reader for the named kit (or for every kit when given *), and runs the matching function. With
 * *, each kit is answered separately, each list item is stamped with its kit's name, and joined
 * merges the results. A Refusal thrown at any depth becomes an {"error": ...} object with its
 * status. HistoryReader opens the database on its own connection at the first question and emits
 * answered for each one.
 */
#include "historyquery.h"

#include "dwell.h"
#include "historydatabase.h"
#include "outputs/reportjson.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>

namespace historyquery {

namespace {

// The minutes table counts rows per minute number, ms / 60000.
constexpr qint64 MsPerMinute = 60000;

// What a question asks, read and checked once.
struct Question
{
    qint64 from = 0;
    qint64 to = 0;
    int tag = -1; // every tag
    // The number of slices a track is cut into, and so the most points it returns.
    int points = 2000;
    // The side of a heat-map cell, in metres.
    double cell = 0.25;
    // The number of slices a timeline is cut into.
    int buckets = 600;
    QString kit; // another kit's name, or * for every kit; empty: this tap's
};

// Thrown from any helper and caught only in answer, where status and why become the reply.
class Refusal
{
public:
    explicit Refusal(int status, QString why)
        : status(status)
        , why(std::move(why))
    { }
    int status;
    QString why;
};

QJsonValue time(qint64 ms)
{
    // Every time in an answer is written in UTC through reportjson::isoTime.
    return reportjson::isoTime(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

double metres(qint64 mm)
{
    // Positions are stored as whole millimetres; for example, 1250 becomes 1.25.
    return double(mm) / 1000;
}

qint64 readTime(const QUrlQuery &query, const QString &name)
{
    const QString text = query.queryItemValue(name, QUrl::FullyDecoded);
    // A name that is missing and one given with an empty value are refused alike.
    if (text.isEmpty())
        throw Refusal(400,
                      QStringLiteral("give %1, a time in ISO 8601 UTC, as "
                                     "%1=2026-12-13T10:15:00Z")
                          .arg(name));
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        throw Refusal(400,
                      QStringLiteral("%1 takes a time in ISO 8601, as 2026-12-13T10:15:00Z, "
                                     "not '%2'")
                          .arg(name, text));
    return time.toMSecsSinceEpoch();
}

double readNumber(const QUrlQuery &query, const QString &name, double low, double high,
                  double fallback)
{
    // An absent name returns the fallback without the range test, which is how tag can be -1
    // although its range starts at 0.
    if (!query.hasQueryItem(name))
        return fallback;
    bool ok = false;
    const QString text = query.queryItemValue(name, QUrl::FullyDecoded);
    const double value = text.toDouble(&ok);
    // The range test is negated so that a NaN value, for which both comparisons are false, is
    // refused as well.
    if (!ok || !(value >= low && value <= high))
        throw Refusal(400,
                      QStringLiteral("%1 takes a number from %2 to %3, not '%4'")
                          .arg(name)
                          .arg(low)
                          .arg(high)
                          .arg(text));
    return value;
}

Question read(const QString &what, const QUrlQuery &query)
{
    // For each question, the only query names it accepts; range takes nothing but kit.
    static const QHash<QString, QStringList> allowed {
        { QStringLiteral("range"), { "kit" } },
        { QStringLiteral("timeline"), { "from", "to", "buckets", "kit" } },
        { QStringLiteral("track"), { "from", "to", "tag", "points", "kit" } },
        { QStringLiteral("events"), { "from", "to", "tag", "kit" } },
        { QStringLiteral("dwell"), { "from", "to", "tag", "kit" } },
        { QStringLiteral("heatmap"), { "from", "to", "tag", "cell", "kit" } },
    };
    const auto known = allowed.constFind(what);
    if (known == allowed.constEnd())
        throw Refusal(404,
                      QStringLiteral("the history answers range, timeline, track, events, "
                                     "dwell and heatmap, not '%1'")
                          .arg(what));
    for (const auto &item : query.queryItems()) {
        if (!known->contains(item.first))
            throw Refusal(400,
                          QStringLiteral("%1 takes no '%2'; it takes %3")
                              .arg(what, item.first,
                                   known->isEmpty() ? QStringLiteral("nothing")
                                                    : known->join(QStringLiteral(", "))));
        // Two values would answer one silently.
        if (query.allQueryItemValues(item.first).size() > 1)
            throw Refusal(400, QStringLiteral("give %1 once").arg(item.first));
    }
    Question q;
    // kit is read before range returns, so range honours it too.
    q.kit = query.queryItemValue(QStringLiteral("kit"), QUrl::FullyDecoded);
    if (what == QLatin1String("range"))
        return q;
    q.from = readTime(query, QStringLiteral("from"));
    q.to = readTime(query, QStringLiteral("to"));
    // Equal times are refused, so every window is at least 1 ms and later divisions by a width
    // never see zero.
    if (q.to <= q.from)
        throw Refusal(400, QStringLiteral("to must come after from"));
    if (q.to - q.from > MaxSpanMs)
        throw Refusal(400,
                      QStringLiteral("a question spans at most 31 days; ask for a shorter "
                                     "window, or several"));
    // track must name its tag, since otherwise tag would fall back to -1 and mean every tag.
    if (what == QLatin1String("track") && !query.hasQueryItem(QStringLiteral("tag")))
        throw Refusal(400, QStringLiteral("track needs tag, the tag's identifier"));
    // Numbers are truncated by int(); for example, tag=3.7 becomes 3.
    q.tag = int(readNumber(query, QStringLiteral("tag"), 0, 255, -1));
    q.points = int(readNumber(query, QStringLiteral("points"), 1, MaxPoints, 2000));
    q.cell = readNumber(query, QStringLiteral("cell"), MinCellMetres, 1000, 0.25);
    q.buckets = int(readNumber(query, QStringLiteral("buckets"), 1, MaxBuckets, 600));
    return q;
}

// The history's reading, with the kit's id and its zone sets looked up once.
class Reader
{
public:
    // The kits `name` asks about: one by its name, or every one for *.
    Reader(QSqlDatabase &db, const QString &name)
        : m_db(db)
        , m_server(historydb::isServer(db))
    {
        // With * every kit is loaded, by name. For an unknown name m_kits stays empty and m_kit
        // stays -1, which range answers with nulls and the other questions bind as the kit.
        QSqlQuery query = name == QLatin1String("*")
            ? exec(QStringLiteral("SELECT id, name FROM kits ORDER BY name"), {})
            : exec(QStringLiteral("SELECT id, name FROM kits WHERE name = ?"), { name });
        while (query.next())
            m_kits.insert(query.value(0).toInt(), query.value(1).toString());
        // QMap is ordered by key, so the first kit is the one with the lowest id.
        m_kit = m_kits.isEmpty() ? -1 : m_kits.firstKey();
    }

    const QMap<int, QString> &kits() const { return m_kits; }
    void setKit(int id) { m_kit = id; }
    // Questions that differ between SQLite and PostgreSQL ask which this is.
    bool isServer() const { return m_server; }

    QSqlQuery exec(const QString &sql, const QVariantList &values)
    {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        query.prepare(sql);
        for (const QVariant &value : values)
            query.addBindValue(value);
        // Any failure of the database becomes a 500 refusal.
        if (!query.exec())
            throw Refusal(
                500,
                QStringLiteral("the history cannot be read: %1").arg(query.lastError().text()));
        return query;
    }

    // The tags with rows between `from` and `to`, or `tag` alone.
    QVariantList tags(qint64 from, qint64 to, int tag)
    {
        // A given tag is returned as it is, without checking that it has rows.
        if (tag >= 0)
            return { tag };
        QVariantList tags;
        // Both minute bounds are inclusive, so the minute that holds `to` is counted.
        QSqlQuery query = exec(QStringLiteral("SELECT DISTINCT tag FROM minutes WHERE kit = ? AND "
                                              "minute >= ? AND minute <= ? ORDER BY tag"),
                               { m_kit, from / MsPerMinute, to / MsPerMinute });
        while (query.next())
            tags << query.value(0);
        return tags;
    }

    // Read whole before any other question: a server's connection reads one answer at a time.
    void loadZoneSets()
    {
        QSqlQuery query = exec(QStringLiteral("SELECT id, names FROM zonesets"), {});
        while (query.next())
            m_zoneSets.insert(query.value(0).toInt(),
                              QJsonDocument::fromJson(query.value(1).toString().toUtf8()).array());
    }

    // A set id that was not loaded gives an empty array.
    QJsonArray zones(int set) const { return m_zoneSets.value(set); }

    int kit() const { return m_kit; }

private:
    QSqlDatabase &m_db;
    bool m_server;
    QMap<int, QString> m_kits; // by id
    int m_kit = -1;
    QHash<int, QJsonArray> m_zoneSets;
};

// `(?, ?, ...)` for `count` values.
QString placeholders(int count)
{
    // For example, count 3 gives (?,?,?). Callers pass only non-empty tag lists.
    QStringList marks;
    for (int i = 0; i < count; ++i)
        marks << QStringLiteral("?");
    return QLatin1Char('(') + marks.join(QLatin1Char(',')) + QLatin1Char(')');
}

// Questions whose answer is coarser than a second are answered from each second's first row.
constexpr qint64 CoarseMs = 1000;

QString rows(qint64 grain)
{
    // The grain picks the table: a second or coarser reads seconds, keyed by s in seconds; finer
    // reads track, keyed by t in ms. For example, key(1000, 5500) is 5.
    return grain >= CoarseMs ? QStringLiteral("seconds") : QStringLiteral("track");
}

QString keyColumn(qint64 grain)
{
    return grain >= CoarseMs ? QStringLiteral("s") : QStringLiteral("t");
}

qint64 key(qint64 grain, qint64 ms)
{
    return grain >= CoarseMs ? ms / 1000 : ms;
}

QJsonObject range(Reader &r, int days)
{
    QJsonObject answer { { "oldest", QJsonValue() }, { "newest", QJsonValue() }, { "days", days } };
    // An unknown kit answers with both times null.
    if (r.kit() < 0)
        return answer;
    qint64 oldest = -1, newest = -1;
    // All tags are read to the end before the per-tag queries, following the one-answer-at-a-time
    // rule noted at loadZoneSets.
    QSqlQuery tags
        = r.exec(QStringLiteral("SELECT DISTINCT tag FROM minutes WHERE kit = ?"), { r.kit() });
    QVariantList all;
    while (tags.next())
        all << tags.value(0);
    for (const QVariant &tag : std::as_const(all)) {
        QSqlQuery q
            = r.exec(QStringLiteral("SELECT min(t), max(t) FROM track WHERE kit = ? AND tag = ?"),
                     { r.kit(), tag });
        // A tag whose min(t) is null has no track rows and is skipped.
        if (!q.next() || q.value(0).isNull())
            continue;
        // -1 marks that no oldest time has been found yet.
        oldest = oldest < 0 ? q.value(0).toLongLong() : std::min(oldest, q.value(0).toLongLong());
        newest = std::max(newest, q.value(1).toLongLong());
    }
    if (oldest >= 0) {
        answer.insert("oldest", time(oldest));
        answer.insert("newest", time(newest));
    }
    return answer;
}

QJsonArray zoneEvents(Reader &r, const Question &q)
{
    QString sql = QStringLiteral("SELECT t, tag, zone, enter, x, y, unheard FROM events "
                                 "WHERE kit = ? AND t >= ? AND t < ?");
    QVariantList values { r.kit(), q.from, q.to };
    if (q.tag >= 0) {
        sql += QStringLiteral(" AND tag = ?");
        values << q.tag;
    }
    QSqlQuery query
        = r.exec(sql + QStringLiteral(" ORDER BY t LIMIT %1").arg(MaxEvents + 1), values);
    QJsonArray events;
    while (query.next()) {
        if (events.size() == MaxEvents)
            throw Refusal(400,
                          QStringLiteral("more than %1 events in that window; ask for a "
                                         "shorter one")
                              .arg(MaxEvents));
        QJsonObject event { { "time", time(query.value(0).toLongLong()) },
                            { "tag", query.value(1).toInt() },
                            { "zone", query.value(2).toString() },
                            { "event", query.value(3).toInt() ? "enter" : "leave" },
                            { "x", metres(query.value(4).toLongLong()) },
                            { "y", metres(query.value(5).toLongLong()) } };
        // A positive unheard value adds a why giving that many seconds, to 6 significant digits.
        if (query.value(6).toDouble() > 0)
            event.insert(
                "why",
                QStringLiteral("not heard for %1 s").arg(query.value(6).toDouble(), 0, 'g', 6));
        events << event;
    }
    return events;
}

// The states of `kind` in the window, the one in force at its start first.
QJsonArray states(Reader &r, const Question &q, const QString &kind)
{
    QJsonArray list;
    const auto add = [&](QSqlQuery &query) {
        QJsonObject state { { "time", time(query.value(0).toLongLong()) },
                            { "state", query.value(1).toString() } };
        if (!query.value(2).toString().isEmpty())
            state.insert("why", query.value(2).toString());
        list << state;
    };
    // The state in force at the window's start is the last one before from.
    QSqlQuery before = r.exec(QStringLiteral("SELECT t, state, why FROM states WHERE kit = ? AND "
                                             "kind = ? AND t < ? ORDER BY t DESC LIMIT 1"),
                              { r.kit(), kind, q.from });
    if (before.next())
        add(before);
    // States inside the window are capped at MaxEvents rows.
    QSqlQuery within = r.exec(QStringLiteral("SELECT t, state, why FROM states WHERE kit = ? AND "
                                             "kind = ? AND t >= ? AND t < ? ORDER BY t LIMIT %1")
                                  .arg(MaxEvents),
                              { r.kit(), kind, q.from, q.to });
    while (within.next())
        add(within);
    return list;
}

QJsonObject timeline(Reader &r, const Question &q)
{
    // The width is the span divided by buckets, rounded up, and at least 1 ms. For example, a 1 h
    // window of 3600000 ms in 600 buckets gives 6000 ms. A 1000 ms window in 600 buckets gives 2
    // ms, and so only 500 slices.
    const qint64 width = std::max<qint64>(1, (q.to - q.from + q.buckets - 1) / q.buckets);
    // The slice count is the span divided by width, rounded up.
    QVector<qint64> rows(int((q.to - q.from + width - 1) / width), 0);
    const QVariantList tags = r.tags(q.from, q.to, -1);
    // tags is only tested for emptiness; with no tags in the window every bucket stays 0.
    if (!tags.isEmpty() && width >= MsPerMinute) {
        // Slices of a minute or more are counted from the minutes.
        QSqlQuery query
            = r.exec(QStringLiteral("SELECT minute, sum(rows) FROM minutes WHERE "
                                    "kit = ? AND minute >= ? AND minute < ? "
                                    "GROUP BY minute"),
                     { r.kit(), q.from / MsPerMinute, (q.to + MsPerMinute - 1) / MsPerMinute });
        while (query.next()) {
            const qint64 at = query.value(0).toLongLong() * MsPerMinute;
            // The slice is clamped, so a minute that straddles either end of the window counts in
            // the nearest slice.
            const qint64 slice = std::clamp<qint64>((at - q.from) / width, 0, rows.size() - 1);
            rows[int(slice)] += query.value(1).toLongLong();
        }
    } else if (!tags.isEmpty()) {
        // The values follow the order of the placeholders: the slice expression's from and width,
        // then kit, the tags, and the t bounds.
        QVariantList values { q.from, width, r.kit() };
        values << tags << q.from << q.to;
        QSqlQuery query = r.exec(QStringLiteral("SELECT (t - ?) / ?, count(*) FROM track WHERE "
                                                "kit = ? AND tag IN %1 AND t >= ? AND t < ? "
                                                "GROUP BY 1")
                                     .arg(placeholders(int(tags.size()))),
                                 values);
        while (query.next())
            rows[int(std::clamp<qint64>(query.value(0).toLongLong(), 0, rows.size() - 1))]
                += query.value(1).toLongLong();
    }
    QJsonArray buckets;
    for (int i = 0; i < rows.size(); ++i)
        buckets << QJsonObject { { "from", time(q.from + i * width) },
                                 { "to", time(std::min(q.to, q.from + (i + 1) * width)) },
                                 { "rows", rows[i] } };
    return { { "from", time(q.from) },
             { "to", time(q.to) },
             { "buckets", buckets },
             { "kit", states(r, q, QStringLiteral("kit")) },
             { "events", zoneEvents(r, q) } };
}

QJsonObject track(Reader &r, const Question &q)
{
    // The first row of each of `points` equal slices of the window: of each second's first
    // row, when the slices are a second or longer.
    const qint64 width = std::max<qint64>(1, (q.to - q.from + q.points - 1) / q.points);
    // The zone sets are loaded before the main query, as Reader requires.
    r.loadZoneSets();
    // The key bounds narrow the rows by s or t, with +1 keeping the second that holds `to`; the t
    // bounds keep the exact window.
    const QVariantList where { r.kit(), q.tag, key(width, q.from), key(width, q.to) + 1,
                               q.from,  q.to };
    // SQLite takes the other columns from the row of the slice's min(t); PostgreSQL says so.
    QSqlQuery query = r.isServer()
        ? r.exec(QStringLiteral("SELECT DISTINCT ON (slice) t, x, y, z, sigma, vx, vy, zones "
                                "FROM (SELECT (t - ?) / ? AS slice, * FROM %1 WHERE kit = ? AND "
                                "tag = ? AND %2 >= ? AND %2 < ? AND t >= ? AND t < ?) AS rows "
                                "ORDER BY slice, t")
                     .arg(rows(width), keyColumn(width)),
                 QVariantList { q.from, width } + where)
        : r.exec(QStringLiteral("SELECT min(t), x, y, z, sigma, vx, vy, zones FROM %1 WHERE "
                                "kit = ? AND tag = ? AND %2 >= ? AND %2 < ? AND t >= ? AND t < ? "
                                "GROUP BY (t - ?) / ? ORDER BY 1")
                     .arg(rows(width), keyColumn(width)),
                 where + QVariantList { q.from, width });
    QJsonArray points;
    while (query.next()) {
        QJsonObject point { { "time", time(query.value(0).toLongLong()) },
                            { "x", metres(query.value(1).toLongLong()) },
                            { "y", metres(query.value(2).toLongLong()) },
                            { "z", metres(query.value(3).toLongLong()) },
                            { "vx", metres(query.value(5).toLongLong()) },
                            { "vy", metres(query.value(6).toLongLong()) },
                            { "zones", r.zones(query.value(7).toInt()) } };
        // sigma can be null, and then the point has no sigma field.
        if (!query.value(4).isNull())
            point.insert("sigma", metres(query.value(4).toLongLong()));
        points << point;
    }
    return { { "tag", q.tag }, { "points", points } };
}

QJsonObject events(Reader &r, const Question &q)
{
    return { { "events", zoneEvents(r, q) },
             { "kit", states(r, q, QStringLiteral("kit")) },
             { "recording", states(r, q, QStringLiteral("recording")) } };
}

QJsonObject dwellIn(Reader &r, const Question &q)
{
    // Where each tag was at the window's start: its last event before it, per zone.
    const QString tag = q.tag >= 0 ? QStringLiteral(" AND tag = ?") : QString();
    QVariantList values { r.kit(), q.from };
    if (q.tag >= 0)
        values << q.tag;
    QSet<QPair<int, QString>> inside;
    // For each tag and zone, both branches take the latest event before from: the server by
    // DISTINCT ON and SQLite by max(t).
    QSqlQuery before = r.isServer()
        ? r.exec(QStringLiteral("SELECT DISTINCT ON (tag, zone) tag, zone, enter, t FROM events "
                                "WHERE kit = ? AND t < ?%1 ORDER BY tag, zone, t DESC")
                     .arg(tag),
                 values)
        : r.exec(QStringLiteral("SELECT tag, zone, enter, max(t) FROM events WHERE kit = ? AND "
                                "t < ?%1 GROUP BY tag, zone")
                     .arg(tag),
                 values);
    while (before.next()) {
        // Only a zone whose last event was an enter counts as inside at the window's start.
        if (before.value(2).toInt())
            inside.insert({ before.value(0).toInt(), before.value(1).toString() });
    }
    QList<dwell::Change> changes;
    // Events come from zoneEvents, so its MaxEvents refusal applies here too; their times are read
    // back from the ISO text into ms.
    for (const QJsonValue &value : zoneEvents(r, q)) {
        const QJsonObject e = value.toObject();
        changes << dwell::Change {
            QDateTime::fromString(e.value("time").toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch(),
            e.value("tag").toInt(), e.value("zone").toString(), e.value("event") == "enter"
        };
    }
    // A tag still inside at the end was there until it was last heard, not beyond; heard
    // within a moment after the window, it was there to its end.
    constexpr qint64 MomentMs = 2000;
    // Every tag that is inside or that changes gets an entry; the 0 is a placeholder that the loop
    // below overwrites.
    QHash<int, qint64> lastHeard;
    for (const auto &place : inside)
        lastHeard.insert(place.first, 0);
    for (const dwell::Change &change : std::as_const(changes))
        lastHeard.insert(change.tag, 0);
    for (auto it = lastHeard.begin(); it != lastHeard.end(); ++it) {
        // For example, with `to` = T, a last track row at T+1500 gives T+1500, while a tag with no
        // row before T+2000 gets T.
        QSqlQuery last
            = r.exec(QStringLiteral("SELECT max(t) FROM track WHERE kit = ? AND tag = ? AND t < ?"),
                     { r.kit(), it.key(), q.to + MomentMs });
        *it = last.next() && !last.value(0).isNull() ? last.value(0).toLongLong() : q.to;
    }
    QJsonArray list;
    for (const dwell::Stay &stay : dwell::stays(inside, changes, q.from, q.to, lastHeard)) {
        QJsonArray visits;
        for (const dwell::Visit &visit : stay.visits)
            visits << QJsonObject { { "from", time(visit.from) }, { "to", time(visit.to) } };
        list << QJsonObject { { "tag", stay.tag },
                              { "zone", stay.zone },
                              { "seconds", double(stay.ms) / 1000 },
                              { "visits", visits } };
    }
    return { { "dwell", list } };
}

QJsonObject heatmap(Reader &r, const Question &q)
{
    const QVariantList tags = r.tags(q.from, q.to, q.tag);
    QJsonArray cells;
    if (!tags.isEmpty()) {
        // Whole cells of mm, counted from far below any place so that they all divide alike.
        const qint64 cell = std::max<qint64>(1, std::llround(q.cell * 1000));
        const qint64 shift = cell * 10000000;
        // Over an hour, each second's time counts where the second began: a map of a day
        // does not need the tenths.
        const qint64 grain = q.to - q.from > 3600000 ? CoarseMs : 1;
        // Over six hours, every fifth second stands for five: a day's map needs no finer
        // sampling, and the counting of its cells is what takes the time.
        const qint64 stride = q.to - q.from > 6 * 3600000 ? 5 : 1;
        // The values follow the order of the placeholders: shift and cell for cx and cy, the
        // stride that multiplies sum(dt), kit, the tags, the key bounds, the t bounds, and the
        // stride for the modulus.
        QVariantList values { shift, cell, shift, cell, stride, r.kit() };
        values << tags << key(grain, q.from) << key(grain, q.to) + 1 << q.from << q.to << stride;
        QSqlQuery query = r.exec(
            QStringLiteral(
                "SELECT (CAST(x AS BIGINT) + ?) / ? AS cx, (CAST(y AS BIGINT) + ?) / ? AS cy, "
                "sum(dt) * ? FROM %1 WHERE kit = ? AND tag IN %2 "
                "AND %3 >= ? AND %3 < ? AND t >= ? AND t < ? AND %3 % ? = 0 "
                "GROUP BY cx, cy")
                .arg(rows(grain), placeholders(int(tags.size())), keyColumn(grain)),
            values);
        while (query.next()) {
            // Cells whose sum is zero or negative are left out.
            if (query.value(2).toLongLong() <= 0)
                continue;
            if (cells.size() == MaxCells)
                throw Refusal(
                    400, QStringLiteral("more than %1 cells; ask for larger ones").arg(MaxCells));
            // For example, x = -1200 mm with cell 250 gives cx = 2499998800 / 250 = 9999995, and
            // (9999995 - 10000000) * 250 = -1250 mm, the cell's low edge. Without the shift, -1200
            // / 250 would truncate to -4 and share a side of zero with positive x.
            cells << QJsonObject {
                { "x", metres((query.value(0).toLongLong() - shift / cell) * cell) },
                { "y", metres((query.value(1).toLongLong() - shift / cell) * cell) },
                { "seconds", double(query.value(2).toLongLong()) / 1000 }
            };
        }
    }
    return { { "cell", q.cell }, { "cells", cells } };
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The answers of several kits as one: lists end to end (events by time), a timeline's rows
// and a heat map's seconds added, the widest range.
QJsonObject joined(const QList<QJsonObject> &answers, const QString &path, int days)
{
    if (path == QLatin1String("range")) {
        QJsonObject range { { "oldest", QJsonValue() },
                            { "newest", QJsonValue() },
                            { "days", days } };
        for (const QJsonObject &one : answers) {
            if (one.value("oldest").isNull())
                continue;
            // The oldest and newest times are compared as strings.
            if (range.value("oldest").isNull()
                || one.value("oldest").toString() < range.value("oldest").toString())
                range.insert("oldest", one.value("oldest"));
            if (range.value("newest").isNull()
                || one.value("newest").toString() > range.value("newest").toString())
                range.insert("newest", one.value("newest"));
        }
        return range;
    }
    // Fields that are not arrays, such as from, to, tag and cell, come from the first answer.
    QJsonObject all = answers.value(0);
    QMap<QPair<double, double>, double> cells;
    for (int i = 0; i < answers.size(); ++i) {
        const QJsonObject &one = answers[i];
        for (auto field = one.begin(); field != one.end(); ++field) {
            if (!field->isArray())
                continue;
            // For the first answer the list starts empty and takes that answer's items, so nothing
            // is counted twice.
            QJsonArray list = i == 0 ? QJsonArray() : all.value(field.key()).toArray();
            const QJsonArray more = field->toArray();
            if (field.key() == QLatin1String("buckets")) {
                // Every kit's timeline uses the same Question and width, so the bucket lists have
                // the same length and are added index by index.
                list = i == 0 ? more : list;
                for (int b = 0; i > 0 && b < list.size(); ++b) {
                    QJsonObject bucket = list[b].toObject();
                    bucket.insert("rows",
                                  bucket.value("rows").toDouble()
                                      + more[b].toObject().value("rows").toDouble());
                    list[b] = bucket;
                }
            } else if (field.key() == QLatin1String("cells")) {
                // Cells are summed by their x and y in metres across kits; the cells list written
                // below is replaced for heatmap after the loop.
                for (const QJsonValue &cell : more) {
                    const QJsonObject c = cell.toObject();
                    cells[{ c.value("x").toDouble(), c.value("y").toDouble() }]
                        += c.value("seconds").toDouble();
                }
            } else {
                for (const QJsonValue &item : more)
                    list << item;
            }
            all.insert(field.key(), list);
        }
    }
    if (path == QLatin1String("heatmap")) {
        QJsonArray list;
        for (auto it = cells.cbegin(); it != cells.cend(); ++it)
            list << QJsonObject {
                { "x", it.key().first },
                { "y", it.key().second },
                // To the ms, as each kit's: a sum of doubles would show its binary rest.
                { "seconds", std::round(*it * 1000) / 1000 }
            };
        all.insert("cells", list);
    }
    // Events in the order they happened, whichever kit.
    for (const char *field : { "events", "kit", "recording" }) {
        QJsonArray list = all.value(QLatin1String(field)).toArray();
        QList<QJsonValue> items(list.begin(), list.end());
        std::stable_sort(items.begin(), items.end(), [](const QJsonValue &a, const QJsonValue &b) {
            return a.toObject().value("time").toString() < b.toObject().value("time").toString();
        });

        QJsonArray sorted;
        for (const QJsonValue &item : items)
            sorted << item;
        // A field is replaced only if it is present, so an answer never gains a list it did not
        // have.
        if (all.contains(QLatin1String(field)))
            all.insert(QLatin1String(field), sorted);
    }
    return all;
}

} // namespace

Answer answer(QSqlDatabase &db, const QString &kit, const QString &path, const QUrlQuery &query,
              int days)
{
    try {
        const Question q = read(path, query);
        // An empty kit parameter means this tap's own kit.
        Reader r(db, q.kit.isEmpty() ? kit : q.kit);
        const bool every = q.kit == QLatin1String("*");
        if (every && path == QLatin1String("track"))
            throw Refusal(400, QStringLiteral("track needs one kit: a tag is one kit's"));
        if (!every) {
            if (path == QLatin1String("range"))
                return { 200, json(range(r, days)) };
            if (path == QLatin1String("timeline"))
                return { 200, json(timeline(r, q)) };
            if (path == QLatin1String("track"))
                return { 200, json(track(r, q)) };
            if (path == QLatin1String("events"))
                return { 200, json(events(r, q)) };
            if (path == QLatin1String("dwell"))
                return { 200, json(dwellIn(r, q)) };
            // heatmap is the last case, since read has already refused unknown paths with 404.
            return { 200, json(heatmap(r, q)) };
        }
        // Every kit: each answered as its own, then joined, each item naming its kit.
        QList<QJsonObject> answers;
        // Kits are visited in id order, because m_kits is a QMap keyed by id.
        for (auto it = r.kits().cbegin(); it != r.kits().cend(); ++it) {
            r.setKit(it.key());
            QJsonObject one = path == QLatin1String("range") ? range(r, days)
                : path == QLatin1String("timeline")          ? timeline(r, q)
                : path == QLatin1String("events")            ? events(r, q)
                : path == QLatin1String("dwell")             ? dwellIn(r, q)
                                                             : heatmap(r, q);
            for (auto field = one.begin(); field != one.end(); ++field) {
                // buckets and cells are skipped because joined sums their items instead of listing
                // them.
                if (!field->isArray() || field.key() == QLatin1String("buckets")
                    || field.key() == QLatin1String("cells"))
                    continue;
                QJsonArray named;
                for (const QJsonValue &item : field->toArray()) {
                    QJsonObject withKit = item.toObject();
                    withKit.insert(QStringLiteral("kit"), it.value());
                    named << withKit;
                }
                *field = named;
            }
            answers << one;
        }
        return { 200, json(joined(answers, path, days)) };
    } catch (const Refusal &refusal) {
        return { refusal.status, json({ { "error", refusal.why } }) };
    }
}

} // namespace historyquery

// The connection name is built from the object's address in hex, so each live reader has its own
// connection.
HistoryReader::HistoryReader(const historydb::Location &where, const QString &kit, int days)
    : m_where(where)
    , m_kit(kit)
    , m_days(days)
    , m_connection(QStringLiteral("history-reader-%1").arg(quintptr(this), 0, 16))
{ }

HistoryReader::~HistoryReader()
{
    // The handle is dropped before the connection is closed, so no copy of it is left when the
    // connection goes.
    m_db = QSqlDatabase();
    historydb::close(m_connection);
}

void HistoryReader::ask(quint64 id, const QString &path, const QUrlQuery &query)
{
    // Opened at the first question, on this thread; a history not there yet is tried again.
    QString error;
    // If the open fails, the connection is closed and the handle cleared, so the next question
    // tries again; this one gets 503.
    if (!m_db.isOpen()
        && !historydb::open(m_where, historydb::Mode::Read, m_connection, m_db, nullptr, &error)) {
        historydb::close(m_connection);
        m_db = QSqlDatabase();
        emit answered(
            id, 503,
            QJsonDocument(QJsonObject { { "error", error } }).toJson(QJsonDocument::Compact));
        return;
    }
    // Refusals arrive as the answer's status, so every question gets exactly one answered.
    const historyquery::Answer answer = historyquery::answer(m_db, m_kit, path, query, m_days);
    emit answered(id, answer.status, answer.json);
}
