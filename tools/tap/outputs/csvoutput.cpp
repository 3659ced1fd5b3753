#include "csvoutput.h"

#include <QStringList>

CsvOutput::CsvOutput(const QString &path, bool overwrite, bool relaying)
    : m_path(path)
    , m_overwrite(overwrite)
    , m_relaying(relaying)
{ }

QByteArray CsvOutput::header()
{
    QStringList columns { QStringLiteral("time_s"), QStringLiteral("tag_id"),
                          QStringLiteral("tag_x_cm"), QStringLiteral("tag_y_cm"),
                          QStringLiteral("tag_z_cm") };
    for (int k = 0; k < StreamAnalysis::AnchorCount; ++k) {
        for (const char *field : { "id", "range_cm", "x_cm", "y_cm", "z_cm", "residual_cm" })
            columns << QStringLiteral("a%1_%2").arg(k).arg(QLatin1String(field));
    }
    columns << QStringLiteral("fit_x_cm") << QStringLiteral("fit_y_cm")
            << QStringLiteral("fit_z_cm") << QStringLiteral("fit_rms_cm") << QStringLiteral("gdop")
            << QStringLiteral("kit_offset_cm") << QStringLiteral("track_x_cm")
            << QStringLiteral("track_y_cm") << QStringLiteral("track_z_cm")
            << QStringLiteral("zones");
    return columns.join(QLatin1Char(',')).toUtf8() + '\n';
}

QByteArray CsvOutput::row(const StreamAnalysis::Frame &frame)
{
    QStringList cells { QString::number(double(frame.micros) / 1e6, 'f', 6),
                        QString::number(frame.tagId) };
    for (int value : frame.tag)
        cells << QString::number(value);
    for (size_t k = 0; k < size_t(StreamAnalysis::AnchorCount); ++k) {
        cells << QString::number(frame.anchorId[k]) << QString::number(frame.range[k]);
        for (int value : frame.anchor[k])
            cells << QString::number(value);
        cells << QString::number(frame.residual[k]);
    }
    // Without a range measured there is no fit of the tap's own, only the kit's fix: empty.
    const bool fitted = frame.measured > 0;
    for (double value : frame.fit)
        cells << (fitted ? QString::number(value, 'f', 1) : QString());
    cells << (fitted ? QString::number(frame.rms, 'f', 2) : QString())
          << (fitted ? QString::number(frame.gdop, 'f', 2) : QString())
          << (fitted ? QString::number(frame.offset, 'f', 1) : QString());
    // Empty without tracking: no value is made up.
    for (double value : frame.track)
        cells << (frame.tracked ? QString::number(value, 'f', 1) : QString());
    // Zone names hold no comma, semicolon or quote, so the cell needs no quoting.
    cells << frame.zones.join(QLatin1Char(';'));
    return cells.join(QLatin1Char(',')).toUtf8() + '\n';
}

bool CsvOutput::start(QString *error)
{
    if (!m_file.open(m_path, m_overwrite, error))
        return false;
    m_made = true;
    // Written through at once. A disk that takes not even this stops the recording, said,
    // while relaying goes on; an export from a capture fails with it.
    if (m_file.append(header()) && m_file.sync())
        return true;
    *error = m_file.error();
    if (!m_relaying)
        return false;
    failed(*error);
    return true;
}

void CsvOutput::frame(const Report &report)
{
    if (!m_file.isOpen())
        return;
    ++m_frames;
    check(m_file.append(row(report.frame)));
}

void CsvOutput::second(const Second &)
{
    if (m_file.isOpen())
        check(m_file.sync());
}

void CsvOutput::finish()
{
    m_file.close();
}

void CsvOutput::check(bool written)
{
    if (!written)
        failed(m_file.error());
}
