#include "capture.h"

#include <QtEndian>

#include <cstring>

namespace capture {

bool Writer::open(const QString &path, bool overwrite, qint64 startUnixMicros, QString *error)
{
    if (!m_file.open(path, overwrite, error))
        return false;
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
    QByteArray record(RecordHeaderSize, '\0');
    qToLittleEndian<qint64>(micros, record.data());
    record[8] = char(direction);
    qToLittleEndian<quint32>(quint32(bytes.size()), record.data() + 9);
    return m_file.append(record + bytes);
}

bool Reader::open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, m_file.errorString());
        return false;
    }
    const QByteArray header = m_file.read(HeaderSize);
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
    m_start = qFromLittleEndian<qint64>(header.constData() + 12);
    m_offset = HeaderSize;
    return true;
}

bool Reader::next(Record &record)
{
    if (!m_damage.isEmpty())
        return false;
    const QByteArray head = m_file.read(RecordHeaderSize);
    if (head.isEmpty())
        return false;
    if (head.size() < RecordHeaderSize) {
        m_damage = QStringLiteral("record header cut short at offset %1").arg(m_offset);
        return false;
    }
    const quint8 direction = quint8(head.at(8));
    const quint32 size = qFromLittleEndian<quint32>(head.constData() + 9);
    const qint64 micros = qFromLittleEndian<qint64>(head.constData());
    // The tap's clock never goes back: a record that does is damage.
    if (direction > quint8(Direction::KitBack) || size > MaxChunk || micros < m_last) {
        m_damage = QStringLiteral("corrupt record at offset %1").arg(m_offset);
        return false;
    }
    record.bytes = m_file.read(size);
    if (record.bytes.size() < int(size)) {
        m_damage = QStringLiteral("record at offset %1 cut short: %2 of %3 bytes")
                       .arg(m_offset)
                       .arg(record.bytes.size())
                       .arg(size);
        return false;
    }
    record.micros = m_last = micros;
    record.direction = Direction(direction);
    m_offset += RecordHeaderSize + size;
    return true;
}

} // namespace capture
