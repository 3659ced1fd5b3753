#ifndef POSTGRES_H
#define POSTGRES_H

#include "toolprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <unistd.h>

// A real PostgreSQL server from Debian's package, in a folder of the test's own, on a free
// loopback port: the role zorvan, password s3cret (in passwordFile()), owns the database
// history. Run as root, the server runs as the postgres user, which PostgreSQL insists on. It
// can be stopped and started again on the same port.
class Postgres
{
public:
    Postgres()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        // The server's user must reach its folder.
        QFile::setPermissions(m_dir.path(),
                              QFile::permissions(m_dir.path()) | QFile::ReadOther | QFile::ExeOther
                                  | QFile::WriteOther);
    }

    ~Postgres() { stop(); }

    static QString program(const char *name)
    {
        for (const QString &version :
             QDir("/usr/lib/postgresql")
                 .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed)) {
            const QString path
                = QStringLiteral("/usr/lib/postgresql/%1/bin/%2").arg(version, QLatin1String(name));
            if (QFile::exists(path))
                return path;
        }
        return {};
    }

    quint16 port() const { return m_port; }
    QString url() const
    {
        return QStringLiteral("postgresql://zorvan@127.0.0.1:%1/history").arg(m_port);
    }
    QString passwordFile() const { return m_dir.filePath("password"); }

    // Makes the cluster on first use, then starts the server; true once it takes connections.
    bool start()
    {
        if (program("initdb").isEmpty())
            return false;
        const QString data = m_dir.filePath("data");
        const bool made = QFile::exists(data);
        if (!made) {
            QFile password(passwordFile());
            password.open(QIODevice::WriteOnly);
            password.write("s3cret\n");
            password.close();
            if (!run(program("initdb"),
                     { "-D", data, "-U", "postgres", "-E", "UTF8", "--auth-local=trust",
                       "--auth-host=scram-sha-256" }))
                return false;
        }
        if (!run(program("pg_ctl"),
                 { "-D", data, "-l", m_dir.filePath("log"), "-w", "-t", "60", "-o",
                   QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                       .arg(m_port)
                       .arg(m_dir.path()),
                   "start" }))
            return false;
        return made
            || (psql("postgres", "CREATE ROLE zorvan LOGIN PASSWORD 's3cret'")
                && psql("postgres", "CREATE DATABASE history OWNER zorvan"));
    }

    bool stop()
    {
        return !QFile::exists(m_dir.filePath("data/postmaster.pid"))
            || run(program("pg_ctl"), { "-D", m_dir.filePath("data"), "-w", "-m", "fast", "stop" });
    }

    // One statement, as the server's own superuser; its rows, a line each, columns by |.
    bool psql(const QString &database, const QString &sql, QString *rows = nullptr)
    {
        return run(program("psql"),
                   { "-h", m_dir.path(), "-p", QString::number(m_port), "-U", "postgres", "-d",
                     database, "-Atc", sql },
                   rows);
    }

    QString log() const
    {
        QFile file(m_dir.filePath("log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

private:
    bool run(const QString &command, const QStringList &arguments, QString *out = nullptr)
    {
        QProcess process;
        if (::geteuid() == 0) {
            // The folders the server writes are its user's.
            QProcess::execute("chown", { "-R", "postgres", m_dir.path() });
            process.start("runuser", QStringList { "-u", "postgres", "--", command } + arguments);
        } else {
            process.start(command, arguments);
        }
        const bool done = process.waitForFinished(PatienceMs) && process.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        return done;
    }

    QTemporaryDir m_dir;
    quint16 m_port = 0;
};

#endif // POSTGRES_H
