#ifndef ZONEWATCH_H
#define ZONEWATCH_H

#include "site.h"

#include <QHash>
#include <QList>
#include <QStringList>

#include <vector>

// Which zones each tag is in, with a dwell before "enter" and a grace before "leave", so that
// a tag standing on a border does not flicker in and out.
class ZoneWatch
{
public:
    struct Event
    {
        int tag = 0;
        QString zone;
        bool enter = true; // or leave
        qint64 micros = 0; // when the dwell or grace ran out
        geometry::Point at; // metres
        // A leave because the tag was not heard for this many seconds; 0 for one it walked.
        double unheard = 0;
    };

    explicit ZoneWatch(QList<Site::Zone> zones = {});

    bool isEmpty() const { return m_zones.isEmpty(); }
    // The tag was at `at` (metres) at `micros`; the events that this settles, in the order of
    // the zones.
    QList<Event> update(int tag, qint64 micros, const geometry::Point &at);
    // The tag went silent at `micros`, `seconds` after it was last heard: it leaves every zone
    // it is in, and enters again only through the dwell.
    QList<Event> forget(int tag, qint64 micros, double seconds);
    // The zones the tag is in, in the order of the site file.
    QStringList zonesOf(int tag) const;

private:
    struct Zone
    {
        Site::Zone site;
        double left, right, bottom, top; // its bounds, to skip the zones far away
    };
    struct State
    {
        bool inside = false;
        qint64 since = -1; // when the tag's side last differed from `inside`; -1 while it agrees
    };

    QList<Zone> m_zones;
    QHash<int, std::vector<State>> m_tags;
    QHash<int, geometry::Point> m_lastAt; // where each tag was last
};

#endif // ZONEWATCH_H
