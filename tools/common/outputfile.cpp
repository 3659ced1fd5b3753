#include "outputfile.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tools {

bool OutputFile::open(const QString &path, bool overwrite, QString *error)
{
    m_file.setFileName(path);
    m_error.clear();
    m_whole = 0;
    // Unbuffered: a record that fails is known at once, and so is where the last whole one ends.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered
        | (overwrite ? QIODevice::Truncate : QIODevice::NewOnly);
    if (m_file.open(mode))
        return true;
    *error = !overwrite && m_file.exists()
        ? QStringLiteral("%1 exists; add --force to overwrite it").arg(path)
        : QStringLiteral("cannot write %1: %2").arg(path, m_file.errorString());
    return false;
}

bool OutputFile::append(const QByteArray &record)
{
    if (!m_file.isOpen())
        return false;
    // Written here rather than through QFile, whose error on a short write names no cause.
    const char *data = record.constData();
    qint64 left = record.size();
    while (left > 0) {
        const ssize_t n = ::write(m_file.handle(), data, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fail(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC)));
            return false;
        }
        data += n;
        left -= n;
    }
    m_whole += record.size();
    return true;
}

bool OutputFile::sync()
{
    if (!m_file.isOpen())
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
    if (!m_file.isSequential() && m_file.size() > m_whole)
        m_file.resize(m_whole);
    m_file.close();
}

} // namespace tools
