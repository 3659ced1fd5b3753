#ifndef HISTORYRECORDER_H
#define HISTORYRECORDER_H

#include "analysis/analysis.h"
#include "historyrows.h"

#include <QHash>

// Makes the history's rows of what the tap sees: each tag's track at most `rateHz` (every
// frame of a slower kit), its zone events, the kit's and the recording's states. The live tap
// and an import make them alike.
class HistoryRecorder
{
public:
    explicit HistoryRecorder(double rateHz);

    // A frame that reached the tap at `ms`.
    void frame(const StreamAnalysis::Frame &frame, qint64 ms);
    void zone(const ZoneWatch::Event &event, qint64 ms);
    void state(history::StateRow::Of of, qint64 ms, const QString &state, const QString &why = {});
    void calibration(qint64 ms, const QByteArray &json);

    // What was made since the last take, and how many rows that is.
    history::Batch take();
    int pending() const { return m_batch.size(); }

private:
    double m_intervalMs;
    QHash<int, qint64> m_lastKept; // by tag
    history::Batch m_batch;
};

#endif // HISTORYRECORDER_H
