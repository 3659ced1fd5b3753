#ifndef ROTATINGOUTPUT_H
#define ROTATINGOUTPUT_H

#include "output.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>

// How recordings rotate and how many are kept.
struct Rotation
{
    qint64 everySeconds = 3600;
    int keepDays = 0; // 0 keeps them whatever their age
    qint64 maxBytes = 0; // 0: no limit but the disk
    // A folder and the extension of the files an output writes there.
    struct Kind
    {
        QString dir;
        QString suffix;
    };
    // Every kind of recording that counts against the limits together.
    QList<Kind> kinds;
};

// Writes into a new file every interval, in `dir`, named by the UTC second it opens (as
// 20261212T210000Z.zvcap, or ...Z-2.zvcap when another tap took that name), closing each whole
// before the next; then deletes the oldest of the recordings while they are older or larger
// than `rotation` allows. Only files named so, with their kind's extension in their kind's
// folder, are ever deleted, and never one that a tap is writing. A file that cannot be written
// stops the recording, said once; a new file is tried every second after, so that recording
// resumes by itself once there is room.
class RotatingOutput : public Output
{
public:
    // Makes the output of one file; `overwrite` when this output has just made the file empty.
    using Make = std::function<std::unique_ptr<Output>(const QString &path, bool overwrite)>;
    RotatingOutput(const QString &dir, const QString &suffix, const Rotation &rotation, Make make);

    bool start(QString *error) override;
    void traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes) override;
    void frame(const Report &report) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    void second(const Second &second) override;
    void finish() override;
    Written written() const override;

    struct Recording
    {
        QString path;
        QDateTime time; // when it started: by its name, or when it was last written if that
                        // name lies in the future
        qint64 size = 0;
        bool namedLater = false; // its name lies in the future
    };
    // The recordings of `kinds`, each once, oldest first.
    static QList<Recording> recordings(const QList<Rotation::Kind> &kinds, const QDateTime &now);
    // Their paths, oldest first.
    static QStringList paths(const QList<Rotation::Kind> &kinds);

private:
    bool open(QString *error);
    // Closes the file being written, and counts what it holds.
    void close();
    // No file is written until the next one opens; the first `why` since writing is said.
    void stop(const QString &why);
    void prune();

    QString m_dir;
    QString m_suffix;
    Rotation m_rotation;
    Make m_make;
    std::unique_ptr<Output> m_current;
    QString m_path;
    QDateTime m_opened;
    bool m_stopped = false;
    bool m_stopSaid = false;
    qint64 m_afterPrune = -1; // the recordings' size when last pruned
    QSet<QString> m_namedLaterSaid;
    Written m_closed; // what the files closed so far hold
};

#endif // ROTATINGOUTPUT_H
