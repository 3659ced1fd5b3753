/*
 * Shared plumbing for the command-line tools. It turns SIGINT, SIGTERM and SIGHUP into work on the
 * Qt event loop through a socket pair, parses a numeric HOST:PORT, starts a TCP server with an
 * error that names the address, and prints errors line by line after the tool's name. The signal
 * handler only writes the signal's number as one byte; a QSocketNotifier on the other end reads it
 * on the event loop, where the callbacks may do anything.
 */
#include "toolsupport.h"

#include "link/hostport.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {

namespace {

// The handler writes to end 1 and the notifier reads end 0; both stay -1 until quitOnSignals
// creates the pair.
int signalPipe[2] = { -1, -1 };

void onSignal(int number)
{
    const char byte = char(number);
    // write is async-signal-safe, unlike Qt calls. If the write fails, that signal is dropped.
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

} // namespace

void quitOnSignals(QCoreApplication &app, std::function<void()> before,
                   std::function<void()> hangup)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, before, hangup] {
        char number = 0;
        // One byte is read per wake-up. SIGHUP only arrives when a hangup callback was given,
        // because only then is its handler installed.
        if (::read(signalPipe[0], &number, 1) == 1 && number == SIGHUP) {
            if (hangup)
                hangup();
            return;
        }
        if (before)
            before();
        app.exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    if (hangup)
        sigaction(SIGHUP, &action, nullptr);
}

bool parseListenAddress(const QString &text, QHostAddress &host, quint16 &port)
{
    QString name;
    quint16 number = 0;
    if (!parseHostPort(text, name, number) || !host.setAddress(name))
        return false;
    port = number;
    return true;
}

bool listen(QTcpServer &server, const QHostAddress &host, quint16 port, QString *error)
{
    if (server.listen(host, port))
        return true;
    *error = QStringLiteral("cannot listen on %1:%2: %3")
                 .arg(host.toString())
                 .arg(port)
                 .arg(server.errorString());
    return false;
}

void sayErrors(QTextStream &err, const QString &tool, const QString &errors, bool seeHelp)
{
    const QStringList lines = errors.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
        err << tool << ": " << lines[i]
            << (seeHelp && i == lines.size() - 1 ? QStringLiteral(" (see --help)") : QString())
            << Qt::endl;
}

} // namespace tools
