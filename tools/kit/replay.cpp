/*
 * Plays back what the kit sent in a capture. A capture reader streams the records, and a frame
 * reader counts how many frames each chunk completes. `load` reads the whole capture once to
 * report damage and totals, then rewinds. `play` delivers each chunk when its recorded time comes
 * due, `readNext` moves on to the next chunk, and the end of the capture rewinds to the start.
 */
#include "replay.h"

bool Replay::load(const QStringList &paths, const std::function<void(const QString &)> &say,
                  QString *error)
{
    m_paths = paths;
    if (!rewind(error))
        return false;
    // The do-while counts the first chunk, which `rewind` has already read.
    qint64 chunks = 0;
    qint64 frames = 0;
    do {
        ++chunks;
        frames += m_next.frames;
    } while (readNext());
    for (const QString &damage : m_reader->damage())
        say(QStringLiteral("replay: ") + damage);
    say(QStringLiteral("replay: %1 chunks, %2 frames").arg(chunks).arg(frames));
    // Rewinds again so playing starts at the first chunk.
    return rewind(error);
}

bool Replay::rewind(QString *error)
{
    // A fresh reader and frame buffer, so no partial frame carries over.
    m_reader = std::make_unique<capture::Reader>();
    m_frames.clear();
    m_file = 0;
    m_read = 0;
    m_cut = 0;
    if (!m_reader->open(m_paths, error))
        return false;
    if (readNext())
        return true;
    *error
        = QStringLiteral("%1 holds nothing the kit sent").arg(m_paths.join(QStringLiteral(", ")));
    return false;
}

bool Replay::readNext()
{
    capture::Record record;
    while (m_reader->next(record)) {
        // Hours between two recordings are not waited for.
        if (m_reader->file() != m_file && record.micros - m_read > capture::FileGapMicros)
            m_cut += record.micros - m_read - capture::FileGapMicros;
        m_file = m_reader->file();
        m_read = record.micros;
        // Records sent to the kit still move `m_file` and `m_read`, so gaps are measured from any
        // record.
        if (record.direction != capture::Direction::FromKit)
            continue;
        m_next = { record.micros - m_cut, record.bytes, 0 };
        // The frame buffer keeps bytes across chunks, so a frame split over two chunks counts in
        // the chunk that completes it.
        m_frames.append(record.bytes);
        while (m_frames.nextFrame())
            ++m_next.frames;
        return true;
    }
    return false;
}

bool Replay::play(double speed, const std::function<bool()> &canSend, const Deliver &deliver)
{
    if (!m_playing) {
        m_playing = true;
        m_since.start();
        // After a pause, timing resumes from the next chunk and does not rush to catch up the time
        // without a viewer.
        m_base = m_next.micros;
    }
    for (int burst = 0; canSend(); ++burst) {
        // Wall-clock microseconds: a chunk 2 s after the base, at speed 2, is due 1 s in. At speed
        // 0 every chunk is due, at most 64 per call.
        const qint64 due = speed > 0 ? qint64(double(m_next.micros - m_base) / speed) : 0;
        if (due > m_since.nsecsElapsed() / 1000 || (speed == 0 && burst >= 64))
            return false;
        deliver(m_next.bytes, m_next.frames);
        if (readNext())
            continue;
        // From the start again, for a loop or the next viewer.
        QString error;
        rewind(&error);
        // The next call restarts the clock from the first chunk.
        m_playing = false;
        return true;
    }
    return false;
}
