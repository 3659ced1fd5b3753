#ifndef HISTORYROWS_H
#define HISTORYROWS_H

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// What the history keeps, as values: times in milliseconds since 1970 UTC, lengths in mm.
namespace history {

// A tag's track (or, untracked, the kit's fix) at one moment. `dt` is how long, in ms, the tag
// was taken to stand there: the time since its last row, capped, so that seconds per place
// add up without reading neighbours.
struct TrackRow
{
    qint64 ms = 0;
    int tag = 0;
    int x = 0, y = 0, z = 0;
    int sigma = -1; // none when untracked
    int vx = 0, vy = 0; // mm/s
    int dt = 0;
    QStringList zones;
};

struct EventRow
{
    qint64 ms = 0;
    int tag = 0;
    QString zone;
    bool enter = true;
    int x = 0, y = 0;
    double unheard = 0; // seconds; a leave because the tag went unheard
};

// The kit's link, or the recording, changed.
struct StateRow
{
    enum class Of { Kit, Recording };
    qint64 ms = 0;
    Of of = Of::Kit;
    QString state; // kit: up, lost, silent; recording: stopped, resumed
    QString why;
};

// What goes to the store at once, in one transaction.
struct Batch
{
    QVector<TrackRow> track;
    QVector<EventRow> events;
    QVector<StateRow> states;
    qint64 calibrationMs = 0;
    QByteArray calibration; // the JSON of the calibration in use, when it starts

    bool isEmpty() const
    {
        return track.isEmpty() && events.isEmpty() && states.isEmpty() && calibration.isEmpty();
    }
    int size() const { return int(track.size() + events.size() + states.size()); }
    void append(Batch &&more)
    {
        track += more.track;
        events += more.events;
        states += more.states;
        if (!more.calibration.isEmpty()) {
            calibration = more.calibration;
            calibrationMs = more.calibrationMs;
        }
    }
};

} // namespace history

#endif // HISTORYROWS_H
