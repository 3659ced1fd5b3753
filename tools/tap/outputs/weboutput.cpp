/*
 * Passes the tap's reports, status, zone events and vanished tags on to a WebServer, which holds
 * them for the browsers. start builds the server and gives it the site JSON and the plan image. It
 * can also add a HistoryReader on a thread of its own, whose questions are posted to that thread,
 * and a WebAccess read from the password file; then it listens and prints the page's address.
 * start must run first, since frame, second, zone and tagGone all use the server it creates. Each
 * tag's last report is kept so that tagGone can send a stale copy of it.
 */
#include "weboutput.h"

#include "reportjson.h"
#include "webaccess.h"
#include "webserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

WebOutput::WebOutput(const WebSettings &settings, const Site &site, bool recording,
                     const HistorySettings &history, QTextStream &out)
    : m_settings(settings)
    , m_site(site)
    , m_recording(recording)
    , m_out(out)
    , m_history(history)
{ }

// The history thread is stopped and waited for first, so the reader is no longer working. The
// server is then deleted here, before m_access goes with the members, because the server holds a
// plain pointer to it.
WebOutput::~WebOutput()
{
    m_historyThread.quit();
    m_historyThread.wait();
    delete m_server;
}

void WebOutput::reload()
{
    // The password file again, as an administrator changed it; a file now wrong keeps the old.
    if (!m_access)
        return;
    QStringList notes;
    QString error;
    if (!m_access->load(m_settings.passwordFile, &notes, &error)) {
        say(error + QStringLiteral("; the passwords read before stay"));
        return;
    }
    for (const QString &note : std::as_const(notes))
        say(note);
    say(QStringLiteral("passwords read again from %1").arg(m_settings.passwordFile));
}

// On a false return, `error` was filled by load or listen; the server already made is still
// deleted by the destructor.
bool WebOutput::start(QString *error)
{
    // The server comes first, because the history reader and the password check are both wired to
    // it.
    m_server = new WebServer;
    QObject::connect(m_server, &WebServer::said, [this](const QString &line) { say(line); });
    m_server->setSite(siteJson(m_site), m_site.plan.bytes, m_site.plan.type.toUtf8());
    if (!m_history.path.isEmpty()) {
        // Questions are answered on a thread of their own, never on the relay's.
        m_reader = new HistoryReader({ m_history.path, m_history.password }, m_history.kitName,
                                     m_history.days);
        // Once the thread stops, the reader is deleted through deleteLater, on the thread it lives
        // on.
        m_reader->moveToThread(&m_historyThread);
        QObject::connect(&m_historyThread, &QThread::finished, m_reader, &QObject::deleteLater);
        // The reader and the server live on different threads, so each answer is queued to the
        // server's thread.
        QObject::connect(m_reader, &HistoryReader::answered, m_server, &WebServer::answerHistory);
        m_historyThread.setObjectName(QStringLiteral("history questions"));
        m_historyThread.start();
        // The lambda keeps its own copy of the reader pointer, not `this`; the queued call runs
        // ask on the history thread, so the server never waits for an answer.
        HistoryReader *reader = m_reader;
        m_server->askHistory = [reader](quint64 id, const QString &what, const QUrlQuery &query) {
            QMetaObject::invokeMethod(
                reader, [=] { reader->ask(id, what, query); }, Qt::QueuedConnection);
        };
    }
    if (!m_settings.passwordFile.isEmpty()) {
        m_access = std::make_unique<WebAccess>();
        // Its notes were said when the options were read.
        if (!m_access->load(m_settings.passwordFile, nullptr, error))
            return false;
        // Without a password file the server gets no WebAccess, and every request passes its
        // check.
        m_server->setAccess(m_access.get());
    }
    const QHostAddress &host = m_settings.host;
    if (!m_server->listen(host, m_settings.port, m_settings.names, error, m_settings.certificate,
                          m_settings.key))
        return false;
    if (!host.isLoopback() && !m_access)
        say(QStringLiteral("warning: serving the web page on %1:%2, beyond this machine. Anyone "
                           "who can reach it can watch the tags; nothing there reaches the kit.%3")
                .arg(host.toString())
                .arg(m_server->port())
                .arg(m_history.path.isEmpty()
                         ? QString()
                         : QStringLiteral(" The history is not served without a password "
                                          "(--web-password-file).")));
    if (!host.isLoopback() && m_access && !m_server->isSecure())
        say(QStringLiteral("warning: the page's passwords cross the network unencrypted; give "
                           "--web-cert and --web-key to serve it over TLS"));
    m_out << "web: " << (m_server->isSecure() ? "https://" : "http://")
          << (host == QHostAddress::AnyIPv4 ? QStringLiteral("127.0.0.1") : host.toString()) << ':'
          << m_server->port() << '/' << Qt::endl;
    return true;
}

void WebOutput::frame(const Report &report)
{
    // Kept even for tags never reported gone, so that a later tagGone has something to mark stale.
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
    // With EventsShown at 20, the 21st event pushes out the oldest. The whole list is sent every
    // time, so a page always holds the newest 20.
    if (m_events.size() > EventsShown)
        m_events.removeFirst();
    m_server->events(
        QJsonDocument(QJsonObject { { "events", m_events } }).toJson(QJsonDocument::Compact));
}

QByteArray WebOutput::siteJson(const Site &site)
{
    QJsonObject object;
    // "image" names the /plan path the server answers from, so the plan is only described when
    // there is an image.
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
    // Example: a zone "A" with the points (0,0) and (1,0) becomes
    // {"name":"A","polygon":[[0,0],[1,0]]}.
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
    // Tags are keyed by their id as text. A tag whose verdict is NoRanges gets measured false, and
    // also consistent false unless NoRanges and Consistent are the same value.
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
