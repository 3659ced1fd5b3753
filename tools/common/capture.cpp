/*
 * Writes and reads capture files: a 20-byte header followed by records, each a 13-byte header and
 * its payload. Writer lays down the header when it opens and appends records after it. Reader
 * expands folders into their capture files, checks every header, orders the files by their
 * recorded start, then streams records file after file. It stops a file at its first damage and
 * moves each file's times onto the first file's clock so that they never go back. Reader::open
 * must run before next; damage lines and the overlap count build up as next is called.
 */
#include "capture.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

#include <cstring>

namespace capture {

bool Writer::open(const QString &path, bool overwrite, qint64 startUnixMicros, QString *error)
{
    if (!m_file.open(path, overwrite, error))
        return false;
    // Magic in bytes 0 to 7, version at 8, bytes 10 and 11 left zero, start time in 12 to 19.
    QByteArray header(HeaderSize, '\0');
    std::memcpy(header.data(), Magic, sizeof Magic);
    qToLittleEndian<quint16>(Version, header.data() + 8);
    qToLittleEndian<qint64>(startUnixMicros, header.data() + 12);
    // Written through at once: a file that cannot take even this is refused at the start.
    if (m_file.append(header) && m_file.sync())
        return true;
    *error = m_file.error();
    return false;
}

bool Writer::write(qint64 micros, Direction direction, const QByteArray &bytes)
{
    // Time in bytes 0 to 7, direction at 8, payload length in 9 to 12; a 5-byte payload makes an
    // 18-byte record.
    QByteArray record(RecordHeaderSize, '\0');
    qToLittleEndian<qint64>(micros, record.data());
    record[8] = char(direction);
    qToLittleEndian<quint32>(quint32(bytes.size()), record.data() + 9);
    return m_file.append(record + bytes);
}

bool Reader::open(const QStringList &paths, QString *error)
{
    m_files.clear();
    m_damage.clear();
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // Anything but a folder, even a path that does not exist, is kept for openFile to refuse
        // with its own error.
        if (!info.isDir()) {
            files << path;
            continue;
        }
        // Sorted by name, an order the stable sort below keeps for files with equal starts.
        const QStringList inside
            = QDir(path).entryList({ QStringLiteral("*.") + Extension }, QDir::Files, QDir::Name);
        if (inside.isEmpty()) {
            *error = QStringLiteral("%1 holds no capture (*.%2)").arg(path, Extension);
            return false;
        }
        for (const QString &name : inside)
            files << QDir(path).filePath(name);
    }
    QStringList seen; // a file named twice, alone and in its folder, is read once
    for (const QString &path : std::as_const(files)) {
        // A missing file has an empty canonical path and is never skipped, so openFile reports it.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (!canonical.isEmpty() && seen.contains(canonical))
            continue;
        seen << canonical;
        File file;
        if (!openFile(path, file, error))
            return false;
        m_files << file;
    }
    // Stable, so files with the same start keep the order they were named or listed in.
    std::stable_sort(m_files.begin(), m_files.end(),
                     [](const File &a, const File &b) { return a.start < b.start; });
    // -1 so that openNext starts at the first file; m_last 0 so that the first file's times are
    // not moved.
    m_index = -1;
    m_last = 0;
    // openFile left the last file it checked open; closing it makes the first next() go through
    // openNext.
    m_file.close();
    return true;
}

QStringList Reader::paths() const
{
    QStringList paths;
    for (const File &file : m_files)
        paths << file.path;
    return paths;
}

bool Reader::openFile(const QString &path, File &file, QString *error)
{
    m_file.close();
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, m_file.errorString());
        return false;
    }
    const QByteArray header = m_file.read(HeaderSize);
    // The magic is checked before the length, so a short file of other content is "not a capture",
    // while a short file that has the magic is "cut short".
    if (header.size() < int(sizeof Magic) || std::memcmp(header.constData(), Magic, sizeof Magic)) {
        *error = QStringLiteral("%1 is not a zorvan-tap capture").arg(path);
        return false;
    }
    if (header.size() < HeaderSize) {
        *error = QStringLiteral("%1: header cut short at offset %2").arg(path).arg(header.size());
        return false;
    }
    const quint16 version = qFromLittleEndian<quint16>(header.constData() + 8);
    if (version != Version) {
        *error = QStringLiteral("%1: capture version %2; this program reads version %3")
                     .arg(path)
                     .arg(version)
                     .arg(Version);
        return false;
    }
    file = { path, qFromLittleEndian<qint64>(header.constData() + 12) };
    // Offsets in damage messages count from the file's start, past the header.
    m_offset = HeaderSize;
    return true;
}

bool Reader::damaged(const QString &what)
{
    m_damage << QStringLiteral("%1: %2; the rest of that file is left out")
                    .arg(m_files[m_index].path, what);
    // The closed file makes next() go on to openNext and the following file.
    m_file.close();
    return false;
}

bool Reader::openNext()
{
    while (m_index + 1 < m_files.size()) {
        ++m_index;
        QString error;
        File file;
        // Each was read at the open, so this fails only if the file went since.
        if (openFile(m_files[m_index].path, file, &error)) {
            m_fresh = true;
            // Restarts this file's order check at zero, so a first record with a negative time is
            // damage.
            m_fileLast = 0;
            return true;
        }
        m_damage << error;
        m_file.close();
    }
    return false;
}

bool Reader::next(Record &record)
{
    // readRecord closes the file at its end or damage, which sends the loop to openNext; the loop
    // ends when no file is left.
    while (m_file.isOpen() || openNext()) {
        if (readRecord(record))
            return true;
    }
    return false;
}

bool Reader::readRecord(Record &record)
{
    const QByteArray head = m_file.read(RecordHeaderSize);
    // Nothing after the last record is a clean end, not damage.
    if (head.isEmpty()) {
        m_file.close();
        return false;
    }
    if (head.size() < RecordHeaderSize)
        return damaged(QStringLiteral("record header cut short at offset %1").arg(m_offset));
    // Direction must be one of the four values and the length at most MaxChunk, so a damaged
    // length stops the file instead of being read as a huge payload.
    const quint8 direction = quint8(head.at(8));
    const quint32 size = qFromLittleEndian<quint32>(head.constData() + 9);
    const qint64 micros = qFromLittleEndian<qint64>(head.constData());
    // The tap's clock never goes back: a record that does is damage.
    if (direction > quint8(Direction::KitBack) || size > MaxChunk || micros < m_fileLast)
        return damaged(QStringLiteral("corrupt record at offset %1").arg(m_offset));
    record.bytes = m_file.read(size);
    if (record.bytes.size() < int(size)) {
        return damaged(QStringLiteral("record at offset %1 cut short: %2 of %3 bytes")
                           .arg(m_offset)
                           .arg(record.bytes.size())
                           .arg(size));
    }
    if (m_fresh) {
        // A wall clock set back between two files must not take the recording back in time.
        const qint64 wallShift = m_files[m_index].start - startUnixMicros();
        m_overlaps += m_index > 0 && micros + wallShift < m_last;
        // For example, with the last record at 5,000,000, a file starting 4,000,000 after the
        // first, and a first record of 200,000: 4,200,000 < 5,000,000 counts an overlap, and the
        // shift becomes max(4,000,000, 4,800,000), so that record lands at 5,000,000.
        m_shift = std::max(wallShift, m_last - micros);
        m_fresh = false;
    }
    // Later records of the file keep that shift; as their own times never fall, the joined times
    // never fall either.
    record.micros = m_last = micros + m_shift;
    m_fileLast = micros;
    record.direction = Direction(direction);
    // Moves past this record's header and payload, for the next damage message.
    m_offset += RecordHeaderSize + size;
    return true;
}

} // namespace capture
