/*
 * Reads a recording to its end through StreamAnalysis and prints a plain-text summary. The
 * callbacks collect per-tag RMS and GDOP lists, zone changes, calibration notices, commands and
 * each tag's last-heard time. The per-record callback tracks the time span, the gaps between files
 * and kit link losses. An optional CSV receives every frame as it passes. After the run, the
 * totals and the collected lists are printed, and the exit status is chosen: 2 for a CSV error,
 * else 1 for damage, else 0.
 */
#include "summary.h"

#include "analysis/analysis.h"
#include "capture.h"
#include "history/dwell.h"
#include "outputs/csvoutput.h"
#include "outputs/statusline.h"
#include "statistics.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMap>
#include <QTextStream>

#include <memory>

int summarize(const SummaryOptions &options, QTextStream &out, QTextStream &err)
{
    capture::Reader reader;
    QString error;
    if (!reader.open(options.captures, &error)) {
        err << "zorvan-tap: " << error << Qt::endl;
        return 2;
    }
    // The CSV is refused when its canonical path is one of the captures' paths. A CSV that does
    // not exist yet has an empty canonical path, so it never matches.
    std::unique_ptr<CsvOutput> csv;
    if (!options.csv.isEmpty()) {
        for (const QString &path : reader.paths()) {
            if (QFileInfo(options.csv).canonicalFilePath() == QFileInfo(path).canonicalFilePath()) {
                err << "zorvan-tap: will not write the CSV over the capture it reads, " << path
                    << Qt::endl;
                return 2;
            }
        }
        csv = std::make_unique<CsvOutput>(options.csv, options.force);
        if (!csv->start(&error)) {
            err << "zorvan-tap: " << error << Qt::endl;
            return 2;
        }
    }

    StreamAnalysis analysis(options.analysis);
    // QMaps keep the per-tag lists ordered by tag id.
    QMap<int, QList<double>> rms;
    QMap<int, QList<double>> gdop;
    QHash<int, qint64> lastHeard; // ms
    analysis.onFrame = [&](const StreamAnalysis::Frame &frame) {
        // Updated for every frame, ranges or not, because the dwell count ends each tag's last
        // visit here.
        lastHeard.insert(frame.tagId, frame.micros / 1000);
        // A frame without ranges has nothing to misfit.
        if (frame.measured > 0) {
            rms[frame.tagId] << frame.rms;
            gdop[frame.tagId] << frame.gdop;
        }
        // The CSV takes every frame, including those without ranges.
        if (csv)
            csv->frame(Report(frame, {}));
    };
    QStringList zoneEvents;
    QList<dwell::Change> changes;
    analysis.onZone = [&](const ZoneWatch::Event &event) {
        changes << dwell::Change { event.micros / 1000, event.tag, event.zone, event.enter };
        zoneEvents << QStringLiteral("  at %1 s: %2")
                          .arg(double(event.micros) / 1e6, 0, 'f', 3)
                          .arg(zoneWords(event));
    };
    QStringList corrections;
    analysis.onCorrection = [&](const StreamAnalysis::CorrectionNotice &notice) {
        corrections << correctionWords(notice);
    };
    QStringList commands;
    analysis.onCommand = [&](qint64 micros, const AnchorConfigCommand::Decoded &command) {
        commands << QStringLiteral("  at %1 s: %2")
                        .arg(double(micros) / 1e6, 0, 'f', 3)
                        .arg(AnchorConfigCommand::describe(command));
    };
    // `first` is -1 until a record is seen. `last` is the latest record's time.
    qint64 first = -1;
    qint64 last = 0;
    int losses = 0;
    int file = 0;
    int gaps = 0;
    qint64 gapMicros = 0;
    analyseCapture(reader, analysis, [&](const capture::Record &record) {
        if (first < 0)
            first = record.micros;
        // Time between two files when the tap was not recording.
        if (reader.file() != file && record.micros - last > capture::FileGapMicros) {
            ++gaps;
            gapMicros += record.micros - last;
        }

        file = reader.file();
        last = record.micros;
        // The comparison adds 1 for each KitLost record, 0 otherwise.
        losses += record.direction == capture::Direction::KitLost;
    });
    if (csv)
        csv->finish();

    const StreamAnalysis::Totals &totals = analysis.totals();
    // `seconds` spans the first to the last record, and is 0 with no records. The rate divides by
    // the time actually recorded: a 100 s span with a 40 s gap and 1200 frames gives 1200 / 60 =
    // 20.0 per second.
    const double seconds = first < 0 ? 0 : double(last - first) / 1e6;
    const double recorded = seconds - double(gapMicros) / 1e6;
    const QStringList paths = reader.paths();
    if (paths.size() == 1)
        out << "capture: " << paths.first() << '\n';
    else
        out << "captures: " << paths.size() << " files, " << paths.first() << " to " << paths.last()
            << '\n';
    // Its first record: a rotated file's header gives when the tap started.
    out << "started: "
        << QDateTime::fromMSecsSinceEpoch(
               (reader.startUnixMicros() + std::max<qint64>(first, 0)) / 1000, Qt::UTC)
               .toString(Qt::ISODateWithMs)
        << '\n';
    out << "duration: " << QString::number(seconds, 'f', 3) << " s\n";
    out << "frames: " << totals.frames << ", "
        << QString::number(recorded > 0 ? double(totals.frames) / recorded : 0, 'f', 1)
        << " per second\n";
    if (reader.overlaps() > 0)
        out << "files that start before the one before them ended: " << reader.overlaps()
            << " (a clock set back, or more than one tap recording into one folder: their "
               "frames are read one file after the other)\n";
    if (gaps > 0)
        out << "gaps between files: " << gaps << ", "
            << QString::number(double(gapMicros) / 1e6, 'f', 1) << " s in all\n";
    out << "bytes from the kit: " << totals.bytes << ", junk: " << totals.junk << '\n';
    out << "commands: " << totals.commands << '\n';
    for (const QString &line : std::as_const(commands))
        out << line << '\n';
    // Zone events and dwell are printed only when zones are configured.
    if (!options.analysis.zones.isEmpty()) {
        out << "zone events: " << zoneEvents.size() << '\n';
        for (const QString &line : std::as_const(zoneEvents))
            out << line << '\n';
        // As the history tells it: from the recording's start to its end, each tag's last visit
        // ending when it was last heard.
        const QList<dwell::Stay> stays = dwell::stays(
            {}, changes, std::max<qint64>(first, 0) / 1000, last / 1000 + 1, lastHeard);
        out << "dwell per zone:" << (stays.isEmpty() ? " none\n" : "\n");
        for (const dwell::Stay &stay : stays)
            out << "  tag " << stay.tag << " in " << stay.zone << ": "
                << QString::number(double(stay.ms) / 1000, 'f', 1) << " s in " << stay.visits.size()
                << (stay.visits.size() == 1 ? " visit\n" : " visits\n");
    }
    for (const QString &line : std::as_const(corrections))
        out << "calibration: " << line << '\n';
    out << "kit link lost: " << losses << " time" << (losses == 1 ? "" : "s") << '\n';
    out << "fit of each frame's four ranges, RMS misfit in cm (inconsistent: over "
        << options.analysis.maxRmsCm << " cm):\n";
    // Tags with no ranges at all have empty RMS lists, so they are given their verdict without
    // percentiles.
    for (auto it = totals.tags.cbegin(); it != totals.tags.cend(); ++it) {
        const auto number = [](double value) { return QString::number(value, 'f', 1); };
        const QList<double> &values = rms[it.key()];
        if (layoutVerdict(*it) == Verdict::NoRanges) {
            out << "  tag " << it.key() << ": " << it->frames
                << " frames: " << layoutWords(Verdict::NoRanges) << '\n';
            continue;
        }
        // The percentile at 1 is the maximum.
        out << "  tag " << it.key() << ": " << it->frames << " frames, median "
            << number(tools::percentile(values, 0.5)) << ", 95th percentile "
            << number(tools::percentile(values, 0.95)) << ", maximum "
            << number(tools::percentile(values, 1)) << ", gdop median "
            << number(tools::percentile(gdop[it.key()], 0.5)) << ", " << it->inconsistent
            << " frames over the limit: " << layoutWords(layoutVerdict(*it)) << '\n';
    }
    out.flush();
    // A CSV error returns 2 after the summary is printed, and any damage lines are not reached.
    if (csv && !csv->error().isEmpty()) {
        err << "zorvan-tap: " << csv->error() << Qt::endl;
        return 2;
    }
    for (const QString &damage : reader.damage())
        err << "zorvan-tap: " << damage << Qt::endl;
    if (!reader.damage().isEmpty())
        return 1;
    return 0;
}
