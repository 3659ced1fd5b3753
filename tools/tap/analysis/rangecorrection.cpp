#include "rangecorrection.h"

#include "trilateration.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

// A calibration file is a few kB; anything far larger is not one.
constexpr qint64 MaxBytes = 1 << 20;
// What a kit's ranges can physically need: a scale within a fifth of 1, offsets within 2 m (an
// antenna delay is tens of cm), a spread of ranges under 2 m.
constexpr double MinScale = 0.8;
constexpr double MaxScale = 1.2;
constexpr double MaxOffsetCm = 200;
constexpr double MaxNoiseCm = 200;
// Identifiers are one byte in the frame, coordinates 16 bits of cm.
constexpr int MaxId = 255;
constexpr double MaxCoordinateCm = 32767;
// A layout typed anew by tape stays within this of the old one; beyond it, it is another layout.
constexpr double RetypedCm = 10;
// Anchors spread less than this (1 sigma) across one line cannot fix a position in the plan.
constexpr double MinWidthCm = 10;

// `value` as a number within [low, high]; false when it is not one, or not whole if `whole`.
bool numberIn(const QJsonValue &value, double low, double high, bool whole, double &out)
{
    if (!value.isDouble())
        return false;
    out = value.toDouble();
    return std::isfinite(out) && out >= low && out <= high && (!whole || std::floor(out) == out);
}

// `value` as three coordinates in cm.
bool placeIn(const QJsonValue &value, std::array<double, 3> &out)
{
    const QJsonArray at = value.toArray();
    return at.size() == 3 && numberIn(at[0], -MaxCoordinateCm, MaxCoordinateCm, false, out[0])
        && numberIn(at[1], -MaxCoordinateCm, MaxCoordinateCm, false, out[1])
        && numberIn(at[2], -MaxCoordinateCm, MaxCoordinateCm, false, out[2]);
}

// How far the anchors spread across their widest direction in the plan (1 sigma).
double widthOf(const QMap<int, RangeCorrection::Anchor> &anchors)
{
    std::vector<Eigen::Vector2d> places;
    for (const RangeCorrection::Anchor &a : anchors)
        places.emplace_back(a.at[0], a.at[1]);
    return tools::spreadOf(places)(0);
}

} // namespace

bool RangeCorrection::suits(const Anchor &anchor, const std::array<double, 3> &kitTyped)
{
    const auto near = [&](const std::array<double, 3> &place) {
        return std::hypot(place[0] - kitTyped[0], place[1] - kitTyped[1], place[2] - kitTyped[2])
            <= RetypedCm;
    };
    return !anchor.typed || near(*anchor.typed) || near(anchor.at);
}

bool RangeCorrection::read(const QString &path, RangeCorrection &out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the calibration %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.read(MaxBytes + 1);
    QJsonParseError parse;
    const QJsonObject object = QJsonDocument::fromJson(bytes, &parse).object();
    const QJsonObject correction = object.value(QStringLiteral("correction")).toObject();
    const QJsonArray anchors = correction.value(QStringLiteral("anchors")).toArray();
    const auto wrong = [&](const QString &why) {
        *error = QStringLiteral("%1 is not a calibration from zorvan-tap --calibrate --json: %2")
                     .arg(path, why);
        return false;
    };
    const auto field = [&](const QString &name, const QString &rule) {
        return wrong(QStringLiteral("\"%1\" must be %2").arg(name, rule));
    };
    if (bytes.size() > MaxBytes)
        return wrong(QStringLiteral("it is over 1 MiB"));
    if (parse.error != QJsonParseError::NoError)
        return wrong(parse.errorString());
    // A calibration that refused, or found nothing that helps, has nothing to apply.
    if (object.contains(QStringLiteral("error"))) {
        *error = QStringLiteral("the calibration %1 failed: %2")
                     .arg(path, object.value(QStringLiteral("error")).toString());
        return false;
    }
    if (!object.contains(QStringLiteral("correction"))
        && object.contains(QStringLiteral("held_out_gain"))) {
        *error = QStringLiteral("the calibration %1 offers no correction: none it found fitted the "
                                "ranges better than they come, so there is nothing to apply")
                     .arg(path);
        return false;
    }
    if (anchors.isEmpty() || !correction.contains(QStringLiteral("scale")))
        return wrong(QStringLiteral("it has no \"correction\" with a scale and anchors"));
    RangeCorrection read;
    if (!numberIn(correction.value(QStringLiteral("scale")), MinScale, MaxScale, false, read.scale))
        return field(QStringLiteral("correction.scale"),
                     QStringLiteral("a number from %1 to %2").arg(MinScale).arg(MaxScale));
    const QJsonValue noise = correction.value(QStringLiteral("noise_cm"));
    if (!noise.isUndefined() && !numberIn(noise, 0, MaxNoiseCm, false, read.noise))
        return field(QStringLiteral("correction.noise_cm"),
                     QStringLiteral("a number of cm from 0 to %1").arg(MaxNoiseCm));
    const QString anId = QStringLiteral("a whole number from 0 to %1, each once").arg(MaxId);
    const QString place = QStringLiteral("three numbers of cm within +/-%1").arg(MaxCoordinateCm);
    for (int i = 0; i < anchors.size(); ++i) {
        const QJsonObject anchor = anchors[i].toObject();
        const QString name = QStringLiteral("correction.anchors[%1].").arg(i);
        double id = 0;
        Anchor a;
        if (!numberIn(anchor.value(QStringLiteral("id")), 0, MaxId, true, id)
            || read.anchors.contains(int(id)))
            return field(name + QStringLiteral("id"), anId);
        if (!placeIn(anchor.value(QStringLiteral("at")), a.at))
            return field(name + QStringLiteral("at"), place);
        if (!numberIn(anchor.value(QStringLiteral("offset_cm")), -MaxOffsetCm, MaxOffsetCm, false,
                      a.offset))
            return field(name + QStringLiteral("offset_cm"),
                         QStringLiteral("a number of cm within +/-%1").arg(MaxOffsetCm));
        read.anchors.insert(int(id), a);
    }
    // Where the kit had each anchor typed, which calibrations give beside their estimate.
    const QJsonArray described = object.value(QStringLiteral("anchors")).toArray();
    for (int i = 0; i < described.size(); ++i) {
        const QJsonObject anchor = described[i].toObject();
        const QJsonValue configured = anchor.value(QStringLiteral("configured"));
        const auto found = read.anchors.find(anchor.value(QStringLiteral("id")).toInt(-1));
        if (configured.isUndefined() || found == read.anchors.end())
            continue;
        std::array<double, 3> typed;
        if (!placeIn(configured, typed))
            return field(QStringLiteral("anchors[%1].configured").arg(i), place);
        found->typed = typed;
    }
    if (read.anchors.size() >= 3 && widthOf(read.anchors) < MinWidthCm)
        return wrong(
            QStringLiteral("its anchors stand on one line, where no position can be told"));
    // Calibrations from before tags' offsets were told have none: every tag reads alike.
    const QJsonValue tags = correction.value(QStringLiteral("tags"));
    if (!tags.isUndefined() && !tags.isArray())
        return wrong(QStringLiteral("its \"tags\" is not a list"));
    const QJsonArray tagList = tags.toArray();
    for (int i = 0; i < tagList.size(); ++i) {
        const QJsonObject tag = tagList[i].toObject();
        const QString name = QStringLiteral("correction.tags[%1].").arg(i);
        double id = 0, offset = 0;
        if (!numberIn(tag.value(QStringLiteral("id")), 0, MaxId, true, id)
            || read.tagOffsets.contains(int(id)))
            return field(name + QStringLiteral("id"), anId);
        if (!numberIn(tag.value(QStringLiteral("offset_cm")), -MaxOffsetCm, MaxOffsetCm, false,
                      offset))
            return field(name + QStringLiteral("offset_cm"),
                         QStringLiteral("a number of cm within +/-%1").arg(MaxOffsetCm));
        read.tagOffsets.insert(int(id), offset);
    }
    out = read;
    return true;
}
