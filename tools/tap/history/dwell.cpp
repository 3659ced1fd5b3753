/*
 * Replays enter and leave changes to total each tag's time per zone within a window: places
 * already inside open at `from`, an enter opens a visit, a leave closes it. Results come out
 * ordered by tag, then zone.
 */
#include "dwell.h"

#include <QMap>

#include <algorithm>

namespace dwell {

QList<Stay> stays(const QSet<QPair<int, QString>> &inside, const QList<Change> &changes,
                  qint64 from, qint64 to, const QHash<int, qint64> &lastHeard)
{
    QMap<QPair<int, QString>, Stay> byPlace;
    QMap<QPair<int, QString>, qint64> since; // visits open now
    // A visit ending at or before its start adds no time but still gives its place a Stay.
    const auto close = [&](const QPair<int, QString> &place, qint64 end) {
        const auto open = since.find(place);
        if (open == since.end())
            return;
        Stay &stay = byPlace[place];
        stay.tag = place.first;
        stay.zone = place.second;
        if (end > *open) {
            stay.visits << Visit { *open, end };
            stay.ms += end - *open;
        }
        since.erase(open);
    };
    for (const auto &place : inside)
        since.insert(place, from);
    for (const Change &change : changes) {
        if (change.ms < from || change.ms >= to)
            continue;
        const QPair<int, QString> place { change.tag, change.zone };
        if (change.enter)
            since.insert(place, since.value(place, change.ms));
        else
            close(place, change.ms);
    }
    // A tag last heard after `to` still ends at `to`.
    for (const auto &place : since.keys())
        close(place, std::min(to, lastHeard.value(place.first, to)));
    return byPlace.values();
}

} // namespace dwell
