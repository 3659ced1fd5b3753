#ifndef SUMMARY_H
#define SUMMARY_H

#include "analysis/analysis.h"

#include <QString>

class QTextStream;

struct SummaryOptions
{
    QString capture;
    QString csv; // also write the frames here, when set
    bool force = false;
    StreamAnalysis::Settings analysis;
};

// Reads a capture up to its end or its first damage and prints what it holds. Returns the
// exit status: 0, 1 when the capture is damaged (what came before is still summarised), 2
// when it cannot be read at all or the CSV cannot be written.
int summarize(const SummaryOptions &options, QTextStream &out, QTextStream &err);

#endif // SUMMARY_H
