/*
 * Replays a recording into the history as the live tap would have written it. capture::Reader
 * feeds analyseCapture, and StreamAnalysis hands frames and zone events to a HistoryRecorder, with
 * times turned into Unix milliseconds. Kit link states come from the raw records in the per-record
 * callback. The recorder's rows go to HistoryWriter in batches of BatchRows, then once more at the
 * end. A write failure arrives through the stopped signal and is checked only after close.
 */
#include "historyimport.h"

#include "capture.h"
#include "history/historyrecorder.h"

#include <QTextStream>

namespace {

// Rows written a transaction at a time.
constexpr int BatchRows = 20000;

} // namespace

int importHistory(const ImportOptions &options, QTextStream &out, QTextStream &err)
{
    capture::Reader reader;
    QString error;
    if (!reader.open(options.captures, &error)) {
        err << "zorvan-tap: " << error << Qt::endl;
        return 2;
    }
    HistoryWriter writer(options.history);
    QStringList notes;
    // Notes from opening are printed even when the open succeeds.
    const bool opened = writer.open(&notes, &error);
    for (const QString &note : std::as_const(notes))
        err << "zorvan-tap: " << note << Qt::endl;
    if (!opened) {
        err << "zorvan-tap: " << error << Qt::endl;
        return 2;
    }
    QString failure;
    QObject::connect(&writer, &HistoryWriter::stopped,
                     [&failure](const QString &why) { failure = why; });

    // The header's start time in ms, plus each record's microseconds truncated to ms: a start of
    // 5,000,000 µs and a record at 2,500 µs give 5000 + 2 = 5002 ms.
    const qint64 startMs = reader.startUnixMicros() / 1000;
    const auto ms = [startMs](qint64 micros) { return startMs + micros / 1000; };
    HistoryRecorder recorder(options.history.rateHz);
    // A given calibration is recorded at the recording's start time.
    if (!options.history.calibration.isEmpty())
        recorder.calibration(startMs, options.history.calibration);
    StreamAnalysis analysis(options.analysis);
    analysis.onFrame
        = [&](const StreamAnalysis::Frame &frame) { recorder.frame(frame, ms(frame.micros)); };
    analysis.onZone
        = [&](const ZoneWatch::Event &event) { recorder.zone(event, ms(event.micros)); };
    using Of = history::StateRow::Of;
    int file = -1;
    analyseCapture(reader, analysis, [&](const capture::Record &record) {
        // Each file starts with the kit's link up, as the tap opened it with the kit there.
        if (reader.file() != file) {
            file = reader.file();
            recorder.state(Of::Kit, ms(record.micros), QStringLiteral("up"));
        }
        if (record.direction == capture::Direction::KitLost)
            recorder.state(Of::Kit, ms(record.micros), QStringLiteral("lost"),
                           QString::fromUtf8(record.bytes));
        else if (record.direction == capture::Direction::KitBack)
            recorder.state(Of::Kit, ms(record.micros), QStringLiteral("up"));
        // Pending rows are written once they reach BatchRows, so memory stays bounded on long
        // recordings.
        if (recorder.pending() >= BatchRows)
            writer.write(recorder.take());
    });
    // Writes the rows left after the last full batch.
    writer.write(recorder.take());
    writer.close();
    // `failure` is set only by the stopped signal, during a write or the close. It returns 2 even
    // though rows may already be written.
    if (!failure.isEmpty()) {
        err << "zorvan-tap: " << failure << Qt::endl;
        return 2;
    }
    out << "imported " << analysis.totals().frames << " frames from " << reader.paths().size()
        << (reader.paths().size() == 1 ? " file" : " files") << " into " << options.history.path
        << ": " << writer.added() << " rows new" << Qt::endl;
    for (const QString &damage : reader.damage())
        err << "zorvan-tap: " << damage << Qt::endl;
    // A damaged file still leaves the import done, with status 1.
    return reader.damage().isEmpty() ? 0 : 1;
}
