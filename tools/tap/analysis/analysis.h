#ifndef ANALYSIS_H
#define ANALYSIS_H

#include "capture.h"
#include "link/anchorconfig.h"
#include "link/framereader.h"
#include "link/positionreport.h"
#include "rangecorrection.h"
#include "site/zonewatch.h"
#include "tracker.h"

#include <QByteArray>
#include <QMap>

#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>

// Reads a run of the kit as the viewer does, with the protocol library's frame reader and
// decoder, and checks each frame: the tap solves the tag's position itself from the four
// ranges and the reported anchors (or, with a calibration, from the corrected ranges and the
// calibrated anchors), and tracks each tag. Used live by the tap and offline on a capture.
class StreamAnalysis
{
public:
    static constexpr int AnchorCount = PositionReport::AnchorCount;

    // A frame as exact centimetres, with what the tap makes of it.
    struct Frame
    {
        qint64 micros = 0;
        int tagId = 0;
        std::array<int, 3> tag = {};
        std::array<int, AnchorCount> anchorId = {};
        std::array<int, AnchorCount> range = {};
        std::array<std::array<int, 3>, AnchorCount> anchor = {};
        std::array<double, 3> typedAt(size_t k) const
        {
            return { double(anchor[k][0]), double(anchor[k][1]), double(anchor[k][2]) };
        }
        // Distance from the reported tag to each anchor, minus its range, whole cm; 0 for a
        // range not measured.
        std::array<int, AnchorCount> residual = {};
        // The tap's own solution: position, the ranges' RMS misfit there, the geometry's
        // dilution of precision, and how far the kit's position is from it.
        std::array<double, 3> fit = {};
        double rms = 0;
        double gdop = 0;
        double offset = 0;
        // The fit's RMS passes the limit: the ranges do not agree with the anchors' places.
        bool inconsistent = false;
        // How many of its ranges the kit measured: without any, the fit checks nothing.
        int measured = 0;
        // This tag's frames so far, this one included.
        qint64 seq = 0;
        // The tag's track, when tracking is on: position, velocity (cm/s), and its 1-sigma
        // horizontal uncertainty.
        bool tracked = false;
        std::array<double, 3> track = {};
        std::array<double, 2> velocity = {};
        double trackSigma = 0;
        // The zones of the site the tag is in, by its track (or the kit's fix, untracked).
        QStringList zones;
    };

    struct TagTotals
    {
        qint64 frames = 0;
        qint64 inconsistent = 0;
        qint64 measured = 0; // frames with at least one range measured
    };

    struct Totals
    {
        qint64 frames = 0;
        qint64 bytes = 0;
        qint64 junk = 0;
        qint64 commands = 0;
        qint64 inconsistent = 0;
        QMap<int, TagTotals> tags;
    };

    // A frame whose ranges misfit by more than this at the tap's own fit is inconsistent.
    static constexpr int DefaultMaxRmsCm = 10;

    struct Settings
    {
        // A frame whose fit misfits by more than this is inconsistent.
        int maxRmsCm = DefaultMaxRmsCm;
        bool track = true;
        TrackSettings tracking;
        RangeCorrection correction;
        // Where a tag can be: the fit never leaves this band of heights.
        double lowestCm = -std::numeric_limits<double>::infinity();
        double highestCm = std::numeric_limits<double>::infinity();
        // The site's zones, whose entering and leaving is told.
        QList<Site::Zone> zones;
        // A tag not heard for this long has gone: it leaves its zones.
        double tagTimeoutSeconds = 30;
    };

    StreamAnalysis();
    explicit StreamAnalysis(const Settings &settings);

    // Bytes from the kit, arrived `micros` after the start.
    void fromKit(qint64 micros, const QByteArray &bytes);
    // Bytes relayed to the kit; complete configuration commands are counted and described.
    void toKit(qint64 micros, const QByteArray &bytes);
    // Tells, through onGone, each tag that by `micros` has not been heard for the tag timeout,
    // once until it is heard again; it leaves its zones first, when its timeout ran out. Each
    // frame looks first, so that a capture read back gives what the tap gave live.
    void expire(qint64 micros);

    // What the analysis finds of a calibration given with --calibration.
    struct CorrectionNotice
    {
        enum class Kind {
            AnchorsUncorrected, // these anchors of the kit's layout have no correction
            LayoutMoved, // these anchors are typed elsewhere than the calibration knew them: none
                         // is corrected
            FitsWorse, // over a stretch of a tag's frames the corrected ranges fit worse
        };
        Kind kind = Kind::FitsWorse;
        int tagId = 0;
        QList<int> anchors;
        // The medians of the fits' RMS misfits over the stretch, cm.
        double rawRms = 0;
        double correctedRms = 0;
    };

    std::function<void(const Frame &)> onFrame;
    std::function<void(const CorrectionNotice &notice)> onCorrection;
    std::function<void(qint64 micros, const AnchorConfigCommand::Decoded &command)> onCommand;
    // A tag entered or left a zone; told before the frame that settled it.
    std::function<void(const ZoneWatch::Event &event)> onZone;
    // A tag was not heard for the tag timeout, which ran out at `micros`.
    std::function<void(int tag, qint64 micros)> onGone;

    // Junk counts bytes still waiting to complete a frame as not junk.
    const Totals &totals() const { return m_totals; }

private:
    // What is kept of each tag from one frame to the next.
    struct TagState
    {
        explicit TagState(const TrackSettings &settings)
            : tracker(settings)
        { }
        Tracker tracker;
        bool fitted = false;
        Eigen::Vector3d lastFit = Eigen::Vector3d::Zero();
        // Which side of the anchors' plane the kit's own fixes put the tag, each counting one:
        // above when clearly more of them say so, below otherwise. Not from the tap's last fit:
        // under anchors at mixed heights the plane's height changes along the walk, and a fit
        // a little across it would start the next one there. Nor from one fix of the kit's,
        // which noisy ranges put on the mirror side now and then.
        int sideVotes = 0;
        qint64 lastMicros = 0; // when it was last heard
        bool gone = false; // not heard for the tag timeout, and said so
        // The side of the anchors' plane the tag is on, when they lie on one: -1 below, 1 above.
        double side = 0;
        // With a calibration: the fits' misfits of the corrected and the raw ranges over the
        // stretch so far, and whether the corrected ones fitted worse over the last.
        QList<double> correctedRms;
        QList<double> rawRms;
        bool fitsWorse = false;
    };

    void analyse(Frame &frame);
    tools::Fix fitBelow(TagState &state, const tools::Anchors &anchors, const tools::Ranges &ranges,
                        const Eigen::Vector3d &tag) const;
    tools::Fix fitBest(TagState &state, const tools::Anchors &anchors, const tools::Ranges &ranges,
                       const Eigen::Vector3d &tag) const;
    bool inBand(const tools::Fix &fix) const;
    void checkCorrection(const Frame &frame);
    void compareRaw(TagState &state, const Frame &frame, const tools::Anchors &typed,
                    const tools::Ranges &raw, const tools::Fix &fix);

    FrameReader m_reader;
    AnchorConfigCommand::Reader m_commands;
    Totals m_totals;
    Settings m_settings;
    std::map<int, TagState> m_tagStates;
    // The last frame's layout, and whether its anchors lie on one plane.
    std::optional<tools::Anchors> m_layout;
    bool m_mirrored = true;
    // The kit's anchors as last judged against the calibration, and whether it suits them.
    using KitLayout = std::pair<decltype(Frame::anchorId), decltype(Frame::anchor)>;
    std::optional<KitLayout> m_checkedLayout;
    bool m_correcting = false;
    ZoneWatch m_zones;
};

// Feeds every record of an open capture to `analysis` in order, up to its end or its damage;
// `onRecord` sees each record first.
void analyseCapture(capture::Reader &reader, StreamAnalysis &analysis,
                    const std::function<void(const capture::Record &)> &onRecord = {});

enum class Verdict { Consistent, Inconsistent, NoRanges };

// Whether a tag's layout looks right, from its frames over a stretch of time: a few noisy
// frames do not make it wrong, a majority of those with ranges does; frames without any range
// tell nothing.
Verdict layoutVerdict(const StreamAnalysis::TagTotals &totals);

#endif // ANALYSIS_H
