#ifndef STATUSLINE_H
#define STATUSLINE_H

#include "output.h"

// The words for a layout verdict, as the status line and the summary say it; where nothing is
// recorded, how to record what --calibrate needs.
QString layoutWords(Verdict verdict, bool recording = true);
// The words for a tag entering or leaving a zone, as the status line and the summary say it.
QString zoneWords(const ZoneWatch::Event &event);
// The words for what the analysis finds of a calibration, for the event lines and the summary.
QString correctionWords(const StreamAnalysis::CorrectionNotice &notice);

// One line every `every` seconds on stderr for the person watching: what passed, each tag's
// fit, and what the outputs say of themselves. Over several seconds, counts are summed, rates
// averaged, the worst fit kept, and the rest is as of the last second.
class StatusLine : public Output
{
public:
    // `recording`: the tap writes a capture that --calibrate can read.
    explicit StatusLine(int every = 1, bool recording = false)
        : m_every(every)
        , m_recording(recording)
    { }
    void second(const Second &second) override;
    // Said at once, not with the next line.
    void zone(const ZoneWatch::Event &event, const QDateTime &) override { say(zoneWords(event)); }

private:
    int m_every;
    bool m_recording;
    int m_seconds = 0;
    Second m_interval;
};

#endif // STATUSLINE_H
