#include "analysis.h"

#include "statistics.h"
#include "trilateration.h"

#include <algorithm>
#include <cmath>

namespace {

// The height comes free of its last value only when that cuts the misfit by this much.
constexpr double FreeHeightGain = 0.8;
// The tag is taken above the anchors only when this many more of the kit's fixes put it there
// than below; the count is bounded so that a tag that truly moved across is followed within
// about 50 reports.
constexpr int SideMargin = 2;
constexpr int MaxSideVotes = 50;
// A fit starts at least this far to the tag's side of the anchors' plane.
constexpr double MinStartSideCm = 10;
// Anchors within this of one plane leave a mirror image that noisy ranges barely tell apart.
constexpr double MirrorCm = 20;
// A calibration's corrected ranges are compared with the raw ones over this many frames of a tag.
constexpr int CompareFrames = 200;
// A fit whose ranges misfit by more than this may have stopped in a local minimum.
constexpr double GoodFitCm = 5;

} // namespace

StreamAnalysis::StreamAnalysis()
    : StreamAnalysis(Settings())
{ }

StreamAnalysis::StreamAnalysis(const Settings &settings)
    : m_settings(settings)
    , m_zones(settings.zones)
{ }

void StreamAnalysis::fromKit(qint64 micros, const QByteArray &bytes)
{
    expire(micros);
    m_totals.bytes += bytes.size();
    m_reader.append(bytes);
    PositionReport report;
    while (const char *data = m_reader.nextFrame()) {
        decodePositionReport(data, ReportFrame::Size, report);
        Frame frame;
        frame.micros = micros;
        frame.tagId = report.tagId;
        frame.tag
            = { centimetres(report.tagX), centimetres(report.tagY), centimetres(report.tagZ) };
        for (size_t k = 0; k < size_t(AnchorCount); ++k) {
            frame.anchorId[k] = report.anchorId[k];
            frame.range[k] = report.range[k];
            frame.anchor[k] = { centimetres(report.anchorX[k]), centimetres(report.anchorY[k]),
                                centimetres(report.anchorZ[k]) };
        }
        analyse(frame);
        if (!m_zones.isEmpty()) {
            const auto &at = frame.tracked
                ? frame.track
                : std::array<double, 3> { double(frame.tag[0]), double(frame.tag[1]), 0 };
            for (const ZoneWatch::Event &event :
                 m_zones.update(frame.tagId, micros, { at[0] / 100, at[1] / 100 })) {
                if (onZone)
                    onZone(event);
            }
            frame.zones = m_zones.zonesOf(frame.tagId);
        }
        if (onFrame)
            onFrame(frame);
    }
    m_totals.junk = m_totals.bytes - m_totals.frames * ReportFrame::Size - m_reader.pendingSize();
}

// From anchors on one plane the ranges fit the tag and its mirror image in the plane alike. The
// fit starts where this tag was last, or at the kit's own fix, within the band of heights. It
// takes the tag's height from the ranges only when they fit clearly better with it free and it
// stays on the tag's side of the anchors: from anchors nearly level, a free height wanders far
// below the floor or onto the mirror image above.
tools::Fix StreamAnalysis::fitBelow(TagState &state, const tools::Anchors &anchors,
                                    const tools::Ranges &ranges, const Eigen::Vector3d &tag) const
{
    const Eigen::Vector3d plane = tools::anchorPlane(anchors);
    const auto sideOf = [&plane](const Eigen::Vector3d &p) {
        return p.z() - (plane(0) + plane(1) * p.x() + plane(2) * p.y());
    };
    const double kitSide = sideOf(tag);
    if (std::abs(kitSide) >= 1)
        state.sideVotes
            = std::clamp(state.sideVotes + (kitSide > 0 ? 1 : -1), -MaxSideVotes, MaxSideVotes);
    const double side = state.sideVotes > SideMargin ? 1 : -1;
    state.side = side;
    Eigen::Vector3d start = state.fitted ? state.lastFit : tag;
    // A start across the plane is brought back to the tag's side; one on the plane is moved off
    // it, since there the ranges do not change with the height and a fit cannot leave it.
    const double startSide = sideOf(start);
    if (side * startSide < MinStartSideCm)
        start.z() += side * std::max(std::abs(startSide), MinStartSideCm) - startSide;
    start.z() = std::clamp(start.z(), m_settings.lowestCm, m_settings.highestCm);
    const tools::Fix held = tools::trilaterateAtHeight(anchors, ranges, start);
    const tools::Fix free = tools::trilaterate(anchors, ranges, start);
    const double freeSide = sideOf(free.position);
    const bool sameSide = side * freeSide >= 0 || std::abs(freeSide) < 1;
    return sameSide && inBand(free) && free.rms < FreeHeightGain * held.rms ? free : held;
}

// From anchors off one plane there is no mirror image: the fit takes the best solution, from
// where this tag was last or the kit's own fix, and when that ends in a poor fit (a local
// minimum), also from where the ranges meet directly. Its height is taken as in fitBelow.
tools::Fix StreamAnalysis::fitBest(TagState &state, const tools::Anchors &anchors,
                                   const tools::Ranges &ranges, const Eigen::Vector3d &tag) const
{
    state.side = 0;
    Eigen::Vector3d start = state.fitted ? state.lastFit : tag;
    start.z() = std::clamp(start.z(), m_settings.lowestCm, m_settings.highestCm);
    tools::Fix free = tools::trilaterate(anchors, ranges, start);
    if (free.rms > GoodFitCm || !inBand(free)) {
        Eigen::Vector3d direct = tools::multilaterate(anchors, ranges);
        if (direct.allFinite()) {
            direct.z() = std::clamp(direct.z(), m_settings.lowestCm, m_settings.highestCm);
            const tools::Fix other = tools::trilaterate(anchors, ranges, direct);
            if (inBand(other) && (other.rms < free.rms || !inBand(free)))
                free = other;
        }
    }
    if (!state.fitted && inBand(free))
        start.z() = free.position.z();
    const tools::Fix held = tools::trilaterateAtHeight(anchors, ranges, start);
    return inBand(free) && free.rms < FreeHeightGain * held.rms ? free : held;
}

// The ranges as they came, fitted beside the corrected ones; over each stretch of a tag's
// frames, when the corrected ones fit worse, it is said, once until they fit better again.
void StreamAnalysis::compareRaw(TagState &state, const Frame &frame, const tools::Anchors &typed,
                                const tools::Ranges &raw, const tools::Fix &fix)
{
    state.correctedRms << fix.rms;
    state.rawRms << tools::trilaterate(typed, raw, fix.position).rms;
    if (state.rawRms.size() < CompareFrames)
        return;
    const CorrectionNotice notice { CorrectionNotice::Kind::FitsWorse,
                                    frame.tagId,
                                    {},
                                    tools::percentile(state.rawRms, 0.5),
                                    tools::percentile(state.correctedRms, 0.5) };
    state.rawRms.clear();
    state.correctedRms.clear();
    const bool worse = notice.correctedRms > notice.rawRms;
    if (worse && !state.fitsWorse && onCorrection)
        onCorrection(notice);
    state.fitsWorse = worse;
}

// Whether the calibration suits the layout the kit reports, judged again whenever that changes:
// a calibration of another kit, of anchors since renumbered, or of a layout since moved would
// correct the ranges into a wrong place. Each change that leaves anchors uncorrected is said.
void StreamAnalysis::checkCorrection(const Frame &frame)
{
    const KitLayout layout { frame.anchorId, frame.anchor };
    if (m_checkedLayout && *m_checkedLayout == layout)
        return;
    m_checkedLayout = layout;
    CorrectionNotice missing { CorrectionNotice::Kind::AnchorsUncorrected, frame.tagId, {} };
    CorrectionNotice moved { CorrectionNotice::Kind::LayoutMoved, frame.tagId, {} };
    for (size_t k = 0; k < size_t(AnchorCount); ++k) {
        const auto calibrated = m_settings.correction.anchors.constFind(frame.anchorId[k]);
        if (calibrated == m_settings.correction.anchors.constEnd())
            missing.anchors << frame.anchorId[k];
        else if (!RangeCorrection::suits(*calibrated, frame.typedAt(k)))
            moved.anchors << frame.anchorId[k];
    }
    m_correcting = moved.anchors.isEmpty();
    for (const CorrectionNotice &notice : { missing, moved }) {
        if (!notice.anchors.isEmpty() && onCorrection)
            onCorrection(notice);
    }
}

bool StreamAnalysis::inBand(const tools::Fix &fix) const
{
    return fix.position.z() >= m_settings.lowestCm && fix.position.z() <= m_settings.highestCm;
}

void StreamAnalysis::analyse(Frame &frame)
{
    const Eigen::Vector3d tag(frame.tag[0], frame.tag[1], frame.tag[2]);
    const RangeCorrection &correction = m_settings.correction;
    tools::Anchors anchors, typed;
    tools::Ranges ranges, raw;
    tools::Ranges measured = {};
    if (!correction.isEmpty())
        checkCorrection(frame);
    for (size_t k = 0; k < size_t(AnchorCount); ++k) {
        anchors[k] = typed[k] = Eigen::Vector3d(frame.typedAt(k).data());
        // A range the kit did not measure is taken as the kit's own fix has it, so that it
        // neither pulls the fit nor counts against the layout.
        const double kitDistance = (tag - anchors[k]).norm();
        ranges[k] = raw[k] = frame.range[k] > 0 ? frame.range[k] : kitDistance;
        frame.residual[k] = int(std::lround(kitDistance - ranges[k]));
        const auto calibrated = correction.anchors.constFind(frame.anchorId[k]);
        if (m_correcting && calibrated != correction.anchors.constEnd()) {
            anchors[k] = { calibrated->at[0], calibrated->at[1], calibrated->at[2] };
            ranges[k] = correction.corrected(*calibrated, frame.tagId, ranges[k]);
        }
        measured[k] = frame.range[k] > 0 ? ranges[k] : 0;
        frame.measured += frame.range[k] > 0;
    }

    TagState &state = m_tagStates.try_emplace(frame.tagId, m_settings.tracking).first->second;
    state.lastMicros = frame.micros;
    state.gone = false;
    if (!m_layout || anchors != *m_layout) {
        m_layout = anchors;
        m_mirrored = tools::offPlane(anchors) <= MirrorCm;
    }
    const tools::Fix fix
        = m_mirrored ? fitBelow(state, anchors, ranges, tag) : fitBest(state, anchors, ranges, tag);
    if (fix.position.allFinite()) {
        state.fitted = true;
        state.lastFit = fix.position;
    }
    frame.fit = { fix.position.x(), fix.position.y(), fix.position.z() };
    frame.rms = fix.rms;
    frame.gdop = fix.gdop;
    frame.offset = (fix.position - tag).norm();
    frame.inconsistent = frame.measured > 0 && fix.rms > m_settings.maxRmsCm;
    if (m_correcting)
        compareRaw(state, frame, typed, raw, fix);

    // A tag never heard with a range has no track, only the kit's own fixes.
    if (m_settings.track && (frame.measured > 0 || state.tracker.started())) {
        const Tracker::Track track = state.tracker.update(
            double(frame.micros) / 1e6, anchors, measured, fix, !frame.inconsistent, state.side);
        // A tracker that had no place to start from has no track to show.
        frame.tracked = state.tracker.started() && track.position.allFinite();
        if (frame.tracked) {
            frame.track = { track.position.x(), track.position.y(), track.position.z() };
            frame.velocity = { track.velocity.x(), track.velocity.y() };
            frame.trackSigma = track.sigma;
        }
    }

    TagTotals &tagTotals = m_totals.tags[frame.tagId];
    frame.seq = ++tagTotals.frames;
    tagTotals.inconsistent += frame.inconsistent;
    tagTotals.measured += frame.measured > 0;
    ++m_totals.frames;
    m_totals.inconsistent += frame.inconsistent;
}

void StreamAnalysis::toKit(qint64 micros, const QByteArray &bytes)
{
    m_commands.append(bytes);
    AnchorConfigCommand::Decoded command;
    while (m_commands.next(command)) {
        ++m_totals.commands;
        if (onCommand)
            onCommand(micros, command);
    }
}

void StreamAnalysis::expire(qint64 micros)
{
    const auto timeout = qint64(m_settings.tagTimeoutSeconds * 1e6);
    for (auto &[tag, state] : m_tagStates) {
        if (state.gone || micros - state.lastMicros < timeout)
            continue;
        state.gone = true;
        const qint64 at = state.lastMicros + timeout;
        for (const ZoneWatch::Event &event :
             m_zones.forget(tag, at, m_settings.tagTimeoutSeconds)) {
            if (onZone)
                onZone(event);
        }
        if (onGone)
            onGone(tag, at);
    }
}

void analyseCapture(capture::Reader &reader, StreamAnalysis &analysis,
                    const std::function<void(const capture::Record &)> &onRecord)
{
    capture::Record record;
    while (reader.next(record)) {
        if (onRecord)
            onRecord(record);
        if (record.direction == capture::Direction::FromKit)
            analysis.fromKit(record.micros, record.bytes);
        else if (record.direction == capture::Direction::ToKit)
            analysis.toKit(record.micros, record.bytes);
    }
}

Verdict layoutVerdict(const StreamAnalysis::TagTotals &totals)
{
    if (totals.measured == 0)
        return Verdict::NoRanges;
    return 2 * totals.inconsistent > totals.measured ? Verdict::Inconsistent : Verdict::Consistent;
}
