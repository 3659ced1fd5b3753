#ifndef OUTPUT_H
#define OUTPUT_H

#include "analysis/analysis.h"
#include "capture.h"
#include "report.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

// What the tap knows of the kit and of its own recording.
struct TapState
{
    bool kitUp = false;
    // The kit link is up, but no frame came for the kit silence.
    bool kitSilent = false;
    // A file the tap was recording into could not be written: it stopped.
    bool recordingStopped = false;
};

// What a file output wrote while the tap ran.
struct Written
{
    QString path; // the file, or the last of them
    int files = 0;
    qint64 frames = 0;
    qint64 bytes = 0;
};

// One tag over the last second.
struct TagSecond
{
    qint64 frames = 0;
    qint64 inconsistent = 0;
    qint64 measured = 0; // frames with a range
    double worstRms = 0;
    double gdop = 0;
    // The track's 1-sigma horizontal uncertainty at the second's last frame; negative when
    // not tracked.
    double trackSigma = -1;
    Verdict verdict = Verdict::Consistent;
};

// What passed the tap in the last second.
struct Second
{
    qint64 frames = 0;
    qint64 bytes = 0;
    qint64 junk = 0;
    qint64 commands = 0;
    QMap<int, TagSecond> tags; // only the tags heard from
    int viewers = 0;
    qint64 droppedReadOnly = 0;
    qint64 droppedFlood = 0;
    qint64 droppedNoKit = 0;
    TapState state;
    // What the outputs say of themselves, for a person.
    QStringList health;
};

// Somewhere the tap hands what passes it: a file, a broker, browsers, the terminal. Every
// call is made on the tap's thread; an output does nothing where it has nothing to do.
class Output
{
public:
    virtual ~Output() = default;

    // Opens what the output needs; false, with one line in `error`, when it cannot.
    virtual bool start(QString *error)
    {
        Q_UNUSED(error)
        return true;
    }
    // Bytes that crossed the tap, as they arrived.
    virtual void traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes)
    {
        Q_UNUSED(micros)
        Q_UNUSED(direction)
        Q_UNUSED(bytes)
    }
    virtual void frame(const Report &report) { Q_UNUSED(report) }
    // A configuration command relayed to the kit at `time`.
    virtual void command(const QDateTime &time, const AnchorConfigCommand::Decoded &command)
    {
        Q_UNUSED(time)
        Q_UNUSED(command)
    }
    // A tag entered or left a zone, settled at `time`.
    virtual void zone(const ZoneWatch::Event &event, const QDateTime &time)
    {
        Q_UNUSED(event)
        Q_UNUSED(time)
    }
    // A tag was not heard for the tag timeout, which ran out at `time`; its frames, if any come
    // again, tell that it is back.
    virtual void tagGone(int tag, const QDateTime &time)
    {
        Q_UNUSED(tag)
        Q_UNUSED(time)
    }
    // The kit link, its silence or the recording changed; `why` says how, when the link was
    // lost.
    virtual void state(qint64 micros, const TapState &state, const QString &why)
    {
        Q_UNUSED(micros)
        Q_UNUSED(state)
        Q_UNUSED(why)
    }
    // Once a second, after every output's health has been gathered.
    virtual void second(const Second &second) { Q_UNUSED(second) }
    // What the status line says of this output.
    virtual QStringList health() const { return {}; }
    // The files it reads were changed, as SIGHUP says: read them again.
    virtual void reload() { }
    // The tap stops: flush and close.
    virtual void finish() { }
    // What it wrote, for the line said when the tap stops; no files for an output that writes
    // none.
    virtual Written written() const { return {}; }

    // Set by the tap: when its clock, which every `micros` counts on, started, in Unix
    // microseconds.
    qint64 clockStartUnixMicros = 0;
    // Set by the tap. A line for the person running it; and, from a file output, why it can
    // no longer write, said once.
    std::function<void(const QString &line)> say = [](const QString &) {};
    std::function<void(const QString &why)> failed = [](const QString &) {};
    // A file output that failed writes again.
    std::function<void()> resumed = [] {};
};

#endif // OUTPUT_H
