#ifndef WEBOUTPUT_H
#define WEBOUTPUT_H

#include "history/historyquery.h"
#include "history/historywriter.h"
#include "output.h"
#include "site/site.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QThread>

#include <memory>

class QTextStream;
class WebAccess;
class WebServer;

// Where the page is served, under which names, and who may look.
struct WebSettings
{
    QHostAddress host = QHostAddress::LocalHost;
    quint16 port = 0;
    QStringList names; // host names the page may be reached by, besides its address
    QString passwordFile; // names and hashes; none: anyone who reaches the port
    QString certificate, key; // PEM: the page over TLS
};

// Serves the live plan to browsers: every report, and the tap's status once a second.
class WebOutput : public Output
{
public:
    // The last this many zone events are listed on the page.
    static constexpr int EventsShown = 20;

    // `recording`: the tap writes a capture that --calibrate can read. `history`: where the
    // tap keeps its history, which the page asks about; no path for none.
    WebOutput(const WebSettings &settings, const Site &site, bool recording,
              const HistorySettings &history, QTextStream &out);
    ~WebOutput() override;

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void second(const Second &second) override;
    void zone(const ZoneWatch::Event &event, const QDateTime &time) override;
    void tagGone(int tag, const QDateTime &time) override;
    void reload() override;

    // The tap's status as the page reads it.
    static QByteArray statusJson(const Second &second, bool recording);
    // The site as the page draws it: the plan's pixel-to-metre map and opacity, the zones.
    static QByteArray siteJson(const Site &site);

private:
    WebSettings m_settings;
    Site m_site;
    bool m_recording;
    QJsonArray m_events; // the newest last
    QHash<int, QByteArray> m_lastPosition; // each tag's
    QTextStream &m_out;
    WebServer *m_server = nullptr;
    HistorySettings m_history;
    QThread m_historyThread;
    HistoryReader *m_reader = nullptr; // lives on m_historyThread
    std::unique_ptr<WebAccess> m_access;
};

#endif // WEBOUTPUT_H
