#include "weboutput.h"

#include "reportjson.h"
#include "webserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

WebOutput::WebOutput(const QHostAddress &host, quint16 port, const QStringList &names,
                     const Site &site, bool recording, const HistorySettings &history,
                     QTextStream &out)
    : m_host(host)
    , m_port(port)
    , m_names(names)
    , m_site(site)
    , m_recording(recording)
    , m_out(out)
    , m_history(history)
{ }

WebOutput::~WebOutput()
{
    m_historyThread.quit();
    m_historyThread.wait();
    delete m_server;
}

bool WebOutput::start(QString *error)
{
    m_server = new WebServer;
    QObject::connect(m_server, &WebServer::said, [this](const QString &line) { say(line); });
    m_server->setSite(siteJson(m_site), m_site.plan.bytes, m_site.plan.type.toUtf8());
    if (!m_history.path.isEmpty()) {
        // Questions are answered on a thread of their own, never on the relay's.
        m_reader = new HistoryReader(m_history.path, m_history.kitName, m_history.days);
        m_reader->moveToThread(&m_historyThread);
        QObject::connect(&m_historyThread, &QThread::finished, m_reader, &QObject::deleteLater);
        QObject::connect(m_reader, &HistoryReader::answered, m_server, &WebServer::answerHistory);
        m_historyThread.setObjectName(QStringLiteral("history questions"));
        m_historyThread.start();
        HistoryReader *reader = m_reader;
        m_server->askHistory = [reader](quint64 id, const QString &what, const QUrlQuery &query) {
            QMetaObject::invokeMethod(
                reader, [=] { reader->ask(id, what, query); }, Qt::QueuedConnection);
        };
    }
    if (!m_server->listen(m_host, m_port, m_names, error))
        return false;
    if (!m_host.isLoopback())
        say(QStringLiteral("warning: serving the web page on %1:%2, beyond this machine. Anyone "
                           "who can reach it can watch the tags; nothing there reaches the kit.")
                .arg(m_host.toString())
                .arg(m_server->port()));
    m_out << "web: http://"
          << (m_host == QHostAddress::AnyIPv4 ? QStringLiteral("127.0.0.1") : m_host.toString())
          << ':' << m_server->port() << '/' << Qt::endl;
    return true;
}

void WebOutput::frame(const Report &report)
{
    m_lastPosition.insert(report.frame.tagId, report.json());
    m_server->report(report.frame.tagId, report.json());
}

void WebOutput::tagGone(int tag, const QDateTime &)
{
    // The page greys it and takes it out of its zones, as MQTT does.
    if (m_lastPosition.contains(tag))
        m_server->report(tag, reportjson::stale(m_lastPosition.value(tag)));
}

void WebOutput::second(const Second &second)
{
    m_server->status(statusJson(second, m_recording));
}

void WebOutput::zone(const ZoneWatch::Event &event, const QDateTime &time)
{
    m_events.append(reportjson::zoneEventObject(event, time));
    if (m_events.size() > EventsShown)
        m_events.removeFirst();
    m_server->events(
        QJsonDocument(QJsonObject { { "events", m_events } }).toJson(QJsonDocument::Compact));
}

QByteArray WebOutput::siteJson(const Site &site)
{
    QJsonObject object;
    if (!site.plan.image.isEmpty()) {
        QJsonArray matrix;
        for (double value : site.plan.pixelToMetres)
            matrix << value;
        object.insert("plan",
                      QJsonObject { { "image", "plan" },
                                    { "pixelToMetres", matrix },
                                    { "opacity", site.plan.opacity } });
    }
    QJsonArray zones;
    for (const Site::Zone &zone : site.zones) {
        QJsonArray outline;
        for (const geometry::Point &p : zone.outline)
            outline << QJsonArray { p.x, p.y };
        zones << QJsonObject { { "name", zone.name }, { "polygon", outline } };
    }
    object.insert("zones", zones);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray WebOutput::statusJson(const Second &second, bool recording)
{
    QJsonObject tags;
    for (auto it = second.tags.cbegin(); it != second.tags.cend(); ++it)
        tags.insert(QString::number(it.key()),
                    QJsonObject { { "consistent", it->verdict == Verdict::Consistent },
                                  { "measured", it->verdict != Verdict::NoRanges } });
    const QJsonObject status { { "fps", second.frames },
                               { "kit", second.state.kitUp },
                               { "silent", second.state.kitSilent },
                               { "recording", recording },
                               { "recordingStopped", second.state.recordingStopped },
                               { "tags", tags } };
    return QJsonDocument(QJsonObject { { "status", status } }).toJson(QJsonDocument::Compact);
}
