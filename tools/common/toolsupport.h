#ifndef TOOLSUPPORT_H
#define TOOLSUPPORT_H

#include <QHostAddress>
#include <QString>

#include <functional>

class QCoreApplication;
class QTextStream;
class QTcpServer;

namespace tools {

// Ctrl+C and SIGTERM run `before` and end the event loop with status 0, so that files are
// flushed and sockets and terminals close cleanly; SIGHUP runs `hangup`, when given, on the
// event loop, as a service manager's reload.
void quitOnSignals(QCoreApplication &app, std::function<void()> before = {},
                   std::function<void()> hangup = {});

// HOST:PORT with a numeric address ([::1]:PORT for IPv6); false if `text` is not one.
bool parseListenAddress(const QString &text, QHostAddress &host, quint16 &port);

// Starts `server` listening; `error` says why it could not, naming the address.
bool listen(QTcpServer &server, const QHostAddress &host, quint16 port, QString *error);

// Each line of `errors` on `err`, after the tool's name; `seeHelp` points to --help after the
// last, where the options themselves are wrong, not a file they name.
void sayErrors(QTextStream &err, const QString &tool, const QString &errors, bool seeHelp);

} // namespace tools

#endif // TOOLSUPPORT_H
