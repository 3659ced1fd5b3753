/*
 * Starts the simulator and the tap as child processes and drives the tap's web page over loopback
 * with raw sockets, Qt web sockets, keys made by openssl, and curl, checking each answer's status
 * line and body. TapWithPage launches both processes and reads the page's port back from the tap's
 * announcing line. askFrom, ask and pester are the raw clients, and basic and upgrade build header
 * text. Each slot starts its own tap, so the cases share only m_keys, which initTestCase fills
 * with a certificate, an unmatched key and a password file before guarded and wrongPasswordsWait
 * use them.
 */
#include "toolprocess.h"

#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QWebSocket>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <crypt.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The tap with its page on a free port, fed by the simulator.
struct TapWithPage
{
    // The simulator; its port is passed to the tap as --kit, so it must be running first.
    ToolProcess kit;
    ToolProcess tap { "zorvan-tap" };
    QTemporaryDir dir; // its history
    // The page's port as parsed from the tap's output; it stays zero until found, which is what
    // start's wait tests.
    quint16 web = 0;

    // Asking for port 0 lets the tap pick a free port, which is why the port must be read back
    // from its output. Returns false if either process fails to start or no announcing line
    // appears within PatienceMs.
    bool start(const QStringList &kitArguments = { "--rate", "50" })
    {
        // The || short-circuits: if the simulator does not start, the tap is never launched.
        if (!kit.start(kitArguments)
            || !tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--quiet",
                            "--web", "127.0.0.1:0", "--history",
                            dir.filePath(QStringLiteral("history.sqlite")) }))
            return false;
        const QRegularExpression re(QStringLiteral("^web: http://127.0.0.1:(\\d+)/$"));
        return tap.waitFor(
            [&] {
                // Every line is rescanned on each check, so the last matching line sets the port,
                // as a side effect of the predicate.
                for (const QString &line : tap.lines()) {
                    const auto match = re.match(line);
                    if (match.hasMatch())
                        web = quint16(match.captured(1).toUInt());
                }
                return web != 0;
            },
            PatienceMs);
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(web); }
};

// Sends `request` as a raw client, from the address `from` when it is given, over TLS trusting
// `ca` when it is given, and returns what the tap answers before it closes.
QByteArray askFrom(const QHostAddress &from, quint16 port, const QByteArray &request,
                   const QList<QSslCertificate> &ca = {})
{
    // One QSslSocket serves both cases; without connectToHostEncrypted it carries plain TCP.
    QSslSocket socket;
    // Binding before connecting sets the source address, so the tap sees the connection as coming
    // from that address.
    if (!from.isNull())
        socket.bind(from);
    if (ca.isEmpty()) {
        socket.connectToHost(QHostAddress::LocalHost, port);
    } else {
        // setCaCertificates replaces the list, so only the given certificates are trusted;
        // connecting by IP matches a certificate issued for that IP.
        QSslConfiguration tls = socket.sslConfiguration();
        tls.setCaCertificates(ca);
        socket.setSslConfiguration(tls);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    }
    // With a source address given, the socket's error text is returned, so a caller comparing the
    // first bytes fails with the reason; without one the answer is empty.
    if (!(ca.isEmpty() ? socket.waitForConnected(PatienceMs) : socket.waitForEncrypted(PatienceMs)))
        return from.isNull() ? QByteArray() : socket.errorString().toUtf8();
    socket.write(request);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Reads in 100 ms waits until the tap closes or PatienceMs passes; a tap that keeps the
    // connection open costs the full PatienceMs.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < PatienceMs) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // Picks up any bytes that arrived together with the close.
    return answer + socket.readAll();
}

// A plain request from the default source address, without TLS.
QByteArray ask(quint16 port, const QByteArray &request)
{
    return askFrom({}, port, request);
}

// A client from `from` with a receive window of a few KiB: it connects to `port`, sends
// `opening`, then sends `each` over and over, reading nothing, until `ms` have passed or the
// tap closes it. Returns whether the tap closed it.
bool pester(const QHostAddress &from, quint16 port, const QByteArray &opening,
            const QByteArray &each, int ms)
{
    // The buffer size is set before connect, so the small window is already in force when the
    // connection opens.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A 200 ms send timeout makes a blocked send return with EAGAIN or EWOULDBLOCK, so the loop
    // gets back to its clock instead of blocking for good once the tap stops reading.
    const timeval wait = { 0, 200000 };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in local = {}, address = {};
    local.sin_family = address.sin_family = AF_INET;
    // Only the IPv4 form of `from` is used; the local port stays zero, leaving the kernel to
    // choose it.
    local.sin_addr.s_addr = htonl(from.toIPv4Address());
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    // A failed connect or a failed opening send already counts as closed, and the loop then never
    // runs.
    bool closed = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::send(fd, opening.constData(), size_t(opening.size()), MSG_NOSIGNAL) < 0;
    QElapsedTimer clock;
    clock.start();
    // Only a send error other than the timeout ends the loop, for example a reset after the tap
    // drops the client; an empty `each` skips the flood entirely.
    while (!closed && clock.elapsed() < ms && !each.isEmpty())
        closed = ::send(fd, each.constData(), size_t(each.size()), MSG_NOSIGNAL) < 0
            && errno != EAGAIN && errno != EWOULDBLOCK;
    // With nothing to send, the client holds its connection silently for the whole `ms`.
    if (each.isEmpty())
        QThread::msleep(ulong(ms));
    ::close(fd);
    // MSG_NOSIGNAL makes a send on a connection the tap has closed return an error instead of
    // raising SIGPIPE in the test.
    return closed;
}

// A name and password as Basic sends them.
QByteArray basic(const char *pair)
{
    // Returns the whole header line with its CRLF; for example, basic("a:b") gives "Authorization:
    // Basic YTpi\r\n".
    return "Authorization: Basic " + QByteArray(pair).toBase64() + "\r\n";
}

// A complete WebSocket handshake for /live with the given Host and Origin; an empty origin still
// sends an Origin header, only with no value.
QByteArray upgrade(const QString &host, const QByteArray &origin)
{
    return "GET /live HTTP/1.1\r\nHost: " + host.toUtf8()
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: " + origin
        + "\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

} // namespace

// Each slot is one QtTest case; a _data slot supplies the rows, and the slot of the same name runs
// once for each row.
class WebTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void requests_data();
    void requests();
    void browserGetsReports();
    void stalledBrowserIsLetGo();
    void thirtyThirdBrowserIsRefused();
    void clientFrames_data();
    void clientFrames();
    void hostileClients_data();
    void hostileClients();
    void guarded_data();
    void guarded();
    void wrongPasswordsWait();

private:
    // Kept for the life of the test object, so the files that initTestCase writes are still there
    // for the later cases.
    QTemporaryDir m_keys; // the test's certificate, its key and a password file
};

// Each row gives a raw request, the expected three-digit status, and a text the answer must
// contain, where an empty one always matches. %PORT% is replaced in requests once the tap's port
// is known.
void WebTest::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("contains");
    const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
    QTest::newRow("the page, with its policy")
        << "GET / HTTP/1.1\r\n" + host + "\r\n"
        << QByteArray("200")
        << QByteArray("Content-Security-Policy: default-src 'none'; script-src 'self'");
    QTest::newRow("its script") << "GET /main.js?v=1 HTTP/1.1\r\n" + host + "\r\n"
                                << QByteArray("200") << QByteArray("text/javascript");
    // The tap is started with no site, so /site.json answers with an empty zone list while /plan
    // answers 404.
    QTest::newRow("the site, without one") << "GET /site.json HTTP/1.1\r\n" + host + "\r\n"
                                           << QByteArray("200") << QByteArray(R"({"zones":[]})");
    QTest::newRow("no plan without a site") << "GET /plan HTTP/1.1\r\n" + host + "\r\n"
                                            << QByteArray("404") << QByteArray();
    QTest::newRow("anything else") << "GET /etc/passwd HTTP/1.1\r\n" + host + "\r\n"
                                   << QByteArray("404") << QByteArray();
    // The body with its Content-Length is sent complete, so a 405 is about the method and not
    // about an unfinished request.
    QTest::newRow("a POST") << "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi"
                            << QByteArray("405") << QByteArray("Allow: GET");
    QTest::newRow("the stream without an upgrade") << "GET /live HTTP/1.1\r\n" + host + "\r\n"
                                                   << QByteArray("426") << QByteArray();
    // A handshake from a foreign Origin, or with an empty one, is refused with 403 before any
    // upgrade.
    QTest::newRow("the stream from another site")
        << upgrade("127.0.0.1:%PORT%", "http://evil.example") << QByteArray("403") << QByteArray();
    QTest::newRow("the stream without an origin")
        << upgrade("127.0.0.1:%PORT%", "") << QByteArray("403") << QByteArray();
    // A single header line of 1 MiB, with the head properly ended, must draw 431 rather than be
    // read to the end.
    QTest::newRow("1 MB of headers") << "GET / HTTP/1.1\r\n"
            + QByteArray("X-Junk: ").append(QByteArray(1024 * 1024, 'a')) + "\r\n\r\n"
                                     << QByteArray("431") << QByteArray();
    QTest::newRow("not HTTP") << QByteArray("\x16\x03\x01 hello\r\n\r\n") << QByteArray("400")
                              << QByteArray();
    // The name localhost is accepted in Host, alongside 127.0.0.1.
    QTest::newRow("by localhost") << QByteArray("GET / HTTP/1.1\r\nHost: localhost:%PORT%\r\n\r\n")
                                  << QByteArray("200") << QByteArray();
    // Any other name in Host is refused with 421, and the answer names the option that would allow
    // it.
    QTest::newRow("by a name rebound to this machine")
        << QByteArray("GET / HTTP/1.1\r\nHost: rebind.attacker.example:%PORT%\r\n\r\n")
        << QByteArray("421") << QByteArray("--web-host NAME");
    // An Origin that matches a foreign Host does not help: the name itself is refused.
    QTest::newRow("the stream by a rebound name, from its own origin")
        << upgrade("rebind.attacker.example:%PORT%", "http://rebind.attacker.example:%PORT%")
        << QByteArray("421") << QByteArray();
    QTest::newRow("the history") << "GET /api/history/range HTTP/1.1\r\n" + host + "\r\n"
                                 << QByteArray("200") << QByteArray(R"("days":30)");
    // The range asked spans more than the 31 days that the answer gives as the limit.
    QTest::newRow("a history question too long")
        << "GET /api/history/heatmap?from=2026-01-01T00:00:00Z&to=2026-03-01T00:00:00Z "
           "HTTP/1.1\r\n"
            + host + "\r\n"
        << QByteArray("400") << QByteArray("a question spans at most 31 days");
    // A second Host header gets 400, even though the first one is valid.
    QTest::newRow("two Host headers")
        << "GET / HTTP/1.1\r\n" + host + "Host: rebind.attacker.example\r\n\r\n"
        << QByteArray("400") << QByteArray();
}

// Only GET of the page's own files; the stream only for the page's own origin; a head that
// does not end is cut off. The tap serves on after each.
void WebTest::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contains);
    // A fresh tap for each row, so no row's request can affect the next.
    TapWithPage tap;
    QVERIFY(tap.start());
    // replace edits the fetched copy in place before it is sent.
    const QByteArray answer = ask(tap.web, request.replace("%PORT%", QByteArray::number(tap.web)));
    // The space after the code ties the match to the status line's own code; the first 200 bytes
    // go into the failure message.
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(200).constData());
    QVERIFY2(answer.contains(contains), answer.left(600).constData());
    // A second request on a new connection shows that the tap still serves after the row's
    // request.
    QVERIFY(ask(tap.web, "GET / HTTP/1.1\r\nHost: " + tap.host().toUtf8() + "\r\n\r\n")
                .startsWith("HTTP/1.1 200 "));
}

// A browser on the page's own origin gets the reports as JSON, and a status every second.
void WebTest::browserGetsReports()
{
    TapWithPage tap;
    // Two simulated tags at 100 frames a second; the wait below requires the reports to cover
    // exactly tag values 5 and 6.
    QVERIFY(tap.start({ "--rate", "100", "--tags", "2" }));
    // The origin given to QWebSocket is sent as its Origin header and matches the page's own,
    // which the tap requires.
    QWebSocket browser(QStringLiteral("http://") + tap.host());
    QList<QJsonObject> messages;
    connect(&browser, &QWebSocket::textMessageReceived, this, [&](const QString &text) {
        // Text that is not JSON yields an empty object, which counts neither as a status nor as a
        // report.
        messages << QJsonDocument::fromJson(text.toUtf8()).object();
    });
    browser.open(QUrl(QStringLiteral("ws://%1/live").arg(tap.host())));
    QVERIFY(tap.tap.waitFor(
        [&] {
            // Rebuilt from all messages at each check: it passes once some message has a status
            // and the reports, those with seq, cover exactly the expected tags.
            QSet<int> tags;
            bool status = false;
            for (const QJsonObject &m : messages) {
                status = status || m.contains("status");
                if (m.contains("seq"))
                    tags.insert(m.value("tag").toInt());
            }
            return status && tags == QSet<int> { 5, 6 };
        },
        PatienceMs));
    // Whatever the browser says is dropped: the kit never hears of it.
    browser.sendTextMessage(QStringLiteral("\x93\x83 set the anchors"));
    // Gives the tap time to pass the text on, if it would, before the simulator's output is
    // checked for a config line.
    QTest::qWait(300);
    QVERIFY(tap.kit.lines().filter("config").isEmpty());
}

// A browser that stops reading is let go, while another browser and a viewer on the tap's TCP
// port go on getting everything.
void WebTest::stalledBrowserIsLetGo()
{
    TapWithPage tap;
    // Eight tags at 300 frames a second fill a stalled browser's buffers within a couple of
    // seconds, and leave even a sanitizer build of the tap idle most of the time: at 1,000 it
    // fell so far behind under load that a stall took minutes to show.
    QVERIFY(tap.start({ "--rate", "300", "--tags", "8" }));
    // A raw client with a tiny receive window does the handshake, then never reads again.
    const int stalled = ::socket(AF_INET, SOCK_STREAM, 0);
    // A 2 KiB receive window makes the unread stream fill the kernel buffers quickly.
    const int small = 2048;
    ::setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(tap.web);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Blocking connect and write; the 101 answer and everything after it is never read.
    QCOMPARE(::connect(stalled, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const QByteArray request = upgrade(tap.host(), "http://" + tap.host().toUtf8());
    QCOMPARE(::write(stalled, request.constData(), size_t(request.size())),
             ssize_t(request.size()));

    QWebSocket browser(QStringLiteral("http://") + tap.host());
    int received = 0;
    connect(&browser, &QWebSocket::textMessageReceived, this, [&] { ++received; });
    browser.open(QUrl(QStringLiteral("ws://%1/live").arg(tap.host())));
    QTcpSocket viewer;
    // A client on the tap's own TCP port, measured only in bytes received.
    viewer.connectToHost(QHostAddress::LocalHost, tap.tap.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    qint64 relayed = 0;
    connect(&viewer, &QTcpSocket::readyRead, this, [&] { relayed += viewer.readAll().size(); });

    // Allows four times PatienceMs for the tap to report on stderr that a client stopped reading.
    QVERIFY(tap.tap.waitFor(
        [&] { return !tap.tap.errorLines().filter("stopped reading").isEmpty(); }, 4 * PatienceMs));
    // The counts are taken after the drop, so the next wait shows that both other clients keep
    // receiving afterwards.
    const int browserBefore = received;
    const qint64 viewerBefore = relayed;
    QVERIFY(tap.tap.waitFor([&] { return received > browserBefore && relayed > viewerBefore; },
                            PatienceMs));
    ::close(stalled);
}

void WebTest::thirtyThirdBrowserIsRefused()
{
    TapWithPage tap;
    QVERIFY(tap.start());
    // Holding each socket through unique_ptr lets pop_back destroy one, which closes its
    // connection.
    std::vector<std::unique_ptr<QWebSocket>> browsers;
    int open = 0;
    for (int i = 0; i < 32; ++i) {
        browsers.push_back(std::make_unique<QWebSocket>(QStringLiteral("http://") + tap.host()));
        // Every browser's connected signal raises the one shared count.
        connect(browsers.back().get(), &QWebSocket::connected, this, [&] { ++open; });
        browsers.back()->open(QUrl(QStringLiteral("ws://%1/live").arg(tap.host())));
    }
    QVERIFY(tap.tap.waitFor([&] { return open == 32; }, PatienceMs));
    // A raw 33rd handshake must get 503 with the explanation, while all 32 are still open.
    const QByteArray answer = ask(tap.web, upgrade(tap.host(), "http://" + tap.host().toUtf8()));
    QVERIFY2(answer.startsWith("HTTP/1.1 503 ")
                 && answer.contains("32 browsers are watching already"),
             answer.constData());
    // Frees one slot; the 300 ms wait gives the tap time to see the close before another browser
    // opens, which must then connect within PatienceMs.
    browsers.pop_back();
    QWebSocket another(QStringLiteral("http://") + tap.host());
    bool connected = false;
    connect(&another, &QWebSocket::connected, this, [&] { connected = true; });
    QTest::qWait(300);
    another.open(QUrl(QStringLiteral("ws://%1/live").arg(tap.host())));
    QTRY_VERIFY_WITH_TIMEOUT(connected, PatienceMs);
}

void WebTest::clientFrames_data()
{
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<bool>("closed");
    // One fixed four-byte mask, shared by every masked row.
    const QByteArray mask("\x01\x02\x03\x04", 4);
    QTest::newRow("masked text") << QByteArray("\x81\x85") + mask + "hello" << false;
    QTest::newRow("masked, a 16-bit length, then masked again") << QByteArray("\x82\xfe\x00\x80", 4)
            + mask + QByteArray(128, 'x') + "\x89\x80" + mask << false;
    // A text frame sent without a mask: the tap must close.
    QTest::newRow("unmasked text") << QByteArray("\x81\x05hello") << true;
    // A valid masked frame and then an unmasked one: the connection must close even after a good
    // frame.
    QTest::newRow("masked, then unmasked")
        << QByteArray("\x89\x80") + mask + QByteArray("\x8a\x00", 2) << true;
}

// A client's frames must be masked, as the standard asks: one that is not ends the connection.
void WebTest::clientFrames()
{
    QFETCH(QByteArray, frames);
    QFETCH(bool, closed);
    TapWithPage tap;
    QVERIFY(tap.start());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, tap.web);
    QVERIFY(client.waitForConnected(PatienceMs));
    client.write(upgrade(tap.host(), "http://" + tap.host().toUtf8()));
    QVERIFY(client.waitForReadyRead(PatienceMs));
    // Expects the whole 101 answer to arrive in the first read.
    QVERIFY(client.readAll().startsWith("HTTP/1.1 101 "));
    // A browser sends nothing before the answer; the tap follows its frames from then on.
    QTest::qWait(200);
    // One byte per write and flush, so the tap must put together frames that are split across many
    // reads.
    for (const char byte : frames) {
        client.write(&byte, 1);
        client.flush();
    }
    QElapsedTimer clock;
    clock.start();
    // Up to 2 s for the tap to close; anything the tap sends meanwhile is read and thrown away, so
    // it never backs up.
    while (client.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 2000) {
        client.waitForReadyRead(100);
        client.readAll();
    }
    // Rows marked closed pass only if the tap closed within that time, and the others only if it
    // kept the connection.
    QCOMPARE(client.state() != QAbstractSocket::ConnectedState, closed);
}

void WebTest::hostileClients_data()
{
    // A masked ping with 125 bytes, the most a control frame holds.
    const QByteArray ping = QByteArray("\x89\xfd\x01\x02\x03\x04", 6) + QByteArray(125, 'p');
    QTest::addColumn<int>("clients");
    QTest::addColumn<QByteArray>("each"); // sent over and over after the opening; empty: nothing
    QTest::addColumn<bool>("upgraded");
    // Four clients, each sending 64 pings per send and never reading; each of them must be
    // dropped.
    QTest::newRow("pings without reading") << 4 << ping.repeated(64) << true;
    // 64 connections from one address, each holding a head cut off in the middle of a header and
    // sending nothing more.
    QTest::newRow("64 requests that never end, from one address") << 64 << QByteArray() << false;
}

// Clients that flood or hold what they are given: for 5 s the tap stays small, a browser from
// another address still gets the page, and a viewer still gets every frame.
void WebTest::hostileClients()
{
    QFETCH(int, clients);
    QFETCH(QByteArray, each);
    QFETCH(bool, upgraded);
    TapWithPage tap;
    QVERIFY(tap.start({ "--rate", "100" }));
    // Flooding clients first complete the handshake; holding clients send only the cut-off head.
    const QByteArray opening = upgraded ? upgrade(tap.host(), "http://" + tap.host().toUtf8())
                                        : QByteArray("GET / HTTP/1.1\r\nHo");
    // The clients run on plain threads, so their blocking sends never stop the Qt event loop that
    // serves the viewer.
    std::vector<std::thread> threads;
    // Atomic because every thread adds to it.
    std::atomic<int> closed { 0 };
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&] {
            // Each thread adds 1 if its client was closed and 0 otherwise.
            closed
                += pester(QHostAddress(QStringLiteral("127.0.0.1")), tap.web, opening, each, 5000);
        });
    QTcpSocket viewer;
    viewer.connectToHost(QHostAddress::LocalHost, tap.tap.port());
    QVERIFY(viewer.waitForConnected(PatienceMs));
    // `clock` bounds the 5 s run, and `sinceFrame` measures the gaps between the viewer's reads.
    QElapsedTimer clock, sinceFrame;
    clock.start();
    sinceFrame.start();
    qint64 longestGap = 0;
    long largest = 0;
    connect(&viewer, &QTcpSocket::readyRead, this, [&] {
        viewer.readAll();
        // The longest gap also includes the time from the viewer connecting until its first read.
        longestGap = std::max(longestGap, sinceFrame.restart());
    });
    QByteArray page;
    // Every 100 ms the tap's resident size is sampled; after the first second, one page load is
    // made from 127.0.0.2.
    while (clock.elapsed() < 5000) {
        QTest::qWait(100);
        largest = std::max(largest, tap.tap.residentKiB());
        if (!page.isEmpty() || clock.elapsed() < 1000)
            continue;
        // A page load from elsewhere, while the clients hold on.
        QTcpSocket fresh;
        fresh.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        fresh.connectToHost(QHostAddress::LocalHost, tap.web);
        fresh.waitForConnected(PatienceMs);
        fresh.write("GET / HTTP/1.1\r\nHost: " + tap.host().toUtf8() + "\r\n\r\n");
        fresh.waitForReadyRead(PatienceMs);
        // The space added keeps `page` non-empty even when nothing was read, so the load is tried
        // once and a failure shows in the check below.
        page = fresh.readAll() + ' ';
    }
    QVERIFY2(page.startsWith("HTTP/1.1 200 "), page.left(100).constData());
    // Each pester returns after about 5000 ms at most, so the join comes soon after the loop.
    for (std::thread &thread : threads)
        thread.join();
    // The memory ceiling of 100 MiB is skipped where MeasuresMemory is false.
    QVERIFY2(largest < 100 * 1024 || !MeasuresMemory,
             qPrintable(QStringLiteral("%1 KiB resident").arg(largest)));
    QVERIFY2(longestGap < 5000, qPrintable(QStringLiteral("no frame for %1 ms").arg(longestGap)));
    // Only flooding clients must all be closed; clients holding an unfinished head may be kept or
    // dropped.
    if (upgraded)
        QCOMPARE(closed.load(), clients);
}

void WebTest::initTestCase()
{
    // Runs in m_keys, so the relative output names land there.
    QProcess openssl;
    openssl.setWorkingDirectory(m_keys.path());
    openssl.start("openssl",
                  { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1" });
    QVERIFY(openssl.waitForFinished(PatienceMs) && openssl.exitCode() == 0);
    // A separate EC key that belongs to no certificate, used for the row with an unmatched key.
    openssl.start("openssl",
                  { "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    "other.pem" });
    QVERIFY(openssl.waitForFinished(PatienceMs) && openssl.exitCode() == 0);
    // As mkpasswd -m yescrypt and htpasswd -B write them.
    QFile passwords(m_keys.filePath("passwords"));
    QVERIFY(passwords.open(QIODevice::WriteOnly));
    // One user per hash method, both with the same password.
    for (const auto &[name, method] :
         { std::pair { "alice", "$y$" }, std::pair { "bob", "$2b$" } }) {
        // crypt_gensalt builds a salt for the given method prefix, and crypt turns the password
        // into the hash that goes after the name and colon.
        const QByteArray hash = crypt("s3cret", crypt_gensalt(method, 0, nullptr, 0));
        passwords.write(QByteArray(name) + ':' + hash + '\n');
    }
    // The password file is limited to its owner.
    passwords.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

void WebTest::guarded_data()
{
    QTest::addColumn<QStringList>("options"); // PASSWORDS, CERT, KEY and OTHER (a key of no
                                              // certificate's) stand for the test's
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("status"); // empty: the tap refuses to start, saying `contains`
    QTest::addColumn<QByteArray>("contains");
    // Password rows bind to loopback on a free port; tls adds the certificate and key to the same
    // options.
    const QStringList password { "--web", "127.0.0.1:0", "--web-password-file", "PASSWORDS" };
    const QStringList tls = password + QStringList { "--web-cert", "CERT", "--web-key", "KEY" };
    const QByteArray page = "GET / HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n";
    // Without credentials the answer asks for Basic and names the tap's realm.
    QTest::newRow("no password") << password << page + "\r\n"
                                 << false << QByteArray("401")
                                 << QByteArray("WWW-Authenticate: Basic realm=\"zorvan-tap\"");
    QTest::newRow("a wrong one") << password << page + basic("alice:guess") + "\r\n"
                                 << false << QByteArray("401") << QByteArray();
    QTest::newRow("a name not there") << password << page + basic("carol:s3cret") + "\r\n"
                                      << false << QByteArray("401") << QByteArray();
    QTest::newRow("yescrypt") << password << page + basic("alice:s3cret") + "\r\n"
                              << false << QByteArray("200") << QByteArray("<title>Zorvan");
    QTest::newRow("bcrypt") << password << page + basic("bob:s3cret") + "\r\n"
                            << false << QByteArray("200") << QByteArray();
    QTest::newRow("the stream without one")
        << password << upgrade("127.0.0.1:%PORT%", "http://127.0.0.1:%PORT%") << false
        << QByteArray("401") << QByteArray();
    QTest::newRow("the history, with one")
        << password
        << "GET /api/history/range HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n" + basic("bob:s3cret")
            + "\r\n"
        << false << QByteArray("200") << QByteArray(R"("days":30)");
    // Bound to every address and given no password file: the history is refused with 403 naming
    // the option, while the page in the next row is served.
    QTest::newRow("the history beyond this machine, without one")
        << QStringList { "--web", "0.0.0.0:0" }
        << QByteArray("GET /api/history/range HTTP/1.1\r\nHost: 127.0.0.1:%PORT%\r\n\r\n") << false
        << QByteArray("403") << QByteArray("--web-password-file");
    QTest::newRow("the page beyond this machine, without one")
        << QStringList { "--web", "0.0.0.0:0" } << page + "\r\n"
        << false << QByteArray("200") << QByteArray();
    QTest::newRow("TLS") << tls << page + basic("alice:s3cret") + "\r\n"
                         << true << QByteArray("200") << QByteArray("<title>Zorvan");
    // A key that does not go with the certificate would hang every browser: refused at start.
    QTest::newRow("a key of another certificate")
        << QStringList { "--web", "0", "--web-cert", "CERT", "--web-key", "OTHER" } << QByteArray()
        << false << QByteArray() << QByteArray("does not go with the certificate");
    // A plain request to the TLS port gets 400 pointing to the https URL; %PORT% in `contains` is
    // filled in as well.
    QTest::newRow("plain HTTP to TLS")
        << tls << page + "\r\n"
        << false << QByteArray("400") << QByteArray("https://127.0.0.1:%PORT%/");
}

// Who may look: a password on every path, the stream and the history too; over TLS when asked;
// the history beyond this machine only with a password.
void WebTest::guarded()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, request);
    QFETCH(bool, tls);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, contains);
    // The placeholders become paths inside m_keys.
    options.replaceInStrings("PASSWORDS", m_keys.filePath("passwords"));
    options.replaceInStrings("CERT", m_keys.filePath("cert.pem"));
    options.replaceInStrings("KEY", m_keys.filePath("key.pem"));
    options.replaceInStrings("OTHER", m_keys.filePath("other.pem"));
    // No simulator is started here; the tap must exit with code 2 and print `contains` on stderr.
    if (status.isEmpty()) {
        QProcess refused;
        refused.start(ToolProcess::program("zorvan-tap"),
                      QStringList { "--kit", "127.0.0.1:9" } + options);
        QVERIFY(refused.waitForFinished(PatienceMs));
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY2(refused.readAllStandardError().contains(contains), qPrintable(options.join(' ')));
        return;
    }
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "20" }));
    const QTemporaryDir dir;
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start(QStringList { "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()),
                                    "--quiet", "--history", dir.filePath("history.sqlite") }
                      + options));
    QVERIFY(tap.waitFor([&] { return !tap.lines().filter("web: ").isEmpty(); }, PatienceMs));
    const QByteArray port
        = tap.lines().filter("web: ").first().section(':', -1).chopped(1).toUtf8();
    // A non-empty list makes askFrom use TLS.
    const QList<QSslCertificate> ca
        = tls ? QSslCertificate::fromPath(m_keys.filePath("cert.pem")) : QList<QSslCertificate>();
    // With LocalHost as the source, a failed connection returns the socket's error text, which
    // then shows in the failure message.
    const QByteArray answer = askFrom(QHostAddress::LocalHost, quint16(port.toUInt()),
                                      request.replace("%PORT%", port), ca);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(300).constData());
    QVERIFY2(answer.contains(contains.replace("%PORT%", port)), answer.left(600).constData());
    if (!tls)
        return;
    // As a user's script asks it: curl, trusting the test's certificate, with the password.
    QProcess curl;
    // --include puts the status line first; stderr is appended so that a failure shows curl's
    // reason.
    curl.start("curl",
               { "--silent", "--show-error", "--include", "--cacert", m_keys.filePath("cert.pem"),
                 "--user", "alice:s3cret",
                 QStringLiteral("https://127.0.0.1:%1/").arg(QString::fromUtf8(port)) });
    QVERIFY(curl.waitForFinished(PatienceMs));
    const QByteArray got = curl.readAllStandardOutput() + curl.readAllStandardError();
    QVERIFY2(got.startsWith("HTTP/1.1 200") && got.contains(contains), got.left(300).constData());
}

// An address that tries ten wrong passwords waits a minute, while another is served; a
// password file changed and SIGHUP'd takes effect at once.
void WebTest::wrongPasswordsWait()
{
    ToolProcess kit;
    QVERIFY(kit.start({ "--rate", "20" }));
    // A copy, because this case rewrites the file and the original must stay unchanged.
    const QString passwords = m_keys.filePath("passwords-hup");
    // QFile::copy will not overwrite, so a leftover from an earlier run is removed first.
    QFile::remove(passwords);
    QVERIFY(QFile::copy(m_keys.filePath("passwords"), passwords));
    ToolProcess tap("zorvan-tap");
    QVERIFY(tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--web",
                        "127.0.0.1:0", "--web-password-file", passwords }));
    QVERIFY(tap.waitFor([&] { return !tap.lines().filter("web: ").isEmpty(); }, PatienceMs));
    const quint16 port
        = quint16(tap.lines().filter("web: ").first().section(':', -1).chopped(1).toUInt());
    // Only the first 12 bytes are kept, which is the protocol and the status code.
    const auto status = [&](const char *from, const char *pair) {
        return askFrom(QHostAddress(QLatin1String(from)), port,
                       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic(pair) + "\r\n")
            .left(12);
    };
    // Ten wrong tries from one address all answer 401.
    for (int i = 0; i < 10; ++i)
        QCOMPARE(status("127.0.0.1", "alice:guess"), QByteArray("HTTP/1.1 401"));
    // The eleventh, though the password is right, gets 429 from the same address.
    QCOMPARE(status("127.0.0.1", "alice:s3cret"), QByteArray("HTTP/1.1 429"));
    // Another address is served at once.
    QCOMPARE(status("127.0.0.2", "alice:s3cret"), QByteArray("HTTP/1.1 200"));
    // Bob leaves: his password no longer opens the page.
    QFile file(passwords);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Keeps only the first line, which is the entry of the first user written by initTestCase.
    const QByteArray alice = file.readLine();
    file.close();
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(alice) > 0);
    file.close();
    // Rewriting the file alone changes nothing: the removed user still gets in until SIGHUP.
    QCOMPARE(status("127.0.0.3", "bob:s3cret"), QByteArray("HTTP/1.1 200"));
    ::kill(pid_t(tap.process().processId()), SIGHUP);
    // SIGHUP goes to the tap's process ID; the wait is for stderr to confirm that the file was
    // read again.
    QVERIFY(tap.waitFor([&] { return !tap.errorLines().filter("passwords read again").isEmpty(); },
                        PatienceMs));
    // After the reload the removed user gets 401, while the remaining user is still served from
    // the same address.
    QCOMPARE(status("127.0.0.3", "bob:s3cret"), QByteArray("HTTP/1.1 401"));
    QCOMPARE(status("127.0.0.3", "alice:s3cret"), QByteArray("HTTP/1.1 200"));
}

// Runs the cases without a GUI application; the moc include is needed because WebTest is a
// Q_OBJECT defined in this file.
QTEST_GUILESS_MAIN(WebTest)
#include "tst_web.moc"
