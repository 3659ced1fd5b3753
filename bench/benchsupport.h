#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

#include "kitframes.h"
#include "link/positionreport.h"
#include "toolprocess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

namespace bench {

// Frame i of a tag walking a loop among four anchors 5 m by 4 m apart, with the ranges a kit
// measures: the true distances. The range circles are as large, and move as much, as a real
// kit's, which is most of what painting costs.
inline QByteArray frame(int i)
{
    constexpr int Loop = 400;
    const double angle = 2 * M_PI * (i % Loop) / Loop;
    return testsupport::exactFrame(5, int(std::lround(250 + 150 * std::cos(angle))),
                                   int(std::lround(200 + 120 * std::sin(angle))), 120);
}

// Frames 0 to `count` - 1, one after another.
inline QByteArray frames(int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += frame(i);
    return bytes;
}

// The serial line's maximum: 115200 baud, ten bits a byte, 52 bytes a frame.
constexpr double LineRate = 115200.0 / 10 / 52;

// Sleeps in the event loop, as a viewer would, until `until` on the clock.
inline void runUntil(const QElapsedTimer &clock, qint64 until)
{
    const qint64 left = until - clock.nsecsElapsed();
    if (left <= 0)
        return;
    QEventLoop loop;
    QTimer::singleShot(int((left + 999'999) / 1'000'000), Qt::PreciseTimer, &loop,
                       &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until `done`, for at most `ms`; whether it is done.
template<typename Predicate> bool runUntilDone(Predicate done, int ms)
{
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Writes `frames` to `kit` one at a time at the line's rate from `start` on the clock, and
// returns when each went out.
inline QList<qint64> writePaced(QIODevice &kit, const QByteArray &frames,
                                const QElapsedTimer &clock, qint64 start)
{
    const qint64 interval = qint64(1e9 / LineRate);
    QList<qint64> written;
    for (int i = 0; i < frames.size() / ReportFrame::Size; ++i) {
        runUntil(clock, start + i * interval);
        written << clock.nsecsElapsed();
        kit.write(frames.mid(i * ReportFrame::Size, ReportFrame::Size));
        if (auto *socket = qobject_cast<QAbstractSocket *>(&kit))
            socket->flush();
    }
    return written;
}

// zorvan-tap against a kit this process plays on a local port: `kit` is the tap's connection
// to it, `web` the page's port when the tap serves one.
class TapRig
{
public:
    bool start(const QStringList &arguments)
    {
        m_kitServer.listen(QHostAddress::LocalHost, 0);
        if (!tap.start(QStringList { "--kit",
                                     QStringLiteral("127.0.0.1:%1").arg(m_kitServer.serverPort()),
                                     "--quiet" }
                       + arguments))
            return false;
        for (const QString &line : tap.lines()) {
            if (line.startsWith(QLatin1String("web: http://127.0.0.1:")))
                web = quint16(line.section(QLatin1Char(':'), 3).remove(QLatin1Char('/')).toUInt());
        }
        m_kitServer.waitForNewConnection(PatienceMs);
        kit = m_kitServer.nextPendingConnection();
        if (kit)
            kit->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        return kit != nullptr;
    }

    ToolProcess tap { "zorvan-tap" };
    QTcpSocket *kit = nullptr;
    quint16 web = 0;

private:
    QTcpServer m_kitServer;
};

} // namespace bench

#endif // BENCHSUPPORT_H
