/*
 * Turns a stream of tag positions into enter and leave events for the site's zones, so that a tag
 * must stay on its new side for the zone's dwell (entering) or grace (leaving) before anything is
 * told. The constructor keeps each zone with its outline's bounding box. `update` keeps, per tag,
 * one state for each zone in the same order as `m_zones`, and emits an event when a pending change
 * has lasted long enough. `forget` emits a leave for each zone a silent tag was in and drops its
 * states, while `zonesOf` only reads them.
 */
#include "zonewatch.h"

#include <algorithm>
#include <cmath>

ZoneWatch::ZoneWatch(QList<Site::Zone> zones)
{
    for (Site::Zone &zone : zones) {
        // The bounds start at the infinities so the first point sets all four; an outline with no
        // points keeps left above right, and its box then holds no point at all.
        Zone z { zone, INFINITY, -INFINITY, INFINITY, -INFINITY };
        for (const geometry::Point &p : zone.outline) {
            z.left = std::min(z.left, p.x);
            z.right = std::max(z.right, p.x);
            z.bottom = std::min(z.bottom, p.y);
            z.top = std::max(z.top, p.y);
        }
        m_zones << z;
    }
}

QList<ZoneWatch::Event> ZoneWatch::update(int tag, qint64 micros, const geometry::Point &at)
{
    QList<Event> events;
    m_lastAt.insert(tag, at);
    std::vector<State> &states = m_tags[tag];
    // A tag seen for the first time gets one default state per zone: outside, with nothing
    // pending.
    states.resize(size_t(m_zones.size()));
    for (int i = 0; i < m_zones.size(); ++i) {
        const Zone &zone = m_zones[i];
        State &state = states[size_t(i)];
        const bool inside = at.x >= zone.left && at.x <= zone.right && at.y >= zone.bottom
            && at.y <= zone.top && geometry::contains(zone.site.outline, at);
        // Agreeing again cancels a pending change, so a tag that steps back before the wait ends
        // must start its wait over.
        if (inside == state.inside) {
            state.since = -1;
            continue;
        }
        if (state.since < 0)
            state.since = micros;
        const double wait = inside ? zone.site.dwell : zone.site.grace;
        // With a dwell of 1 s and a change first seen at 2,000,000 µs, the enter comes from the
        // first update at or after 3,000,000 µs.
        if (double(micros - state.since) < wait * 1e6)
            continue;
        state.inside = inside;
        state.since = -1;
        events << Event { tag, zone.site.name, inside, micros, at };
    }
    return events;
}

QList<ZoneWatch::Event> ZoneWatch::forget(int tag, qint64 micros, double seconds)
{
    QList<Event> events;
    const auto states = m_tags.find(tag);
    if (states == m_tags.end())
        return events;
    for (int i = 0; i < int(states->size()); ++i) {
        if ((*states)[size_t(i)].inside)
            events << Event {
                tag, m_zones[i].site.name, false, micros, m_lastAt.value(tag), seconds
            };
    }
    m_tags.erase(states);
    return events;
}

QStringList ZoneWatch::zonesOf(int tag) const
{
    QStringList names;
    const auto states = m_tags.constFind(tag);
    if (states == m_tags.constEnd())
        return names;
    for (int i = 0; i < int(states->size()); ++i) {
        if ((*states)[size_t(i)].inside)
            names << m_zones[i].site.name;
    }
    return names;
}
