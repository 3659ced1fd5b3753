#ifndef ROTATINGOUTPUT_H
#define ROTATINGOUTPUT_H

#include "output.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <memory>

// How recordings rotate and how many are kept.
struct Rotation
{
    qint64 everySeconds = 3600;
    int keepDays = 0; // 0 keeps them whatever their age
    qint64 maxBytes = 0; // 0: no limit but the disk
    // Every directory whose recordings count against the limits together.
    QStringList dirs;
};

// Writes into a new file every interval, in `dir`, named by the UTC second it opens (as
// 20261212T210000Z.zvcap), closing each whole before the next; then deletes the oldest of
// the recordings while they are older or larger than `rotation` allows. A file that cannot be
// written stops the recording, said once; a new file is tried every second after, so that
// recording resumes by itself once there is room.
class RotatingOutput : public Output
{
public:
    using Make = std::function<std::unique_ptr<Output>(const QString &path)>;
    RotatingOutput(const QString &dir, const QString &suffix, const Rotation &rotation, Make make);

    bool start(QString *error) override;
    void traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes) override;
    void frame(const Report &report) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    void second(const Second &second) override;
    void finish() override;

    // The recordings in `dirs` that rotation names, oldest first.
    static QStringList recordings(const QStringList &dirs);

private:
    bool open(QString *error);
    void prune();

    QString m_dir;
    QString m_suffix;
    Rotation m_rotation;
    Make m_make;
    std::unique_ptr<Output> m_current;
    QString m_path;
    QDateTime m_opened;
    bool m_stopped = false;
    qint64 m_afterPrune = -1; // the recordings' size when last pruned
};

#endif // ROTATINGOUTPUT_H
