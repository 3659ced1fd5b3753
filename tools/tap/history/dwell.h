#ifndef DWELL_H
#define DWELL_H

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

// How long each tag spent in each zone, from its enter and leave events: the history's
// answer and the summary of a recording come from here alike. Times in ms.
namespace dwell {

struct Change
{
    qint64 ms = 0;
    int tag = 0;
    QString zone;
    bool enter = true;
};

struct Visit
{
    qint64 from = 0;
    qint64 to = 0;
};

struct Stay
{
    int tag = 0;
    QString zone;
    qint64 ms = 0; // in all
    QList<Visit> visits;
};

// The stays within [from, to): `inside` holds what each tag was in at `from`, `changes` what
// happened after, oldest first. A visit still open at the end ends at `to`, or when its tag
// was last heard if `lastHeard` says so. By tag, then zone.
QList<Stay> stays(const QSet<QPair<int, QString>> &inside, const QList<Change> &changes,
                  qint64 from, qint64 to, const QHash<int, qint64> &lastHeard = {});

} // namespace dwell

#endif // DWELL_H
