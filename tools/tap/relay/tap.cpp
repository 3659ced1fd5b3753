/*
 * Relays bytes between one kit link, a TCP socket or a serial device, and any number of TCP
 * viewers, and feeds both directions to the stream analysis and to every output. The analysis
 * calls back through the handlers set in the constructor, which turn frames, commands, zone events
 * and gone tags into output calls stamped in UTC from one monotonic clock. m_state is shared by
 * all outputs and reaches them only through changeState(). A once-a-second timer turns the
 * analysis totals into per-second counts, refills the viewers' byte budgets and checks for
 * silence; a second timer reopens a lost kit.
 */
#include "tap.h"

#include "outputs/statusline.h"

#include "link/hostport.h"
#include "link/kitport.h"
#include "toolsupport.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// ConnectTimeoutMs bounds both the wait for the kit at start and how long one retry's attempt may
// stay pending; RetryMs is the retry timer's interval.
constexpr int RetryMs = 1000;
constexpr int ConnectTimeoutMs = 3000;

// HOST:PORT, or nothing when `text` names a device.
bool splitHostPort(const QString &text, QString &host, quint16 &port)
{
    // A leading slash marks a device path and is never parsed as HOST:PORT; a port of 0 also makes
    // the text a device name.
    return !text.startsWith(QLatin1Char('/')) && parseHostPort(text, host, port) && port != 0;
}

} // namespace

Tap::Tap(const RelayOptions &options, Outputs outputs, QTextStream &out, QTextStream &err)
    : m_options(options)
    , m_outputs(std::move(outputs))
    , m_out(out)
    , m_err(err)
    , m_analysis(options.analysis)
{
    m_clock.start();
    m_startUtc = QDateTime::currentDateTimeUtc();
    for (const auto &output : m_outputs) {
        // Milliseconds times 1000: the start is known only to the millisecond, like every time
        // timeAt() gives.
        output->clockStartUnixMicros = m_startUtc.toMSecsSinceEpoch() * 1000;
        output->say = [this](const QString &line) { note(line); };
        output->failed = [this](const QString &why) { outputFailed(why); };
        output->resumed = [this] {
            // m_state holds one recordingStopped for all outputs, so any output that resumes
            // clears it.
            m_state.recordingStopped = false;
            changeState();
        };
    }
    m_analysis.onGone = [this](int tag, qint64 micros) {
        for (const auto &output : m_outputs)
            output->tagGone(tag, timeAt(micros));
    };
    m_analysis.onFrame = [this](const StreamAnalysis::Frame &frame) {
        m_lastFrame = frame.micros;
        if (m_state.kitSilent) {
            m_state.kitSilent = false;
            note(QStringLiteral("kit heard again: frames come"));
            changeState();
        }
        // This collects, per tag, the second's worst RMS and its latest GDOP and track sigma;
        // everySecond() adds the counts and hands the second out. An untracked frame sets
        // trackSigma to -1.
        TagSecond &tag = m_thisSecond.tags[frame.tagId];
        tag.worstRms = qMax(tag.worstRms, frame.rms);
        tag.gdop = frame.gdop;
        tag.trackSigma = frame.tracked ? frame.trackSigma : -1;
        const Report report(frame, timeAt(frame.micros));
        for (const auto &output : m_outputs)
            output->frame(report);
    };
    m_analysis.onCommand = [this](qint64 micros, const AnchorConfigCommand::Decoded &command) {
        note(QStringLiteral("command relayed: %1").arg(AnchorConfigCommand::describe(command)));
        for (const auto &output : m_outputs)
            output->command(timeAt(micros), command);
    };
    m_analysis.onCorrection
        = [this](const StreamAnalysis::CorrectionNotice &notice) { note(correctionWords(notice)); };
    m_analysis.onZone = [this](const ZoneWatch::Event &event) {
        for (const auto &output : m_outputs)
            output->zone(event, timeAt(event.micros));
    };
    m_second.setInterval(1000);
    connect(&m_second, &QTimer::timeout, this, &Tap::everySecond);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &Tap::retryKit);
}

Tap::~Tap()
{
    finish();
}

bool Tap::start(QString *error)
{
    m_server = new QTcpServer(this);
    if (!tools::listen(*m_server, m_options.listenHost, m_options.listenPort, error))
        return false;
    connect(m_server, &QTcpServer::newConnection, this, &Tap::acceptViewers);
    QString notThere;
    // With waitForKit, the failure text goes to notThere and start goes on with the retry timer;
    // without it, the text goes to the caller's error and start fails.
    if (!openKit(m_options.waitForKit ? &notThere : error)) {
        if (!m_options.waitForKit)
            return false;
        note(QStringLiteral("kit not there yet: %1; trying again every second").arg(notThere));
        m_retry.start();
    }
    // Each output starts knowing the kit's state.
    for (const auto &output : m_outputs) {
        output->state(micros(), m_state, {});
        if (!output->start(error))
            return false;
    }
    // listenPort() is the port actually bound, which differs from the option when the option is 0.
    if (!m_options.listenHost.isLoopback())
        note(QStringLiteral("warning: listening on %1:%2, beyond this machine. Anyone who can "
                            "reach it can reconfigure the kit; --read-only prevents that.")
                 .arg(m_options.listenHost.toString())
                 .arg(listenPort()));
    m_out << "listening: " << m_options.listenHost.toString() << ':' << listenPort() << Qt::endl;
    m_second.start();
    return true;
}

quint16 Tap::listenPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

bool Tap::openKit(QString *error)
{
    QString host;
    quint16 port = 0;
    if (splitHostPort(m_options.kit, host, port)) {
        auto *socket = new QTcpSocket(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setReadBufferSize(0);
        connect(socket, &QTcpSocket::readyRead, this, &Tap::readKit);
        // With an error pointer (at start), the wait below blocks for up to ConnectTimeoutMs. With
        // none (a retry), openKit returns at once and the connected signal finishes the job.
        socket->connectToHost(host, port);
        // At start the kit must answer; later it is waited for.
        if (error && !socket->waitForConnected(ConnectTimeoutMs)) {
            *error = QStringLiteral("cannot reach the kit at %1: %2")
                         .arg(m_options.kit, socket->errorString());
            delete socket;
            return false;
        }
        // These are connected only after the wait, so a connection made during it has already
        // signalled; the state check below takes it up.
        connect(socket, &QTcpSocket::connected, this, &Tap::kitConnected);
        connect(socket, &QTcpSocket::disconnected, this,
                [this] { kitLost(QStringLiteral("the kit closed the connection")); });
        // An error counts as a loss here only outside the connected state, such as a refused or
        // timed-out attempt; a link that closes is reported by the disconnected handler.
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                kitLost(socket->errorString());
        });
        m_kit = socket;
        if (socket->state() == QAbstractSocket::ConnectedState)
            kitConnected();
        return true;
    }

    auto *serial = new QSerialPort(this);
    serial->setPortName(m_options.kit);
    if (!serial->open(QIODevice::ReadWrite)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(m_options.kit, serial->errorString());
        delete serial;
        return false;
    }
    applyKitPortSettings(*serial);
    connect(serial, &QSerialPort::readyRead, this, &Tap::readKit);
    connect(serial, &QSerialPort::errorOccurred, this,
            [this, serial](QSerialPort::SerialPortError e) {
                if (e == QSerialPort::ResourceError || e == QSerialPort::ReadError)
                    kitLost(serial->errorString());
            });
    m_kit = serial;
    kitConnected();
    return true;
}

void Tap::kitConnected()
{
    // The retry timer runs only while the kit is awaited, so its running tells a link that came
    // back from one opened straight away.
    const bool wasLost = m_retry.isActive();
    m_retry.stop();
    m_state.kitUp = true;
    m_lastFrame = micros();
    if (wasLost)
        note(QStringLiteral("kit link back: %1").arg(m_options.kit));
    changeState();
}

void Tap::kitLost(const QString &reason)
{
    // While the link is already down and the retry runs, further losses are ignored, such as each
    // failed retry attempt, so the note and state change come once per loss.
    if (!m_state.kitUp && m_retry.isActive())
        return;
    m_state.kitUp = false;
    m_state.kitSilent = false;
    if (m_kit) {
        // The device's signals are cut before closing, so its own disconnected or error signals
        // cannot call back in. deleteLater keeps it alive for any slot still running on it, and
        // m_kit, a QPointer, turns null once it is gone.
        m_kit->disconnect(this);
        m_kit->close();
        m_kit->deleteLater();
    }
    changeState(reason);
    if (!m_options.retry) {
        note(QStringLiteral("kit link lost: %1").arg(reason));
        finish();
        emit failed(1);
        return;
    }
    note(QStringLiteral("kit link lost: %1; trying again every second").arg(reason));
    m_retry.start();
}

void Tap::changeState(const QString &why)
{
    for (const auto &output : m_outputs)
        output->state(micros(), m_state, why);
}

void Tap::outputFailed(const QString &why)
{
    note(QStringLiteral("%1; recording stopped, relaying goes on").arg(why));
    if (m_state.recordingStopped)
        return;
    m_state.recordingStopped = true;
    changeState();
}

void Tap::retryKit()
{
    if (m_state.kitUp)
        return;
    // A connection attempt under way is given a few seconds: a module that vanished from the
    // network would otherwise hold the retry for the system's two-minute timeout.
    if (m_kit && m_kit->isOpen() && m_attempt.isValid() && m_attempt.elapsed() < ConnectTimeoutMs)
        return;
    if (m_kit) {
        m_kit->disconnect(this);
        m_kit->close();
        m_kit->deleteLater();
    }
    m_attempt.start();
    openKit(nullptr);
}

void Tap::readKit()
{
    if (!m_kit)
        return;
    const QByteArray bytes = m_kit->readAll();
    if (bytes.isEmpty())
        return;
    const qint64 now = micros();
    // The iterator moves on before the write, because dropViewer() removes this viewer from
    // m_viewers.
    for (auto it = m_viewers.begin(); it != m_viewers.end();) {
        QTcpSocket *viewer = it.key();
        ++it;
        viewer->write(bytes);
        // Every viewer gets the same bytes; one whose unsent data passes MaxViewerBacklog (4 MiB)
        // is closed rather than left to grow.
        if (viewer->bytesToWrite() > MaxViewerBacklog) {
            note(QStringLiteral("viewer %1:%2 stopped reading; let go")
                     .arg(viewer->peerAddress().toString())
                     .arg(viewer->peerPort()));
            dropViewer(viewer);
        }
    }
    for (const auto &output : m_outputs)
        output->traffic(now, capture::Direction::FromKit, bytes);
    m_analysis.fromKit(now, bytes);
}

void Tap::acceptViewers()
{
    while (QTcpSocket *viewer = m_server->nextPendingConnection()) {
        viewer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_viewers.insert(viewer, viewer->peerAddress());
        connect(viewer, &QTcpSocket::readyRead, this, [this, viewer] { readViewer(viewer); });
        connect(viewer, &QTcpSocket::disconnected, this, [this, viewer] { dropViewer(viewer); });
    }
}

void Tap::dropViewer(QTcpSocket *viewer)
{
    // A viewer no longer in m_viewers returns at once, so a second drop of the same viewer does
    // nothing.
    if (!m_viewers.remove(viewer))
        return;
    viewer->disconnect(this);
    viewer->abort();
    viewer->deleteLater();
}

void Tap::readViewer(QTcpSocket *viewer)
{
    QByteArray bytes = viewer->readAll();
    auto it = m_viewers.find(viewer);
    if (bytes.isEmpty() || it == m_viewers.end())
        return;
    // Read-only: the bytes were read so they do not pile up, but they are only counted and never
    // reach the kit.
    if (m_options.readOnly) {
        m_thisSecond.droppedReadOnly += bytes.size();
        return;
    }
    // One budget serves every viewer at an address. Example: with 132 bytes left, a 200-byte read
    // lets 132 through, counts 68 as flood, notes the flood once and leaves 0 until everySecond()
    // refills it.
    Budget &budget = m_budgets[*it];
    const qint64 allowed = qMin<qint64>(bytes.size(), budget.left);
    m_thisSecond.droppedFlood += bytes.size() - allowed;
    if (allowed < bytes.size() && !budget.flooding) {
        budget.flooding = true;
        note(QStringLiteral("viewers at %1 flood the kit; beyond %2 bytes a second from that "
                            "address their bytes are dropped")
                 .arg(it->toString())
                 .arg(ViewerBytesPerSecond));
    }
    budget.left -= allowed;
    bytes.truncate(int(allowed));
    if (bytes.isEmpty())
        return;
    // Bytes within budget that find no kit link are counted and dropped, not queued.
    if (!m_state.kitUp || !m_kit) {
        m_thisSecond.droppedNoKit += bytes.size();
        return;
    }
    m_kit->write(bytes);
    const qint64 now = micros();
    for (const auto &output : m_outputs)
        output->traffic(now, capture::Direction::ToKit, bytes);
    m_analysis.toKit(now, bytes);
}

// A link can stay open with nothing on it: a module that hung, a terminal that is not the
// kit's. The tap goes on (and so does the service's watchdog); the kit is said to be silent.
void Tap::checkSilence()
{
    // m_lastFrame is the last frame or the link's opening, so a link that never brings a frame
    // turns silent kitSilenceSeconds after it opened; a setting of 5 means 5,000,000 µs.
    const qint64 silent = micros() - m_lastFrame;
    if (!m_state.kitUp || m_state.kitSilent
        || silent < qint64(m_options.kitSilenceSeconds) * 1000000)
        return;
    m_state.kitSilent = true;
    note(QStringLiteral("kit silent for %1 s: its link is open, but no frame came")
             .arg(silent / 1000000));
    changeState();
}

void Tap::everySecond()
{
    checkSilence();
    m_analysis.expire(micros());
    // An address that sent within its share is forgotten once no viewer of it is left: the
    // table holds only addresses that are connected or flooding.
    const QList<QHostAddress> connected = m_viewers.values();
    for (auto budget = m_budgets.begin(); budget != m_budgets.end();) {
        // A budget with bytes left at the second's end was not exceeded, so its flood flag clears;
        // one spent down to 0 stays flooding. Every budget is then refilled to 132.
        if (budget->left > 0)
            budget->flooding = false;
        budget->left = ViewerBytesPerSecond;
        // An entry still flooding outlives its viewers, so reconnecting from that address does not
        // start a fresh budget.
        if (!budget->flooding && !connected.contains(budget.key()))
            budget = m_budgets.erase(budget);
        else
            ++budget;
    }

    const StreamAnalysis::Totals &now = m_analysis.totals();
    Second &s = m_thisSecond;
    // Analysis totals only grow, and this second's counts are their differences from the totals
    // kept at the last tick. Example: 1200 frames now and 1180 then give 20.
    s.frames = now.frames - m_lastTotals.frames;
    s.bytes = now.bytes - m_lastTotals.bytes;
    s.junk = now.junk - m_lastTotals.junk;
    s.commands = now.commands - m_lastTotals.commands;
    for (auto it = now.tags.cbegin(); it != now.tags.cend(); ++it) {
        const StreamAnalysis::TagTotals before = m_lastTotals.tags.value(it.key());
        if (it->frames == before.frames)
            continue;
        TagSecond &tag = s.tags[it.key()];
        tag.frames = it->frames - before.frames;
        tag.inconsistent = it->inconsistent - before.inconsistent;
        tag.measured = it->measured - before.measured;
        tag.verdict = layoutVerdict({ tag.frames, tag.inconsistent, tag.measured });
    }
    s.viewers = int(m_viewers.size());
    s.state = m_state;
    // Health is gathered from every output before any output is handed the second, so each one
    // sees all of it.
    for (const auto &output : m_outputs)
        s.health << output->health();
    for (const auto &output : m_outputs)
        output->second(s);
    m_lastTotals = now;
    m_thisSecond = Second();
}

void Tap::finish()
{
    // finish() runs once: a kit lost without retry finishes, and the destructor calls it again.
    if (m_finished)
        return;
    m_finished = true;
    m_second.stop();
    for (const auto &output : m_outputs) {
        output->finish();
        // What each file holds, so that a stop by Ctrl+C says where the run went.
        const Written written = output->written();
        // With one file, its path is given; with several, written.path names the last one and its
        // folder is given as where they went.
        if (written.files == 1)
            note(QStringLiteral("wrote %1: %2 frames, %3 bytes")
                     .arg(written.path)
                     .arg(written.frames)
                     .arg(written.bytes));
        else if (written.files > 1)
            note(QStringLiteral("wrote %1 files into %2, the last %3: %4 frames, %5 bytes in all")
                     .arg(written.files)
                     .arg(QFileInfo(written.path).path(), written.path)
                     .arg(written.frames)
                     .arg(written.bytes));
    }
}

void Tap::reload()
{
    for (const auto &output : m_outputs)
        output->reload();
}

void Tap::note(const QString &line)
{
    m_err << "tap: " << line << Qt::endl;
}
