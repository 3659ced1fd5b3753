#include "rangecorrection.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

// A calibration file is a few kB; anything far larger is not one.
constexpr qint64 MaxBytes = 1 << 20;

bool finite(const QJsonValue &value)
{
    return value.isDouble() && std::isfinite(value.toDouble());
}

} // namespace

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
    if (bytes.size() > MaxBytes)
        return wrong(QStringLiteral("it is over 1 MiB"));
    if (parse.error != QJsonParseError::NoError)
        return wrong(parse.errorString());
    if (anchors.isEmpty() || !finite(correction.value(QStringLiteral("scale")))
        || correction.value(QStringLiteral("scale")).toDouble() <= 0)
        return wrong(QStringLiteral("it has no \"correction\" with a scale and anchors"));
    RangeCorrection read;
    read.scale = correction.value(QStringLiteral("scale")).toDouble();
    read.noise = correction.value(QStringLiteral("noise_cm")).toDouble();
    for (const QJsonValue &value : anchors) {
        const QJsonObject anchor = value.toObject();
        const QJsonArray at = anchor.value(QStringLiteral("at")).toArray();
        if (!anchor.value(QStringLiteral("id")).isDouble() || at.size() != 3 || !finite(at[0])
            || !finite(at[1]) || !finite(at[2])
            || !finite(anchor.value(QStringLiteral("offset_cm"))))
            return wrong(QStringLiteral("an anchor lacks its id, place or offset"));
        read.anchors.insert(anchor.value(QStringLiteral("id")).toInt(),
                            { { at[0].toDouble(), at[1].toDouble(), at[2].toDouble() },
                              anchor.value(QStringLiteral("offset_cm")).toDouble() });
    }
    // Calibrations from before tags' offsets were told have none: every tag reads alike.
    const QJsonValue tags = correction.value(QStringLiteral("tags"));
    if (!tags.isUndefined() && !tags.isArray())
        return wrong(QStringLiteral("its \"tags\" is not a list"));
    for (const QJsonValue &value : tags.toArray()) {
        const QJsonObject tag = value.toObject();
        if (!tag.value(QStringLiteral("id")).isDouble()
            || !finite(tag.value(QStringLiteral("offset_cm"))))
            return wrong(QStringLiteral("a tag lacks its id or offset"));
        read.tagOffsets.insert(tag.value(QStringLiteral("id")).toInt(),
                               tag.value(QStringLiteral("offset_cm")).toDouble());
    }
    out = read;
    return true;
}
