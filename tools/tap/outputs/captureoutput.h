#ifndef CAPTUREOUTPUT_H
#define CAPTUREOUTPUT_H

#include "output.h"

// Records both directions and the kit link's losses into a capture, synced every second.
class CaptureOutput : public Output
{
public:
    // `fromFirst`: times count from the first record, not from the tap's start, for a file
    // opened while the tap runs.
    CaptureOutput(const QString &path, bool overwrite, bool fromFirst = false);

    bool start(QString *error) override;
    void traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes) override;
    void state(qint64 micros, const TapState &state, const QString &why) override;
    void second(const Second &second) override;
    void finish() override;

private:
    void write(qint64 micros, capture::Direction direction, const QByteArray &bytes);
    void check(bool written);

    QString m_path;
    bool m_overwrite;
    capture::Writer m_writer;
    bool m_kitUp = true;
    bool m_fromFirst;
    qint64 m_base = -1;
};

#endif // CAPTUREOUTPUT_H
