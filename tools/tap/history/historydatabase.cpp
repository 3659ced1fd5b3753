#include "historydatabase.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace historydb {

namespace {

// Times in ms since 1970 UTC, lengths in mm, a tag's rows clustered by tag and time, so that a
// tag's day is one range of the file. Each second's first row, with the time of that second's
// rows in `dt`, answers questions about long windows ten times faster; the minutes count the
// rows, for the timeline. Events, the kit's and the recording's states and the calibrations
// are few.
const char *const Schema[] = {
    "CREATE TABLE kits(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE zonesets(id INTEGER PRIMARY KEY, names TEXT NOT NULL UNIQUE)",
    "CREATE TABLE track(kit INTEGER NOT NULL, tag INTEGER NOT NULL, t INTEGER NOT NULL, "
    "x INTEGER NOT NULL, y INTEGER NOT NULL, z INTEGER NOT NULL, sigma INTEGER, "
    "vx INTEGER NOT NULL, vy INTEGER NOT NULL, dt INTEGER NOT NULL, zones INTEGER NOT NULL, "
    "PRIMARY KEY(kit, tag, t)) WITHOUT ROWID",
    "CREATE TABLE seconds(kit INTEGER NOT NULL, tag INTEGER NOT NULL, s INTEGER NOT NULL, "
    "t INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, z INTEGER NOT NULL, "
    "sigma INTEGER, vx INTEGER NOT NULL, vy INTEGER NOT NULL, dt INTEGER NOT NULL, "
    "zones INTEGER NOT NULL, PRIMARY KEY(kit, tag, s)) WITHOUT ROWID",
    "CREATE TABLE minutes(kit INTEGER NOT NULL, minute INTEGER NOT NULL, tag INTEGER NOT NULL, "
    "rows INTEGER NOT NULL, PRIMARY KEY(kit, minute, tag)) WITHOUT ROWID",
    "CREATE TABLE events(kit INTEGER NOT NULL, t INTEGER NOT NULL, tag INTEGER NOT NULL, "
    "zone TEXT NOT NULL, enter INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, "
    "unheard REAL NOT NULL, PRIMARY KEY(kit, t, tag, zone, enter)) WITHOUT ROWID",
    "CREATE TABLE states(kit INTEGER NOT NULL, t INTEGER NOT NULL, kind TEXT NOT NULL, "
    "state TEXT NOT NULL, why TEXT NOT NULL, PRIMARY KEY(kit, t, kind, state)) WITHOUT ROWID",
    "CREATE TABLE calibrations(kit INTEGER NOT NULL, t INTEGER NOT NULL, json TEXT NOT NULL, "
    "PRIMARY KEY(kit, t)) WITHOUT ROWID",
};

bool run(QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlQuery query(db);
    if (query.exec(sql))
        return true;
    if (error)
        *error = query.lastError().text();
    return false;
}

// The schema's version, or -1 with `error` when the file is no SQLite database or is damaged;
// 0 for an empty file, -2 for a database of something else.
int versionOf(QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) || !query.next()) {
        *error = query.lastError().text();
        return -1;
    }
    const int tables = query.value(0).toInt();
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
        *error = query.lastError().text();
        return -1;
    }
    const int version = query.value(0).toInt();
    if (version == 0 && tables > 0)
        return -2;
    if (version > 0 && version <= SchemaVersion
        && (!query.exec(QStringLiteral("SELECT count(*) FROM track WHERE 0"))
            || !query.exec(QStringLiteral("SELECT count(*) FROM events WHERE 0")))) {
        *error = query.lastError().text();
        return -1;
    }
    return version;
}

// A free name beside `path` for a file that is not a history: nothing is written over.
QString asideName(const QString &path)
{
    const QString stamp
        = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString aside = QStringLiteral("%1.not-history-%2").arg(path, stamp);
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = QStringLiteral("%1.not-history-%2-%3").arg(path, stamp).arg(n);
    return aside;
}

bool connect(const QString &path, bool readOnly, const QString &name, QSqlDatabase &db,
             QString *error)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    // A reader waits a while for the writer's lock rather than failing.
    db.setConnectOptions(readOnly
                             ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000")
                             : QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (db.open())
        return true;
    *error = db.lastError().text();
    return false;
}

bool openOrFail(const QString &path, Mode mode, const QString &name, QSqlDatabase &db,
                QStringList *notes, QString *error)
{
    const QFileInfo file(path);
    if (file.exists() && !file.isFile()) {
        *error = QStringLiteral("the history %1 is not a regular file").arg(path);
        return false;
    }
    if (mode == Mode::Check && !file.exists())
        return true;
    QString why;
    if (!connect(path, mode != Mode::Write, name, db, &why)) {
        *error = QStringLiteral("cannot open the history %1: %2").arg(path, why);
        return false;
    }
    int version = versionOf(db, &why);
    if (version > SchemaVersion) {
        *error = QStringLiteral("the history %1 was written by schema version %2; this tap "
                                "reads version %3 and earlier: use a newer zorvan-tap, or "
                                "another file")
                     .arg(path)
                     .arg(version)
                     .arg(SchemaVersion);
        return false;
    }
    if (version < 0) {
        const QString what = version == -2
            ? QStringLiteral("is a database of something else")
            : QStringLiteral("is not a history database, or is damaged (%1)").arg(why);
        if (mode == Mode::Read) {
            *error = QStringLiteral("the history %1 %2").arg(path, what);
            return false;
        }
        if (mode == Mode::Check) {
            if (notes)
                *notes << QStringLiteral("the history %1 %2; the tap will move it aside and "
                                         "start a new one")
                              .arg(path, what);
            return true;
        }
        db.close();
        const QString aside = asideName(path);
        for (const QString &suffix :
             { QString(), QStringLiteral("-wal"), QStringLiteral("-shm") }) {
            if (QFileInfo::exists(path + suffix) && !QFile::rename(path + suffix, aside + suffix)) {
                *error = QStringLiteral("the history %1 %2, and cannot be moved aside to %3")
                             .arg(path, what, aside + suffix);
                return false;
            }
        }
        if (notes)
            *notes << QStringLiteral("the history %1 %2: moved aside to %3, and a new one started")
                          .arg(path, what, aside);
        if (!connect(path, false, name, db, &why)) {
            *error = QStringLiteral("cannot open the history %1: %2").arg(path, why);
            return false;
        }
        version = 0;
    }
    if (mode != Mode::Write)
        return true;
    // WAL: readers never wait for the writer, and a killed tap leaves every batch it committed.
    if (!run(db, QStringLiteral("PRAGMA journal_mode=WAL"), &why)
        || !run(db, QStringLiteral("PRAGMA synchronous=NORMAL"), &why)) {
        *error = QStringLiteral("cannot write the history %1: %2").arg(path, why);
        return false;
    }
    if (version == 0) {
        bool made = db.transaction();
        for (const char *statement : Schema)
            made = made && run(db, QLatin1String(statement), &why);
        made = made && run(db, QStringLiteral("PRAGMA user_version = %1").arg(SchemaVersion), &why)
            && db.commit();
        if (!made) {
            if (why.isEmpty())
                why = db.lastError().text();
            db.rollback();
            *error = QStringLiteral("cannot write the history %1: %2").arg(path, why);
            return false;
        }
    }
    return true;
}

} // namespace

bool open(const QString &path, Mode mode, const QString &name, QSqlDatabase &db, QStringList *notes,
          QString *error)
{
    if (openOrFail(path, mode, name, db, notes, error))
        return true;
    // Nothing half open is left to write into.
    db = QSqlDatabase();
    close(name);
    return false;
}

void close(const QString &name)
{
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

int kitId(QSqlDatabase &db, const QString &kit, QString *error)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO kits(name) VALUES(?) ON CONFLICT DO NOTHING"));
    query.addBindValue(kit);
    if (query.exec()) {
        query.prepare(QStringLiteral("SELECT id FROM kits WHERE name = ?"));
        query.addBindValue(kit);
        if (query.exec() && query.next())
            return query.value(0).toInt();
    }
    *error = query.lastError().text();
    return -1;
}

} // namespace historydb
