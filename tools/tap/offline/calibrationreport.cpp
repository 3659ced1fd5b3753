/*
 * Runs a capture through the stream analysis with tracking off, gathers its frames into a
 * CalibrationInput, fits the anchor layout with calibration::calibrate, and reports the Result
 * either as text or as one compact JSON object. calibrateCapture is the entry point: printText and
 * printJson only read a finished Result, pairing r.tags[t] with the t-th identifier from
 * CalibrationInput::tags by position. A refusal, from the input's own check or from the fit,
 * prints its reason and returns 3. Damage the reader found is reported after the report, with exit
 * status 1.
 */
#include "calibrationreport.h"

#include "analysis/analysis.h"
#include "analysis/calibration.h"
#include "calibrationinput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <cmath>

namespace {

// Rounded, and never "-0".
QString number(double value, int decimals)
{
    // round(value * scale) / scale rounds to `decimals` places, and adding 0.0 turns a negative
    // zero into a positive one: -0.04 at one decimal gives round(-0.4) = -0.0, then -0.0 / 10 +
    // 0.0 = 0.0, printed "0.0" and not "-0.0".
    const double scale = std::pow(10.0, decimals);
    return QString::number(std::round(value * scale) / scale + 0.0, 'f', decimals);
}

// Whole centimetres, through number(): (120.4, -0.3, 250.6) prints as "(120, 0, 251)".
QString point(const std::array<double, 3> &p)
{
    return QStringLiteral("(%1, %2, %3)").arg(number(p[0], 0), number(p[1], 0), number(p[2], 0));
}

// The same rounding as number(), but kept as a double for the JSON: 3.14159 at two decimals gives
// round(314.159) / 100 = 3.14.
QJsonValue rounded(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

QJsonArray array(const std::array<double, 3> &p, int decimals)
{
    QJsonArray values;
    for (double v : p)
        values << rounded(v, decimals);
    return values;
}

// Euclidean distance, in the points' own units (centimetres where printText uses it).
double distance(const std::array<double, 3> &a, const std::array<double, 3> &b)
{
    return std::sqrt(std::pow(a[0] - b[0], 2) + std::pow(a[1] - b[1], 2)
                     + std::pow(a[2] - b[2], 2));
}

// Joins the ids of the anchors at the indices in `which` as "2, 5 or 7", or just "7" for one.
// takeLast needs at least one item, and the only caller checks that the list is not empty.
QString anchorList(const calibration::Result &r, const QList<int> &which)
{
    QStringList ids;
    for (int k : which)
        ids << QString::number(r.anchors[size_t(k)].id);
    const QString last = ids.takeLast();
    return ids.isEmpty() ? last : ids.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last;
}

void printText(const calibration::Result &r, const CalibrationOptions &options,
               const QList<int> &tags, QTextStream &out)
{
    // With a tag chosen (options.tag >= 0), the frame count says which tag it counts.
    out << "frames: " << r.framesUsed << " used of " << r.framesRead
        << (options.tag >= 0 ? QStringLiteral(" of tag %1").arg(options.tag) : QString())
        << ", spread over the area; the tag's positions spread " << qRound(r.spreadMajor) << " by "
        << qRound(r.spreadMinor) << " cm (1 sigma)\n";
    // Two measures: the noise is what one range errs by (robustly, counting what each frame's
    // fitted place takes up), the RMS what is left of the ranges after the fit.
    out << "ranges: each errs by about " << number(r.noise, 1)
        << " cm (1 sigma, robustly); their misfits to the fit have an RMS of " << number(r.rms, 1)
        << " cm; they read " << number(r.scale, 3) << " +/- " << number(r.scaleSigma, 3)
        << " times the distance, plus each anchor's offset\n";
    // Each of the scale, the common offset and a tag's height can be held. The text then says what
    // is held and what kind of walk would tell it.
    if (r.scaleHeld)
        out << "scale: this recording cannot tell it from a common offset of the ranges, so it is "
               "held at 1; a walk from close by the anchors out to several times their spacing "
               "tells it\n";
    out << "the anchors' offsets share " << number(r.commonOffset, 1) << " +/- "
        << number(r.commonOffsetSigma, 1) << " cm";
    if (r.commonHeld)
        out << ", which this recording cannot tell from how far the tag was, so it is held at 0; "
               "carry the tag close around the anchors to tell it";
    out << '\n';
    // tags.value(t) gives 0 where the tag list is shorter than r.tags.
    for (int t = 0; t < r.tags.size(); ++t) {
        const calibration::TagEstimate &h = r.tags[t];
        out << "tag " << tags.value(t);
        // Three cases. An observable height is given with its sigma. One that was fitted but not
        // observable is given as too loose. A held height is given as the value it is held at.
        if (h.observable)
            out << " carried at " << qRound(h.height) << " +/- " << qRound(h.sigma) << " cm\n";
        else if (!h.held)
            out << ": its height is unknown: fitted, it came out at " << qRound(h.height) << " +/- "
                << qRound(h.sigma)
                << " cm, too loose to rely on (the tag kept far from the anchors, or "
                   "level with them); carry it close past anchors at different heights to tell "
                   "it\n";
        else
            out << ": its height cannot be told from these ranges (the tag kept far from the "
                   "anchors, or level with them), so it is held at "
                << qRound(h.height)
                << " cm, and the offsets' +/- count that; carry it close past anchors at "
                   "different heights to tell it\n";
        // The first tag is the reference, so only the later tags get an antenna delay line. It
        // shows the magnitude, and the sign picks the word: an offset of -3.2 prints "3.2 ...
        // shorter".
        if (t > 0)
            out << "tag " << tags.value(t) << "'s ranges read "
                << QString::number(std::abs(h.offset), 'f', 1) << " +/- "
                << QString::number(h.offsetSigma, 'f', 1) << " cm "
                << (h.offset < 0 ? "shorter" : "longer") << " than tag " << tags.value(0)
                << "'s (its antenna delay)\n";
    }
    for (int k = 0; k < calibration::AnchorCount; ++k) {
        const calibration::AnchorEstimate &a = r.anchors[size_t(k)];
        out << "anchor " << a.id << ": configured " << point(a.configured) << ", estimated "
            << point(a.estimated) << " within " << qRound(a.radius) << " cm (95 %), "
            << QString::number(distance(a.estimated, a.configured), 'f', 0) << " cm apart; ";
        // A separable anchor gets its range offset. Otherwise the blind direction is printed: the
        // move that this recording cannot tell from an offset.
        if (a.separable)
            out << "range offset " << number(a.offset, 1) << " +/- " << number(a.offsetSigma, 1)
                << " cm: ";
        else
            out << "a move along (" << number(a.blind[0], 2) << ", " << number(a.blind[1], 2)
                << ") looks like a range offset here, so carry the tag around this anchor to "
                   "pin it: ";
        // Undecided comes first, over misplaced. A misplaced anchor is given a firm place only
        // when it is also pinned; without that, its place comes with the radius it is known
        // within.
        if (r.undecided.contains(k))
            out << "may be misplaced\n";
        else if (a.misplaced && a.pinned)
            out << "misplaced: stands at " << point(a.estimated) << '\n';
        else if (a.misplaced)
            out << "misplaced: stands at about " << point(a.estimated) << ", but this recording "
                << "places it only within " << qRound(a.radius)
                << " cm; carry the tag around it and record again to pin it closer\n";
        else
            out << "where configured\n";
    }
    // With undecided anchors, no layout is offered. Two anchors read "either", more read "any of
    // them".
    if (!r.undecided.isEmpty()) {
        out << "The recording cannot tell which of anchors " << anchorList(r, r.undecided)
            << " is misplaced: moving " << (r.undecided.size() > 2 ? "any of them" : "either")
            << " explains the ranges about as well. Check their "
               "identifiers and places, or record again with the tag carried around each of "
               "them.\n";
        return;
    }
    // The layout to type is printed only after both checks pass: no undecided anchors, and
    // r.helps.
    if (!r.helps) {
        out << "The correction does not fit stretches of the recording it was fitted without "
               "clearly better than the ranges as they come: none is offered.\n";
        return;
    }
    out << "checked on each quarter of the recording, fitted without it: the correction fits "
           "its ranges better than they come\n";
    out << "to type under Setting (cm):\n";
    // Every anchor's estimate is printed in whole centimetres, as it would be typed.
    for (const calibration::AnchorEstimate &a : r.anchors)
        out << "  anchor " << a.id << ": X " << qRound(a.estimated[0]) << ", Y "
            << qRound(a.estimated[1]) << ", Z " << qRound(a.estimated[2]) << '\n';
}

// Builds one object with the anchors, the tags, the fit's figures and frame counts. The
// "correction" object is added under the same two conditions that let printText offer a layout.
void printJson(const calibration::Result &r, const QList<int> &tags, QTextStream &out)
{
    QJsonArray anchors;
    for (const calibration::AnchorEstimate &a : r.anchors) {
        QJsonObject anchor { { "id", a.id },
                             { "configured", array(a.configured, 0) },
                             { "estimated", array(a.estimated, 1) },
                             { "sigma", array(a.sigma, 1) },
                             { "radius95_cm", rounded(a.radius, 1) },
                             { "separable", a.separable },
                             { "pinned", a.pinned },
                             { "misplaced", a.misplaced },
                             { "evidence", rounded(a.evidence, 2) } };
        // Separable anchors carry offset_cm and offset_sigma_cm. The others carry the blind
        // direction at three decimals instead.
        if (a.separable) {
            anchor.insert("offset_cm", rounded(a.offset, 1));
            anchor.insert("offset_sigma_cm", rounded(a.offsetSigma, 1));
        } else {
            anchor.insert("blind", QJsonArray { rounded(a.blind[0], 3), rounded(a.blind[1], 3) });
        }
        anchors << anchor;
    }
    QJsonArray heights;
    QJsonArray tagOffsets;
    // Each tag adds one entry to `heights` and one to `tagOffsets`, so both arrays keep the order
    // of r.tags.
    for (int t = 0; t < r.tags.size(); ++t) {
        const calibration::TagEstimate &h = r.tags[t];
        QJsonObject tag { { "id", tags.value(t) },
                          { "observable", h.observable },
                          { "offset_cm", rounded(h.offset, 1) },
                          { "offset_sigma_cm", rounded(h.offsetSigma, 1) } };
        tagOffsets << QJsonObject { { "id", tags.value(t) },
                                    { "offset_cm", rounded(h.offset, 1) } };
        // A height given is one told closely; the rest are unknown, held or fitted loosely.
        tag.insert("height_held", h.held);
        // height_cm and height_sigma_cm appear only for an observable height. A reader knows the
        // rest from observable and height_held.
        if (h.observable) {
            tag.insert("height_cm", rounded(h.height, 1));
            tag.insert("height_sigma_cm", rounded(h.sigma, 1));
        }
        heights << tag;
    }
    QJsonArray undecided;
    // Undecided anchors are listed by their ids, not by their indices in r.anchors.
    for (int k : r.undecided)
        undecided << r.anchors[size_t(k)].id;
    // What the tap applies with --calibration: every anchor's offset, told or not, as fitted,
    // and each tag's over the first tag's.
    QJsonArray corrected;
    for (const calibration::AnchorEstimate &a : r.anchors)
        corrected << QJsonObject { { "id", a.id },
                                   { "at", array(a.estimated, 1) },
                                   { "offset_cm", rounded(a.offset, 1) } };
    const QJsonObject correction { { "scale", rounded(r.scale, 4) },
                                   { "noise_cm", rounded(r.noise, 2) },
                                   { "anchors", corrected },
                                   { "tags", tagOffsets } };
    QJsonObject object { { "anchors", anchors },
                         { "undecided", undecided },
                         { "tags", heights },
                         { "scale", rounded(r.scale, 4) },
                         { "scale_sigma", rounded(r.scaleSigma, 4) },
                         { "scale_held", r.scaleHeld },
                         { "common_offset_cm", rounded(r.commonOffset, 1) },
                         { "common_offset_sigma_cm", rounded(r.commonOffsetSigma, 1) },
                         { "common_offset_held", r.commonHeld },
                         { "held_out_gain", rounded(r.heldOutGain, 1) },
                         { "noise_cm", rounded(r.noise, 2) },
                         { "rms_cm", rounded(r.rms, 2) },
                         { "frames", r.framesUsed },
                         { "frames_read", r.framesRead } };
    // A correction that did not help where it was checked, or that would move anchors the
    // recording cannot place, is not offered.
    if (r.helps && r.undecided.isEmpty())
        object.insert("correction", correction);
    // Compact output puts the whole object on one line, ended by the newline.
    out << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
}

} // namespace

int calibrateCapture(const CalibrationOptions &options, QTextStream &out, QTextStream &err)
{
    // A capture that cannot be opened returns 2 before anything is analysed.
    capture::Reader reader;
    QString error;
    if (!reader.open(options.captures, &error)) {
        err << "zorvan-tap: " << error << Qt::endl;
        return 2;
    }
    CalibrationInput input(options.tag);
    // Only tracking is switched off. Every other analysis setting keeps its Settings default.
    StreamAnalysis::Settings plain;
    plain.track = false;
    StreamAnalysis analysis(plain);
    // Every analysed frame goes to input.add, which keeps or drops it for the chosen tag.
    analysis.onFrame = [&input](const StreamAnalysis::Frame &frame) { input.add(frame); };
    analyseCapture(reader, analysis);
    // Read only after the whole capture has been analysed, since the tags are numbered by what all
    // the frames hold.
    const QList<int> tags = input.tags();
    const QList<calibration::Observation> observations = input.observations();

    // In JSON mode a refusal is still one object on `out`, with the reason and a frame count. In
    // text mode it goes to `err`, naming the captures. Either way the status is 3.
    const auto refuse = [&](const QString &error, int framesRead) {
        if (options.json)
            out << QJsonDocument(QJsonObject { { "error", error }, { "frames_read", framesRead } })
                       .toJson(QJsonDocument::Compact)
                << '\n';
        else
            err << "zorvan-tap: " << options.captures.join(QStringLiteral(", ")) << ": " << error
                << Qt::endl;
        return 3;
    };
    // Here frames_read is the number of observations the input kept, not the fit's own count.
    if (!input.error().isEmpty())
        return refuse(input.error(), int(observations.size()));

    calibration::Options settings;
    settings.freeHeights = options.freeHeights;
    settings.layoutSigma = options.layoutSigma;
    const calibration::Result result
        = calibration::calibrate(observations, input.configured(), settings);
    // A fit that refuses gives its own framesRead.
    if (!result.error.isEmpty())
        return refuse(result.error, result.framesRead);
    if (options.json)
        printJson(result, tags, out);
    else
        printText(result, options, tags, out);
    // `out` is flushed before the damage lines go to `err`.
    out.flush();
    // Damage does not stop the report: the frames before it were used, and the status becomes 1. A
    // refusal returns 3 before this point, so its damage is not listed.
    for (const QString &damage : reader.damage())
        err << "zorvan-tap: " << damage << Qt::endl;
    if (!reader.damage().isEmpty())
        return 1;
    return 0;
}
