#ifndef WEBSERVER_H
#define WEBSERVER_H

#include "clientframes.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUrlQuery>

#include <QSet>
#include <QTimer>
#include <functional>

class HttpRequest;
class QTcpServer;
class QTcpSocket;
class WebAccess;
class QWebSocket;
class QWebSocketServer;

// Serves the page that draws the plan in a browser, and streams the reports to it over a
// WebSocket at /live. Only GET of the page's own files; nothing from a browser reaches the kit.
// HTTP is read by a small bounded responder of ours; the WebSocket protocol is Qt's.
class WebServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxClients = 32;
    // Connections that have not finished their request yet; more are closed at once.
    static constexpr int MaxPending = 64;
    // Once half of those are taken, one address holding this many gets no more: one client
    // cannot take every slot.
    static constexpr int MaxPendingPerAddress = 8;
    // A request must arrive whole within this long; once half the slots are taken, within the
    // shorter time, which a browser on any working network still meets.
    static constexpr int RequestTimeoutMs = 10000;
    static constexpr int BusyRequestTimeoutMs = 2000;
    // What may wait for one browser before it gets only the newest of each tag.
    static constexpr qint64 MaxBacklog = 256 * 1024;
    // What a browser's own frames may add to that (answers to its pings, mostly) before it is
    // closed as a flood: a browser that reads never comes near it. Its input is read in slices
    // of ReadSlice, so an answer to one slice adds at most that much.
    static constexpr qint64 MaxAnswerBacklog = 64 * 1024;
    static constexpr qint64 ReadSlice = 16 * 1024;
    // A browser that takes less than MinTaken in StallMs while reports wait is let go. A few
    // bytes now and then are not reading: the kernel lets a closed window take a trickle, and
    // a client that means to hold its slot can read that slowly. One report a second and the
    // status come to more.
    static constexpr int StallMs = 10000;
    static constexpr qint64 MinTaken = 16 * 1024;
    // At most this many messages a second per tag and browser: a screen shows no more.
    static constexpr int MessagesPerSecond = 60;

    explicit WebServer(QObject *parent = nullptr);
    ~WebServer() override;

    // `names`: host names besides the address itself under which browsers may reach the page.
    // With a certificate and its key, everything goes over TLS.
    bool listen(const QHostAddress &host, quint16 port, const QStringList &names, QString *error,
                const QString &certificate = {}, const QString &key = {});
    // Who may look; without it, or with it empty, anyone who reaches the port.
    void setAccess(WebAccess *access);
    bool isSecure() const { return m_secure; }
    quint16 port() const;

    // The newest report of tag `tag`, as JSON; each browser gets the newest at its own pace.
    void report(int tag, const QByteArray &json);
    // The tap's state, once a second.
    void status(const QByteArray &json);
    // The latest zone events, as the page lists them; browsers that come later get it too.
    void events(const QByteArray &json);
    // The site the page draws, at /site.json, and its plan's image, at /plan.
    void setSite(const QByteArray &json, const QByteArray &image, const QByteArray &type);

    // Asks the history question `id`: GET /api/history/`what`?`query`. Set when the tap keeps a
    // history; its answer comes back through answerHistory(), on this thread.
    std::function<void(quint64 id, const QString &what, const QUrlQuery &query)> askHistory;
    void answerHistory(quint64 id, int status, const QByteArray &json);
    // History questions waiting for their answers at once; more are told to come back.
    static constexpr int MaxQuestions = 16;

signals:
    void said(const QString &line);

private:
    struct Client
    {
        QMap<int, QByteArray> pending; // by tag; -1 holds the status, -2 the events
        QElapsedTimer sinceProgress;
        qint64 backlog = 0;
        qint64 taken = 0; // since sinceProgress started
    };

    void accept();
    // False, with the connection closed, once a browser's frame came unmasked.
    bool checkFrames(QTcpSocket *socket);
    // Whether `host`, a Host header, names this server: a page reached under any other name
    // may be a rebinding site's.
    bool isOurs(const QByteArray &host) const;
    void readRequest(QTcpSocket *socket);
    // The request is allowed, or has been answered (true means go on).
    bool allowed(QTcpSocket *socket, const HttpRequest &request);
    void respond(QTcpSocket *socket, int code, const QByteArray &type, const QByteArray &body,
                 const QByteArray &extra = {});
    void adopt();
    void flush();
    void drop(QWebSocket *socket);

    QTcpServer *m_server = nullptr;
    QHostAddress m_host;
    QStringList m_names;
    QWebSocketServer *m_websockets = nullptr;
    QByteArray m_site = "{}";
    QByteArray m_plan;
    QByteArray m_planType;
    QByteArray m_events;
    QHash<QTcpSocket *, QElapsedTimer> m_pending;
    QHash<QWebSocket *, Client> m_clients;
    // Connections handed to the WebSocket server and not yet adopted, and the frames of those
    // adopted: `unread` is what the WebSocket left unread after its last read.
    QSet<QTcpSocket *> m_upgrading;
    struct Frames
    {
        ClientFrames frames;
        qint64 unread = 0;
    };
    QHash<QTcpSocket *, Frames> m_frames;
    QHash<quint64, QPointer<QTcpSocket>> m_questions;
    WebAccess *m_access = nullptr;
    bool m_secure = false;
    QHash<quint64, QPointer<QTcpSocket>> m_checks; // waiting for their passwords' check
    QSet<QTcpSocket *> m_allowed; // whose password was found good
    quint64 m_lastCheck = 0;
    quint64 m_lastQuestion = 0;
    int m_flooders = 0;
    QElapsedTimer m_floodSaid;
    QTimer m_flush;
    QTimer m_expire;
};

#endif // WEBSERVER_H
