#ifndef OUTPUTS_H
#define OUTPUTS_H

#include "mqttpublisher.h"
#include "output.h"

#include <QHostAddress>

#include <memory>
#include <vector>

class QTextStream;

// Which outputs the tap feeds, and how.
struct OutputOptions
{
    QString record;
    QString csv;
    bool force = false;
    bool quiet = false;
    bool mqtt = false;
    MqttSettings broker;
    double mqttRate = 0; // reports per second and tag; 0 publishes every one
    bool web = false;
    QHostAddress webHost = QHostAddress::LocalHost;
    quint16 webPort = 0;
    QStringList webNames; // host names the page may be reached by, besides its address
};

// The outputs `options` ask for, in the order they are fed; `out` takes what they print for
// scripts.
std::vector<std::unique_ptr<Output>> makeOutputs(const OutputOptions &options, QTextStream &out);

#endif // OUTPUTS_H
