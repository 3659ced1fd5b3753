#ifndef MQTTOUTPUT_H
#define MQTTOUTPUT_H

#include "hadiscovery.h"
#include "mqttpublisher.h"
#include "output.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QTimer>

#include <memory>

// Publishes every report, the anchors when they change, relayed commands, the tap's status and
// whether it still records, to an MQTT broker.
class MqttOutput : public Output
{
public:
    // `rate`: reports a second per tag, the newest of each interval; 0 publishes every one.
    // `recording`: the tap was asked to write files.
    // `discovery`: what to tell a home-automation hub.
    MqttOutput(const MqttSettings &settings, double rate, bool recording,
               const hadiscovery::Settings &discovery = {});
    ~MqttOutput() override;

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void command(const QDateTime &time, const AnchorConfigCommand::Decoded &command) override;
    void zone(const ZoneWatch::Event &event, const QDateTime &time) override;
    void tagGone(int tag, const QDateTime &time) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    QStringList health() const override;
    void second(const Second &second) override;
    void finish() override;

private:
    void publishLatest();
    void announce(const QList<hadiscovery::Config> &configs);

    MqttSettings m_settings;
    double m_rate;
    bool m_recording;
    std::unique_ptr<MqttPublisher> m_publisher;
    QByteArray m_status;
    bool m_stoppedSaid = false;
    // The anchors last published, as the frames reported them.
    bool m_anchorsPublished = false;
    std::array<int, StreamAnalysis::AnchorCount> m_anchorIds = {};
    std::array<std::array<int, 3>, StreamAnalysis::AnchorCount> m_anchorPlaces = {};
    // With a rate: each tag's newest report, published once per interval.
    QMap<int, QByteArray> m_latest;
    QTimer m_tick;
    qint64 m_lastPublished = 0;
    bool m_connected = false; // as last said
    int m_losses = 0; // the publisher's connections lost, as last seen
    bool m_refusingSaid = false;
    hadiscovery::Settings m_discovery;
    QSet<int> m_announced; // tags whose discovery configs are out
    QSet<int> m_zonesOut; // tags whose zones are published as they are
    QSet<int> m_heard; // tags said to be online, heard since they were last gone
    QHash<int, QByteArray> m_lastPosition; // each tag's, as last published or kept
};

#endif // MQTTOUTPUT_H
