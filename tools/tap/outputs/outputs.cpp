/*
 * Turns the tap's output options into the outputs it feeds, in feed order: the single capture
 * file, the single CSV file, the rotating capture directory, the rotating CSV directory, the
 * history, the web page, the MQTT broker and, unless quiet, the status line last. Several outputs
 * get a flag computed from whether recording options are set. The web page and the status line
 * look only at capture recording (`record` or `recordDir`). MQTT looks at any of the four file
 * options.
 */
#include "outputs.h"

#include "captureoutput.h"
#include "csvoutput.h"
#include "history/historyoutput.h"
#include "mqttoutput.h"
#include "statusline.h"
#include "weboutput.h"

#include <unistd.h>

// Lists one kind per rotating directory that is set, capture before CSV. The list is empty when
// neither is set.
QList<Rotation::Kind> rotatingKinds(const OutputOptions &options)
{
    QList<Rotation::Kind> kinds;
    if (!options.recordDir.isEmpty())
        kinds << Rotation::Kind { options.recordDir, capture::Extension };
    if (!options.csvDir.isEmpty())
        kinds << Rotation::Kind { options.csvDir, CsvOutput::Extension };
    return kinds;
}

std::vector<std::unique_ptr<Output>> makeOutputs(const OutputOptions &options, QTextStream &out)
{
    std::vector<std::unique_ptr<Output>> outputs;
    if (!options.record.isEmpty())
        outputs.push_back(std::make_unique<CaptureOutput>(options.record, options.force));
    if (!options.csv.isEmpty())
        outputs.push_back(std::make_unique<CsvOutput>(options.csv, options.force, true));
    Rotation rotation = options.rotation;
    // Both rotating outputs get this same copy with the full kinds list, not just their own
    // directory.
    rotation.kinds = rotatingKinds(options);
    if (!options.recordDir.isEmpty())
        outputs.push_back(std::make_unique<RotatingOutput>(
            options.recordDir, capture::Extension, rotation,
            [](const QString &path, bool overwrite) {
                // The factory builds each new file of a rotation. Unlike the single record file,
                // rotated files are built with a third argument of true.
                return std::make_unique<CaptureOutput>(path, overwrite, true);
            }));
    if (!options.csvDir.isEmpty())
        outputs.push_back(std::make_unique<RotatingOutput>(
            options.csvDir, CsvOutput::Extension, rotation,
            [](const QString &path, bool overwrite) {
                return std::make_unique<CsvOutput>(path, overwrite, true);
            }));
    if (!options.history.path.isEmpty())
        outputs.push_back(std::make_unique<HistoryOutput>(options.history));
    if (options.web)
        outputs.push_back(std::make_unique<WebOutput>(
            options.page, options.site, !options.record.isEmpty() || !options.recordDir.isEmpty(),
            options.history, out));
    if (options.mqtt)
        outputs.push_back(std::make_unique<MqttOutput>(
            options.broker, options.mqttRate,
            !options.record.isEmpty() || !options.csv.isEmpty() || !options.recordDir.isEmpty()
                || !options.csvDir.isEmpty(),
            options.discovery));
    // A journal keeps every line: there, once a minute is enough.
    const int every = options.statusEvery > 0 ? options.statusEvery
        : isatty(STDERR_FILENO)               ? 1
                                              : 60;
    // Example: with `statusEvery` 0, `every` is 1 when stderr is a terminal and 60 when it is
    // redirected. Any positive `statusEvery` wins over both.
    if (!options.quiet)
        outputs.push_back(std::make_unique<StatusLine>(
            every, !options.record.isEmpty() || !options.recordDir.isEmpty()));
    // The vector's order is the order outputs are fed. The status line, when present, is always
    // the last.
    return outputs;
}
