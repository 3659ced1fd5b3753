/*
 * Makes a frame's position JSON on first request, then reuses it.
 */
#include "report.h"

#include "reportjson.h"

const QByteArray &Report::json() const
{
    if (m_json.isEmpty())
        m_json = reportjson::position(frame, time);
    return m_json;
}
