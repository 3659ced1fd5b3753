#ifndef WEBACCESS_H
#define WEBACCESS_H

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QStringList>
#include <QThread>

// Who may look at the page: the names and password hashes of a password file, as htpasswd -B
// or mkpasswd -m yescrypt write them, checked by the system's crypt library on a thread of its
// own, since a good hash takes a good part of a second to check. An address that fails too
// often waits, while others are served.
class WebAccess : public QObject
{
    Q_OBJECT

public:
    // Failures an address may make in FailureWindowMs; past them it waits WaitMs.
    static constexpr int MaxFailures = 10;
    static constexpr qint64 FailureWindowMs = 60000;
    static constexpr qint64 WaitMs = 60000;
    // Checks that may wait at once; more are told to come back. Good credentials are
    // remembered, so only the first request of a browser waits.
    static constexpr int MaxChecks = 16;
    static constexpr int MaxRemembered = 64;
    // Addresses whose failures are kept; the oldest go past it.
    static constexpr int MaxAddresses = 4096;

    WebAccess();
    ~WebAccess() override;

    // Reads the password file at `path`: lines of NAME:HASH, `#` comments. False, with one line
    // in `error`, when it cannot be read or a line is wrong. A file that others may read is
    // said in `notes`.
    bool load(const QString &path, QStringList *notes, QString *error);
    bool isEnabled() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }

    enum class Verdict { Allowed, Refused, TooMany, Busy, Checking };
    // What the request `id` from `address` with the Authorization header `authorization` may
    // do: Checking means the answer comes through checked().
    Verdict check(quint64 id, const QHostAddress &address, const QByteArray &authorization);

signals:
    void checked(quint64 id, bool allowed);

private:
    void checkedOnThread(quint64 id, const QHostAddress &address, const QByteArray &authorization,
                         bool allowed);
    void failed(const QHostAddress &address);

    QString m_path;
    QHash<QByteArray, QByteArray> m_hashes; // by name
    QHash<QByteArray, bool> m_good; // Authorization values found good
    struct Failures
    {
        QList<qint64> at; // ms on m_clock, within the window
        qint64 waitUntil = -1;
    };
    QHash<QHostAddress, Failures> m_failures;
    QElapsedTimer m_clock;
    int m_checking = 0;
    QThread m_thread;
    QObject *m_checker = nullptr; // lives on m_thread
};

#endif // WEBACCESS_H
