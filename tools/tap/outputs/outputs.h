#ifndef OUTPUTS_H
#define OUTPUTS_H

#include "hadiscovery.h"
#include "history/historywriter.h"
#include "mqttpublisher.h"
#include "output.h"
#include "rotatingoutput.h"
#include "site/site.h"
#include "weboutput.h"

#include <QHostAddress>

#include <memory>
#include <vector>

class QTextStream;

// Which outputs the tap feeds, and how.
struct OutputOptions
{
    QString record;
    QString csv;
    // Or a new file every interval, in these directories.
    QString recordDir;
    QString csvDir;
    Rotation rotation;
    bool force = false;
    bool quiet = false;
    // Seconds between status lines; 0: every second on a terminal, else every minute.
    int statusEvery = 0;
    bool mqtt = false;
    MqttSettings broker;
    double mqttRate = 0; // reports per second and tag; 0 publishes every one
    hadiscovery::Settings discovery;
    bool web = false;
    WebSettings page;
    Site site; // the floor plan and zones the page draws
    HistorySettings history; // the history kept, when it has a path
};

// The recordings that rotate, and where.
QList<Rotation::Kind> rotatingKinds(const OutputOptions &options);

// The outputs `options` ask for, in the order they are fed; `out` takes what they print for
// scripts.
std::vector<std::unique_ptr<Output>> makeOutputs(const OutputOptions &options, QTextStream &out);

#endif // OUTPUTS_H
