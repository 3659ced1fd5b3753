#ifndef CALIBRATION_H
#define CALIBRATION_H

#include <QList>
#include <QString>

#include <array>

// Where the anchors really stand, estimated from the ranges of many frames. The layout the
// user typed is a measurement too: the estimate holds each anchor near its typed place unless
// the ranges are much better explained with it moved. All lengths in cm.
namespace calibration {

constexpr int AnchorCount = 4;

struct Observation
{
    // Which of the capture's tags, counted from 0: each is taken to stay at a height of its own.
    int tag = 0;
    // 0 where the kit measured no range.
    std::array<double, AnchorCount> ranges = {};
    // Where the tap's own fit put the tag from the configured layout: for spreading the frames
    // over the area.
    std::array<double, 3> fit = {};
};

struct Options
{
    bool freeHeights = false;
    // How far a typed coordinate may be from the truth, as a tape measure gives it (1 sigma).
    double layoutSigma = 5;
    // A fit that has not settled after this many evaluations of the misfits is not believed.
    int maxEvaluations = 2000;
};

struct AnchorEstimate
{
    int id = 0;
    std::array<double, 3> configured = {};
    std::array<double, 3> estimated = {};
    std::array<double, 3> sigma = {};
    // The distance from the estimate within which the anchor stands, at 95 %.
    double radius = 0;
    // The recording places the anchor closer than a tape measure would.
    bool pinned = true;
    double offset = 0; // added to every range of this anchor
    double offsetSigma = 0;
    // A constant offset and a move of this anchor along `blind` look alike in this capture:
    // its offset is not told, and its place along `blind` rests on the typed layout or on how
    // alike the anchors' offsets are.
    bool separable = true;
    std::array<double, 2> blind = {};
    bool misplaced = false;
    // How much better the ranges fit with this anchor free than held near its typed place,
    // against what chance gives: above 1, the recording says it is elsewhere.
    double evidence = 0;
};

struct TagEstimate
{
    double height = 0;
    double sigma = 0;
    // False when the ranges fit a wide band of heights alike: anchors and tag nearly level.
    bool observable = true;
    // Held where it was first settled rather than fitted with the rest: `sigma` is then 0.
    bool held = false;
    // Added to every range of this tag beyond its anchor's offset: tags' antenna delays differ
    // as anchors' do. 0 for the first tag, whose ranges the anchors' offsets are told by.
    double offset = 0;
    double offsetSigma = 0;
};

struct Result
{
    // Empty on success; otherwise why the capture cannot fix the layout, or why the fit
    // failed. Nothing else is set then but the frames and the spread.
    QString error;
    std::array<AnchorEstimate, AnchorCount> anchors;
    // Anchors (indices) of which the recording cannot tell which one is misplaced: each
    // explains the ranges about as well as the other.
    QList<int> undecided;
    // Every range reads `scale` times the distance, plus its anchor's offset.
    double scale = 1;
    double scaleSigma = 0;
    // The part the anchors' offsets share.
    double commonOffset = 0;
    double commonOffsetSigma = 0;
    // The recording could not tell these; they are held at 1 and 0.
    bool scaleHeld = false;
    bool commonHeld = false;
    // Whether the correction fits stretches of the recording it was fitted without better than
    // the ranges as they come do, and by how much (a robust cost, in units of one range at 1
    // sigma); a correction that does not, by at least one range, is not offered.
    bool helps = false;
    double heldOutGain = 0;
    // The spread of the ranges about the fit, robustly (1 sigma).
    double noise = 0;
    double rms = 0;
    int framesUsed = 0;
    int framesRead = 0;
    // How far the tag's positions spread about their middle, along their widest and their
    // narrowest direction (1 sigma).
    double spreadMajor = 0;
    double spreadMinor = 0;
    // In the order of Observation::tag.
    QList<TagEstimate> tags;
};

// `configured` gives each anchor's identifier and configured place, as the frames carry them.
Result calibrate(const QList<Observation> &observations,
                 const std::array<std::pair<int, std::array<double, 3>>, AnchorCount> &configured,
                 const Options &options);

} // namespace calibration

#endif // CALIBRATION_H
