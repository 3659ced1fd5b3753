#ifndef WEBOUTPUT_H
#define WEBOUTPUT_H

#include "output.h"

#include <QDateTime>
#include <QHostAddress>

class QTextStream;
class WebServer;

// Serves the live plan to browsers: every report, and the tap's status once a second.
class WebOutput : public Output
{
public:
    WebOutput(const QHostAddress &host, quint16 port, const QStringList &names, QTextStream &out);
    ~WebOutput() override;

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void second(const Second &second) override;

    // The tap's status as the page reads it.
    static QByteArray statusJson(const Second &second);

private:
    QHostAddress m_host;
    quint16 m_port;
    QStringList m_names;
    QTextStream &m_out;
    WebServer *m_server = nullptr;
};

#endif // WEBOUTPUT_H
