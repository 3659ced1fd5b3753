/*
 * Parses the head of an HTTP/1.x request from the bytes received so far, then answers lookups on
 * its headers. The method, path, query and headers mean something only after parse() returns
 * Complete. The header list is cleared on each call, so parse() can run again as more bytes
 * arrive. Header names are stored lowercased, and each lookup lowers the name it is asked for.
 */
#include "httprequest.h"

#include <algorithm>

namespace {

// An empty name fails, so "GET" passes but "" or "G:T" do not.
bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || QByteArray("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

bool isPrintable(const QByteArray &text)
{
    for (char c : text) {
        // Tab is the only control byte allowed; DEL also fails.
        if ((uchar(c) < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace

HttpRequest::State HttpRequest::parse(const QByteArray &bytes)
{
    // Only the first MaxSize bytes are searched, so a blank line beyond them still gives TooLarge.
    const int end = bytes.left(MaxSize).indexOf("\r\n\r\n");
    if (end < 0)
        return bytes.size() >= MaxSize ? State::TooLarge : State::Incomplete;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    m_headers.clear();
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // The last line lost its CR with the cut "\r\n\r\n"; every earlier line must keep one.
        if (!line.endsWith('\r') && i + 1 < lines.size())
            return State::Malformed;
        if (line.endsWith('\r'))
            line.chop(1);
        if (!isPrintable(line))
            return State::Malformed;
        if (i == 0) {
            const QList<QByteArray> parts = line.split(' ');
            // "GET /a?b=1 HTTP/1.1" gives method GET, path /a and query b=1.
            if (parts.size() != 3 || !isToken(parts.at(0)) || !parts.at(1).startsWith('/')
                || (parts.at(2) != "HTTP/1.1" && parts.at(2) != "HTTP/1.0"))
                return State::Malformed;
            m_method = parts.at(0);
            const int query = parts.at(1).indexOf('?');
            m_path = query < 0 ? parts.at(1) : parts.at(1).left(query);
            m_query = query < 0 ? QByteArray() : parts.at(1).mid(query + 1);
            continue;
        }
        const int colon = line.indexOf(':');
        // A colon at 0 means an empty name.
        if (colon <= 0 || !isToken(line.left(colon)))
            return State::Malformed;
        m_headers << qMakePair(line.left(colon).toLower(), line.mid(colon + 1).trimmed());
    }
    return State::Complete;
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    for (const auto &header : m_headers) {
        // With a repeated header, the first one given wins.
        if (header.first == lower)
            return header.second;
    }
    return {};
}

int HttpRequest::headerCount(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    return int(std::count_if(m_headers.cbegin(), m_headers.cend(),
                             [&](const auto &header) { return header.first == lower; }));
}

bool HttpRequest::headerHas(const QByteArray &name, const QByteArray &token) const
{
    // "Keep-Alive, Upgrade" lists both "keep-alive" and "upgrade".
    const QList<QByteArray> values = header(name).toLower().split(',');
    for (const QByteArray &value : values) {
        if (value.trimmed() == token.toLower())
            return true;
    }
    return false;
}
