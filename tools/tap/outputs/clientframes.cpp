/*
 * Follows client WebSocket frames across feed calls. Bytes gather in m_head until the header is
 * complete: two bytes, any extended length, then four mask bytes. The header's payload length then
 * goes to m_skip, and the payload is passed over, even when it is split across calls.
 */
#include "clientframes.h"

#include <QtEndian>

#include <algorithm>

bool ClientFrames::feed(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size();) {
        if (m_skip > 0) {
            const quint64 passed = std::min<quint64>(m_skip, quint64(bytes.size() - i));
            m_skip -= passed;
            i += qsizetype(passed);
            continue;
        }
        m_head += bytes.at(i++);
        if (m_head.size() < 2)
            continue;
        const uchar second = uchar(m_head.at(1));
        // The mask bit is the high bit of the second byte.
        if (!(second & 0x80))
            return false;
        const int length = second & 0x7f;
        // A length of 126 means a 2-byte length follows, and 127 means an 8-byte one. Example:
        // second byte 0xFE gives mask set and length 126, so the header is 8 bytes and the payload
        // length is read from bytes 2–3.
        const int extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        // Two bytes, the extended length, then the four of the mask.
        if (m_head.size() < 2 + extended + 4)
            continue;
        m_skip = extended == 2 ? qFromBigEndian<quint16>(m_head.constData() + 2)
            : extended == 8    ? qFromBigEndian<quint64>(m_head.constData() + 2)
                               : quint64(length);
        m_head.clear();
    }
    return true;
}
