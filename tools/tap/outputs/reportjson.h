#ifndef REPORTJSON_H
#define REPORTJSON_H

#include "analysis/analysis.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>

// The one JSON shape of a report that the tap hands to other software, over MQTT and to the
// browser: metres, as the field's systems use, with the tag's position, each anchor with its
// range and residual, and the quality of the tap's own fit.
namespace reportjson {

// A time as the JSON gives it: ISO 8601 UTC to the millisecond.
QString isoTime(const QDateTime &time);

// `time` is when the frame arrived.
QByteArray position(const StreamAnalysis::Frame &frame, const QDateTime &time);

// The anchors as the frame reports them: [{"id", "x", "y", "z"}] in metres.
QByteArray anchors(const StreamAnalysis::Frame &frame);

// A configuration command relayed to the kit, with its one-line description.
QByteArray command(const AnchorConfigCommand::Decoded &command, const QDateTime &time);

// A tag entered or left a zone: tag, zone, "enter" or "leave", when, and where, in metres.
QByteArray zoneEvent(const ZoneWatch::Event &event, const QDateTime &time);
QJsonObject zoneEventObject(const ZoneWatch::Event &event, const QDateTime &time);
// The zones a tag is in, as a JSON array of their names.
QByteArray zones(const QStringList &names);
// A tag's last position once it was not heard for the tag timeout: as it was, with
// "stale": true and in no zone.
QByteArray stale(const QByteArray &position);

} // namespace reportjson

#endif // REPORTJSON_H
