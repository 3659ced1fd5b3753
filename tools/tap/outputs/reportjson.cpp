/*
 * Renders analysis frames, configuration commands and zone events as compact JSON. Lengths arrive
 * in centimetres and leave as metres rounded to four decimals through `metres()`. Times are UTC
 * with milliseconds and a trailing Z. `position()` is the full per-frame document; `anchors()`
 * emits the same anchor list without ranges. `stale()` rewrites an already-made position document.
 */
#include "reportjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace reportjson {

namespace {

// Centimetres as metres, without the binary noise of dividing by 100.
double metres(double cm)
{
    // Rounding `cm*100` to an integer and dividing by 10000 keeps four decimals. For example,
    // 123.456 cm gives round(12345.6) = 12346, then 1.2346 m.
    return std::round(cm * 100) / 10000;
}

QJsonArray anchorArray(const StreamAnalysis::Frame &frame, bool withRanges)
{
    QJsonArray list;
    // One object for each of the AnchorCount anchor slots. Range and residual are added only when
    // asked, so `anchors()` lists positions alone.
    for (size_t k = 0; k < size_t(StreamAnalysis::AnchorCount); ++k) {
        QJsonObject anchor { { "id", frame.anchorId[k] },
                             { "x", metres(frame.anchor[k][0]) },
                             { "y", metres(frame.anchor[k][1]) },
                             { "z", metres(frame.anchor[k][2]) } };
        if (withRanges) {
            anchor.insert(QStringLiteral("range"), metres(frame.range[k]));
            anchor.insert(QStringLiteral("residual"), metres(frame.residual[k]));
        }
        list << anchor;
    }
    return list;
}

} // namespace

QString isoTime(const QDateTime &time)
{
    // Converting to UTC first makes the literal Z correct, and `zzz` pads milliseconds to three
    // digits.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QByteArray position(const StreamAnalysis::Frame &frame, const QDateTime &time)
{
    // These keys are always present; quality, track and zones are added only when the frame has
    // them. gdop is rounded to two decimals directly, not through `metres()`, so 1.2345 becomes
    // 1.23.
    QJsonObject object {
        { "time", isoTime(time) },
        { "seq", frame.seq },
        { "tag", frame.tagId },
        { "x", metres(frame.tag[0]) },
        { "y", metres(frame.tag[1]) },
        { "z", metres(frame.tag[2]) },
        { "anchors", anchorArray(frame, true) },
    };
    // Without a range measured, the fit would only be the kit's own fix: nothing to judge.
    if (frame.measured > 0)
        object.insert(QStringLiteral("quality"),
                      QJsonObject { { "rms", metres(frame.rms) },
                                    { "gdop", std::round(frame.gdop * 100) / 100 } });
    // Track appears only for tracked frames. Its velocity has x and y only, and every track value
    // goes through `metres()`.
    if (frame.tracked)
        object.insert(QStringLiteral("track"),
                      QJsonObject { { "x", metres(frame.track[0]) },
                                    { "y", metres(frame.track[1]) },
                                    { "z", metres(frame.track[2]) },
                                    { "vx", metres(frame.velocity[0]) },
                                    { "vy", metres(frame.velocity[1]) },
                                    { "sigma", metres(frame.trackSigma) } });
    // Zones are left out entirely rather than written as an empty array.
    if (!frame.zones.isEmpty())
        object.insert(QStringLiteral("zones"), QJsonArray::fromStringList(frame.zones));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray anchors(const StreamAnalysis::Frame &frame)
{
    return QJsonDocument(anchorArray(frame, false)).toJson(QJsonDocument::Compact);
}

QByteArray command(const AnchorConfigCommand::Decoded &command, const QDateTime &time)
{
    QJsonArray list;
    // One object per command row: the id comes from `rows[k]` and the coordinates from
    // `centimetres[k]`.
    for (size_t k = 0; k < size_t(AnchorConfigCommand::AnchorCount); ++k) {
        const auto &cm = command.centimetres[k];
        list << QJsonObject { { "id", command.rows[k] },
                              { "x", metres(cm[0]) },
                              { "y", metres(cm[1]) },
                              { "z", metres(cm[2]) } };
    }
    const QJsonObject object { { "time", isoTime(time) },
                               { "tag", command.tagId },
                               { "anchors", list },
                               { "text", AnchorConfigCommand::describe(command) } };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject zoneEventObject(const ZoneWatch::Event &event, const QDateTime &time)
{
    // Zone points are in metres, so multiplying by 100 feeds `metres()` centimetres. For example,
    // 1.23456 m becomes 123.456, then 1.2346.
    QJsonObject object { { "time", isoTime(time) },
                         { "tag", event.tag },
                         { "zone", event.zone },
                         { "event", event.enter ? "enter" : "leave" },
                         { "x", metres(event.at.x * 100) },
                         { "y", metres(event.at.y * 100) } };
    // `why` is only added when the tag went unheard. The 'g' format with 6 significant digits
    // prints 12.5 as 12.5 and 30 as 30.
    if (event.unheard > 0)
        object.insert(QStringLiteral("why"),
                      QStringLiteral("not heard for %1 s").arg(event.unheard, 0, 'g', 6));
    return object;
}

QByteArray zoneEvent(const ZoneWatch::Event &event, const QDateTime &time)
{
    return QJsonDocument(zoneEventObject(event, time)).toJson(QJsonDocument::Compact);
}

QByteArray zones(const QStringList &names)
{
    // An empty list gives [].
    return QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact);
}

QByteArray stale(const QByteArray &position)
{
    // If `position` is not a JSON object, `object()` is empty and the result is just
    // {"stale":true}.
    QJsonObject object = QJsonDocument::fromJson(position).object();
    object.insert(QStringLiteral("stale"), true);
    // Only zones are removed; every other key of the position is kept as it was.
    object.remove(QStringLiteral("zones"));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace reportjson
