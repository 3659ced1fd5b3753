#ifndef MQTTTOPICS_H
#define MQTTTOPICS_H

#include <QString>

// Every topic the tap publishes below its prefix, and the words of its status topic: named
// here only, so that what consumers subscribe to cannot drift.
namespace mqtt {

inline QString statusTopic()
{
    return QStringLiteral("status");
}
inline QString anchorsTopic()
{
    return QStringLiteral("anchors");
}
inline QString commandTopic()
{
    return QStringLiteral("command");
}
inline QString recordingTopic()
{
    return QStringLiteral("recording");
}
inline QString positionTopic(int tag)
{
    return QStringLiteral("tag/%1/position").arg(tag);
}
inline QString zonesTopic(int tag)
{
    return QStringLiteral("tag/%1/zones").arg(tag);
}
inline QString eventsTopic()
{
    return QStringLiteral("events");
}
// Whether tag TAG is heard: online, or offline once it was not heard for the tag timeout.
inline QString tagAvailabilityTopic(int tag)
{
    return QStringLiteral("tag/%1/availability").arg(tag);
}

// The status topic: the tap runs with its kit; its kit link is open but no frame comes; its
// kit link is down; it has stopped, or died (the broker's last will). A tag's availability
// says online or offline.
constexpr const char *Online = "online";
constexpr const char *Silent = "silent";
constexpr const char *KitLost = "kit-lost";
constexpr const char *Offline = "offline";
// The recording topic, with --record or --csv: writing; a file could not be written.
constexpr const char *Recording = "recording";
constexpr const char *Stopped = "stopped";

} // namespace mqtt

#endif // MQTTTOPICS_H
