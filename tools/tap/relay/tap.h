#ifndef TAP_H
#define TAP_H

#include "analysis/analysis.h"
#include "outputs/output.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <vector>

class QIODevice;
class QTcpServer;
class QTcpSocket;

// How the tap reaches its kit and serves its viewers.
struct RelayOptions
{
    QString kit; // a serial device, or HOST:PORT of the kit's network module
    QHostAddress listenHost = QHostAddress::LocalHost;
    quint16 listenPort = 8081;
    bool readOnly = false;
    bool retry = true;
    bool waitForKit = false; // a kit not there at the start is waited for, not an error
    // A kit link that stays open without a frame this long is said to be silent.
    int kitSilenceSeconds = 5;
    StreamAnalysis::Settings analysis;
};

using Outputs = std::vector<std::unique_ptr<Output>>;

// Sits between the kit and any number of viewers: relays both ways unchanged, analyses every
// frame, hands everything to its outputs, and keeps its viewers through a kit that goes away.
class Tap : public QObject
{
    Q_OBJECT

public:
    // Bytes the viewers at one address may send the kit per second, together: a few commands'
    // worth. More is a flood; reconnecting does not buy more.
    static constexpr int ViewerBytesPerSecond = 4 * 33;
    // A viewer that stops reading is let go once this much waits for it.
    static constexpr qint64 MaxViewerBacklog = 4 * 1024 * 1024;

    Tap(const RelayOptions &options, Outputs outputs, QTextStream &out, QTextStream &err);
    ~Tap() override;

    // Opens the listening port, the kit and the outputs; false, with one line in `error`, if any
    // of them cannot be had.
    bool start(QString *error);
    quint16 listenPort() const;
    // Flushes and closes the outputs.
    void finish();
    // The files the outputs read were changed (SIGHUP): they read them again.
    void reload();

signals:
    // The tap cannot go on; the program exits with `status`.
    void failed(int status);

private:
    // What the viewers at one address may still send this second.
    struct Budget
    {
        qint64 left = ViewerBytesPerSecond;
        bool flooding = false; // said so, and has not calmed down for a second since
    };

    bool openKit(QString *error);
    void kitConnected();
    void kitLost(const QString &reason);
    void retryKit();
    void readKit();
    void acceptViewers();
    void readViewer(QTcpSocket *viewer);
    void dropViewer(QTcpSocket *viewer);
    void everySecond();
    void checkSilence();
    void changeState(const QString &why = {});
    void outputFailed(const QString &why);
    qint64 micros() const { return m_clock.nsecsElapsed() / 1000; }
    void note(const QString &line);

    RelayOptions m_options;
    Outputs m_outputs;
    QTextStream &m_out;
    QTextStream &m_err;
    QElapsedTimer m_clock;
    QDateTime m_startUtc; // when m_clock started
    // A time on m_clock, in microseconds, as UTC.
    QDateTime timeAt(qint64 micros) const { return m_startUtc.addMSecs(micros / 1000); }
    QElapsedTimer m_attempt;
    QPointer<QIODevice> m_kit;
    TapState m_state;
    qint64 m_lastFrame = 0; // when the last frame came, or the kit link opened
    bool m_finished = false;
    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, QHostAddress> m_viewers; // each with its address
    QHash<QHostAddress, Budget> m_budgets;
    QTimer m_second;
    QTimer m_retry;
    StreamAnalysis m_analysis;

    // This second so far, and the totals at its start.
    Second m_thisSecond;
    StreamAnalysis::Totals m_lastTotals;
};

#endif // TAP_H
