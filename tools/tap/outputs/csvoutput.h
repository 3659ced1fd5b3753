#ifndef CSVOUTPUT_H
#define CSVOUTPUT_H

#include "output.h"
#include "outputfile.h"

// One row per frame: time, tag and each anchor entry in cm with its residual, then the tap's
// own fit. Live and from a capture alike.
class CsvOutput : public Output
{
public:
    static inline const QString Extension = QStringLiteral("csv");

    // `relaying`: beside a kit, where a disk that fills stops the CSV but not the tap.
    CsvOutput(const QString &path, bool overwrite, bool relaying = false);

    static QByteArray header();
    static QByteArray row(const StreamAnalysis::Frame &frame);

    bool start(QString *error) override;
    void frame(const Report &report) override;
    void second(const Second &second) override;
    void finish() override;
    Written written() const override { return { m_path, m_made ? 1 : 0, m_frames, m_file.size() }; }
    // Why the file stopped; empty while it works.
    QString error() const { return m_file.error(); }

private:
    void check(bool written);

    QString m_path;
    bool m_overwrite;
    bool m_relaying;
    qint64 m_frames = 0;
    bool m_made = false; // the file was made, whatever came of it
    tools::OutputFile m_file;
};

#endif // CSVOUTPUT_H
