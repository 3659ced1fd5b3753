#ifndef TAPOPTIONS_H
#define TAPOPTIONS_H

#include "offline/calibrationreport.h"
#include "offline/historyimport.h"
#include "offline/summary.h"
#include "optiontable.h"
#include "outputs/outputs.h"
#include "relay/tap.h"

// Everything the command line says, for whichever mode it asks for.
struct TapSettings
{
    enum class Mode { Relay, Summary, Calibrate, Import };
    Mode mode = Mode::Relay;
    RelayOptions relay;
    OutputOptions outputs;
    SummaryOptions summary;
    CalibrationOptions calibration;
    ImportOptions import;
    // Taken apart once every option is read.
    QString kitName;
    QString passwordFile;
    QString historyPasswordFile;
    QString calibrationFile;
    QString siteFile;
    QString configFile;
    bool check = false; // only check the options
    // What the person running it should know of how the options are taken, a line each.
    QStringList notes;
};

// Every option of zorvan-tap, taking its value into `settings`.
tools::OptionTable tapOptionTable(TapSettings &settings);

// Parses the command line into `settings`, with the checks that span several options.
tools::OptionTable::Outcome parseTapOptions(const QStringList &arguments, TapSettings &settings,
                                            QString *error);

#endif // TAPOPTIONS_H
