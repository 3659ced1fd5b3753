#ifndef HISTORYCHECKPOINTER_H
#define HISTORYCHECKPOINTER_H

#include "historydatabase.h"

#include <QObject>
#include <QThread>
#include <QTimer>

// Copies an SQLite history's write-ahead log into the file every few seconds, from a
// connection and a thread of its own, so that no batch waits for it: the writer, left to do it
// itself, would stop for a quarter of a second now and then while retention deletes.
class HistoryCheckpointer : public QObject
{
    Q_OBJECT

public:
    static constexpr int EveryMs = 2000;

    explicit HistoryCheckpointer(const historydb::Location &where);
    ~HistoryCheckpointer() override;

private:
    void checkpoint();

    historydb::Location m_where;
    QString m_connection;
    QThread m_thread;
    QObject m_worker; // lives on m_thread, with the timer
    QTimer m_timer;
};

#endif // HISTORYCHECKPOINTER_H
