/*
 * Reads and checks a site file, a JSON object with an optional plan (an image placed in metres)
 * and optional named zones (each a polygon). Site::read() walks the file top down and stops at the
 * first problem, which it returns as one line. readPlan() checks and loads the image and turns its
 * placement into a pixel-to-metre affine map; readZone() checks each zone's keys, name, outline
 * and times. Repairs that leave a file usable, such as a repeated corner, become notes rather than
 * errors, and the caller's Site is replaced only when the whole file passed.
 */
#include "site.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// A site file is a few kB; anything far larger is not one.
constexpr qint64 MaxBytes = 1 << 20;
constexpr double Pi = 3.14159265358979323846;

// What a JSON value should be, in the words a refusal uses.
QString typeName(QJsonValue::Type type)
{
    switch (type) {
    case QJsonValue::Array:
        return QStringLiteral("a list");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("text");
    default:
        return QStringLiteral("a value");
    }
}

// What is wrong when `value`, found at `where`, is not of `type`, or nothing. An absent value
// is wrong too.
QString expect(const QJsonValue &value, QJsonValue::Type type, const QString &where)
{
    // A missing key reads as Undefined, which never matches the type asked for, so a required
    // value needs no separate presence test.
    if (value.type() == type)
        return {};
    return QStringLiteral("%1: expected %2").arg(where, typeName(type));
}

bool number(const QJsonValue &value, double &out)
{
    out = value.toDouble();
    return value.isDouble() && std::isfinite(out);
}

bool point(const QJsonValue &value, geometry::Point &out)
{
    const QJsonArray pair = value.toArray();
    // Exactly two finite numbers: [1, 2, 3] and [1, "2"] are both refused.
    return value.isArray() && pair.size() == 2 && number(pair[0], out.x) && number(pair[1], out.y);
}

// What is wrong with `object`'s keys beyond `known`, or nothing.
QString unknownKey(const QJsonObject &object, const QStringList &known, const QString &where)
{
    // Only the first unknown key is named, in the object's key order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key()))
            return QStringLiteral("%1 has no setting \"%2\"").arg(where, it.key());
    }
    return {};
}

// Whether `bytes` hold an image of `type` that a browser can draw: a PNG with its header and
// a size, a JPEG's start, or well-formed XML whose root is <svg>. Decoding it whole is the
// browser's job; this catches a renamed or truncated file before the run starts.
bool looksLike(const QByteArray &bytes, const QString &type)
{
    if (type == QLatin1String("image/png")) {
        // The PNG signature comes first, then the IHDR chunk's name at byte 12, with width and
        // height as big-endian 32-bit values at 16 and 20; a zero in either is refused.
        static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
        if (!bytes.startsWith(signature) || bytes.size() < 24 || bytes.mid(12, 4) != "IHDR")
            return false;
        const auto u32 = [&](int at) {
            return quint32(uchar(bytes[at])) << 24 | quint32(uchar(bytes[at + 1])) << 16
                | quint32(uchar(bytes[at + 2])) << 8 | quint32(uchar(bytes[at + 3]));
        };
        return u32(16) > 0 && u32(20) > 0;
    }
    if (type == QLatin1String("image/jpeg"))
        return bytes.startsWith(QByteArray("\xff\xd8\xff", 3));
    // Anything not PNG or JPEG is checked as SVG, the only other type readPlan() sets.
    QXmlStreamReader xml(bytes);
    bool svg = false;
    while (!xml.atEnd()) {
        // svg latches true at the first start element named svg, and reading goes on to the end so
        // that hasError() covers the whole document.
        if (xml.readNext() == QXmlStreamReader::StartElement && !svg)
            svg = xml.name() == QLatin1String("svg");
    }
    return svg && !xml.hasError();
}

QString readImage(const QString &image, Site::Plan &out)
{
    // A FIFO or a device would hang the start, and a folder reads as nothing.
    const QFileInfo info(out.image);
    if (!info.exists())
        return QStringLiteral("cannot read the plan's image %1").arg(out.image);
    if (!info.isFile())
        return QStringLiteral("the plan's image %1 is not a regular file").arg(out.image);
    // The size is checked before opening, and the read below takes at most one byte over the
    // limit, so a file that grew after the check is still caught without being read whole.
    if (info.size() > Site::MaxPlanBytes)
        return QStringLiteral("the plan's image %1 is larger than %2 MB")
            .arg(out.image)
            .arg(Site::MaxPlanBytes >> 20);
    QFile file(out.image);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the plan's image %1: %2")
            .arg(out.image, file.errorString());
    out.bytes = file.read(Site::MaxPlanBytes + 1);
    if (out.bytes.size() > Site::MaxPlanBytes)
        return QStringLiteral("the plan's image %1 is larger than %2 MB")
            .arg(out.image)
            .arg(Site::MaxPlanBytes >> 20);
    if (!looksLike(out.bytes, out.type))
        return QStringLiteral("the plan's image %1 is not a %2 image a browser can draw")
            .arg(image,
                 out.type.section(QLatin1Char('/'), 1).section(QLatin1Char('+'), 0, 0).toUpper());
    return {};
}

QString readPlan(const QJsonObject &plan, const QString &dir, Site::Plan &out)
{
    QString wrong
        = unknownKey(plan, { "image", "points", "scale", "rotation", "offset", "opacity" },
                     QStringLiteral("\"plan\""));
    if (!wrong.isEmpty())
        return wrong;
    const QString image = plan.value(QStringLiteral("image")).toString();
    if (image.isEmpty())
        return QStringLiteral("\"plan\" needs \"image\", a PNG, JPEG or SVG file");
    // A relative image path is taken from the site file's folder, which read() passes in as dir.
    out.image = QDir(dir).absoluteFilePath(image);
    // The type follows the name's suffix alone, in any case; looksLike() then checks the bytes
    // against it.
    const QString suffix = QFileInfo(image).suffix().toLower();
    if (suffix == QLatin1String("png"))
        out.type = QStringLiteral("image/png");
    else if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        out.type = QStringLiteral("image/jpeg");
    else if (suffix == QLatin1String("svg"))
        out.type = QStringLiteral("image/svg+xml");
    else
        return QStringLiteral("the plan's image %1 is not a PNG, JPEG or SVG file").arg(image);
    wrong = readImage(image, out);
    if (!wrong.isEmpty())
        return wrong;

    if (plan.contains(QStringLiteral("opacity"))
        && (!number(plan.value(QStringLiteral("opacity")), out.opacity) || out.opacity < 0
            || out.opacity > 1))
        return QStringLiteral("the plan's \"opacity\" is a number from 0 to 1");

    const bool byPoints = plan.contains(QStringLiteral("points"));
    // Giving both points and scale, or neither, is refused; rotation and offset are read only on
    // the scale path.
    if (byPoints == plan.contains(QStringLiteral("scale")))
        return QStringLiteral("\"plan\" is placed either by \"points\" or by \"scale\" (with "
                              "\"rotation\" and \"offset\"), one of them");
    if (byPoints) {
        wrong = expect(plan.value(QStringLiteral("points")), QJsonValue::Array,
                       QStringLiteral("plan.points"));
        if (!wrong.isEmpty())
            return wrong;
        const QJsonArray points = plan.value(QStringLiteral("points")).toArray();
        QList<geometry::Point> pixels, metres;
        // Every reference is checked for shape before the count, so a malformed entry is reported
        // even in a list of the wrong length.
        for (const QJsonValue &value : points) {
            const QJsonObject reference = value.toObject();
            geometry::Point pixel, at;
            if (!point(reference.value(QStringLiteral("pixel")), pixel)
                || !point(reference.value(QStringLiteral("at")), at))
                return QStringLiteral("each of the plan's \"points\" is {\"pixel\": [x, y], "
                                      "\"at\": [x, y]}");
            pixels << pixel;
            metres << at;
        }
        if (points.size() < 2 || points.size() > 3)
            return QStringLiteral("the plan is placed by two or three \"points\", not %1")
                .arg(points.size());
        // With equal counts of two or three, fit() fails only on coincident or collinear points,
        // and the message names them by count.
        if (!geometry::fit(pixels, metres, out.pixelToMetres))
            return points.size() == 2
                ? QStringLiteral("the plan's two \"points\" coincide, on the image or in metres")
                : QStringLiteral("the plan's three \"points\" lie on a line, on the image or in "
                                 "metres");
        return {};
    }
    double scale = 0, rotation = 0;
    geometry::Point offset;
    if (!number(plan.value(QStringLiteral("scale")), scale) || scale <= 0)
        return QStringLiteral("the plan's \"scale\" is metres per pixel, above 0");
    if (plan.contains(QStringLiteral("rotation"))
        && !number(plan.value(QStringLiteral("rotation")), rotation))
        return QStringLiteral("the plan's \"rotation\" is degrees, anticlockwise");
    if (plan.contains(QStringLiteral("offset"))
        && !point(plan.value(QStringLiteral("offset")), offset))
        return QStringLiteral("the plan's \"offset\" is [x, y] in metres: where the image's top "
                              "left corner lies");
    // Example: scale 0.01 and rotation 0 give {0.01, 0, ox, 0, -0.01, oy}, so pixel (100, 200)
    // lies at (ox + 1, oy - 2). The offset is the top-left corner, and y turns upward.
    const double c = std::cos(rotation * Pi / 180) * scale,
                 s = std::sin(rotation * Pi / 180) * scale;
    // Rows run down the image and y up the plan.
    out.pixelToMetres = { c, s, offset.x, s, -c, offset.y };
    return {};
}

// Corners as drawn tools and GeoJSON give them: a ring closed by repeating its first corner is
// closed once, and a corner given twice in a row is dropped with a note.
void tidyOutline(geometry::Polygon &outline, const QString &where, QStringList &notes)
{
    const auto same = [](const geometry::Point &a, const geometry::Point &b) {
        return a.x == b.x && a.y == b.y;
    };
    // Only a ring of more than three corners loses its closing repeat; a three-corner ring whose
    // ends coincide keeps it, and crossesItself() refuses the result.
    if (outline.size() > 3 && same(outline.first(), outline.last()))
        outline.removeLast();
    // Going from the end, removing corner i leaves the earlier ones in place, so i + 1 is still
    // the corner's position as written.
    for (int i = outline.size() - 1; i > 0; --i) {
        if (same(outline[i], outline[i - 1])) {
            notes << QStringLiteral("%1: corner %2 repeats the one before it; dropped")
                         .arg(where)
                         .arg(i + 1);
            outline.removeAt(i);
        }
    }
}

QString readZone(const QJsonValue &value, int index, Site::Zone &zone, QStringList &notes)
{
    const QString path = QStringLiteral("zones[%1]").arg(index);
    QString wrong = expect(value, QJsonValue::Object, path);
    if (!wrong.isEmpty())
        return wrong;
    const QJsonObject object = value.toObject();
    // A name, when present, must be text; when absent it reads as empty and is refused below,
    // after the key check.
    if (object.contains(QStringLiteral("name"))) {
        wrong = expect(object.value(QStringLiteral("name")), QJsonValue::String,
                       path + QStringLiteral(".name"));
        if (!wrong.isEmpty())
            return wrong;
    }
    zone.name = object.value(QStringLiteral("name")).toString();
    // Messages name a zone by its name or, for an unnamed one, by its 1-based position.
    const QString where = zone.name.isEmpty() ? QStringLiteral("zone %1").arg(index + 1)
                                              : QStringLiteral("zone \"%1\"").arg(zone.name);
    wrong = unknownKey(object, { "name", "polygon", "dwell", "grace" }, where);
    if (!wrong.isEmpty())
        return wrong;
    if (zone.name.trimmed().isEmpty())
        return QStringLiteral("%1 needs a \"name\"").arg(where);
    // Names go into CSV cells, joined by semicolons, and onto one status line.
    for (const QChar c : zone.name) {
        if (c == ',' || c == ';' || c == '"' || c.category() == QChar::Other_Control)
            return QStringLiteral("%1: a name holds no comma, semicolon, quote or control "
                                  "character")
                .arg(where);
    }
    wrong = expect(object.value(QStringLiteral("polygon")), QJsonValue::Array,
                   path + QStringLiteral(".polygon"));
    if (!wrong.isEmpty())
        return wrong;
    for (const QJsonValue &corner : object.value(QStringLiteral("polygon")).toArray()) {
        geometry::Point p;
        if (!point(corner, p))
            return QStringLiteral("%1: each corner of its \"polygon\" is [x, y] in metres")
                .arg(where);
        zone.outline << p;
    }
    tidyOutline(zone.outline, where, notes);
    // The corner count is checked after tidying, so four corners that close a triangle by
    // repeating the first count as three.
    if (zone.outline.size() < 3)
        return QStringLiteral("%1 needs a \"polygon\" of at least three corners").arg(where);
    if (geometry::crossesItself(zone.outline))
        return QStringLiteral("%1: its outline crosses itself").arg(where);
    // dwell and grace are optional; when given, each must be a finite number of seconds, 0 or
    // more, and goes into the zone's own field.
    for (const auto &[key, target] : { std::pair { QStringLiteral("dwell"), &zone.dwell },
                                       std::pair { QStringLiteral("grace"), &zone.grace } }) {
        if (object.contains(key) && (!number(object.value(key), *target) || *target < 0))
            return QStringLiteral("%1: \"%2\" is seconds, 0 or more").arg(where, key);
    }
    return {};
}

} // namespace

bool Site::read(const QString &path, Site &site, QString *error)
{
    QFile file(path);
    // A FIFO or a device would hang the start.
    const bool regular = !QFileInfo::exists(path) || QFileInfo(path).isFile();
    if (!regular || !file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the site %1: %2")
                  .arg(path, regular ? file.errorString() : QStringLiteral("not a regular file"));
        return false;
    }
    // Reading one byte past MaxBytes tells an oversize file apart without reading it whole.
    const QByteArray bytes = file.read(MaxBytes + 1);
    const auto wrong = [&](const QString &why) {
        *error = QStringLiteral("site %1: %2").arg(path, why);
        return false;
    };
    if (bytes.size() > MaxBytes)
        return wrong(QStringLiteral("it is over 1 MiB"));
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError)
        return wrong(
            QStringLiteral("not JSON: %1 at byte %2").arg(parse.errorString()).arg(parse.offset));
    if (!document.isObject())
        return wrong(QStringLiteral("not a JSON object"));
    const QJsonObject object = document.object();
    // From here each step runs only while why is empty, so the first problem found is the one
    // reported.
    QString why = unknownKey(object, { "plan", "zones" }, QStringLiteral("the site"));
    Site read;
    QStringList notes;
    const QJsonValue plan = object.value(QStringLiteral("plan"));
    // Both keys are optional: {} reads as a site with no plan and no zones.
    if (why.isEmpty() && !plan.isUndefined()) {
        why = expect(plan, QJsonValue::Object, QStringLiteral("plan"));
        if (why.isEmpty())
            why = readPlan(plan.toObject(), QFileInfo(path).absolutePath(), read.plan);
    }
    const QJsonValue zones = object.value(QStringLiteral("zones"));
    if (why.isEmpty() && !zones.isUndefined())
        why = expect(zones, QJsonValue::Array, QStringLiteral("zones"));
    QSet<QString> names;
    for (int i = 0; why.isEmpty() && i < zones.toArray().size(); ++i) {
        Zone zone;
        why = readZone(zones.toArray()[i], i, zone, notes);
        // Names are compared exactly, so "Door" and "door" are two different zones.
        if (why.isEmpty() && names.contains(zone.name))
            why = QStringLiteral("two zones are named \"%1\"").arg(zone.name);
        names.insert(zone.name);
        read.zones << zone;
    }
    if (!why.isEmpty())
        return wrong(why);
    for (const QString &note : std::as_const(notes))
        read.notes << QStringLiteral("site %1: %2").arg(path, note);
    // site is written only here, after every check passed; on failure the caller's value is left
    // as it was.
    site = read;
    return true;
}
