#ifndef CAPTUREOUTPUT_H
#define CAPTUREOUTPUT_H

#include "output.h"

// Records both directions and the kit link's losses into a capture, synced every second.
class CaptureOutput : public Output
{
public:
    CaptureOutput(const QString &path, bool overwrite);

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
};

#endif // CAPTUREOUTPUT_H
