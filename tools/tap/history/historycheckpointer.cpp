/*
 * Runs passive WAL checkpoints every EveryMs on a private thread, through a connection opened
 * lazily there under a name unique to this object.
 */
#include "historycheckpointer.h"

#include <QSqlDatabase>
#include <QSqlQuery>

HistoryCheckpointer::HistoryCheckpointer(const historydb::Location &where)
    : m_where(where)
    , m_connection(QStringLiteral("history-checkpoint-%1").arg(quintptr(this), 0, 16))
{
    m_worker.moveToThread(&m_thread);
    m_timer.moveToThread(&m_thread);
    m_timer.setInterval(EveryMs);
    // Using m_worker as context runs checkpoint() on m_thread.
    connect(&m_timer, &QTimer::timeout, &m_worker, [this] { checkpoint(); });
    connect(&m_thread, &QThread::started, &m_timer, qOverload<>(&QTimer::start));
    m_thread.setObjectName(QStringLiteral("checkpoint"));
    m_thread.start();
}

HistoryCheckpointer::~HistoryCheckpointer()
{
    // Blocking, so the timer stops and the connection closes on their own thread before it quits.
    QMetaObject::invokeMethod(
        &m_worker,
        [this] {
            m_timer.stop();
            historydb::close(m_connection);
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void HistoryCheckpointer::checkpoint()
{
    // Only looked up, not opened; the first tick makes it.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.isValid()) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
        db.setDatabaseName(m_where.path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
    }
    // Passive: as far as readers allow, never holding the writer.
    if (db.isOpen() || db.open())
        QSqlQuery(db).exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}
