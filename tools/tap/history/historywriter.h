#ifndef HISTORYWRITER_H
#define HISTORYWRITER_H

#include "historydatabase.h"
#include "historyrows.h"

#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <QElapsedTimer>

#include <deque>
#include <memory>

// Where the history goes and how much of it is kept.
struct HistorySettings
{
    QString path; // a file, or postgresql://...; empty: no history
    QString password; // a server's, read from its file
    QString kitName; // the rows' kit
    double rateHz = 10; // each tag's track at most this often
    int days = 30; // older rows go
    qint64 maxBytes = 0; // the history kept within this, the oldest going first; 0: no limit
    int bufferSeconds = 600; // rows kept while the history cannot be written, in seconds of them
    QByteArray calibration; // the calibration in use, kept with the rows
};

// Writes batches of rows into the history, each in one transaction, and deletes what is past
// the settings' age and size a slice at a time between them, so that no batch waits long.
// Live it runs on a thread of its own; an import calls it directly.
class HistoryWriter : public QObject
{
    Q_OBJECT

public:
    explicit HistoryWriter(const HistorySettings &settings);
    ~HistoryWriter() override;

    // Opens (or makes) the history; false, with `error`, when it is refused. What was mended
    // goes into `notes`.
    bool open(QStringList *notes, QString *error);
    // Commits `batch` after any that waits; while the history cannot be written, keeps it, up
    // to the settings' seconds of batches, the oldest dropped past them.
    void write(history::Batch batch);
    historydb::Location location() const { return { m_settings.path, m_settings.password }; }
    // Deletes one slice of what the age and the size no longer allow; `nowMs` is the time.
    void prune(qint64 nowMs);
    void close();

    qint64 droppedRows() const { return m_dropped; }
    // Rows written that were not there before.
    qint64 added() const { return m_added; }

signals:
    // Said once when writing fails, and once when it works again.
    void stopped(const QString &why);
    void resumed();
    // The buffer is full: rows go, the oldest first; said once until it is written again.
    void overflowed(int seconds);

private:
    bool commit(const history::Batch &batch, QString *error);
    // Writing stopped; said once.
    void fail(const QString &why);
    int zoneSet(const QStringList &zones);
    bool exec(QSqlQuery &query, QString *error);
    qint64 usedBytes();

    HistorySettings m_settings;
    QString m_connection;
    QSqlDatabase m_db;
    int m_kit = -1;
    QHash<QString, int> m_zoneSets;
    std::unique_ptr<QSqlQuery> m_track, m_second, m_minute, m_event, m_state, m_calibration;
    std::deque<history::Batch> m_waiting; // a batch a second
    bool m_stopped = false;
    bool m_overflowSaid = false;
    // A server that is away is tried again after 1, 2, 4 ... 30 s.
    QElapsedTimer m_sinceAttempt;
    qint64 m_backoffMs = 0;
    qint64 m_dropped = 0;
    qint64 m_added = 0;
};

#endif // HISTORYWRITER_H
