/*
 * Turns what the tap sees into history rows and gathers them in one batch until take() hands it
 * over and leaves an empty one behind. Each tag's track is thinned to the interval derived from
 * the rate, and each kept row records how long the tag stood at the place of its previous kept
 * row.
 */
#include "historyrecorder.h"

#include <cmath>

namespace {

// A tag unheard for longer stood nowhere known in between: its next row counts for nothing.
constexpr qint64 MaxStandMs = 2000;

// Centimetres to whole millimetres, rounded to nearest: 12.34 cm gives 123 mm.
int mm(double cm)
{
    return int(std::lround(cm * 10));
}

} // namespace

// A rate of zero or less gives an interval of 0, so every frame is kept; 10 Hz gives 100 ms.
HistoryRecorder::HistoryRecorder(double rateHz)
    : m_intervalMs(rateHz > 0 ? 1000 / rateHz : 0)
{ }

void HistoryRecorder::frame(const StreamAnalysis::Frame &frame, qint64 ms)
{
    // The tag's last kept time; skipped frames leave it unchanged, so the interval runs from kept
    // rows only.
    const auto last = m_lastKept.constFind(frame.tagId);
    // Half a frame's slack, so that a kit at exactly the rate keeps every frame.
    if (last != m_lastKept.constEnd() && double(ms - *last) < m_intervalMs * 0.95)
        return;
    // A tag's first row is treated as after too long a gap, so its dt comes out 0.
    const qint64 since = last == m_lastKept.constEnd() ? MaxStandMs + 1 : ms - *last;
    m_lastKept.insert(frame.tagId, ms);
    history::TrackRow row;
    row.ms = ms;
    row.tag = frame.tagId;
    if (frame.tracked) {
        row.x = mm(frame.track[0]);
        row.y = mm(frame.track[1]);
        row.z = mm(frame.track[2]);
        row.sigma = mm(frame.trackSigma);
        row.vx = mm(frame.velocity[0]);
        row.vy = mm(frame.velocity[1]);
    } else {
        // The kit's fix takes the same factor of ten as the track, without rounding.
        row.x = frame.tag[0] * 10;
        row.y = frame.tag[1] * 10;
        row.z = frame.tag[2] * 10;
    }
    // At 10 Hz a row 150 ms after the tag's last gets dt 150; one 2500 ms after gets 0.
    row.dt = since > MaxStandMs ? 0 : int(since);
    row.zones = frame.zones;
    m_batch.track << row;
}

void HistoryRecorder::zone(const ZoneWatch::Event &event, qint64 ms)
{
    m_batch.events << history::EventRow { ms,
                                          event.tag,
                                          event.zone,
                                          event.enter,
                                          int(std::lround(event.at.x * 1000)),
                                          int(std::lround(event.at.y * 1000)),
                                          event.unheard };
}

void HistoryRecorder::state(history::StateRow::Of of, qint64 ms, const QString &state,
                            const QString &why)
{
    m_batch.states << history::StateRow { ms, of, state, why };
}

void HistoryRecorder::calibration(qint64 ms, const QByteArray &json)
{
    m_batch.calibrationMs = ms;
    m_batch.calibration = json;
}

history::Batch HistoryRecorder::take()
{
    history::Batch batch;
    std::swap(batch, m_batch);
    return batch;
}
