#ifndef REPORT_H
#define REPORT_H

#include "analysis/analysis.h"

#include <QByteArray>
#include <QDateTime>

// A frame as every output gets it: what the analysis made of it, when it reached the tap, and
// the JSON other software reads, made once for all the outputs that ask for it.
class Report
{
public:
    Report(const StreamAnalysis::Frame &frame, const QDateTime &time)
        : frame(frame)
        , time(time)
    { }

    const StreamAnalysis::Frame &frame;
    const QDateTime time;

    const QByteArray &json() const;

private:
    mutable QByteArray m_json;
};

#endif // REPORT_H
