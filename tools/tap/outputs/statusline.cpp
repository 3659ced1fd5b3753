#include "statusline.h"

namespace {

QString plural(qint64 count, const QString &noun)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(noun,
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QString layoutWords(Verdict verdict)
{
    return verdict == Verdict::Inconsistent
        ? QStringLiteral("layout inconsistent: run --calibrate on the recording")
        : QStringLiteral("layout consistent");
}

void StatusLine::second(const Second &s)
{
    QStringList parts;
    parts << QStringLiteral("%1 frames/s").arg(s.frames) << QStringLiteral("%1 bytes").arg(s.bytes)
          << QStringLiteral("%1 junk").arg(s.junk) << plural(s.viewers, QStringLiteral("viewer"))
          << plural(s.commands, QStringLiteral("command")) + QStringLiteral(" relayed");
    for (auto it = s.tags.cbegin(); it != s.tags.cend(); ++it)
        parts << QStringLiteral("tag %1: fit rms up to %2 cm, gdop %3, %4%5")
                     .arg(it.key())
                     .arg(it->worstRms, 0, 'f', 1)
                     .arg(it->gdop, 0, 'f', 1)
                     .arg(it->trackSigma >= 0
                              ? QStringLiteral("track +/- %1 cm, ").arg(it->trackSigma, 0, 'f', 1)
                              : QString())
                     .arg(layoutWords(it->verdict));
    if (s.droppedReadOnly > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (read-only)").arg(s.droppedReadOnly);
    if (s.droppedFlood > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (flood)").arg(s.droppedFlood);
    if (s.droppedNoKit > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (no kit)").arg(s.droppedNoKit);
    if (!s.state.kitUp)
        parts << QStringLiteral("kit link down");
    if (s.state.recordingStopped)
        parts << QStringLiteral("recording stopped");
    parts << s.health;
    say(parts.join(QStringLiteral(", ")));
}
