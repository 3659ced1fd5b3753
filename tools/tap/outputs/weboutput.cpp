#include "weboutput.h"

#include "webserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

WebOutput::WebOutput(const QHostAddress &host, quint16 port, const QStringList &names,
                     QTextStream &out)
    : m_host(host)
    , m_port(port)
    , m_names(names)
    , m_out(out)
{ }

WebOutput::~WebOutput()
{
    delete m_server;
}

bool WebOutput::start(QString *error)
{
    m_server = new WebServer;
    QObject::connect(m_server, &WebServer::said, [this](const QString &line) { say(line); });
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
    m_server->report(report.frame.tagId, report.json());
}

void WebOutput::second(const Second &second)
{
    m_server->status(statusJson(second));
}

QByteArray WebOutput::statusJson(const Second &second)
{
    QJsonObject tags;
    for (auto it = second.tags.cbegin(); it != second.tags.cend(); ++it)
        tags.insert(QString::number(it.key()),
                    QJsonObject { { "consistent", it->verdict == Verdict::Consistent } });
    const QJsonObject status { { "fps", second.frames },
                               { "kit", second.state.kitUp },
                               { "recordingStopped", second.state.recordingStopped },
                               { "tags", tags } };
    return QJsonDocument(QJsonObject { { "status", status } }).toJson(QJsonDocument::Compact);
}
