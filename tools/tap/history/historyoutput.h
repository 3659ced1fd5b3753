#ifndef HISTORYOUTPUT_H
#define HISTORYOUTPUT_H

#include "historyrecorder.h"
#include "historywriter.h"
#include "outputs/output.h"

#include <QThread>

// Keeps the history of the run: makes its rows on the tap's thread and hands them, once a
// second, to a writer on a thread of its own, so that a slow disk never holds a frame. A
// history that cannot be written stops, is said, and writes again by itself, as a recording.
class HistoryOutput : public Output
{
public:
    explicit HistoryOutput(const HistorySettings &settings);
    ~HistoryOutput() override;

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void zone(const ZoneWatch::Event &event, const QDateTime &time) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    void second(const Second &second) override;
    QStringList health() const override;
    void finish() override;

private:
    qint64 msAt(qint64 micros) const { return (clockStartUnixMicros + micros) / 1000; }
    // Hands what was made to the writer's thread.
    void hand();

    HistorySettings m_settings;
    HistoryRecorder m_recorder;
    QObject m_context; // the writer's news arrive here, on the tap's thread
    QThread m_thread;
    HistoryWriter *m_writer = nullptr; // lives on m_thread
    TapState m_state;
    bool m_stateKnown = false;
    bool m_stopped = false;
};

#endif // HISTORYOUTPUT_H
