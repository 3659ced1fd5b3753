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

// Where a history is: an SQLite file, or a PostgreSQL database that many taps share,
// postgresql://USER@HOST[:PORT]/DB[?sslmode=...] with the password given apart.
struct Location
{
    QString path;
    QString password;
    bool isServer() const { return path.startsWith(QLatin1String("postgresql://")); }
};

// What is wrong with a postgresql:// URL, or nothing.
QString checkUrl(const QString &url);

// Opens the history at `where` on connection `name`, for this thread. False, with one line in
// `error`, when it cannot be had: a later schema, a file that cannot be opened or made, a
// server that cannot be reached. What was done on the way (a file moved aside) goes into
// `notes`. A server's schema is made on first use, by whichever tap comes first.
bool open(const Location &where, Mode mode, const QString &name, QSqlDatabase &db,
          QStringList *notes, QString *error);
// Whether `db` is a server's rather than a file's: a few questions are asked in its dialect.
bool isServer(const QSqlDatabase &db);

// Closes and forgets the connection `name`.
void close(const QString &name);

// The id of `kit` in the history, made on first use; -1, with `error`, when it cannot be had.
int kitId(QSqlDatabase &db, const QString &kit, QString *error);

} // namespace historydb

#endif // HISTORYDATABASE_H
