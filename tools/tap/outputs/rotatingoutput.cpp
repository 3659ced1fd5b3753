#include "rotatingoutput.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QRegularExpression RecordingName(QStringLiteral("^\\d{8}T\\d{6}Z\\.(zvcap|csv)$"));

} // namespace

RotatingOutput::RotatingOutput(const QString &dir, const QString &suffix, const Rotation &rotation,
                               Make make)
    : m_dir(dir)
    , m_suffix(suffix)
    , m_rotation(rotation)
    , m_make(std::move(make))
{ }

QStringList RotatingOutput::recordings(const QStringList &dirs)
{
    QList<QFileInfo> found;
    for (const QString &dir : dirs) {
        for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files)) {
            if (RecordingName.match(file.fileName()).hasMatch())
                found << file;
        }
    }
    // Named by time: the oldest sort first, whatever their directory.
    std::sort(found.begin(), found.end(),
              [](const QFileInfo &a, const QFileInfo &b) { return a.fileName() < b.fileName(); });
    QStringList paths;
    for (const QFileInfo &file : found)
        paths << file.absoluteFilePath();
    return paths;
}

bool RotatingOutput::start(QString *error)
{
    if (!QDir().mkpath(m_dir)) {
        *error = QStringLiteral("cannot make the directory %1").arg(m_dir);
        return false;
    }
    prune();
    return open(error);
}

bool RotatingOutput::open(QString *error)
{
    m_opened = QDateTime::currentDateTimeUtc();
    m_path = QDir(m_dir).filePath(m_opened.toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'."))
                                  + m_suffix);
    m_current = m_make(m_path);
    m_current->say = say;
    m_current->failed = [this](const QString &why) {
        if (m_stopped)
            return;
        m_stopped = true;
        failed(why);
    };
    if (!m_current->start(error)) {
        m_current.reset();
        return false;
    }
    return true;
}

void RotatingOutput::traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes)
{
    if (m_current && !m_stopped)
        m_current->traffic(micros, direction, bytes);
}

void RotatingOutput::frame(const Report &report)
{
    if (m_current && !m_stopped)
        m_current->frame(report);
}

void RotatingOutput::state(qint64 micros, const TapState &state, const QString &why)
{
    if (m_current && !m_stopped)
        m_current->state(micros, state, why);
}

void RotatingOutput::second(const Second &second)
{
    if (m_current && !m_stopped)
        m_current->second(second);
    prune();
    const bool due = m_opened.secsTo(QDateTime::currentDateTimeUtc()) >= m_rotation.everySeconds;
    if (!m_stopped && !due)
        return;
    // Closed whole before the next opens; after a failure, a new file when there is room.
    if (m_current)
        m_current->finish();
    m_current.reset();
    prune();
    QString error;
    const bool wasStopped = m_stopped;
    m_stopped = !open(&error);
    if (wasStopped && !m_stopped) {
        say(QStringLiteral("recording again, into %1").arg(m_path));
        resumed();
    }
}

void RotatingOutput::finish()
{
    if (m_current)
        m_current->finish();
    m_current.reset();
}

void RotatingOutput::prune()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QFileInfo> files;
    QHash<QString, QString> newest; // of each directory: what its output may be writing
    qint64 total = 0;
    for (const QString &path : recordings(m_rotation.dirs)) {
        files << QFileInfo(path);
        total += files.last().size();
        newest[files.last().absolutePath()] = path;
    }
    // What the recordings grew by since the last look is room kept for the next second, so
    // that they keep within the limit in between.
    const qint64 growth = m_afterPrune < 0 ? 0 : std::max<qint64>(0, total - m_afterPrune);
    // Oldest first, never a file being written.
    for (const QFileInfo &file : files) {
        if (newest.value(file.absolutePath()) == file.absoluteFilePath())
            continue;
        QDateTime named = QDateTime::fromString(file.completeBaseName(),
                                                QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
        named.setTimeSpec(Qt::UTC);
        const bool old = m_rotation.keepDays > 0 && named.isValid()
            && named.daysTo(now) >= m_rotation.keepDays;
        const bool over = m_rotation.maxBytes > 0 && total + growth > m_rotation.maxBytes;
        if (!old && !over)
            break;
        total -= file.size();
        QFile::remove(file.absoluteFilePath());
    }
    m_afterPrune = total;
}
