#ifndef HISTORYIMPORT_H
#define HISTORYIMPORT_H

#include "analysis/analysis.h"
#include "history/historywriter.h"

#include <QStringList>

class QTextStream;

struct ImportOptions
{
    QStringList captures; // files and folders, read as one recording
    HistorySettings history;
    StreamAnalysis::Settings analysis;
};

// Fills the history from a recording, as the tap would have kept it live: the same rows, the
// same events. What is already there (a capture imported before) is not added again.
// Returns the exit status: 0; 1 when a file is damaged (the rest is still imported); 2 when
// the recording cannot be read or the history written.
int importHistory(const ImportOptions &options, QTextStream &out, QTextStream &err);

#endif // HISTORYIMPORT_H
