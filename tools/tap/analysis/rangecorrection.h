#ifndef RANGECORRECTION_H
#define RANGECORRECTION_H

#include <QMap>
#include <QString>

#include <array>
#include <optional>

// What a calibration found, as the tap applies it to every frame: where each anchor stands,
// and how its ranges err. Lengths in cm.
struct RangeCorrection
{
    struct Anchor
    {
        std::array<double, 3> at = {};
        double offset = 0; // added to every range of this anchor
        // Where the kit had it typed when the recording was made; unknown in hand-made files.
        std::optional<std::array<double, 3>> typed = std::nullopt;
    };
    QMap<int, Anchor> anchors; // by identifier
    // Added to every range of a tag beyond its anchor's offset, by tag identifier: a tag the
    // calibration did not hear is taken to read like the one the anchors' offsets were told by.
    QMap<int, double> tagOffsets;
    double scale = 1; // every range reads this times the distance, plus the offset
    double noise = 0; // the ranges' spread about the fit, 0 when unknown

    bool isEmpty() const { return anchors.isEmpty(); }
    // Whether a kit that types `anchor` at `kitTyped` has the layout this calibration was made
    // for: as typed when it was recorded, or as the calibration told to type it.
    static bool suits(const Anchor &anchor, const std::array<double, 3> &kitTyped);
    // The distance a range from `anchor` to tag `tag` stands for.
    double corrected(const Anchor &anchor, int tag, double range) const
    {
        return (range - anchor.offset - tagOffsets.value(tag)) / scale;
    }

    // Reads the JSON that zorvan-tap --calibrate --json prints; false with `error` when the
    // file cannot be read or is not one.
    static bool read(const QString &path, RangeCorrection &out, QString *error);
};

#endif // RANGECORRECTION_H
