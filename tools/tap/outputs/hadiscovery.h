#ifndef HADISCOVERY_H
#define HADISCOVERY_H

#include <QByteArray>
#include <QList>
#include <QString>

// Retained discovery configs by which a home-automation hub that speaks MQTT discovery finds
// the kit and its tags: one device per kit, a connectivity sensor for the kit link, and per tag
// x, y and z in metres (the track's when tracking), when tracking its sigma, and with a site's
// zones the zone it is in.
namespace hadiscovery {

struct Settings
{
    bool enabled = false;
    bool clear = false; // clear what was published before
    QString prefix = QStringLiteral("homeassistant"); // the hub's discovery prefix
    QString kitName; // names the device and every unique id
    QString tapPrefix; // where the tap publishes: its status and position topics
    bool tracking = true;
    bool zones = false; // the site has zones: a sensor per tag gives its zone
};

struct Config
{
    QString topic; // absolute
    QByteArray payload; // empty clears it
};

QList<Config> kitConfigs(const Settings &settings);
QList<Config> tagConfigs(const Settings &settings, int tag);
// Empty payloads for every config the kit and any tag could have had.
QList<Config> clearAll(const Settings &settings);
// Empty payloads for the configs an earlier run may have left that this one does not publish:
// a sigma without tracking, a zone without a site.
QList<Config> clearUnused(const Settings &settings);

} // namespace hadiscovery

#endif // HADISCOVERY_H
