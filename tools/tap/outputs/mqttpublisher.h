#ifndef MQTTPUBLISHER_H
#define MQTTPUBLISHER_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QHash>
#include <QList>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

struct mosquitto;

struct MqttSettings
{
    QString host;
    quint16 port = 1883;
    bool tls = false;
    QString user;
    QString password;
    QString caFile; // for TLS; the system's CAs when empty
    QString prefix; // topics go below it
    int qos = 0;
};

// mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...; false, with `error`, if `text` is not.
bool parseMqttUrl(const QString &text, MqttSettings &settings, QString *error);

// Whether the broker keeps a message for consumers that come later (the latest of a topic:
// a position, the status, the anchors...) or only passes it on (an event, a command).
enum class Delivery { Retained, Event };

// Publishes to an MQTT broker through libmosquitto, whose own thread holds the connection and
// reconnects with backoff. Messages are handed over from this object's thread, at most a
// window of them at once; the rest wait here, bounded, and the oldest go first when the
// broker is away for long. The latest of every retained topic is kept, and published again on
// every (re)connection, so that a broker that restarted without its store gets them back.
class MqttPublisher : public QObject
{
    Q_OBJECT

public:
    // Messages that may wait for the broker; past this the oldest are dropped and counted.
    static constexpr int MaxWaiting = 10000;

    explicit MqttPublisher(const MqttSettings &settings, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // Connects and waits a little for the broker's answer. False, with `error`, when it refuses
    // the credentials or its certificate does not verify: that is final. A broker that is
    // down, whose name does not resolve or that does not answer is tried again in the
    // background, after 1, 2, 4, ... and at most 30 seconds.
    bool start(QString *error);
    // Publishes `status` retained, says goodbye to the broker and stops.
    void stop(const QByteArray &status);

    // `topic` goes below the prefix. An empty retained payload clears the topic.
    void publish(const QString &topic, const QByteArray &payload, Delivery delivery);
    // To `topic` as it is, for topics others define.
    void publishTo(const QByteArray &topic, const QByteArray &payload, Delivery delivery);
    // What the status topic says now, retained; it is said again on every reconnection. The
    // broker's last will, set at the start, is always offline.
    void setStatus(const QByteArray &status);

    bool isConnected() const { return m_connected; }
    QString state() const;
    // Messages the broker took (QoS 1) or that were written to it (QoS 0), and those that never
    // reached it: pushed out of the queue, lost with a connection, or refused.
    qint64 published() const { return m_published; }
    qint64 dropped() const { return m_dropped; }
    // Connections lost so far.
    int losses() const { return m_losses; }
    // The broker closed the last few connections right after messages reached it: it refuses
    // them (their size, most often) or this client.
    bool closesAfterMessages() const;

private:
    struct Message
    {
        QByteArray topic;
        QByteArray payload;
        bool retain = false;
        int qos = 0;
    };

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onLog(mosquitto *, void *self, int level, const char *text);
    QByteArray topic(const QString &below) const;
    // The first connection: one attempt, watched without blocking, and its failure, after
    // which the next waits longer.
    int attempt();
    void pollAttempt();
    void attemptFailed(int rc);
    bool handOver(QString *error);
    void connected(int rc);
    void disconnected();
    void drain();
    void queue(Message message);

    MqttSettings m_settings;
    mosquitto *m_mosq = nullptr;
    bool m_running = false;
    bool m_connected = false;
    bool m_refused = false;
    QString m_refusal;
    QString m_tlsError; // what OpenSSL said of the last failed handshake
    QTimer m_retry;
    QTimer m_poll;
    QElapsedTimer m_attempt;
    int m_backoffMs = 1000;
    QByteArray m_status;
    std::deque<Message> m_waiting;
    // The latest message of every retained topic, and the order topics were first published in.
    QHash<QByteArray, Message> m_retained;
    QList<QByteArray> m_retainedOrder;
    // Handed to libmosquitto and not yet written (QoS 0) or acknowledged (QoS 1), by message id,
    // with its QoS; libmosquitto's thread confirms them. Before its thread runs, libmosquitto
    // confirms a message within the very call that hands it over, before its id is known here:
    // those wait in m_early. Recursive for that call.
    std::recursive_mutex m_flightLock;
    std::unordered_map<int, int> m_inFlight;
    std::unordered_map<int, bool> m_early;
    std::atomic<bool> m_drainPosted { false };
    std::atomic<bool> m_hasWaiting { false };
    std::atomic<qint64> m_published { 0 };
    std::atomic<qint64> m_lastConfirmedMs { -1 }; // on m_clock
    qint64 m_dropped = 0;
    QElapsedTimer m_clock;
    qint64 m_connectedMs = -1; // when the current connection came
    qint64 m_confirmedAtConnect = 0;
    int m_losses = 0;
    int m_shortLosses = 0; // connections in a row closed soon after messages went
};

#endif // MQTTPUBLISHER_H
