#ifndef CAPTURE_H
#define CAPTURE_H

#include "outputfile.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// The raw capture zorvan-tap records and zorvan-kit replays: a small header, then one record
// per arrival in either direction, in the order they arrived. docs/capture-format.md has the
// layout; everything is little-endian.
namespace capture {

constexpr char Magic[8] = { 'Z', 'V', 'C', 'A', 'P', 'T', 'U', 'R' };
constexpr quint16 Version = 1;
constexpr int HeaderSize = 20;
constexpr int RecordHeaderSize = 13;
// No arrival is this large; a length beyond it means the file is damaged.
constexpr quint32 MaxChunk = 16 * 1024 * 1024;

enum class Direction : quint8 {
    FromKit = 0, // bytes the kit sent
    ToKit = 1, // bytes a viewer sent towards the kit, as relayed
    KitLost = 2, // the kit link went down; the payload says why
    KitBack = 3, // the kit link is up again
};

struct Record
{
    qint64 micros = 0; // since the recording started
    Direction direction = Direction::FromKit;
    QByteArray bytes;
};

class Writer
{
public:
    // Refuses an existing file unless `overwrite`; `error` says why it failed.
    bool open(const QString &path, bool overwrite, qint64 startUnixMicros, QString *error);
    // False once the file cannot be written; what came before stays readable.
    bool write(qint64 micros, Direction direction, const QByteArray &bytes);
    // Hands what was written to the disk, so that a crash or power cut loses at most what
    // came since.
    bool sync() { return m_file.sync(); }
    void close() { m_file.close(); }
    bool isOpen() const { return m_file.isOpen(); }
    QString error() const { return m_file.error(); }
    qint64 size() const { return m_file.size(); }

private:
    tools::OutputFile m_file;
};

class Reader
{
public:
    // One recording from files and folders (a folder gives its captures, *.zvcap), read in
    // the order the files started, each file's times moved onto the first one's clock. False,
    // with `error`, unless every file starts with a capture header this reader knows.
    bool open(const QStringList &paths, QString *error);
    bool open(const QString &path, QString *error) { return open(QStringList { path }, error); }
    // The next record; false at the end. A damaged file is read up to its damage, which
    // `damage()` then tells, and the next file goes on.
    bool next(Record &record);
    // A line for each damaged file: which, where, and what is wrong.
    QStringList damage() const { return m_damage; }
    qint64 startUnixMicros() const { return m_files.isEmpty() ? 0 : m_files.first().start; }
    // The files, in the order they are read.
    QStringList paths() const;
    // Which of them the last record came from.
    int file() const { return m_index; }
    // Files so far that started, by the wall clock, before the one before them ended: a clock
    // set back, or more than one tap recording into one folder. Read on after the last.
    int overlaps() const { return m_overlaps; }

private:
    struct File
    {
        QString path;
        qint64 start = 0; // its header's start, in Unix microseconds
    };
    // Opens `path` and reads its header; the file stays open for the records.
    bool openFile(const QString &path, File &file, QString *error);
    // Opens the file after the current one that can still be read; false when none is left.
    bool openNext();
    // The current file's next record; false, with the file closed, at its end or damage.
    bool readRecord(Record &record);
    // Closes the current file at its damage; false.
    bool damaged(const QString &what);

    QList<File> m_files;
    int m_index = -1;
    QFile m_file;
    qint64 m_offset = 0;
    qint64 m_fileLast = 0; // the current file's last time, as it holds it
    qint64 m_shift = 0; // what moves the current file's times onto the first file's clock
    qint64 m_last = 0;
    int m_overlaps = 0;
    bool m_fresh = true; // nothing read yet from the current file
    QStringList m_damage;
};

// Consecutive files of a rotating recording follow on closer than this.
constexpr qint64 FileGapMicros = 1000000;

// The extension of a capture file.
inline const QString Extension = QStringLiteral("zvcap");

} // namespace capture

#endif // CAPTURE_H
