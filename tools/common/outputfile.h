#ifndef OUTPUTFILE_H
#define OUTPUTFILE_H

#include <QByteArray>
#include <QFile>
#include <QString>

#include <vector>

namespace tools {

// A file that a tool writes a record at a time. Records gather here and go to the system
// whole, at least once a second; when the disk fills or the file system goes, the file is cut
// back to its last whole record and closed, so that what was written stays readable, and
// `error()` says why.
class OutputFile
{
public:
    // Refuses an existing file unless `overwrite`; `error` says why it failed. While open, the
    // file holds a lock that tells whoever prunes recordings that it is being written.
    bool open(const QString &path, bool overwrite, QString *error);
    // False once the file has failed; then nothing more is written.
    bool append(const QByteArray &record);
    // Writes what gathered and hands it to the disk, so that a crash or power cut loses at
    // most what came since; false if the file has failed.
    bool sync();
    void close();

    bool isOpen() const { return m_file.isOpen(); }
    // Bytes written, whole records only.
    qint64 size() const { return m_whole + m_pending.size(); }
    // Whether some program, this one included, has `path` open for writing through an
    // OutputFile; a file whose lock cannot be tried counts as in use.
    static bool inUse(const QString &path);
    // Why the file stopped, naming it; empty while it works.
    QString error() const { return m_error; }

private:
    bool flush();
    void fail(const QString &why);

    QFile m_file;
    // Bytes on the system's side, all of them whole records.
    qint64 m_whole = 0;
    QByteArray m_pending;
    std::vector<qsizetype> m_ends; // where each record in m_pending ends
    QString m_error;
};

} // namespace tools

#endif // OUTPUTFILE_H
