#ifndef HISTORYQUERY_H
#define HISTORYQUERY_H

#include "historydatabase.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QUrlQuery>

// The questions the history answers over HTTP, read only, each bounded: where a tag was and
// when (its track, thinned), what happened (events, the kit's states), how long each tag spent
// in each zone, and where tags spend their time (a heat map). Answers are JSON, in metres and
// ISO 8601 UTC, as the live JSON is.
namespace historyquery {

// At most this much time in one question, this many points in a track, cells no smaller, and
// this many slices of a timeline.
constexpr qint64 MaxSpanMs = 31LL * 86400000;
constexpr int MaxPoints = 10000;
constexpr double MinCellMetres = 0.05;
constexpr int MaxBuckets = 2000;
// Events in one answer, and cells in one heat map; more is refused with a sentence.
constexpr int MaxEvents = 100000;
constexpr int MaxCells = 200000;

struct Answer
{
    int status = 200; // 200, 400 (the question is wrong), 500 (the history cannot be read)
    QByteArray json;
};

// The answer to GET `path` (below /api/history/) with `query`, about `kit` unless the query
// names another (kit=NAME, or kit=* for every kit), from `db`.
Answer answer(QSqlDatabase &db, const QString &kit, const QString &path, const QUrlQuery &query,
              int days);

} // namespace historyquery

// Answers history questions on a thread of its own with its own connection, so that a long one
// never holds a frame; one at a time, in the order asked.
class HistoryReader : public QObject
{
    Q_OBJECT

public:
    // `kit`: the kit asked about unless a question names another.
    HistoryReader(const historydb::Location &where, const QString &kit, int days);
    ~HistoryReader() override;

    // Answers, through answered(), the question `id`.
    void ask(quint64 id, const QString &path, const QUrlQuery &query);

signals:
    void answered(quint64 id, int status, const QByteArray &json);

private:
    historydb::Location m_where;
    QString m_kit;
    int m_days;
    QString m_connection;
    QSqlDatabase m_db;
};

#endif // HISTORYQUERY_H
