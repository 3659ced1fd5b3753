/*
 * Records the relayed traffic and the kit link's changes into a capture file through
 * capture::Writer. start opens the file, traffic and state add records, second syncs once a
 * second, and finish closes. A failed write or sync passes the writer's error to failed(). Once
 * the writer is not open, every later record and sync is skipped.
 */
#include "captureoutput.h"

#include <QDateTime>

CaptureOutput::CaptureOutput(const QString &path, bool overwrite, bool onTapClock)
    : m_path(path)
    , m_overwrite(overwrite)
    , m_onTapClock(onTapClock)
{ }

bool CaptureOutput::start(QString *error)
{
    // The header's start time is the tap clock's start when onTapClock is set, else now, in
    // microseconds.
    const bool opened = m_writer.open(
        m_path, m_overwrite,
        m_onTapClock ? clockStartUnixMicros : QDateTime::currentMSecsSinceEpoch() * 1000, error);
    // The file counts as made when it opened, or when the writer holds an error, as when the
    // header could not be written.
    m_made = opened || !m_writer.error().isEmpty();
    if (opened)
        return true;
    // Made, but the disk took not even its header: relaying comes first, and it is said.
    if (!m_made)
        return false;
    failed(m_writer.error());
    return true;
}

void CaptureOutput::traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes)
{
    write(micros, direction, bytes);
}

void CaptureOutput::state(qint64 micros, const TapState &state, const QString &why)
{
    // Only changes are written. m_kitUp starts true, so a first report of the kit up adds nothing.
    if (state.kitUp == m_kitUp)
        return;
    m_kitUp = state.kitUp;
    if (state.kitUp)
        write(micros, capture::Direction::KitBack, {});
    else
        write(micros, capture::Direction::KitLost, why.toUtf8());
}

void CaptureOutput::second(const Second &)
{
    if (m_writer.isOpen())
        check(m_writer.sync());
}

void CaptureOutput::finish()
{
    m_writer.close();
}

void CaptureOutput::write(qint64 micros, capture::Direction direction, const QByteArray &bytes)
{
    if (m_writer.isOpen())
        check(m_writer.write(micros, direction, bytes));
}

void CaptureOutput::check(bool written)
{
    if (!written)
        failed(m_writer.error());
}
