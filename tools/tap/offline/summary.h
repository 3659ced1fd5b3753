#ifndef SUMMARY_H
#define SUMMARY_H

#include "analysis/analysis.h"

#include <QStringList>

class QTextStream;

struct SummaryOptions
{
    QStringList captures; // files and folders, read as one recording
    QString csv; // also write the frames here, when set
    bool force = false;
    StreamAnalysis::Settings analysis;
};

// Reads a recording to its end, each file up to its damage, and prints what it holds.
// Returns the exit status: 0, 1 when a file is damaged (the rest is still summarised), 2 when
// it cannot be read at all or the CSV cannot be written.
int summarize(const SummaryOptions &options, QTextStream &out, QTextStream &err);

#endif // SUMMARY_H
