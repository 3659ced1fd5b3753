#ifndef MQTTOUTPUT_H
#define MQTTOUTPUT_H

#include "mqttpublisher.h"
#include "output.h"

#include <QDateTime>
#include <QMap>
#include <QTimer>

#include <memory>

// Publishes every report, the anchors when they change, relayed commands, the tap's status and
// whether it still records, to an MQTT broker.
class MqttOutput : public Output
{
public:
    // `rate`: reports a second per tag, the newest of each interval; 0 publishes every one.
    // `recording`: the tap was asked to write files.
    MqttOutput(const MqttSettings &settings, double rate, bool recording);
    ~MqttOutput() override;

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void command(const QDateTime &time, const AnchorConfigCommand::Decoded &command) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    QStringList health() const override;
    void second(const Second &second) override;
    void finish() override;

private:
    void publishLatest();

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
};

#endif // MQTTOUTPUT_H
