#include "mqttpublisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QUrl>

#include <mosquitto.h>

#include "mqtttopics.h"

namespace {

constexpr int KeepAliveSeconds = 30;
// How long the tap's start waits for a broker's first answer, so that a refusal (a wrong
// password) stops it at once; one that has not answered by then is tried in the background,
// and relaying starts within a second whatever the broker does.
constexpr int FirstAnswerMs = 700;
constexpr int PollMs = 50;
constexpr int GoodbyeMs = 2000;
constexpr unsigned RetryFirstSeconds = 1;
constexpr unsigned RetryMostSeconds = 30;
// Messages libmosquitto holds at once: enough to keep a local broker busy, few enough that
// what waits for a slow broker waits here, where it is bounded.
constexpr int Window = 1000;
// A broker that refuses a message closes the connection as it reads it: a connection this
// short, after messages went out, was closed by one, most likely the last.
constexpr qint64 ShortConnectionMs = 2000;
constexpr qint64 RefusedWithinMs = 1000;
// So many such closings in a row are a broker that refuses; it is tried again this seldom,
// until a connection holds this long.
constexpr int RefusingLosses = 3;
constexpr unsigned RefusingRetrySeconds = 30;
constexpr qint64 SteadyMs = 10000;

} // namespace

bool parseMqttUrl(const QString &text, MqttSettings &settings, QString *error)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts"))
        || url.host().isEmpty() || !(url.path().isEmpty() || url.path() == QLatin1String("/"))
        || url.hasQuery() || url.hasFragment()) {
        *error
            = QStringLiteral("takes mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://..., not '%1'")
                  .arg(text);
        return false;
    }
    settings.tls = scheme == QLatin1String("mqtts");
    settings.host = url.host();
    settings.port = quint16(url.port(settings.tls ? 8883 : 1883));
    settings.user = url.userName();
    settings.password = url.password();
    return true;
}

MqttPublisher::MqttPublisher(const MqttSettings &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_status(mqtt::Offline)
{
    m_clock.start();
    static const int initialised = mosquitto_lib_init();
    Q_UNUSED(initialised)
    // Until the first connection, attempts are made and watched here, on this thread, without
    // blocking it; after it, libmosquitto's thread reconnects with the same backoff.
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, [this] {
        if (attempt() == MOSQ_ERR_SUCCESS)
            m_poll.start(PollMs);
        else
            attemptFailed(MOSQ_ERR_ERRNO);
    });
    connect(&m_poll, &QTimer::timeout, this, &MqttPublisher::pollAttempt);
}

MqttPublisher::~MqttPublisher()
{
    if (m_mosq) {
        if (m_running)
            mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
}

bool MqttPublisher::start(QString *error)
{
    // A random part: another client with our identifier would knock us off the broker.
    const QByteArray id = QStringLiteral("zorvan-tap-%1-%2-%3")
                              .arg(QHostInfo::localHostName())
                              .arg(QCoreApplication::applicationPid())
                              .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'))
                              .toUtf8();
    m_mosq = mosquitto_new(id.constData(), true, this);
    if (!m_mosq) {
        *error = QStringLiteral("cannot make an MQTT client");
        return false;
    }
    if (!m_settings.user.isEmpty())
        mosquitto_username_pw_set(
            m_mosq, m_settings.user.toUtf8().constData(),
            m_settings.password.isNull() ? nullptr : m_settings.password.toUtf8().constData());
    const QByteArray will = topic(mqtt::statusTopic());
    mosquitto_will_set(m_mosq, will.constData(), int(qstrlen(mqtt::Offline)), mqtt::Offline, 1,
                       true);
    if (m_settings.tls) {
        // The broker's certificate and its host name are verified; there is no way around it.
        const QByteArray ca = m_settings.caFile.toLocal8Bit();
        const int rc = mosquitto_tls_set(m_mosq, ca.isEmpty() ? nullptr : ca.constData(),
                                         ca.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot use the CA file %1: %2")
                         .arg(m_settings.caFile, QString::fromUtf8(mosquitto_strerror(rc)));
            return false;
        }
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_reconnect_delay_set(m_mosq, RetryFirstSeconds, RetryMostSeconds, true);
    mosquitto_connect_callback_set(m_mosq, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttPublisher::onPublish);
    mosquitto_log_callback_set(m_mosq, &MqttPublisher::onLog);

    // A broker that answers says at once whether it takes us; a refusal is final.
    const QString where = QStringLiteral("%1:%2").arg(m_settings.host).arg(m_settings.port);
    int rc = attempt();
    QElapsedTimer waited;
    waited.start();
    while (rc == MOSQ_ERR_SUCCESS && !m_connected && !m_refused && waited.elapsed() < FirstAnswerMs)
        rc = mosquitto_loop(m_mosq, 100, 1);
    if (m_refused) {
        *error = QStringLiteral("the MQTT broker at %1 refused the connection: %2")
                     .arg(where, m_refusal);
        return false;
    }
    if (rc == MOSQ_ERR_TLS && m_tlsError.contains(QLatin1String("certificate verify failed"))) {
        *error = QStringLiteral("the MQTT broker at %1 did not prove who it is: its certificate "
                                "does not verify against %2 for that host name")
                     .arg(where,
                          m_settings.caFile.isEmpty() ? QStringLiteral("the system's CAs")
                                                      : m_settings.caFile);
        return false;
    }
    if (rc == MOSQ_ERR_TLS) {
        // It failed before any certificate came: most often a port without TLS.
        *error
            = QStringLiteral("the MQTT broker at %1 does not speak TLS there (%2): is that "
                             "its TLS port? mqtt:// is for a plain one")
                  .arg(where,
                       m_tlsError.isEmpty() ? QStringLiteral("the handshake failed") : m_tlsError);
        return false;
    }
    if (m_connected)
        return handOver(error);
    // Not there yet: down, not resolving, or silent. Tried again in the background.
    attemptFailed(rc);
    return true;
}

int MqttPublisher::attempt()
{
    m_refused = false;
    m_attempt.start();
    const QByteArray host = m_settings.host.toUtf8();
    return mosquitto_connect_async(m_mosq, host.constData(), m_settings.port, KeepAliveSeconds);
}

void MqttPublisher::pollAttempt()
{
    const int rc = mosquitto_loop(m_mosq, 0, 1);
    if (m_connected) {
        m_poll.stop();
        handOver(nullptr);
    } else if (rc != MOSQ_ERR_SUCCESS || m_refused || m_attempt.hasExpired(FirstAnswerMs)) {
        attemptFailed(rc);
    }
}

void MqttPublisher::attemptFailed(int rc)
{
    if (!m_refused)
        m_refusal = rc == MOSQ_ERR_SUCCESS ? QStringLiteral("no answer")
                                           : QString::fromUtf8(mosquitto_strerror(rc));
    m_poll.stop();
    mosquitto_disconnect(m_mosq);
    m_retry.start(m_backoffMs);
    m_backoffMs = qMin<int>(2 * m_backoffMs, RetryMostSeconds * 1000);
}

bool MqttPublisher::handOver(QString *error)
{
    // From here libmosquitto's own thread holds the connection and reconnects with backoff.
    m_running = mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    if (!m_running && error)
        *error = QStringLiteral("cannot start the MQTT client's thread");
    return m_running;
}

void MqttPublisher::stop(const QByteArray &status)
{
    m_retry.stop();
    m_poll.stop();
    if (!m_mosq || !m_running)
        return;
    if (m_connected) {
        queue({ topic(mqtt::statusTopic()), status, true, m_settings.qos });
        const auto waiting = [this] {
            std::lock_guard<std::recursive_mutex> lock(m_flightLock);
            return !m_inFlight.empty() || !m_waiting.empty();
        };
        QElapsedTimer waited;
        waited.start();
        while (waiting() && m_connected && waited.elapsed() < GoodbyeMs) {
            QThread::msleep(5);
            QCoreApplication::sendPostedEvents(this);
            drain();
        }
    }
    {
        // What never reached the broker by now never will.
        std::lock_guard<std::recursive_mutex> lock(m_flightLock);
        m_dropped += qint64(m_waiting.size() + m_inFlight.size());
        m_waiting.clear();
        m_inFlight.clear();
    }
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    m_running = false;
    m_connected = false;
}

void MqttPublisher::setStatus(const QByteArray &status)
{
    if (status == m_status)
        return;
    m_status = status;
    // Before the start the status goes out with the connection.
    if (m_mosq)
        queue({ topic(mqtt::statusTopic()), status, true, m_settings.qos });
}

void MqttPublisher::publish(const QString &topic, const QByteArray &payload, Delivery delivery)
{
    publishTo(this->topic(topic), payload, delivery);
}

void MqttPublisher::publishTo(const QByteArray &topic, const QByteArray &payload, Delivery delivery)
{
    const Message message { topic, payload, delivery == Delivery::Retained, m_settings.qos };
    if (message.retain && payload.isEmpty()) {
        if (m_retained.remove(topic))
            m_retainedOrder.removeOne(topic);
    } else if (message.retain) {
        if (!m_retained.contains(topic))
            m_retainedOrder << topic;
        m_retained.insert(topic, message);
    }
    queue(message);
}

void MqttPublisher::queue(Message message)
{
    m_waiting.push_back(std::move(message));
    if (m_waiting.size() > size_t(MaxWaiting)) {
        m_waiting.pop_front();
        ++m_dropped;
    }
    m_hasWaiting = true;
    drain();
}

bool MqttPublisher::closesAfterMessages() const
{
    const bool steady = m_connected && m_clock.elapsed() - m_connectedMs >= SteadyMs;
    return m_shortLosses >= RefusingLosses && !steady;
}

QByteArray MqttPublisher::topic(const QString &below) const
{
    return (m_settings.prefix + QLatin1Char('/') + below).toUtf8();
}

QString MqttPublisher::state() const
{
    if (m_connected)
        return QStringLiteral("mqtt connected");
    return m_refusal.isEmpty() ? QStringLiteral("mqtt reconnecting")
                               : QStringLiteral("mqtt reconnecting (%1)").arg(m_refusal);
}

void MqttPublisher::drain()
{
    m_drainPosted = false;
    m_hasWaiting = !m_waiting.empty();
    std::lock_guard<std::recursive_mutex> lock(m_flightLock);
    while (m_connected && int(m_inFlight.size()) < Window && !m_waiting.empty()) {
        const Message &m = m_waiting.front();
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, m.topic.constData(), int(m.payload.size()),
                                         m.payload.constData(), m.qos, m.retain);
        if (rc == MOSQ_ERR_NO_CONN)
            return;
        if (rc != MOSQ_ERR_SUCCESS)
            ++m_dropped;
        else if (m_early.erase(mid) == 0)
            m_inFlight.emplace(mid, m.qos);
        m_waiting.pop_front();
    }
    m_hasWaiting = !m_waiting.empty();
}

// libmosquitto calls these on its own thread, or on this one while start() waits; what they
// change is handed over to this object's thread.
void MqttPublisher::onConnect(mosquitto *, void *self, int rc)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    if (!publisher->m_running) {
        publisher->connected(rc);
        return;
    }
    QMetaObject::invokeMethod(
        publisher, [publisher, rc] { publisher->connected(rc); }, Qt::QueuedConnection);
}

void MqttPublisher::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    // 0: this side asked to go.
    if (rc != 0)
        QMetaObject::invokeMethod(
            publisher, [publisher] { publisher->disconnected(); }, Qt::QueuedConnection);
}

void MqttPublisher::onLog(mosquitto *, void *self, int, const char *text)
{
    // Only OpenSSL's reason for a failed handshake is kept, read while start() waits.
    auto *publisher = static_cast<MqttPublisher *>(self);
    const QString line = QString::fromUtf8(text);
    if (!publisher->m_running && line.startsWith(QLatin1String("OpenSSL Error")))
        publisher->m_tlsError = line.section(QLatin1String("::"), -1).trimmed();
}

void MqttPublisher::onPublish(mosquitto *, void *self, int mid)
{
    auto *publisher = static_cast<MqttPublisher *>(self);
    {
        std::lock_guard<std::recursive_mutex> lock(publisher->m_flightLock);
        if (publisher->m_inFlight.erase(mid) == 0)
            publisher->m_early.emplace(mid, true);
        ++publisher->m_published;
        publisher->m_lastConfirmedMs = publisher->m_clock.elapsed();
    }
    // Only messages that wait need this thread woken.
    if (publisher->m_hasWaiting && !publisher->m_drainPosted.exchange(true))
        QMetaObject::invokeMethod(
            publisher, [publisher] { publisher->drain(); }, Qt::QueuedConnection);
}

void MqttPublisher::connected(int rc)
{
    if (rc != 0) {
        m_connected = false;
        m_refused = true;
        m_refusal = QString::fromUtf8(mosquitto_connack_string(rc));
        return;
    }
    m_backoffMs = RetryFirstSeconds * 1000;
    m_connected = true;
    m_connectedMs = m_clock.elapsed();
    m_confirmedAtConnect = m_published;
    m_refusal.clear();
    // The status, then the latest of every retained topic, then what waited: a broker that lost
    // its store gets the tap's whole state back, and nothing retained goes twice.
    std::deque<Message> waiting { { topic(mqtt::statusTopic()), m_status, true, m_settings.qos } };
    for (const QByteArray &topic : std::as_const(m_retainedOrder))
        waiting.push_back(m_retained.value(topic));
    const size_t state = waiting.size();
    for (Message &m : m_waiting) {
        if (!(m.retain && m_retained.contains(m.topic)) && m.topic != waiting.front().topic)
            waiting.push_back(std::move(m));
    }
    while (waiting.size() > size_t(MaxWaiting) && waiting.size() > state) {
        waiting.erase(waiting.begin() + std::ptrdiff_t(state));
        ++m_dropped;
    }
    m_waiting = std::move(waiting);
    drain();
}

void MqttPublisher::disconnected()
{
    if (!m_connected)
        return;
    m_connected = false;
    ++m_losses;
    const qint64 now = m_clock.elapsed();
    // Messages went out on this connection: confirmed, or still unconfirmed at its end.
    bool sent = m_published > m_confirmedAtConnect;
    {
        // What was written but not yet confirmed at QoS 0 is gone; libmosquitto sends QoS 1
        // again on the next connection.
        std::lock_guard<std::recursive_mutex> lock(m_flightLock);
        sent = sent || !m_inFlight.empty();
        m_early.clear();
        for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
            if (it->second == 0) {
                it = m_inFlight.erase(it);
                ++m_dropped;
            } else {
                ++it;
            }
        }
    }
    if (now - m_connectedMs >= ShortConnectionMs || !sent) {
        m_shortLosses = 0;
        mosquitto_reconnect_delay_set(m_mosq, RetryFirstSeconds, RetryMostSeconds, true);
        return;
    }
    // Closed as the broker read the last message: that one it refused.
    if (m_lastConfirmedMs >= 0 && now - m_lastConfirmedMs < RefusedWithinMs) {
        --m_published;
        ++m_dropped;
    }
    if (++m_shortLosses >= RefusingLosses)
        mosquitto_reconnect_delay_set(m_mosq, RefusingRetrySeconds, RefusingRetrySeconds, false);
}
