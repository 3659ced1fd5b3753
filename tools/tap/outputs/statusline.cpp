/*
 * Turns what the tap measures into the words a person reads. Three free functions phrase a layout
 * verdict, a zone event and a calibration notice. StatusLine::second folds each second into a
 * running interval and, once `every` seconds are folded, says one comma-joined line and starts the
 * interval afresh. Because each tag's verdict is worked out again from the summed counts, a line
 * judges the whole interval and not just its last second.
 */
#include "statusline.h"

#include <algorithm>
#include <cmath>

namespace {

// Adds an "s" for every count but 1, so 0 gives "0 viewers" and 1 gives "1 viewer".
QString plural(qint64 count, const QString &noun)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(noun,
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QString layoutWords(Verdict verdict, bool recording)
{
    switch (verdict) {
    case Verdict::Consistent:
        return QStringLiteral("layout consistent");
    case Verdict::Inconsistent:
        return recording ? QStringLiteral("layout inconsistent: run --calibrate on the recording")
                         : QStringLiteral("layout inconsistent: record a walk (--record FILE) "
                                          "and run --calibrate on it");
    case Verdict::NoRanges:
        return QStringLiteral("no ranges measured");
    }
    Q_UNREACHABLE();
}

QString zoneWords(const ZoneWatch::Event &event)
{
    // One .arg with two strings fills %2 and %3 together. The tail %6 appears only when `unheard`
    // is positive, printed with up to 6 significant digits: "tag 3 left hall at (1.20, 4.05) m:
    // not heard for 12.5 s".
    return QStringLiteral("tag %1 %2 %3 at (%4, %5) m%6")
        .arg(event.tag)
        .arg(event.enter ? QStringLiteral("entered") : QStringLiteral("left"), event.zone)
        .arg(event.at.x, 0, 'f', 2)
        .arg(event.at.y, 0, 'f', 2)
        .arg(event.unheard > 0
                 ? QStringLiteral(": not heard for %1 s").arg(event.unheard, 0, 'g', 6)
                 : QString());
}

QString correctionWords(const StreamAnalysis::CorrectionNotice &notice)
{
    QStringList ids;
    // Anchors {2, 5} read as "anchor 2, 5" in either warning.
    for (int id : notice.anchors)
        ids << QString::number(id);
    if (notice.kind == StreamAnalysis::CorrectionNotice::Kind::AnchorsUncorrected)
        return QStringLiteral("warning: the calibration has no anchor %1 of the kit's: their "
                              "ranges are not corrected. Calibrate a recording of this kit.")
            .arg(ids.join(QStringLiteral(", ")));
    if (notice.kind == StreamAnalysis::CorrectionNotice::Kind::LayoutMoved)
        return QStringLiteral("warning: the kit has anchor %1 typed elsewhere than the calibration "
                              "knows it, so the calibration is not applied while the layout "
                              "stays so. Calibrate a recording of this layout.")
            .arg(ids.join(QStringLiteral(", ")));
    // Any other kind of notice is the tag's fit warning, with both misfits printed to one decimal.
    return QStringLiteral("warning: tag %1's corrected ranges fit worse than they come (median "
                          "misfit %2 cm against %3 cm): the calibration does not suit this kit "
                          "now. Record a walk and calibrate again, or run without --calibration.")
        .arg(notice.tagId)
        .arg(notice.correctedRms, 0, 'f', 1)
        .arg(notice.rawRms, 0, 'f', 1);
}

void StatusLine::second(const Second &latest)
{
    // An alias into m_interval, so every sum below lands in the running interval.
    Second &s = m_interval;
    s.frames += latest.frames;
    s.bytes += latest.bytes;
    s.junk += latest.junk;
    s.commands += latest.commands;
    s.droppedReadOnly += latest.droppedReadOnly;
    s.droppedFlood += latest.droppedFlood;
    s.droppedNoKit += latest.droppedNoKit;
    for (auto it = latest.tags.cbegin(); it != latest.tags.cend(); ++it) {
        TagSecond &tag = s.tags[it.key()];
        tag.frames += it->frames;
        tag.inconsistent += it->inconsistent;
        tag.measured += it->measured;
        // The worst fit is kept across the interval, while gdop and track sigma are those of the
        // latest second.
        tag.worstRms = std::max(tag.worstRms, it->worstRms);
        tag.gdop = it->gdop;
        tag.trackSigma = it->trackSigma;
        // Worked out again from the summed counts on every second, not carried over from `latest`.
        tag.verdict = layoutVerdict({ tag.frames, tag.inconsistent, tag.measured });
    }
    s.viewers = latest.viewers;
    s.state = latest.state;
    s.health = latest.health;
    // On the m_every-th folded second the line is said; with the default of 1, every second says
    // one.
    if (++m_seconds < m_every)
        return;

    QStringList parts;
    // Frames are averaged over the interval (95 frames over 5 seconds gives 19 frames/s), but
    // bytes, junk and commands are interval totals.
    parts << QStringLiteral("%1 frames/s").arg(std::llround(double(s.frames) / m_seconds))
          << QStringLiteral("%1 bytes").arg(s.bytes) << QStringLiteral("%1 junk").arg(s.junk)
          << plural(s.viewers, QStringLiteral("viewer"))
          << plural(s.commands, QStringLiteral("command")) + QStringLiteral(" relayed");
    for (auto it = s.tags.cbegin(); it != s.tags.cend(); ++it) {
        // Without ranges there is no fit to speak of.
        if (it->verdict == Verdict::NoRanges) {
            parts << QStringLiteral("tag %1: %2").arg(it.key()).arg(layoutWords(it->verdict));
            continue;
        }
        // A negative trackSigma leaves the track part out, so the verdict follows gdop directly.
        parts << QStringLiteral("tag %1: fit rms up to %2 cm, gdop %3, %4%5")
                     .arg(it.key())
                     .arg(it->worstRms, 0, 'f', 1)
                     .arg(it->gdop, 0, 'f', 1)
                     .arg(it->trackSigma >= 0
                              ? QStringLiteral("track +/- %1 cm, ").arg(it->trackSigma, 0, 'f', 1)
                              : QString())
                     .arg(layoutWords(it->verdict, m_recording));
    }
    if (s.droppedReadOnly > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (read-only)").arg(s.droppedReadOnly);
    if (s.droppedFlood > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (flood)").arg(s.droppedFlood);
    if (s.droppedNoKit > 0)
        parts << QStringLiteral("%1 viewer bytes dropped (no kit)").arg(s.droppedNoKit);
    // "kit silent" is only said while the link is up.
    if (!s.state.kitUp)
        parts << QStringLiteral("kit link down");
    else if (s.state.kitSilent)
        parts << QStringLiteral("kit silent");
    if (s.state.recordingStopped)
        parts << QStringLiteral("recording stopped");
    parts << s.health;
    say(parts.join(QStringLiteral(", ")));
    // Cleared for the next line, so a tag not heard since drops out of it.
    m_interval = Second();
    m_seconds = 0;
}
