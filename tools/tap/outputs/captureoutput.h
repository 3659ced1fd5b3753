#ifndef CAPTUREOUTPUT_H
#define CAPTUREOUTPUT_H

#include "output.h"

// Records both directions and the kit link's losses into a capture, synced every second.
class CaptureOutput : public Output
{
public:
    // `onTapClock`: for a file opened while the tap runs, one of several that are one
    // recording: its header gives the tap's start and its times count from there, so that the
    // files read back as one clock, as the live outputs had it.
    CaptureOutput(const QString &path, bool overwrite, bool onTapClock = false);

    bool start(QString *error) override;
    void traffic(qint64 micros, capture::Direction direction, const QByteArray &bytes) override;
    void frame(const Report &) override { ++m_frames; }
    void state(qint64 micros, const TapState &state, const QString &why) override;
    void second(const Second &second) override;
    void finish() override;
    Written written() const override
    {
        return { m_path, m_made ? 1 : 0, m_frames, m_writer.size() };
    }

private:
    void write(qint64 micros, capture::Direction direction, const QByteArray &bytes);
    void check(bool written);

    QString m_path;
    bool m_overwrite;
    capture::Writer m_writer;
    bool m_kitUp = true;
    bool m_onTapClock;
    qint64 m_frames = 0;
    bool m_made = false; // the file was made, whatever came of it
};

#endif // CAPTUREOUTPUT_H
