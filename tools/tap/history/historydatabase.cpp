#include "historydatabase.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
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

// The same tables on a server, for many taps at once: each row names its kit, and time is
// indexed by block ranges (BRIN), which stay small however long the history, beside the
// B-tree that the primary keys give per kit and tag.
const char *const ServerSchema[] = {
    "CREATE TABLE IF NOT EXISTS zorvan_schema(version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS kits(id SERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS zonesets(id SERIAL PRIMARY KEY, names TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS track(kit INTEGER NOT NULL, tag INTEGER NOT NULL, "
    "t BIGINT NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, z INTEGER NOT NULL, "
    "sigma INTEGER, vx INTEGER NOT NULL, vy INTEGER NOT NULL, dt INTEGER NOT NULL, "
    "zones INTEGER NOT NULL, PRIMARY KEY(kit, tag, t))",
    "CREATE INDEX IF NOT EXISTS track_t ON track USING brin(t)",
    "CREATE TABLE IF NOT EXISTS seconds(kit INTEGER NOT NULL, tag INTEGER NOT NULL, "
    "s BIGINT NOT NULL, t BIGINT NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL, "
    "z INTEGER NOT NULL, sigma INTEGER, vx INTEGER NOT NULL, vy INTEGER NOT NULL, "
    "dt INTEGER NOT NULL, zones INTEGER NOT NULL, PRIMARY KEY(kit, tag, s))",
    "CREATE INDEX IF NOT EXISTS seconds_t ON seconds USING brin(t)",
    "CREATE TABLE IF NOT EXISTS minutes(kit INTEGER NOT NULL, minute BIGINT NOT NULL, "
    "tag INTEGER NOT NULL, rows INTEGER NOT NULL, PRIMARY KEY(kit, minute, tag))",
    "CREATE TABLE IF NOT EXISTS events(kit INTEGER NOT NULL, t BIGINT NOT NULL, "
    "tag INTEGER NOT NULL, zone TEXT NOT NULL, enter INTEGER NOT NULL, x INTEGER NOT NULL, "
    "y INTEGER NOT NULL, unheard DOUBLE PRECISION NOT NULL, "
    "PRIMARY KEY(kit, t, tag, zone, enter))",
    "CREATE TABLE IF NOT EXISTS states(kit INTEGER NOT NULL, t BIGINT NOT NULL, "
    "kind TEXT NOT NULL, state TEXT NOT NULL, why TEXT NOT NULL, "
    "PRIMARY KEY(kit, t, kind, state))",
    "CREATE TABLE IF NOT EXISTS calibrations(kit INTEGER NOT NULL, t BIGINT NOT NULL, "
    "json TEXT NOT NULL, PRIMARY KEY(kit, t))",
};

// Taps that start together make the schema one after the other: an advisory lock of this
// number, taken inside the transaction.
constexpr int SchemaLock = 0x7a6f7276;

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

// A server's history: its schema made in one transaction if missing, and its version checked.
bool openServer(const Location &where, Mode mode, const QString &name, QSqlDatabase &db,
                QString *error)
{
    const QUrl url(where.path);
    // Said without the password, which never leaves this function.
    const QString shown = url.toString(QUrl::RemovePassword | QUrl::RemoveQuery);
    db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (!db.isValid()) {
        *error = QStringLiteral("cannot use %1: this system's Qt has no PostgreSQL driver "
                                "(install libqt%2sql%2-psql)")
                     .arg(shown)
                     .arg(QT_VERSION_MAJOR);
        return false;
    }
    db.setHostName(url.host());
    db.setPort(url.port(5432));
    db.setDatabaseName(url.path().mid(1));
    db.setUserName(url.userName());
    db.setPassword(where.password);
    QStringList options { QStringLiteral("connect_timeout=5") };
    const QUrlQuery query(url);
    for (const auto &item : query.queryItems())
        options << item.first + QLatin1Char('=') + item.second;
    db.setConnectOptions(options.join(QLatin1Char(';')));
    if (!db.open()) {
        *error = QStringLiteral("cannot reach the history %1: %2")
                     .arg(shown, db.lastError().databaseText().trimmed());
        return false;
    }
    QString why;
    // The tables live in a schema of their own, beside whatever else the database holds, and
    // the server's notices (a table that exists already) are not the tap's to print.
    if (!run(db, QStringLiteral("SET client_min_messages TO warning"), &why)
        || (mode == Mode::Write
            && !run(db, QStringLiteral("CREATE SCHEMA IF NOT EXISTS zorvan"), &why))
        || !run(db, QStringLiteral("SET search_path TO zorvan"), &why)) {
        *error = QStringLiteral("cannot use the history %1: %2").arg(shown, why);
        return false;
    }
    if (mode == Mode::Write) {
        bool made = db.transaction()
            && run(db, QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(SchemaLock), &why);
        for (const char *statement : ServerSchema)
            made = made && run(db, QLatin1String(statement), &why);
        made = made
            && run(db,
                   QStringLiteral("INSERT INTO zorvan_schema(version) SELECT %1 WHERE NOT EXISTS "
                                  "(SELECT 1 FROM zorvan_schema)")
                       .arg(SchemaVersion),
                   &why)
            && db.commit();
        if (!made) {
            db.rollback();
            *error = QStringLiteral("cannot make the history's tables in %1: %2").arg(shown, why);
            return false;
        }
    }
    QSqlQuery version(db);
    // A database that holds no history yet gets one at the first tap's start.
    if (mode == Mode::Check && version.exec(QStringLiteral("SELECT to_regclass('zorvan_schema')"))
        && version.next() && version.value(0).isNull())
        return true;
    if (!version.exec(QStringLiteral("SELECT max(version) FROM zorvan_schema"))
        || !version.next()) {
        *error = QStringLiteral("the database %1 holds no history: %2")
                     .arg(shown, version.lastError().databaseText().trimmed());
        return false;
    }
    if (version.value(0).toInt() > SchemaVersion) {
        *error = QStringLiteral("the history %1 was written by schema version %2; this tap reads "
                                "version %3 and earlier: use a newer zorvan-tap")
                     .arg(shown)
                     .arg(version.value(0).toInt())
                     .arg(SchemaVersion);
        return false;
    }
    return true;
}

bool openOrFail(const Location &where, Mode mode, const QString &name, QSqlDatabase &db,
                QStringList *notes, QString *error)
{
    if (where.isServer())
        return openServer(where, mode, name, db, error);
    const QString &path = where.path;
    const QFileInfo file(path);
    if (file.exists() && !file.isFile()) {
        *error = QStringLiteral("the history %1 is not a regular file").arg(path);
        return false;
    }
    if (mode == Mode::Check && !file.exists()) {
        // Said, not refused: a service's folder may be made, or mounted, before it starts.
        const QFileInfo folder(file.absolutePath());
        if (notes && (!folder.isDir() || !folder.isWritable()))
            *notes << QStringLiteral("the history %1 cannot be made now: %2 %3; until it can, "
                                     "the tap relays without one")
                          .arg(path, folder.filePath(),
                               folder.isDir() ? QStringLiteral("is not writable by this user")
                                              : QStringLiteral("is not a folder"));
        return true;
    }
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
        // Let go whole before its name is taken again for the new file.
        db = QSqlDatabase();
        close(name);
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

QString checkUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    static const QStringList Allowed { "sslmode", "sslrootcert", "sslcert", "sslkey",
                                       "application_name" };
    bool allowed = true;
    for (const auto &item : QUrlQuery(url).queryItems())
        allowed = allowed && Allowed.contains(item.first) && !item.second.contains(';');
    if (!url.isValid() || url.scheme() != QLatin1String("postgresql") || url.host().isEmpty()
        || url.userName().isEmpty() || url.path().size() < 2 || url.path().count('/') != 1
        || !url.password().isEmpty() || !allowed)
        return QStringLiteral("takes postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=require], "
                              "with the password in --history-password-file, not '%1'")
            .arg(url.toString(QUrl::RemovePassword));
    return {};
}

bool isServer(const QSqlDatabase &db)
{
    return db.driverName() == QLatin1String("QPSQL");
}

bool open(const Location &where, Mode mode, const QString &name, QSqlDatabase &db,
          QStringList *notes, QString *error)
{
    if (openOrFail(where, mode, name, db, notes, error))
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
