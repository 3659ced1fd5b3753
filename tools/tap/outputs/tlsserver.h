#ifndef TLSSERVER_H
#define TLSSERVER_H

#include <QHash>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

class QSocketNotifier;

// A listener for the page over TLS that tells a browser speaking plain HTTP to the same port
// what went wrong: each connection's first byte is looked at before anything is read, and only
// a TLS handshake (which starts with 0x16) is encrypted. The rest come out as plain sockets
// marked with the property "plain", to be answered with a word on https.
class TlsServer : public QTcpServer
{
    Q_OBJECT

public:
    // Connections that have not said their first byte yet; more are closed at once.
    static constexpr int MaxWaiting = 64;
    static constexpr int FirstByteMs = 10000;
    // How long the check that the key goes with the certificate waits for its handshake.
    static constexpr int HandshakeMs = 5000;

    // False, with one line in `error`, when the certificate or the key cannot be used. With
    // `probe`, a handshake on loopback checks that they go together: only where no relay runs
    // yet, since it waits in an event loop of its own.
    bool load(const QString &certificate, const QString &key, QString *error, bool probe = false);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void firstByte(qintptr descriptor);
    void forget(qintptr descriptor);

    QList<QSslCertificate> m_chain;
    QSslKey m_key;
    QHash<qintptr, QSocketNotifier *> m_waiting;
};

#endif // TLSSERVER_H
