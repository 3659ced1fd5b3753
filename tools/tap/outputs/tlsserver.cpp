/*
 * Loads a certificate chain and key for serving the page, and can prove they match with a
 * handshake on loopback. Connections are taken in two steps. incomingConnection parks each raw
 * descriptor under a socket notifier until it turns readable. firstByte then peeks one byte and
 * hands the descriptor to a plain QTcpSocket or to a QSslSocket in server encryption. Parked
 * descriptors live in m_waiting, which forget empties, and one that stays unreadable for
 * FirstByteMs is closed.
 */
#include "tlsserver.h"

#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

bool TlsServer::load(const QString &certificate, const QString &key, QString *error, bool probe)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("this system's Qt has no TLS: install its OpenSSL support");
        return false;
    }
    m_chain = QSslCertificate::fromPath(certificate, QSsl::Pem);
    if (m_chain.isEmpty()) {
        *error = QStringLiteral("cannot read a PEM certificate from %1").arg(certificate);
        return false;
    }
    QFile file(key);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(key, file.errorString());
        return false;
    }
    // At most 1 MiB is read as the key.
    const QByteArray pem = file.read(1 << 20);
    // EC is tried before RSA, and the first algorithm that parses is kept.
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Ec, QSsl::Rsa }) {
        m_key = QSslKey(pem, algorithm, QSsl::Pem);
        if (!m_key.isNull())
            break;
    }
    if (m_key.isNull()) {
        *error = QStringLiteral("cannot read a PEM key (RSA or EC, without a passphrase) from %1")
                     .arg(key);
        return false;
    }
    if (!probe)
        return true;
    // Only a handshake tells whether the key belongs to the certificate: one on loopback.
    TlsServer server;
    server.m_chain = m_chain;
    server.m_key = m_key;
    // When no loopback port can be opened, the pair is passed without the check.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return true;
    QSslSocket client;
    // The certificate need not verify here; only whether the handshake completes matters.
    client.setPeerVerifyMode(QSslSocket::VerifyNone);
    QEventLoop loop;
    QObject::connect(&client, &QSslSocket::encrypted, &loop, &QEventLoop::quit);
    QObject::connect(&client, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(HandshakeMs, &loop, &QEventLoop::quit);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    // Ends on encryption, on an error or after HandshakeMs, whichever comes first.
    loop.exec();
    if (client.isEncrypted())
        return true;
    *error = QStringLiteral("the key %1 does not go with the certificate %2: a TLS handshake "
                            "with them fails")
                 .arg(key, certificate);
    return false;
}

void TlsServer::incomingConnection(qintptr descriptor)
{
    // Beyond MaxWaiting the raw descriptor is closed without reading anything.
    if (m_waiting.size() >= MaxWaiting) {
        ::close(int(descriptor));
        return;
    }
    // The timeout below is bound to this notifier, so once forget deletes it the timer no longer
    // fires and cannot close a descriptor already handed on.
    auto *notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    m_waiting.insert(descriptor, notifier);
    connect(notifier, &QSocketNotifier::activated, this,
            [this, descriptor] { firstByte(descriptor); });
    // A client that connects and says nothing is let go.
    QTimer::singleShot(FirstByteMs, notifier, [this, descriptor] {
        forget(descriptor);
        ::close(int(descriptor));
    });
}

void TlsServer::forget(qintptr descriptor)
{
    if (QSocketNotifier *notifier = m_waiting.take(descriptor)) {
        notifier->setEnabled(false);
        // Disabled first so it cannot fire again before deleteLater runs.
        notifier->deleteLater();
    }
}

void TlsServer::firstByte(qintptr descriptor)
{
    // Taken out of m_waiting before anything else, so the first-byte timeout is dropped with its
    // notifier.
    forget(descriptor);
    char first = 0;
    // MSG_PEEK leaves the byte unread, so the socket that takes over still sees the request or
    // handshake whole. Zero means the peer closed; negative, an error.
    const ssize_t peeked = ::recv(int(descriptor), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked <= 0) {
        ::close(int(descriptor));
        return;
    }
    if (first != 0x16) {
        auto *plain = new QTcpSocket(this);
        plain->setSocketDescriptor(descriptor);
        plain->setProperty("plain", true);
        addPendingConnection(plain);
        emit newConnection();
        return;
    }
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    QSslConfiguration configuration = socket->sslConfiguration();
    configuration.setLocalCertificateChain(m_chain);
    configuration.setPrivateKey(m_key);
    // Nothing older than TLS 1.2 is accepted.
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    socket->setSslConfiguration(configuration);
    // A handshake that fails ends the connection; the page's own checks come after.
    connect(socket, &QSslSocket::sslErrors, socket, [socket] { socket->abort(); });
    connect(socket, &QAbstractSocket::errorOccurred, socket, [socket] {
        // Errors after the handshake is done are left to whoever reads the socket.
        if (!socket->isEncrypted())
            socket->abort();
    });
    socket->startServerEncryption();
    // Handed out while the handshake is still running, before the socket is encrypted.
    addPendingConnection(socket);
    emit newConnection();
}
