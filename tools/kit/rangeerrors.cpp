/*
 * Turns a true distance into the range a kit measures, applying scale, antenna offsets, noise,
 * reflection bursts and drops.
 */
#include "rangeerrors.h"

#include <QtGlobal>

#include <cmath>

namespace kit {

namespace {

// A reflection lasts about this many ranges of one anchor, and adds this much.
constexpr int BurstRanges = 10;
constexpr int BurstMinCm = 20;
constexpr int BurstMaxCm = 50;

} // namespace

RangeErrors::Range RangeErrors::measure(size_t anchor, double distance, QRandomGenerator &random,
                                        size_t tag)
{
    // Scale first, then offsets: 300 cm at 2 % with offsets of 10 and 0 gives 306 + 10 = 316.
    double range = distance * (1 + m_settings.scalePercent / 100) + m_settings.offsetCm[anchor]
        + m_settings.tagOffsetCm[tag];
    if (m_settings.noiseCm > 0)
        range += random.bounded(-m_settings.noiseCm, m_settings.noiseCm + 1);
    // A burst starts with chance `outliers` / 10 per range and lasts 10 ranges, so about that
    // share of ranges reads long. For example, 0.03 gives 0.003 per range. No new burst starts
    // while one is running.
    if (m_burstLeft[anchor] == 0 && m_settings.outliers > 0
        && random.generateDouble() < m_settings.outliers / BurstRanges) {
        m_burstLeft[anchor] = BurstRanges;
        m_burstCm[anchor] = random.bounded(BurstMinCm, BurstMaxCm + 1);
    }
    if (m_burstLeft[anchor] > 0) {
        --m_burstLeft[anchor];
        range += m_burstCm[anchor];
    }
    Range out;
    // At least 1, because 0 in a frame means dropped, and at most 0xFFFF.
    out.measured = qBound(1, int(std::lround(range)), 0xFFFF);
    out.reported
        = m_settings.drops > 0 && random.generateDouble() < m_settings.drops ? 0 : out.measured;
    return out;
}

} // namespace kit
