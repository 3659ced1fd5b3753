/*
 * Simulates a positioning kit: it builds position reports for tags walking among four anchors and
 * sends them to whichever viewers are attached over TCP and, optionally, a pseudo-terminal. The
 * constructor derives the range errors and the kit's configured anchor places from the options.
 * `start` opens the links and starts the clock. Each tick either plays a recording or makes frames
 * to keep up with the rate, and every frame passes through `deliver`, which chops the bytes,
 * applies the drop and hang-up counts and ends the run at the count. A command arriving on either
 * link replaces `m_config`, which later frames use for their anchor coordinates and tag ids.
 */
#include "kitsimulator.h"

#include "tagpath.h"
#include "trilateration.h"

#include <QTextStream>

#include <cmath>

namespace {

// Flow control for full speed: stop making frames while a link still has this much unsent.
constexpr qint64 MaxBacklog = 64 * 1024;
// How long to wait at the end for links to take the last frames.
constexpr qint64 DrainTimeoutMs = 10000;
// How long both links must stay drained before the run may end.
constexpr qint64 QuietMs = 300;

// The offsets come from a generator of their own, seeded like the frame generator, so a given seed
// always yields the same offsets however many random values the frames use. `bounded` excludes its
// upper end, hence the +1: real offsets fall in 7..21 cm. The bias is added on top for the slot
// whose layout id equals `biased`.
kit::RangeErrorSettings errorSettings(const KitOptions &o)
{
    kit::RangeErrorSettings s;
    s.noiseCm = o.noiseCm;
    s.scalePercent = o.scalePercent;
    s.outliers = o.outliers;
    s.drops = o.drops;
    QRandomGenerator delays(o.seed);
    for (size_t k = 0; k < 4; ++k) {
        if (o.realOffsets)
            s.offsetCm[k]
                = delays.bounded(kit::RealErrors::OffsetMinCm, kit::RealErrors::OffsetMaxCm + 1);
        if (o.layout[k].id == o.biased)
            s.offsetCm[k] += o.biasCm;
    }
    // Tag 0 keeps offset 0, since the other tags' offsets are relative to the first tag.
    for (size_t t = 1; o.realOffsets && t < s.tagOffsetCm.size(); ++t)
        s.tagOffsetCm[t]
            = delays.bounded(-kit::RealErrors::TagOffsetCm, kit::RealErrors::TagOffsetCm + 1);
    return s;
}

} // namespace

// The configured anchors start as the physical layout, with the misplaced one shifted, so the kit
// solves from wrong coordinates until a command replaces them.
KitSimulator::KitSimulator(const KitOptions &options, QTextStream &out)
    : m_options(options)
    , m_out(out)
    , m_random(options.seed)
    , m_errors(errorSettings(options))
{
    m_config.anchors = options.layout;
    for (kit::Anchor &a : m_config.anchors) {
        if (a.id == options.misplaced) {
            a.x += options.misplacement[0];
            a.y += options.misplacement[1];
            a.z += options.misplacement[2];
        }
    }
    // Base tag id. Each further tag reports the next id, and a command replaces this along with
    // the anchors.
    m_config.tagId = 5;

    connect(&m_tcp, &TcpEndpoint::said, this, &KitSimulator::say);
    connect(&m_pty, &PtyEndpoint::said, this, &KitSimulator::say);
    const auto apply = [this](const kit::Command &command) { m_config = command; };
    connect(&m_tcp, &TcpEndpoint::commandReceived, this, apply);
    connect(&m_pty, &PtyEndpoint::commandReceived, this, apply);
    // The per-session count restarts when the TCP endpoint empties, so `dropAfter` counts frames
    // per session rather than per run.
    connect(&m_tcp, &TcpEndpoint::emptied, this, [this] { m_sentThisSession = 0; });
    m_clock.setTimerType(Qt::PreciseTimer);
    connect(&m_clock, &QTimer::timeout, this, &KitSimulator::tick);
}

bool KitSimulator::start(QString *error)
{
    if (!m_tcp.listen(m_options.host, m_options.port, error))
        return false;
    say(QStringLiteral("listening: %1:%2").arg(m_options.host.toString()).arg(serverPort()));

    if (m_options.serial && !m_pty.open(error))
        return false;
    if (!m_options.replay.isEmpty()) {
        if (!m_replay.load(
                m_options.replay, [this](const QString &line) { say(line); }, error))
            return false;
        // A replay paces itself from the recording's timestamps, so the clock only polls it every
        // millisecond.
        m_replaying = true;
        m_clock.start(1);
        return true;
    }

    // Above 200 Hz several frames go out per tick, so the timer never runs faster than that.
    const double interval = m_options.rate > 0 ? 1000.0 / m_options.rate : 0;
    // With rate 10 the interval is 100 ms, capped at 5. `tick` then runs every 5 ms and sends only
    // frames that are due. Rate 0 gives a 0 ms timer that runs whenever the event loop is idle.
    m_clock.start(int(qBound(0.0, interval, 5.0)));
    return true;
}

bool KitSimulator::anyoneAttached() const
{
    return m_tcp.hasClients() || m_pty.ready();
}

bool KitSimulator::hasBacklog() const
{
    return m_pty.backlog() > MaxBacklog || m_tcp.backlog() > MaxBacklog;
}

void KitSimulator::tick()
{
    if (m_finishing)
        return;
    // With no viewer the pacing resets and a replay pauses, so frames go out only while someone is
    // attached.
    if (!anyoneAttached()) {
        m_sentSinceAttach = 0;
        m_replay.pause();
        return;
    }
    if (m_replaying) {
        const bool done = m_replay.play(
            m_options.speed, [this] { return !m_finishing && !hasBacklog(); },
            [this](const QByteArray &bytes, qint64 frames) { deliver(bytes, frames); });
        if (done && !m_options.loop && !m_finishing) {
            say(QStringLiteral("replay: done"));
            finishSending();
        }
        return;
    }
    if (m_sentSinceAttach == 0)
        m_since.start();
    // Frames that should be out since attach, counting one at the attach instant. At rate 10, 250
    // ms in, due is 2 + 1 = 3. At rate 0, each tick allows up to 64 more, limited by the backlog.
    qint64 due = m_options.rate > 0 ? qint64(m_since.elapsed() * m_options.rate / 1000.0) + 1
                                    : m_sentSinceAttach + 64;
    while (m_sentSinceAttach < due && !m_finishing && !hasBacklog())
        sendFrame();
}

// Tags take turns frame by frame: with 3 tags, frame 7 belongs to tag 1. At rate 0 the time runs
// at the default rate, so frame 25 is at 2.5 s.
kit::Scene KitSimulator::sceneAt(qint64 index)
{
    const int tag = int(index % m_options.tags);
    // The tags walk by the frames' time, not by their count, whatever the rate.
    const double seconds
        = double(index) / (m_options.rate > 0 ? m_options.rate : KitOptions::DefaultRate);
    const std::array<int, 3> truth = kit::tagPosition(
        seconds, tag, m_options.layout, m_options.path, m_options.tagHeight, m_options.walkSpeed);
    kit::Scene scene;
    scene.anchors = m_config.anchors;
    // Tag ids wrap at 8 bits.
    scene.tagId = (m_config.tagId + tag) & 0xFF;
    tools::Ranges ranges;
    tools::Anchors configured;
    for (size_t k = 0; k < 4; ++k) {
        // Distances go to where the anchors physically stand, not to the configured coordinates.
        const kit::Anchor &a = m_options.layout[k];
        const double distance
            = std::sqrt(std::pow(a.x - truth[0], 2.0) + std::pow(a.y - truth[1], 2.0)
                        + std::pow(a.z - truth[2], 2.0));
        const kit::RangeErrors::Range range = m_errors.measure(k, distance, m_random, size_t(tag));
        scene.ranges[k] = range.reported;
        // The fix uses the measured range even when the frame reports the range as dropped (0).
        ranges[k] = range.measured;
        configured[k] = { double(scene.anchors[k].x), double(scene.anchors[k].y),
                          double(scene.anchors[k].z) };
    }
    // What the kit reports is its own solution from the coordinates it was told.
    const tools::Fix fix = tools::trilaterate(configured, ranges, tools::startBelow(configured));
    // Clamped to the 16-bit signed range the report carries.
    const auto cm = [](double v) { return int(qBound(-32768.0, std::round(v), 32767.0)); };
    scene.tagX = cm(fix.position.x());
    scene.tagY = cm(fix.position.y());
    scene.tagZ = cm(fix.position.z());
    return scene;
}

QByteArray KitSimulator::junk()
{
    // Junk never holds the start byte, so it cannot forge a frame: every frame the viewer
    // finds is one that was sent.
    QByteArray bytes(int(m_random.bounded(1, 61)), '\0');
    for (char &c : bytes) {
        do
            c = char(m_random.bounded(256));
        while (c == '7');
    }
    return bytes;
}

QList<QByteArray> KitSimulator::pieces(const QByteArray &bytes)
{
    // Chopped into pieces of 1 to 26 bytes. `mid` shortens the last piece, so a 52-byte frame
    // might go out as 10, 26 and 16 bytes.
    if (!m_options.chop)
        return { bytes };
    QList<QByteArray> out;
    for (int at = 0; at < bytes.size();) {
        const int size = int(m_random.bounded(1, 27));
        out << bytes.mid(at, size);
        at += size;
    }
    return out;
}

void KitSimulator::sendFrame()
{
    // Indexed by the total sent, so the walk continues where it stopped after a viewer reattaches.
    const QByteArray frame = kit::encodeReport(sceneAt(m_sent));
    QByteArray bytes = frame;
    if (m_options.garbage > 0 && m_random.generateDouble() < m_options.garbage)
        bytes.prepend(junk());
    // The hex line shows the frame without any junk in front of it.
    if (m_options.printFrames)
        say(QString::fromLatin1(frame.toHex()));
    deliver(bytes, 1);
}

// Sends `bytes`, which complete `frames` frames, to every attached viewer; the fault options
// and --count go by frames.
void KitSimulator::deliver(const QByteArray &bytes, qint64 frames)
{
    const QList<QByteArray> parts = pieces(bytes);
    if (m_tcp.hasClients()) {
        m_tcp.write(parts, m_options.chop);
        // Each link's fault counter advances only while that link is attached.
        if (m_options.dropAfter > 0 && (m_sentThisSession += frames) >= m_options.dropAfter) {
            m_sentThisSession = 0;
            m_tcp.dropClients();
        }
    }
    if (m_pty.ready()) {
        for (const QByteArray &part : parts)
            m_pty.write(part);
        if (m_options.hangupAfter > 0 && (m_sentThisPlug += frames) >= m_options.hangupAfter) {
            m_sentThisPlug = 0;
            m_pty.hangUp();
        }
    }

    m_sent += frames;
    m_sentSinceAttach += frames;
    // A negative count sends without end.
    if (m_options.count >= 0 && m_sent >= m_options.count)
        finishSending();
}

void KitSimulator::finishSending()
{
    // From now on `tick` returns at once and the replay's `canSend` refuses.
    m_finishing = true;
    m_clock.stop();
    finishWhenDrained();
}

void KitSimulator::finishWhenDrained()
{
    QElapsedTimer waited;
    waited.start();
    auto *poll = new QTimer(this);
    // Polls every 10 ms. It closes once the links have stayed drained for `QuietMs`, or after
    // `DrainTimeoutMs` regardless.
    connect(poll, &QTimer::timeout, this, [this, poll, waited] {
        const bool drained = m_pty.drained() && m_tcp.backlog() == 0;
        // The terminal layer hands bytes on in the background, so an empty queue must stay
        // empty for a while before closing the master cannot lose the last of them.
        if (!drained)
            m_quiet.invalidate();
        else if (!m_quiet.isValid())
            m_quiet.start();
        if (!(drained && m_quiet.elapsed() >= QuietMs) && waited.elapsed() < DrainTimeoutMs)
            return;
        poll->stop();
        m_tcp.disconnectAll();
        emit finished();
    });
    poll->start(10);
}

void KitSimulator::say(const QString &line)
{
    // Flushed per line, so the log shows at once even when the output is piped.
    m_out << line << '\n';
    m_out.flush();
}
