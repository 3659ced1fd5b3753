/*
 * Builds the kit simulator's option table. Each entry pairs its help text and default with a
 * function that writes into the KitOptions passed by reference, so that struct must outlive the
 * table and any call to parse. Values that name an anchor share parseAnchorValues, which accepts
 * an ID from 0 to 255 and signed 16-bit cm values; takeLayout reads four of them at once. The
 * defaults shown in the help are read from the struct when the table is built. Because options are
 * taken in the order they are given, --real-errors sets several fields that later options may set
 * again.
 */
#include "kitoptions.h"

#include <QMap>
#include <QRegularExpression>

namespace {

// These options only matter during a replay, so the table makes them require --replay.
const QStringList NeedsReplay { QStringLiteral("replay") };

// ID:A,B[,C]: an anchor's identifier and two or three whole numbers of cm.
bool parseAnchorValues(const QString &text, int minValues, int maxValues, int &id,
                       QList<int> &values)
{
    // Exactly one ':' must split the value. For example, '3:120,-40,250' gives id 3 and values
    // 120, -40 and 250, while '3:1:2' fails the size check.
    const QStringList parts = text.split(QLatin1Char(':'));
    bool ok = parts.size() == 2;
    // toInt clears ok on empty or non-numeric text. When the split is wrong, id is set to -1.
    id = ok ? parts[0].toInt(&ok) : -1;
    if (!ok || id < 0 || id > 255)
        return false;
    const QStringList numbers = parts[1].split(QLatin1Char(','));
    // The count of comma-separated numbers is bounded by the caller: exactly three for a layout,
    // two or three for a misplacement, and one for a bias.
    if (numbers.size() < minValues || numbers.size() > maxValues)
        return false;
    values.clear();
    for (const QString &number : numbers) {
        const int value = number.toInt(&ok);
        // Each number must fit a signed 16-bit value. If a later number fails, id and the values
        // read so far are already written.
        if (!ok || value < -32768 || value > 32767)
            return false;
        values << value;
    }
    return true;
}

// The layout as --layout takes it, quoted for the help.
QString layoutText(const std::array<kit::Anchor, 4> &layout)
{
    // This is the form takeLayout reads, so the default in the help can be passed back as it
    // stands. For example, anchor 1 at 0, 500, 250 becomes 1:0,500,250; the four are joined by
    // spaces inside single quotes.
    QStringList anchors;
    for (const kit::Anchor &a : layout)
        anchors << QStringLiteral("%1:%2,%3,%4").arg(a.id).arg(a.x).arg(a.y).arg(a.z);
    return QLatin1Char('\'') + anchors.join(QLatin1Char(' ')) + QLatin1Char('\'');
}

QString takeLayout(const QString &value, std::array<kit::Anchor, 4> &layout)
{
    // Any run of spaces, tabs or semicolons separates anchors, and empty pieces are dropped, so a
    // leading or trailing ';' still leaves four.
    const QStringList anchors
        = value.split(QRegularExpression(QStringLiteral("[\\s;]+")), Qt::SkipEmptyParts);
    bool ok = anchors.size() == 4;
    QList<int> values;
    // The loop stops at the first bad anchor. The anchors before it, and that anchor's id, have
    // already been written into the layout.
    for (int k = 0; ok && k < 4; ++k) {
        kit::Anchor &a = layout[size_t(k)];
        ok = parseAnchorValues(anchors[k], 3, 3, a.id, values);
        if (ok) {
            a.x = values[0];
            a.y = values[1];
            a.z = values[2];
        }
    }
    // A wrong count and a bad anchor give the same message, which quotes the whole value.
    return ok ? QString() : QStringLiteral("takes four ID:X,Y,Z in whole cm, not '%1'").arg(value);
}

} // namespace

tools::OptionTable kitOptionTable(KitOptions &o)
{
    return tools::OptionTable(
        QStringLiteral(
            "Simulates a positioning kit: four anchors and one or more tags moving about, "
            "reported as 52-byte frames to every TCP client and, with --serial, on a "
            "pseudo-terminal, while one is attached (--count counts the frames sent). As a real "
            "kit, it "
            "measures ranges to where the anchors stand and solves the tag's position from "
            "where it was told they stand. The 33-byte anchor command received on either link "
            "is printed and changes where the kit is told the anchors stand."),
        {
            { "listen",
              "HOST:PORT",
              "Accept TCP clients on HOST:PORT; port 0 picks a free one.",
              QStringLiteral("%1:%2").arg(o.host.toString()).arg(o.port),
              {},
              false,
              tools::takeAddress(o.host, o.port) },
            { "serial",
              {},
              "Also serve a pseudo-terminal at 115200 8N1 and print its path as 'serial: PATH'.",
              {},
              {},
              false,
              tools::takeFlag(o.serial) },
            { "rate",
              "HZ",
              QStringLiteral("Frames per second; 0 sends as fast as the links take them, the tags "
                             "walking as if at %1 a second.")
                  .arg(KitOptions::DefaultRate),
              QString::number(o.rate),
              {},
              false,
              [&o](const QString &value) { return tools::takeNumber(value, 0, 1e6, o.rate); } },
            { "count",
              "N",
              "Stop after N frames, once they have been delivered, and exit 0.",
              {},
              {},
              false,
              [&o](const QString &value) {
                  // The upper bound of 2^40 frames fits easily in a qint64.
                  return tools::takeWhole(value, qint64(0), qint64(1) << 40, o.count);
              } },
            { "seed",
              "N",
              "Seed for noise, chopping and junk.",
              QString::number(o.seed),
              {},
              false,
              [&o](const QString &value) {
                  // The seed is read into a 64-bit whole so that the full unsigned 32-bit range, 0
                  // to 4294967295, can be checked before it is narrowed.
                  qint64 seed = 0;
                  const QString wrong
                      = tools::takeWhole(value, qint64(0), qint64(0xffffffff), seed);
                  // The value is stored whatever takeWhole reported; the returned text is what
                  // tells the caller it was wrong.
                  o.seed = quint32(seed);
                  return wrong;
              } },
            { "noise-cm",
              "N",
              "Add uniform noise of up to N cm to every range.",
              QString::number(o.noiseCm),
              {},
              false,
              [&o](const QString &value) { return tools::takeWhole(value, 0, 10000, o.noiseCm); } },
            { "chop",
              {},
              "Write each frame in random-sized pieces.",
              {},
              {},
              false,
              tools::takeFlag(o.chop) },
            { "garbage",
              "P",
              "Put 1 to 60 random bytes before a frame with probability P. The junk never holds "
              "the start byte '7', so it cannot forge a frame.",
              QString::number(o.garbage),
              {},
              false,
              [&o](const QString &value) { return tools::takeNumber(value, 0, 1, o.garbage); } },
            { "print-frames",
              {},
              "Print every frame sent as one line of hex.",
              {},
              {},
              false,
              tools::takeFlag(o.printFrames) },
            { "hangup-after",
              "N",
              "After every N frames on the pseudo-terminal, close it as a pulled-out adapter "
              "would, and offer a new one a second later ('serial: PATH' again). The TCP side "
              "goes on.",
              {},
              {},
              false,
              [&o](const QString &value) {
                  // The count must be at least 1, so a hangup after zero frames cannot be asked
                  // for.
                  return tools::takeWhole(value, qint64(1), qint64(1) << 40, o.hangupAfter);
              } },
            { "replay",
              "CAPTURE",
              "Play what the kit sent in a recording by zorvan-tap, at its recorded timing, "
              "instead of the moving tag. CAPTURE is a capture file or a folder of them; "
              "captures named after it, or by --replay again, are played with it as one "
              "recording, a gap between files cut to a second.",
              {},
              {},
              false,
              tools::takeEach(o.replay),
              false,
              true },
            { "speed", "X", "Replay X times as fast; 0 as fast as the links take it.",
              QString::number(o.speed), NeedsReplay, false,
              [&o](const QString &value) {
                  // Slower than a thousandth would stand still.
                  if (value.toDouble() == 0)
                      return tools::takeNumber(value, 0, 0, o.speed);
                  return tools::takeNumber(value, 0.001, 1e6, o.speed);
              } },
            { "loop",
              {},
              "Start the replay again at its end, instead of exiting.",
              {},
              NeedsReplay,
              false,
              tools::takeFlag(o.loop) },
            { "layout",
              "ANCHORS",
              "Where the four anchors stand, as four ID:X,Y,Z in cm separated by spaces or ';'. "
              "The ranges are measured to these places.",
              layoutText(o.layout),
              {},
              false,
              [&o](const QString &value) { return takeLayout(value, o.layout); } },
            { "misplace",
              "ANCHOR:DX,DY[,DZ]",
              "Start with anchor ANCHOR configured DX,DY[,DZ] cm away from where it stands, as "
              "if its coordinates were typed wrong. The kit solves the tag's position from what "
              "it was told, so the error spreads over every range. An anchor command replaces "
              "the configured places.",
              {},
              {},
              false,
              [&o](const QString &value) {
                  // This fills o.misplaced with the anchor ID and the first two or three entries
                  // of o.misplacement with offsets. With only DX,DY given, the third entry keeps
                  // whatever it held.
                  QList<int> values;
                  if (!parseAnchorValues(value, 2, 3, o.misplaced, values))
                      return QStringLiteral("takes ANCHOR:DX,DY[,DZ] in whole cm, not '%1'")
                          .arg(value);
                  // values has two or three entries here, because parseAnchorValues enforced that.
                  for (int i = 0; i < values.size(); ++i)
                      o.misplacement[size_t(i)] = values[i];
                  return QString();
              } },
            { "range-bias",
              "ANCHOR:CM",
              "Add CM to every range of anchor ANCHOR, as an uncalibrated antenna delay does.",
              {},
              {},
              false,
              [&o](const QString &value) {
                  // The value holds exactly one number, the bias in cm, which may be negative down
                  // to -32768.
                  QList<int> values;
                  if (!parseAnchorValues(value, 1, 1, o.biased, values))
                      return QStringLiteral("takes ANCHOR:CM in whole cm, not '%1'").arg(value);
                  // Only one anchor can be biased: a repeated --range-bias replaces both the
                  // anchor and the amount.
                  o.biasCm = values[0];
                  return QString();
              } },
            { "scale-error",
              "PERCENT",
              "Make every range read PERCENT long per distance, as a kit's clocks and the "
              "signal's path through walls do.",
              QString::number(o.scalePercent),
              {},
              false,
              [&o](const QString &value) {
                  return tools::takeNumber(value, -50, 50, o.scalePercent);
              } },
            { "outliers",
              "SHARE",
              "Read this share of ranges 20 to 50 cm long, in bursts of ten ranges of one anchor, "
              "as reflections and people in the way do (0 to 1).",
              QString::number(o.outliers),
              {},
              false,
              [&o](const QString &value) { return tools::takeNumber(value, 0, 1, o.outliers); } },
            { "drop",
              "SHARE",
              "Measure no range (report 0) for this share of ranges (0 to 1).",
              QString::number(o.drops),
              {},
              false,
              [&o](const QString &value) { return tools::takeNumber(value, 0, 1, o.drops); } },
            { "real-errors",
              {},
              QStringLiteral("Make ranges err as a real kit's: each anchor an offset of %1 to %2 "
                             "cm and each tag after the first one of up to %7 cm either way, "
                             "--noise-cm %3, --scale-error %4, --outliers %5, --drop %6. Any "
                             "of these given after it changes that one.")
                  .arg(kit::RealErrors::OffsetMinCm)
                  .arg(kit::RealErrors::OffsetMaxCm)
                  .arg(kit::RealErrors::NoiseCm)
                  .arg(kit::RealErrors::ScalePercent)
                  .arg(kit::RealErrors::Outliers)
                  .arg(kit::RealErrors::Drops)
                  .arg(kit::RealErrors::TagOffsetCm),
              {},
              {},
              false,
              [&o](const QString &) {
                  // The real-error settings come from kit::RealErrors with nothing overridden.
                  // Only the offsets switch and these four fields are set, so --noise-cm,
                  // --scale-error, --outliers or --drop given later on the line replace their own
                  // value again.
                  const kit::RangeErrorSettings real = kit::RealErrors::with({});
                  o.realOffsets = true;
                  o.noiseCm = real.noiseCm;
                  o.scalePercent = real.scalePercent;
                  o.outliers = real.outliers;
                  o.drops = real.drops;
                  return QString();
              } },
            { "path",
              "eight|walk|far",
              QStringLiteral("The tag's path: 'eight', a figure of eight around the middle, "
                             "'walk', back and forth over the whole area, or 'far', out from the "
                             "middle to %1 m away and back, each time on another bearing.")
                  .arg(kit::FarOutCm / 100),
              "eight",
              {},
              false,
              [&o](const QString &value) {
                  // The names match exactly and are case-sensitive, so 'Eight' is refused.
                  const QMap<QString, kit::Path> paths { { "eight", kit::Path::Eight },
                                                         { "walk", kit::Path::Walk },
                                                         { "far", kit::Path::Far } };
                  if (!paths.contains(value))
                      return QStringLiteral("takes eight, walk or far, not '%1'").arg(value);
                  o.path = paths.value(value);
                  return QString();
              } },
            { "walk-speed",
              "M/S",
              "How fast the tags walk their path on average, in m/s, whatever the rate.",
              QString::number(o.walkSpeed / 100),
              {},
              false,
              [&o](const QString &value) {
                  // The value is first read into a local, in m/s from 0.01 to 20.
                  double speed = 0;
                  const QString wrong = tools::takeNumber(value, 0.01, 20, speed);
                  // The help speaks in m/s but the field holds cm/s; for example, 1.4 m/s becomes
                  // 140. The default in the help divides by 100 to match.
                  o.walkSpeed = speed * 100;
                  return wrong;
              } },
            { "tag-height",
              "CM",
              "The tag's height in cm.",
              QString::number(o.tagHeight),
              {},
              false,
              [&o](const QString &value) {
                  // The tag height is a signed 16-bit cm value, the same range as the anchors'
                  // coordinates.
                  return tools::takeWhole(value, -32768, 32767, o.tagHeight);
              } },
            { "tags",
              "N",
              "Report N tags in turn, with identifiers from 5 up (from the tag an anchor command "
              "names, once one came), each on its "
              "own part of the path (1 to 8).",
              QString::number(o.tags),
              {},
              false,
              [&o](const QString &value) {
                  // The count runs from 1 to kit::MaxTags.
                  return tools::takeWhole(value, 1, kit::MaxTags, o.tags);
              } },
            { "drop-after",
              "N",
              "After every N frames over TCP, close every client connection, as a network "
              "module that reboots. New clients are served again.",
              {},
              {},
              false,
              [&o](const QString &value) {
                  // At least 1, as for --hangup-after, so clients are never dropped before any
                  // frame is sent.
                  return tools::takeWhole(value, qint64(1), qint64(1) << 40, o.dropAfter);
              } },
        });
}
