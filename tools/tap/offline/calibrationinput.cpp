/*
 * Collects a recording's frames as observations for a calibration: every frame's tag is noted as
 * heard, and the frames of the chosen tag, or of every tag when it is negative, are kept with
 * their ranges, fit and tag. The first kept frame's anchor layout is taken as the configured one,
 * and the first later layout that differs is kept with its frame number. error() turns a missing
 * tag or that change into a sentence. tags() orders the tags, those with a frame of every range
 * first, and observations() renumbers each observation's tag by that order.
 */
#include "calibrationinput.h"

#include <algorithm>

namespace {

QString point(const std::array<double, 3> &p)
{
    // Rounded to whole units: (1203.6, 0.4, 250.2) reads "(1204, 0, 250)".
    return QStringLiteral("(%1, %2, %3)").arg(qRound(p[0])).arg(qRound(p[1])).arg(qRound(p[2]));
}

QString idsOf(const CalibrationInput::Layout &layout)
{
    QStringList ids;
    for (const auto &anchor : layout)
        ids << QString::number(anchor.first);
    return ids.join(QStringLiteral(", "));
}

QString heardWords(int tag, const QList<int> &heard)
{
    QStringList ids;
    for (int id : heard)
        ids << QString::number(id);
    // Tag 5 in a recording that heard 3 and 4 reads "tag 5 was never heard in this recording,
    // which heard tags 3, 4 only".
    return QStringLiteral("tag %1 was never heard in this recording, ").arg(tag)
        + (heard.isEmpty() ? QStringLiteral("nor any other tag")
                           : QStringLiteral("which heard tag%1 %2 only")
                                 .arg(heard.size() > 1 ? "s" : "")
                                 .arg(ids.join(QStringLiteral(", "))));
}

// Two layouts read as one would be fitted as one: the anchors of each are told apart first.
QString changeWords(const CalibrationInput::Layout &first, const CalibrationInput::Layout &later,
                    int frame)
{
    // The ids are compared in slot order first; positions are compared only when the ids match.
    if (idsOf(first) != idsOf(later))
        return QStringLiteral("the anchors change within the recording: %1 at first, %2 from "
                              "frame %3; calibrate each layout's recording apart")
            .arg(idsOf(first), idsOf(later))
            .arg(frame);
    QStringList moved;
    // Slot by slot, each anchor whose typed place moved is named with both places.
    for (size_t k = 0; k < first.size(); ++k) {
        if (first[k].second != later[k].second)
            moved << QStringLiteral("anchor %1 typed at %2 at first, at %3 from frame %4")
                         .arg(first[k].first)
                         .arg(point(first[k].second), point(later[k].second))
                         .arg(frame);
    }
    return QStringLiteral("the typed layout changes within the recording: %1; calibrate each "
                          "layout's recording apart")
        .arg(moved.join(QStringLiteral("; ")));
}

} // namespace

CalibrationInput::CalibrationInput(int tag)
    : m_tag(tag)
{ }

void CalibrationInput::add(const StreamAnalysis::Frame &frame)
{
    // Noted before the filter, so an error can name what was heard.
    if (!m_heard.contains(frame.tagId))
        m_heard << frame.tagId;
    if (m_tag >= 0 && frame.tagId != m_tag)
        return;
    calibration::Observation o;
    Layout typed;
    // One range and one typed anchor per slot.
    for (size_t k = 0; k < size_t(calibration::AnchorCount); ++k) {
        o.ranges[k] = frame.range[k];
        typed[k] = { frame.anchorId[k], frame.typedAt(k) };
    }
    // The ranges are measured to where the anchors stand, whatever the kit was told; but two
    // layouts fitted as one would mix two kits' or two sites' anchors.
    if (m_observations.isEmpty())
        m_configured = typed;
    else if (m_changedAt == 0 && typed != m_configured) {
        m_changed = typed;
        // The 1-based number of the kept frame that first differs: three kept before it gives 4.
        // Only the first change is kept; 0 means none.
        m_changedAt = int(m_observations.size()) + 1;
    }
    // A tag without a frame of every range places nothing, so it cannot be the one whose ranges
    // the others' are told against.
    if (std::all_of(o.ranges.begin(), o.ranges.end(), [](double r) { return r > 0; })
        && !m_complete.contains(frame.tagId))
        m_complete << frame.tagId;
    o.fit = frame.fit;
    m_observations << o;
    m_tagIds << frame.tagId;
}

QList<int> CalibrationInput::tags() const
{
    // Frames of 7, 3 and 7 with only 3 ever complete give [3, 7].
    QList<int> tags = m_complete;
    for (int id : m_tagIds) {
        if (!tags.contains(id))
            tags << id;
    }
    return tags;
}

QList<calibration::Observation> CalibrationInput::observations() const
{
    const QList<int> numbered = tags();
    QList<calibration::Observation> observations = m_observations;
    for (int i = 0; i < observations.size(); ++i)
        observations[i].tag = int(numbered.indexOf(m_tagIds[i]));
    return observations;
}

QString CalibrationInput::error() const
{
    // Only when a tag was chosen and none of its frames came; a layout change is told otherwise,
    // and nothing when neither holds.
    if (m_tag >= 0 && m_observations.isEmpty())
        return heardWords(m_tag, m_heard);
    if (m_changedAt > 0)
        return changeWords(m_configured, m_changed, m_changedAt);
    return {};
}
