/*
 * Serves the page's built-in files, the site JSON, the plan and the history answers over HTTP or
 * TLS, and streams live data on /live over a WebSocket. accept puts each connection into m_pending
 * with a timer. readRequest peeks the request head and checks its Host, method and password (a
 * password check may finish later through WebAccess::checked). The request then gets one response
 * and is closed, or waits for a history answer, or is handed to the QWebSocketServer. adopt turns
 * upgraded sockets into Clients; report, status and events fill each client's map keyed by tag (-1
 * status, -2 events), and flush sends it on a timer while the browser keeps reading.
 */
#include "webserver.h"

#include "httprequest.h"
#include "tlsserver.h"
#include "toolsupport.h"
#include "webaccess.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

namespace {

// The page's own files, built into the program.
const QHash<QByteArray, QPair<QString, QByteArray>> &pages()
{
    // "/" and "/index.html" give the same file; a path not listed here gets 404.
    static const QHash<QByteArray, QPair<QString, QByteArray>> files {
        { "/", { ":/web/index.html", "text/html; charset=utf-8" } },
        { "/index.html", { ":/web/index.html", "text/html; charset=utf-8" } },
        { "/main.js", { ":/web/main.js", "text/javascript; charset=utf-8" } },
        { "/view.js", { ":/web/view.js", "text/javascript; charset=utf-8" } },
        { "/live.js", { ":/web/live.js", "text/javascript; charset=utf-8" } },
        { "/table.js", { ":/web/table.js", "text/javascript; charset=utf-8" } },
        { "/api.js", { ":/web/api.js", "text/javascript; charset=utf-8" } },
        { "/canvas.js", { ":/web/canvas.js", "text/javascript; charset=utf-8" } },
        { "/history.js", { ":/web/history.js", "text/javascript; charset=utf-8" } },
        { "/timeline.js", { ":/web/timeline.js", "text/javascript; charset=utf-8" } },
        { "/style.css", { ":/web/style.css", "text/css; charset=utf-8" } },
        { "/icon.svg", { ":/web/icon.svg", "image/svg+xml" } },
    };
    return files;
}

// Only the page's own scripts and styles, and its own stream.
const QByteArray SecurityHeaders
    = "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
      "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Cache-Control: no-cache\r\n";

// Any code not listed becomes "Error" in the status line that respond writes.
QByteArray reason(int code)
{
    switch (code) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 401:
        return "Unauthorized";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 421:
        return "Misdirected Request";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    }
    return "Error";
}

} // namespace

// A library's resources are not registered by themselves.
static void registerPage()
{
    // Q_INIT_RESOURCE cannot be used inside a namespace, hence this function outside the anonymous
    // one.
    Q_INIT_RESOURCE(web);
}

WebServer::WebServer(QObject *parent)
    : QObject(parent)
{
    registerPage();
    // This server never listens by itself: it only takes sockets handed over through
    // handleConnection, already past TLS when m_server uses it, hence NonSecureMode.
    m_websockets
        = new QWebSocketServer(QStringLiteral("zorvan-tap"), QWebSocketServer::NonSecureMode, this);
    connect(m_websockets, &QWebSocketServer::newConnection, this, &WebServer::adopt);
    m_flush.setInterval(1000 / MessagesPerSecond);
    connect(&m_flush, &QTimer::timeout, this, &WebServer::flush);
    // Once more than half of MaxPending is taken, the shorter BusyRequestTimeoutMs applies. The
    // keys are copied first because respond removes sockets from m_pending.
    m_expire.setInterval(250);
    connect(&m_expire, &QTimer::timeout, this, [this] {
        const int timeout
            = m_pending.size() > MaxPending / 2 ? BusyRequestTimeoutMs : RequestTimeoutMs;
        const auto sockets = m_pending.keys();
        for (QTcpSocket *socket : sockets) {
            if (m_pending.value(socket).hasExpired(timeout))
                respond(socket, 408, "text/plain; charset=utf-8", "The request took too long.\n");
        }
    });
}

WebServer::~WebServer() = default;

bool WebServer::listen(const QHostAddress &host, quint16 port, const QStringList &names,
                       QString *error, const QString &certificate, const QString &key)
{
    m_host = host;
    // Lowercased so that isOurs can compare them with a lowercased Host.
    for (const QString &name : names)
        m_names << name.toLower();
    if (certificate.isEmpty()) {
        m_server = new QTcpServer(this);
    } else {
        auto *tls = new TlsServer;
        tls->setParent(this);
        // On failure m_server stays null, so port() gives 0.
        if (!tls->load(certificate, key, error))
            return false;
        m_server = tls;
        m_secure = true;
    }
    if (!tools::listen(*m_server, host, port, error))
        return false;
    connect(m_server, &QTcpServer::newConnection, this, &WebServer::accept);
    // Expiry only runs after a successful listen, since only then can requests arrive.
    m_expire.start();
    return true;
}

quint16 WebServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void WebServer::setAccess(WebAccess *access)
{
    m_access = access;
    connect(access, &WebAccess::checked, this, [this](quint64 id, bool allowed) {
        // take forgets the id at once. The QPointer is null if the client left and its socket was
        // deleted through the deleteLater connected in allowed.
        const QPointer<QTcpSocket> socket = m_checks.take(id);
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        if (!allowed) {
            respond(socket, 401, "text/plain; charset=utf-8", "Give a name and password.\n",
                    "WWW-Authenticate: Basic realm=\"zorvan-tap\", charset=\"UTF-8\"\r\n");
            return;
        }
        // Served as if it had just arrived, its password known good.
        m_allowed.insert(socket);
        // Removed on destruction, so a later socket that gets the same pointer is checked again.
        connect(socket, &QObject::destroyed, this,
                [this, s = socket.data()] { m_allowed.remove(s); });
        QElapsedTimer since;
        since.start();
        m_pending.insert(socket, since);
        connect(socket, &QTcpSocket::readyRead, this,
                [this, s = socket.data()] { readRequest(s); });
        connect(socket, &QTcpSocket::disconnected, this, [this, s = socket.data()] {
            if (m_pending.remove(s))
                s->deleteLater();
        });
        readRequest(socket);
    });
}

// True lets the request go on. False means a response was written or the request now waits for a
// check.
bool WebServer::allowed(QTcpSocket *socket, const HttpRequest &request)
{
    if (!m_access || !m_access->isEnabled() || m_allowed.contains(socket))
        return true;
    const quint64 id = ++m_lastCheck;
    switch (m_access->check(id, socket->peerAddress(), request.header("Authorization"))) {
    case WebAccess::Verdict::Allowed:
        return true;
    case WebAccess::Verdict::Refused:
        respond(socket, 401, "text/plain; charset=utf-8", "Give a name and password.\n",
                "WWW-Authenticate: Basic realm=\"zorvan-tap\", charset=\"UTF-8\"\r\n");
        return false;
    case WebAccess::Verdict::TooMany:
        respond(socket, 429, "text/plain; charset=utf-8",
                "Too many wrong passwords from this address: try again in a minute.\n",
                "Retry-After: 60\r\n");
        return false;
    case WebAccess::Verdict::Busy:
        respond(socket, 503, "text/plain; charset=utf-8",
                "Too many passwords are being checked: try again soon.\n", "Retry-After: 1\r\n");
        return false;
    case WebAccess::Verdict::Checking:
        break;
    }
    // Its answer comes once the password is checked; the request waits here, as it is.
    m_pending.remove(socket);
    socket->disconnect(this);
    m_checks.insert(id, socket);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    return false;
}

void WebServer::accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {

        const QHostAddress from = socket->peerAddress();
        // Only pending sockets are counted, not live WebSocket clients.
        const auto sameAddress
            = std::count_if(m_pending.keyBegin(), m_pending.keyEnd(),
                            [&](QTcpSocket *s) { return s->peerAddress() == from; });
        // While slots are plenty one address may take many, as 32 browsers opened at once do.
        if (m_pending.size() >= MaxPending
            || (m_pending.size() >= MaxPending / 2 && sameAddress >= MaxPendingPerAddress)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Bounded even before the head is complete: more than a head is never read.
        socket->setReadBufferSize(HttpRequest::MaxSize + 1);
        QElapsedTimer since;
        since.start();
        m_pending.insert(socket, since);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_pending.remove(socket))
                socket->deleteLater();
        });
    }
}

// Called on each readyRead; the whole peeked buffer is parsed again each time, until the head is
// complete.
void WebServer::readRequest(QTcpSocket *socket)
{
    // A socket already answered, waiting for a check or handed to the WebSocket server is no
    // longer pending and is ignored.
    if (!m_pending.contains(socket))
        return;
    // Peeked, not read: a WebSocket handshake is handed on whole.
    HttpRequest request;
    switch (request.parse(socket->peek(HttpRequest::MaxSize + 1))) {
    case HttpRequest::State::Incomplete:
        return;
    case HttpRequest::State::TooLarge:
        respond(socket, 431, "text/plain; charset=utf-8", "The request's head is too large.\n");
        return;
    case HttpRequest::State::Malformed:
        respond(socket, 400, "text/plain; charset=utf-8", "That is not an HTTP request.\n");
        return;
    case HttpRequest::State::Complete:
        break;
    }
    if (request.headerCount("Host") != 1) {
        respond(socket, 400, "text/plain; charset=utf-8", "Give one Host header.\n");
        return;
    }
    // Plain HTTP to the TLS port: told where to go, and nothing else.
    if (socket->property("plain").toBool()) {
        respond(socket, 400, "text/plain; charset=utf-8",
                "This port speaks HTTPS: open https://" + request.header("Host") + request.path()
                    + " instead.\n");
        return;
    }
    if (!isOurs(request.header("Host"))) {
        respond(socket, 421, "text/plain; charset=utf-8",
                "This page is served under the tap's own address. To reach it under the name "
                    + request.header("Host").split(':').first()
                    + ", start zorvan-tap with --web-host NAME.\n");
        return;
    }
    if (request.method() != "GET") {
        respond(socket, 405, "text/plain; charset=utf-8", "Only GET is served here.\n",
                "Allow: GET\r\n");
        return;
    }
    // Host and method are checked before the password, so those errors need no password.
    if (!allowed(socket, request))
        return;
    if (request.path().startsWith("/api/history/")) {
        // 13 is the length of "/api/history/"; for example "/api/history/x" gives "x".
        const QString what = QString::fromLatin1(request.path().mid(13));
        // Where people have been, for a month, is not for anyone on the network.
        if (askHistory && !m_host.isLoopback() && !(m_access && m_access->isEnabled())) {
            respond(socket, 403, "application/json",
                    R"({"error":"the history is served beyond this machine only with a password: )"
                    R"(start the tap with --web-password-file FILE, or serve the page on )"
                    R"(127.0.0.1"})");
            return;
        }
        if (!askHistory) {
            respond(socket, 404, "application/json",
                    R"({"error":"this tap keeps no history: start it with --history FILE"})");
            return;
        }
        // m_questions holds the questions not yet answered; answerHistory takes them out.
        if (m_questions.size() >= MaxQuestions) {
            respond(socket, 503, "application/json",
                    R"({"error":"the history is answering other questions; ask again soon"})",
                    "Retry-After: 1\r\n");
            return;
        }
        // The answer comes from the history's own thread; the request waits for it here.
        m_pending.remove(socket);
        socket->disconnect(this);
        const quint64 id = ++m_lastQuestion;
        m_questions.insert(id, socket);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The query is decoded from UTF-8 and sent to the history thread; the answer returns
        // through answerHistory under the same id.
        askHistory(id, what, QUrlQuery(QString::fromUtf8(request.query())));
        return;
    }
    if (request.path() == "/site.json") {
        respond(socket, 200, "application/json", m_site);
        return;
    }
    // With no plan image, /plan falls through to the file lookup and gets 404.
    if (request.path() == "/plan" && !m_plan.isEmpty()) {
        // An SVG plan is only ever an image: nothing in it runs, even opened by itself.
        respond(socket, 200, m_planType, m_plan, "Content-Security-Policy: sandbox\r\n");
        return;
    }
    if (request.path() != "/live") {
        const auto page = pages().find(request.path());
        if (page == pages().end()) {
            respond(socket, 404, "text/plain; charset=utf-8", "Not found.\n");
            return;
        }
        // The path comes only from pages(), so the file is one of the built-in resources.
        QFile file(page->first);
        file.open(QIODevice::ReadOnly);
        respond(socket, 200, page->second, file.readAll());
        return;
    }
    if (!request.headerHas("Upgrade", "websocket")) {
        respond(socket, 426, "text/plain; charset=utf-8", "/live is a WebSocket.\n",
                "Upgrade: websocket\r\n");
        return;
    }
    // Another site open in the same browser may not read the stream.
    const QByteArray host = request.header("Host");
    if (host.isEmpty() || request.header("Origin") != (m_secure ? "https://" : "http://") + host) {
        respond(socket, 403, "text/plain; charset=utf-8",
                "The stream is for the page served here only.\n");
        return;
    }
    if (m_clients.size() >= MaxClients) {
        respond(socket, 503, "text/plain; charset=utf-8",
                QByteArray::number(MaxClients)
                    + " browsers are watching already, the most this tap serves. Close one and "
                      "try again.\n");
        return;
    }
    // Handed over: the server's handlers are dropped, and reads are capped at ReadSlice bytes at a
    // time.
    m_pending.remove(socket);
    socket->disconnect(this);
    socket->setReadBufferSize(ReadSlice);
    // Seen before the WebSocket reads it: a browser that sends while it takes nothing in (pings
    // whose answers pile up) is a flood.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
        if (!checkFrames(socket))
            return;
        // A backlog beyond both allowances is taken as a flood.
        if (socket->bytesToWrite() <= MaxBacklog + MaxAnswerBacklog)
            return;
        // Said at most once a second: a client that comes back at once must not flood the log.
        ++m_flooders;
        if (!m_floodSaid.isValid() || m_floodSaid.hasExpired(1000)) {
            emit said(QStringLiteral("%1 browser connection%2 let go for sending without reading, "
                                     "the last from %3")
                          .arg(m_flooders)
                          .arg(m_flooders == 1 ? QString() : QStringLiteral("s"))
                          .arg(socket->peerAddress().toString()));
            m_flooders = 0;
            m_floodSaid.start();
        }
        socket->abort();
    });
    // Kept until adopt matches it to its QWebSocket by peer address and port.
    m_upgrading.insert(socket);
    connect(socket, &QObject::destroyed, this, [this, socket] { m_upgrading.remove(socket); });
    // A small send buffer lets a browser that stops reading show as one.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
    m_websockets->handleConnection(socket);
}

bool WebServer::checkFrames(QTcpSocket *socket)
{
    // Only sockets already adopted have an entry in m_frames. Before that, nothing is checked.
    const auto it = m_frames.find(socket);
    if (it == m_frames.end())
        return true;
    // What arrived since the WebSocket last read is what it has not seen yet either.
    const qint64 available = socket->bytesAvailable();
    // unread is what stayed available after the WebSocket's last read, recorded by the handler
    // adopt connects. Example: unread 10 and 25 available gives bytes 10 to 24 as fresh, and
    // unread becomes 25. The min covers a buffer that shrank.
    const QByteArray fresh = socket->peek(available).mid(int(std::min(it->unread, available)));
    it->unread = available;
    // A false from feed is taken as an unmasked frame, and the connection is let go.
    if (it->frames.feed(fresh))
        return true;
    emit said(QStringLiteral("browser %1:%2 sent an unmasked frame; let go")
                  .arg(socket->peerAddress().toString())
                  .arg(socket->peerPort()));
    socket->abort();
    return false;
}

bool WebServer::isOurs(const QByteArray &host) const
{
    // Examples: "[::1]:8080" becomes "::1", and "name:8080" becomes "name". An unbracketed IPv6
    // address has several colons and is kept whole.
    QString name = QString::fromLatin1(host).toLower();
    if (name.startsWith(QLatin1Char('[')))
        name = name.mid(1, name.indexOf(QLatin1Char(']')) - 1);
    else if (name.count(QLatin1Char(':')) == 1)
        name = name.section(QLatin1Char(':'), 0, 0);
    // An address cannot be rebound; a name can.
    if (QHostAddress(name).protocol() != QAbstractSocket::UnknownNetworkLayerProtocol)
        return true;
    // "localhost" passes only when the page listens on loopback or on any address.
    if (name == QLatin1String("localhost"))
        return m_host.isLoopback() || m_host == QHostAddress::AnyIPv4
            || m_host == QHostAddress::Any;
    return m_names.contains(name);
}

// `extra` must be whole header lines, each ending in \r\n. Dropping this server's handlers means
// nothing more the client sends is read.
void WebServer::respond(QTcpSocket *socket, int code, const QByteArray &type,
                        const QByteArray &body, const QByteArray &extra)
{
    m_pending.remove(socket);
    socket->disconnect(this);
    socket->write("HTTP/1.1 " + QByteArray::number(code) + ' ' + reason(code) + "\r\n"
                  + "Content-Type: " + type
                  + "\r\nContent-Length: " + QByteArray::number(body.size())
                  + "\r\nConnection: close\r\n" + SecurityHeaders + extra + "\r\n" + body);
    socket->disconnectFromHost();
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Whatever the client sent on top is not read.
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
}

void WebServer::adopt()
{
    while (QWebSocket *socket = m_websockets->nextPendingConnection()) {
        // Nothing a browser sends is used; a large message ends its connection.
        socket->setMaxAllowedIncomingMessageSize(1024);
        socket->setMaxAllowedIncomingFrameSize(1024);
        Client client;
        client.sinceProgress.start();
        // A new browser gets the current event list on its first flush; status and reports come
        // with the next ones.
        if (!m_events.isEmpty())
            client.pending.insert(-2, m_events);
        m_clients.insert(socket, client);
        // Its connection's frames are followed from here, after each read the WebSocket made.
        for (QTcpSocket *tcp : std::as_const(m_upgrading)) {
            if (tcp->peerPort() != socket->peerPort()
                || tcp->peerAddress() != socket->peerAddress())
                continue;
            m_upgrading.remove(tcp);
            m_frames.insert(tcp, Frames());
            connect(tcp, &QTcpSocket::readyRead, this,
                    [this, tcp] { m_frames[tcp].unread = tcp->bytesAvailable(); });
            connect(tcp, &QObject::destroyed, this, [this, tcp] { m_frames.remove(tcp); });
            break;
        }
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop(socket); });
        // The flush timer runs only while there are clients.
        if (!m_flush.isActive())
            m_flush.start();
    }
}

void WebServer::drop(QWebSocket *socket)
{
    // Returns early if the socket was already dropped, as when disconnected follows the abort.
    if (!m_clients.remove(socket))
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (m_clients.isEmpty())
        m_flush.stop();
}

void WebServer::report(int tag, const QByteArray &json)
{
    // Keyed by tag, so a newer report replaces one not yet sent; a slow browser gets only the
    // latest of each tag.
    for (Client &client : m_clients)
        client.pending.insert(tag, json);
}

void WebServer::status(const QByteArray &json)
{
    report(-1, json);
}

void WebServer::events(const QByteArray &json)
{
    m_events = json;
    report(-2, json);
}

void WebServer::answerHistory(quint64 id, int status, const QByteArray &json)
{
    const QPointer<QTcpSocket> socket = m_questions.take(id);
    if (socket && socket->state() == QAbstractSocket::ConnectedState)
        respond(socket, status, "application/json", json);
}

void WebServer::setSite(const QByteArray &json, const QByteArray &image, const QByteArray &type)
{
    m_site = json;
    m_plan = image;
    m_planType = type;
}

// Progress is judged from how far the write backlog shrank. Example: 100000 bytes waiting last
// time and 40000 now adds 60000 to taken. Once taken reaches MinTaken, or nothing waits, the stall
// clock restarts; with no progress for StallMs, the browser is dropped.
void WebServer::flush()
{
    const auto sockets = m_clients.keys();
    for (QWebSocket *socket : sockets) {
        Client &client = m_clients[socket];
        // Nothing waits, or enough went out since the last look: it is reading.
        const qint64 backlog = socket->bytesToWrite();
        client.taken += std::max<qint64>(0, client.backlog - backlog);
        if (backlog == 0 || client.taken >= MinTaken) {
            client.sinceProgress.start();
            client.taken = 0;
        } else if (client.sinceProgress.hasExpired(StallMs)) {
            emit said(QStringLiteral("browser %1:%2 stopped reading; let go")
                          .arg(socket->peerAddress().toString())
                          .arg(socket->peerPort()));
            drop(socket);
            continue;
        }
        // Above MaxBacklog the pending map is held back, still replaced tag by tag, until the
        // browser catches up.
        if (backlog <= MaxBacklog) {
            for (const QByteArray &json : std::as_const(client.pending))
                socket->sendTextMessage(QString::fromUtf8(json));
            client.pending.clear();
        }
        // Recorded after sending, so the next flush measures only what drained since.
        client.backlog = socket->bytesToWrite();
    }
}
