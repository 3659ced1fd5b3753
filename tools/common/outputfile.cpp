#include "outputfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tools {

namespace {

// Past this much gathered, it is written at once: a burst need not wait for the second.
constexpr qsizetype FlushBytes = 64 * 1024;

} // namespace

bool OutputFile::open(const QString &path, bool overwrite, QString *error)
{
    m_file.setFileName(path);
    m_error.clear();
    m_whole = 0;
    m_pending.clear();
    m_ends.clear();
    const QIODevice::OpenMode mode
        = QIODevice::WriteOnly | (overwrite ? QIODevice::Truncate : QIODevice::NewOnly);
    if (m_file.open(mode)) {
        // Not every file system takes locks; writing does not depend on one.
        ::flock(m_file.handle(), LOCK_EX | LOCK_NB);
        return true;
    }
    *error = !overwrite && m_file.exists()
        ? QStringLiteral("%1 exists; add --force to overwrite it").arg(path)
        : QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString());
    return false;
}

bool OutputFile::inUse(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno != ENOENT;
    // Each open file has its own lock, so a writer in this very program is seen too.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

bool OutputFile::append(const QByteArray &record)
{
    if (!m_file.isOpen())
        return false;
    m_pending += record;
    m_ends.push_back(m_pending.size());
    return m_pending.size() < FlushBytes || flush();
}

bool OutputFile::flush()
{
    // Written here rather than through QFile, whose error on a short write names no cause.
    qsizetype written = 0;
    while (written < m_pending.size()) {
        const ssize_t n = ::write(m_file.handle(), m_pending.constData() + written,
                                  size_t(m_pending.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int cause = n < 0 ? errno : ENOSPC;
            // Cut back to the last record that went out whole.
            qsizetype whole = 0;
            for (qsizetype end : m_ends) {
                if (end <= written)
                    whole = end;
            }
            m_whole += whole;
            fail(QString::fromLocal8Bit(std::strerror(cause)));
            return false;
        }
        written += n;
    }
    m_whole += m_pending.size();
    m_pending.clear();
    m_ends.clear();
    return true;
}

bool OutputFile::sync()
{
    if (!m_file.isOpen() || !flush())
        return false;
    // Devices and some file systems cannot sync, and need not.
    if (::fdatasync(m_file.handle()) != 0 && errno != EINVAL && errno != EROFS) {
        fail(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

void OutputFile::close()
{
    if (!m_file.isOpen())
        return;
    sync();
    m_file.close();
}

void OutputFile::fail(const QString &why)
{
    m_error = QStringLiteral("cannot write %1: %2").arg(m_file.fileName(), why);
    m_pending.clear();
    m_ends.clear();
    if (!m_file.isSequential())
        m_file.resize(m_whole);
    m_file.close();
}

} // namespace tools
