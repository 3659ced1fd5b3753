#ifndef HISTORYDATABASE_H
#define HISTORYDATABASE_H

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The history's file: its schema, its version, and how it is opened. One connection belongs to
// one thread, as Qt's SQL classes ask; the writer and the readers each open their own.
namespace historydb {

// The schema this tap writes; it reads this one and none later.
constexpr int SchemaVersion = 1;

enum class Mode {
    Write, // made if missing; a file that is not a history, or is damaged, is moved aside
    Read, // as it is, read only
    Check, // as --check sees it: a missing file is fine, a wrong one is said
};

// Opens the history at `path` on connection `name`, for this thread. False, with one line in
// `error`, when it cannot be had: a later schema, a file that cannot be opened or made. What
// was done on the way (a file moved aside) goes into `notes`.
bool open(const QString &path, Mode mode, const QString &name, QSqlDatabase &db, QStringList *notes,
          QString *error);

// Closes and forgets the connection `name`.
void close(const QString &name);

// The id of `kit` in the history, made on first use; -1, with `error`, when it cannot be had.
int kitId(QSqlDatabase &db, const QString &kit, QString *error);

} // namespace historydb

#endif // HISTORYDATABASE_H
