#include "mqttoutput.h"

#include "link/positionreport.h"
#include "mqtttopics.h"
#include "reportjson.h"

#include <cmath>

MqttOutput::MqttOutput(const MqttSettings &settings, double rate, bool recording,
                       const hadiscovery::Settings &discovery)
    : m_settings(settings)
    , m_rate(rate)
    , m_recording(recording)
    , m_status(mqtt::KitLost)
    , m_discovery(discovery)
{
    if (rate > 0) {
        m_tick.setInterval(qMax(1, int(std::lround(1000 / rate))));
        QObject::connect(&m_tick, &QTimer::timeout, [this] { publishLatest(); });
    }
}

MqttOutput::~MqttOutput() = default;

bool MqttOutput::start(QString *error)
{
    m_publisher = std::make_unique<MqttPublisher>(m_settings);
    m_publisher->setStatus(m_status);
    if (!m_publisher->start(error)) {
        m_publisher.reset();
        return false;
    }
    if (!m_publisher->isConnected())
        say(QStringLiteral("the MQTT broker at %1:%2 does not answer (%3); trying again, "
                           "and relaying meanwhile")
                .arg(m_settings.host)
                .arg(m_settings.port)
                .arg(m_publisher->state()));
    // Without recording, an earlier run's word is cleared; a recording that could not start
    // is said to have stopped.
    m_publisher->publish(mqtt::recordingTopic(),
                         !m_recording        ? ""
                             : m_stoppedSaid ? mqtt::Stopped
                                             : mqtt::Recording,
                         Delivery::Retained);
    if (m_discovery.clear)
        announce(hadiscovery::clearAll(m_discovery));
    else if (m_discovery.enabled)
        announce(hadiscovery::clearUnused(m_discovery));
    if (m_discovery.enabled)
        announce(hadiscovery::kitConfigs(m_discovery));
    // An earlier run's zones of a tag not heard this time, or of a site no longer given, would
    // keep the tag in them for good, and its availability would keep it on a hub: both are
    // cleared (a hub watching is told the tag is offline first), and each tag heard publishes
    // its own again.
    for (int tag = 0; tag <= PositionReport::MaxId; ++tag) {
        m_publisher->publish(mqtt::zonesTopic(tag), {}, Delivery::Retained);
        m_publisher->publish(mqtt::tagAvailabilityTopic(tag), mqtt::Offline, Delivery::Retained);
        m_publisher->publish(mqtt::tagAvailabilityTopic(tag), {}, Delivery::Retained);
    }
    if (m_rate > 0)
        m_tick.start();
    return true;
}

void MqttOutput::frame(const Report &report)
{
    if (!m_publisher)
        return;
    const StreamAnalysis::Frame &frame = report.frame;
    if (m_discovery.enabled && !m_announced.contains(frame.tagId)) {
        m_announced.insert(frame.tagId);
        announce(hadiscovery::tagConfigs(m_discovery, frame.tagId));
    }
    // The anchors change only with a command; their JSON is made only then.
    if (!m_anchorsPublished || frame.anchorId != m_anchorIds || frame.anchor != m_anchorPlaces) {
        m_anchorsPublished = true;
        m_anchorIds = frame.anchorId;
        m_anchorPlaces = frame.anchor;
        m_publisher->publish(mqtt::anchorsTopic(), reportjson::anchors(frame), Delivery::Retained);
    }
    // A tag's zones, retained, as soon as it is heard from (clearing an earlier run's) and
    // after each of its events.
    if (m_discovery.zones && !m_zonesOut.contains(frame.tagId)) {
        m_zonesOut.insert(frame.tagId);
        m_publisher->publish(mqtt::zonesTopic(frame.tagId), reportjson::zones(frame.zones),
                             Delivery::Retained);
    }
    if (!m_heard.contains(frame.tagId)) {
        m_heard.insert(frame.tagId);
        m_publisher->publish(mqtt::tagAvailabilityTopic(frame.tagId), mqtt::Online,
                             Delivery::Retained);
    }
    m_lastPosition.insert(frame.tagId, report.json());
    if (m_rate > 0)
        m_latest.insert(frame.tagId, report.json());
    else
        m_publisher->publish(mqtt::positionTopic(frame.tagId), report.json(), Delivery::Retained);
}

void MqttOutput::command(const QDateTime &time, const AnchorConfigCommand::Decoded &command)
{
    if (m_publisher)
        m_publisher->publish(mqtt::commandTopic(), reportjson::command(command, time),
                             Delivery::Event);
}

void MqttOutput::zone(const ZoneWatch::Event &event, const QDateTime &time)
{
    if (!m_publisher)
        return;
    m_publisher->publish(mqtt::eventsTopic(), reportjson::zoneEvent(event, time), Delivery::Event);
    m_zonesOut.remove(event.tag);
}

void MqttOutput::tagGone(int tag, const QDateTime &)
{
    if (!m_publisher)
        return;
    // Its last place, marked stale, in no zone, and its sensors unavailable: a tag whose
    // battery died is nowhere, not where it was.
    m_heard.remove(tag);
    m_latest.remove(tag);
    if (m_lastPosition.contains(tag))
        m_publisher->publish(mqtt::positionTopic(tag), reportjson::stale(m_lastPosition[tag]),
                             Delivery::Retained);
    if (m_discovery.zones) {
        m_zonesOut.remove(tag);
        m_publisher->publish(mqtt::zonesTopic(tag), reportjson::zones({}), Delivery::Retained);
    }
    m_publisher->publish(mqtt::tagAvailabilityTopic(tag), mqtt::Offline, Delivery::Retained);
}

void MqttOutput::state(qint64, const TapState &state, const QString &)
{
    m_status = !state.kitUp ? mqtt::KitLost : state.kitSilent ? mqtt::Silent : mqtt::Online;
    if (!m_publisher) {
        m_stoppedSaid = state.recordingStopped;
        return;
    }
    m_publisher->setStatus(m_status);
    if (m_recording && state.recordingStopped != m_stoppedSaid) {
        m_stoppedSaid = state.recordingStopped;
        m_publisher->publish(mqtt::recordingTopic(),
                             m_stoppedSaid ? mqtt::Stopped : mqtt::Recording, Delivery::Retained);
    }
}

QStringList MqttOutput::health() const
{
    if (!m_publisher)
        return {};
    QStringList parts { QStringLiteral("%1, %2 published")
                            .arg(m_publisher->state())
                            .arg(m_publisher->published() - m_lastPublished) };
    if (m_publisher->dropped() > 0)
        parts << QStringLiteral("%1 mqtt messages dropped").arg(m_publisher->dropped());
    return parts;
}

void MqttOutput::second(const Second &)
{
    if (!m_publisher)
        return;
    m_lastPublished = m_publisher->published();
    // A broker that keeps closing the connection as messages reach it is said once, not at
    // every one of its closings.
    const bool refusing = m_publisher->closesAfterMessages();
    if (refusing && !m_refusingSaid)
        say(QStringLiteral("mqtt: the broker closes the connection after each message: it "
                           "refuses them (their size, most often: its max_packet_size) or this "
                           "client; trying again every 30 s, and counting the messages as "
                           "dropped"));
    m_refusingSaid = refusing;
    const bool lost = m_publisher->losses() != m_losses;
    m_losses = m_publisher->losses();
    if (refusing)
        return;
    if (m_connected && (lost || !m_publisher->isConnected())) {
        m_connected = false;
        say(QStringLiteral("mqtt: broker lost (%1)").arg(m_publisher->state()));
    }
    if (!m_connected && m_publisher->isConnected()) {
        m_connected = true;
        say(QStringLiteral("mqtt: broker reached"));
    }
}

void MqttOutput::finish()
{
    if (!m_publisher)
        return;
    m_tick.stop();
    // The newest report of the last interval goes before the goodbye.
    publishLatest();
    m_publisher->stop(mqtt::Offline);
    say(QStringLiteral("mqtt: %1 messages published, %2 dropped")
            .arg(m_publisher->published())
            .arg(m_publisher->dropped()));
    m_publisher.reset();
}

void MqttOutput::publishLatest()
{
    for (auto it = m_latest.cbegin(); it != m_latest.cend(); ++it)
        m_publisher->publish(mqtt::positionTopic(it.key()), it.value(), Delivery::Retained);
    m_latest.clear();
}

void MqttOutput::announce(const QList<hadiscovery::Config> &configs)
{
    for (const hadiscovery::Config &config : configs)
        m_publisher->publishTo(config.topic.toUtf8(), config.payload, Delivery::Retained);
}
