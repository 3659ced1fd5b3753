#ifndef RANGEERRORS_H
#define RANGEERRORS_H

#include <QRandomGenerator>

#include <array>

namespace kit {

// How the simulated kit's ranges err, as a real kit's do.
struct RangeErrorSettings
{
    int noiseCm = 0; // uniform, up to this either way
    std::array<int, 4> offsetCm = {}; // per anchor slot: antenna delays
    double scalePercent = 0; // every range reads this much long per distance
    double outliers = 0; // share of ranges read long in bursts: reflections, people in the way
    double drops = 0; // share of ranges not measured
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

    Range measure(size_t anchor, double distance, QRandomGenerator &random);

private:
    RangeErrorSettings m_settings;
    std::array<int, 4> m_burstLeft = {};
    std::array<int, 4> m_burstCm = {};
};

} // namespace kit

#endif // RANGEERRORS_H
