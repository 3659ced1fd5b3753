#ifndef REPLAY_H
#define REPLAY_H

#include "capture.h"
#include "link/framereader.h"

#include <QElapsedTimer>
#include <QStringList>

#include <functional>
#include <memory>

// What the kit sent in a capture, played again at its recorded spacing divided by the speed
// (0: as fast as the links take it), from wherever the last viewer left off. The capture is
// read as it plays, so a capture of any size takes little memory.
class Replay
{
public:
    // What a chunk holds: its bytes, and how many frames they complete.
    using Deliver = std::function<void(const QByteArray &bytes, qint64 frames)>;

    // Reads the recording through once; `say` tells of damage and of what was found.
    bool load(const QStringList &paths, const std::function<void(const QString &)> &say,
              QString *error);
    // Plays the chunks now due while `canSend`; true once the capture is played to its end.
    bool play(double speed, const std::function<bool()> &canSend, const Deliver &deliver);
    // No viewer is attached: the next play starts the clock afresh.
    void pause() { m_playing = false; }

private:
    struct Chunk
    {
        qint64 micros = 0;
        QByteArray bytes;
        qint64 frames = 0;
    };
    // Reads the next chunk the kit sent into `m_next`; false at the end or at damage.
    bool readNext();
    // Back to the first chunk.
    bool rewind(QString *error);

    QStringList m_paths;
    std::unique_ptr<capture::Reader> m_reader;
    int m_file = 0; // which of the reader's files the last chunk came from
    qint64 m_read = 0; // the last chunk's time in the recording
    qint64 m_cut = 0; // what was cut from the gaps between files so far
    FrameReader m_frames;
    Chunk m_next;
    bool m_playing = false; // timing runs from m_base since m_since started
    qint64 m_base = 0;
    QElapsedTimer m_since;
};

#endif // REPLAY_H
