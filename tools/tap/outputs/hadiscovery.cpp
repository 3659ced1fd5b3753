#include "hadiscovery.h"

#include "link/positionreport.h"
#include "mqtttopics.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace hadiscovery {

namespace {

// The kit's part of every id. Node and object ids take letters, digits, _ and - only; a name
// with anything else gets a hash of its bytes beside the readable rest, so that two kits
// whose names differ only there ("Склад", "Кухня") never share an id.
QString kitId(const QString &kitName)
{
    static const QRegularExpression other(QStringLiteral("[^A-Za-z0-9_-]+"));
    QString slug = kitName;
    slug.replace(other, QStringLiteral("_"));
    if (slug == kitName)
        return slug;
    const QByteArray hash
        = QCryptographicHash::hash(kitName.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    return slug + QLatin1Char('_') + QString::fromLatin1(hash);
}

QString objectId(const Settings &s, const QString &what)
{
    return QStringLiteral("zorvan_%1_%2").arg(kitId(s.kitName), what);
}

QString configTopic(const Settings &s, const QString &component, const QString &what)
{
    return QStringLiteral("%1/%2/%3/%4/config")
        .arg(s.prefix, component, objectId(s, QStringLiteral("kit")), what);
}

// The tap is there while it runs, whether or not the kit link is up.
QJsonObject tapAvailability(const Settings &s)
{
    return {
        { "topic", s.tapPrefix + '/' + mqtt::statusTopic() },
        { "value_template",
          QStringLiteral("{{ 'offline' if value == '%1' else 'online' }}").arg(mqtt::Offline) }
    };
}

// What every config of this kit shares: its device, and availability from the tap's status
// and, for a tag's, from whether the tag is heard.
QJsonObject common(const Settings &s, const QString &what, const QString &name, int tag = -1)
{
    QJsonArray availability { tapAvailability(s) };
    if (tag >= 0)
        availability << QJsonObject { { "topic",
                                        s.tapPrefix + '/' + mqtt::tagAvailabilityTopic(tag) } };
    return {
        { "unique_id", objectId(s, what) },
        { "name", name },
        { "availability", availability },
        { "availability_mode", QStringLiteral("all") },
        { "device",
          QJsonObject { { "identifiers", QJsonArray { objectId(s, QStringLiteral("kit")) } },
                        { "name", QStringLiteral("Zorvan %1").arg(s.kitName) },
                        { "manufacturer", QStringLiteral("Zorvan") },
                        { "model", QStringLiteral("positioning kit") } } },
    };
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QStringList tagParts(bool tracking)
{
    QStringList parts { QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z") };
    if (tracking)
        parts << QStringLiteral("sigma");
    return parts;
}

} // namespace

QList<Config> kitConfigs(const Settings &s)
{
    QJsonObject link = common(s, QStringLiteral("kit_link"), QStringLiteral("Kit link"));
    link.insert("state_topic", s.tapPrefix + '/' + mqtt::statusTopic());
    // Frames come: a link open but silent is no link for a consumer of positions.
    link.insert("value_template",
                QStringLiteral("{{ 'ON' if value == '%1' else 'OFF' }}").arg(mqtt::Online));
    link.insert("device_class", QStringLiteral("connectivity"));
    link.insert("entity_category", QStringLiteral("diagnostic"));
    return { { configTopic(s, QStringLiteral("binary_sensor"), QStringLiteral("kit_link")),
               json(link) } };
}

QList<Config> tagConfigs(const Settings &s, int tag)
{
    QList<Config> configs;
    for (const QString &part : tagParts(s.tracking)) {
        const QString what = QStringLiteral("tag%1_%2").arg(tag).arg(part);
        QJsonObject sensor = common(
            s, what, QStringLiteral("Tag %1 %2").arg(tag).arg(part == "sigma" ? "σ" : part), tag);
        sensor.insert("state_topic", s.tapPrefix + '/' + mqtt::positionTopic(tag));
        // The track when there is one: the kit's fix stays in x, y and z.
        sensor.insert("value_template",
                      s.tracking ? QStringLiteral("{{ value_json.track.%1 }}").arg(part)
                                 : QStringLiteral("{{ value_json.%1 }}").arg(part));
        sensor.insert("unit_of_measurement", QStringLiteral("m"));
        sensor.insert("device_class", QStringLiteral("distance"));
        sensor.insert("state_class", QStringLiteral("measurement"));
        sensor.insert("suggested_display_precision", 2);
        configs << Config { configTopic(s, QStringLiteral("sensor"), what), json(sensor) };
    }
    if (s.zones) {
        const QString what = QStringLiteral("tag%1_zone").arg(tag);
        QJsonObject sensor = common(s, what, QStringLiteral("Tag %1 zone").arg(tag), tag);
        const QString zones = s.tapPrefix + '/' + mqtt::zonesTopic(tag);
        sensor.insert("state_topic", zones);
        // Every zone it is in, in the site file's order, within the 255 characters a state
        // holds; "none" outside them all. The list itself is an attribute.
        sensor.insert(
            "value_template",
            QStringLiteral("{{ (value_json | join(', '))[:255] if value_json | length > 0 "
                           "else 'none' }}"));
        sensor.insert("json_attributes_topic", zones);
        sensor.insert("json_attributes_template",
                      QStringLiteral("{{ {'zones': value_json} | tojson }}"));
        sensor.insert("icon", QStringLiteral("mdi:map-marker-radius"));
        configs << Config { configTopic(s, QStringLiteral("sensor"), what), json(sensor) };
    }
    return configs;
}

namespace {

// Empty payloads for the configs of every tag that `all` has and `s` does not: with `all`
// everything, every config the kit could have had.
QList<Config> clearing(const Settings &s, bool everything)
{
    Settings all = s;
    all.tracking = true;
    all.zones = true;
    QList<Config> configs;
    if (everything) {
        for (const Config &config : kitConfigs(all))
            configs << Config { config.topic, {} };
    }
    for (int tag = 0; tag <= PositionReport::MaxId; ++tag) {
        QSet<QString> kept;
        if (!everything) {
            for (const Config &config : tagConfigs(s, tag))
                kept.insert(config.topic);
        }
        for (const Config &config : tagConfigs(all, tag)) {
            if (!kept.contains(config.topic))
                configs << Config { config.topic, {} };
        }
    }
    return configs;
}

} // namespace

QList<Config> clearAll(const Settings &s)
{
    return clearing(s, true);
}

QList<Config> clearUnused(const Settings &s)
{
    return clearing(s, false);
}

} // namespace hadiscovery
