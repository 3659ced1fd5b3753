#ifndef RANGEERRORS_H
#define RANGEERRORS_H

#include <QRandomGenerator>

#include <array>

namespace kit {

constexpr int MaxTags = 8;

// How the simulated kit's ranges err, as a real kit's do.
struct RangeErrorSettings
{
    int noiseCm = 0; // uniform, up to this either way
    std::array<int, 4> offsetCm = {}; // per anchor slot: antenna delays
    double scalePercent = 0; // every range reads this much long per distance
    double outliers = 0; // share of ranges read long in bursts: reflections, people in the way
    double drops = 0; // share of ranges not measured
    // Per tag in turn: its antenna delay over the first tag's, added to all its ranges.
    std::array<int, MaxTags> tagOffsetCm = {};
};

// How a real kit's ranges err: what --real-errors sets, measured on a real recording.
struct RealErrors
{
    // Antenna delays leave each anchor's ranges this much long, give or take.
    static constexpr int OffsetMinCm = 7;
    static constexpr int OffsetMaxCm = 21;
    // And each further tag's ranges this much longer or shorter than the first tag's, at most.
    static constexpr int TagOffsetCm = 6;
    static constexpr int NoiseCm = 5;
    // Fitted with the surveyed layout and the tags' true heights: 2.1 % long for one tag, 1.4 %
    // short for the other.
    static constexpr double ScalePercent = 2;
    static constexpr double Outliers = 0.03;
    static constexpr double Drops = 0.01;

    // These errors with the given offsets.
    static RangeErrorSettings with(const std::array<int, 4> &offsetCm)
    {
        return { NoiseCm, offsetCm, ScalePercent, Outliers, Drops };
    }
};

// Turns true distances into the ranges a kit reports: whole cm, 0 where none was measured.
class RangeErrors
{
public:
    explicit RangeErrors(const RangeErrorSettings &settings)
        : m_settings(settings)
    { }

    struct Range
    {
        int measured = 0; // as the kit measured it, for its own fix
        int reported = 0; // as the frame carries it: 0 when dropped
    };

    Range measure(size_t anchor, double distance, QRandomGenerator &random, size_t tag = 0);

private:
    RangeErrorSettings m_settings;
    std::array<int, 4> m_burstLeft = {};
    std::array<int, 4> m_burstCm = {};
};

} // namespace kit

#endif // RANGEERRORS_H
