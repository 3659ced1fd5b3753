#include "rotatingoutput.h"

#include "outputfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QString NameFormat = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");
// Another tap writing into the same folder may have taken this second's name; a few more are
// tried before this second gives up and the next one tries again.
constexpr int MaxSameSecond = 9;

// The names rotation gives the files of one extension: the UTC second, and a number when that
// second was taken.
QRegularExpression recordingName(const QString &suffix)
{
    return QRegularExpression(
        QStringLiteral("^(\\d{8}T\\d{6}Z)(?:-\\d)?\\.%1$").arg(QRegularExpression::escape(suffix)));
}

} // namespace

RotatingOutput::RotatingOutput(const QString &dir, const QString &suffix, const Rotation &rotation,
                               Make make)
    : m_dir(dir)
    , m_suffix(suffix)
    , m_rotation(rotation)
    , m_make(std::move(make))
{ }

QList<RotatingOutput::Recording> RotatingOutput::recordings(const QList<Rotation::Kind> &kinds,
                                                            const QDateTime &now)
{
    QList<Recording> found;
    QSet<QString> seen; // a folder named twice, or by two names, is counted once
    for (const Rotation::Kind &kind : kinds) {
        const QRegularExpression name = recordingName(kind.suffix);
        for (const QFileInfo &file : QDir(kind.dir).entryInfoList(QDir::Files)) {
            const QRegularExpressionMatch match = name.match(file.fileName());
            const QString canonical = file.canonicalFilePath();
            if (!match.hasMatch() || seen.contains(canonical))
                continue;
            seen.insert(canonical);
            Recording recording { file.absoluteFilePath(),
                                  QDateTime::fromString(match.captured(1), NameFormat), file.size(),
                                  false };
            recording.time.setTimeSpec(Qt::UTC);
            // A clock set back, or a copy from another box: its name says nothing of its age.
            if (!recording.time.isValid() || recording.time > now) {
                recording.namedLater = recording.time.isValid();
                recording.time = file.lastModified().toUTC();
            }
            found << recording;
        }
    }
    std::sort(found.begin(), found.end(), [](const Recording &a, const Recording &b) {
        return a.time != b.time ? a.time < b.time : a.path < b.path;
    });
    return found;
}

QStringList RotatingOutput::paths(const QList<Rotation::Kind> &kinds)
{
    QStringList paths;
    for (const Recording &recording : recordings(kinds, QDateTime::currentDateTimeUtc()))
        paths << recording.path;
    return paths;
}

bool RotatingOutput::start(QString *)
{
    // A full disk at boot must not stop the relaying: said once, and tried again every second.
    if (!QDir().mkpath(m_dir)) {
        stop(QStringLiteral("cannot make the directory %1").arg(m_dir));
        return true;
    }
    prune();
    QString why;
    if (!open(&why))
        stop(why);
    return true;
}

bool RotatingOutput::open(QString *error)
{
    m_opened = QDateTime::currentDateTimeUtc();
    const QString base = QDir(m_dir).filePath(m_opened.toString(NameFormat));
    // A name is taken by making its file, so that another tap in this folder takes the next.
    bool made = false;
    for (int n = 1; n <= MaxSameSecond && !made; ++n) {
        m_path = base + (n > 1 ? QStringLiteral("-%1.").arg(n) : QStringLiteral(".")) + m_suffix;
        QFile name(m_path);
        made = name.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    }
    m_stopped = false;
    m_current = m_make(m_path, made);
    m_current->clockStartUnixMicros = clockStartUnixMicros;
    m_current->say = say;
    m_current->failed = [this](const QString &why) { stop(why); };
    if (!m_current->start(error)) {
        m_current.reset();
        m_stopped = true;
        return false;
    }
    // It may have been made, and then failed to take even its first bytes.
    return !m_stopped;
}

void RotatingOutput::stop(const QString &why)
{
    m_stopped = true;
    if (m_stopSaid)
        return;
    m_stopSaid = true;
    failed(why);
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
    close();
    prune();
    QString error;
    const bool wasStopped = m_stopped;
    if (!open(&error))
        stop(error);
    if (wasStopped && !m_stopped) {
        m_stopSaid = false;
        say(QStringLiteral("recording again, into %1").arg(m_path));
        resumed();
    }
}

void RotatingOutput::finish()
{
    close();
}

void RotatingOutput::close()
{
    if (!m_current)
        return;
    m_current->finish();
    const Written file = m_current->written();
    m_closed.path = file.path;
    m_closed.files += file.files;
    m_closed.frames += file.frames;
    m_closed.bytes += file.bytes;
    m_current.reset();
}

Written RotatingOutput::written() const
{
    Written all = m_closed;
    if (m_current) {
        const Written file = m_current->written();
        all.path = file.path;
        all.files += file.files;
        all.frames += file.frames;
        all.bytes += file.bytes;
    }
    return all;
}

void RotatingOutput::prune()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<Recording> found = recordings(m_rotation.kinds, now);
    qint64 total = 0;
    for (const Recording &recording : found) {
        total += recording.size;
        // Said by the output whose kind it is, once.
        const QFileInfo file(recording.path);
        if (recording.namedLater && !m_namedLaterSaid.contains(recording.path)
            && file.suffix() == m_suffix && file.canonicalPath() == QDir(m_dir).canonicalPath()) {
            m_namedLaterSaid.insert(recording.path);
            say(QStringLiteral("%1 is named later than now; its age is taken from when it was "
                               "last written")
                    .arg(recording.path));
        }
    }
    // What the recordings grew by since the last look is room kept for the next second, so
    // that they keep within the limit in between.
    const qint64 growth = m_afterPrune < 0 ? 0 : std::max<qint64>(0, total - m_afterPrune);
    // Oldest first, never a file that this or another tap is writing.
    for (const Recording &recording : found) {
        const bool old = m_rotation.keepDays > 0
            && recording.time.secsTo(now) >= qint64(m_rotation.keepDays) * 86400;
        const bool over = m_rotation.maxBytes > 0 && total + growth > m_rotation.maxBytes;
        if (!old && !over)
            break;
        if (recording.path == m_path || tools::OutputFile::inUse(recording.path))
            continue;
        if (QFile::remove(recording.path))
            total -= recording.size;
    }
    m_afterPrune = total;
}
