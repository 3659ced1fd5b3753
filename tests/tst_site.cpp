/*
 * Tests the site model in three parts: the geometry of zone outlines, reading a site JSON file,
 * and ZoneWatch's enter and leave events. The geometry part checks whether an outline crosses
 * itself and which points it contains. The file part checks how the plan image is placed in
 * metres, and the one-line refusals or notes Site::read gives. Each test is data-driven: QtTest
 * calls the `_data` slot for rows, then runs the paired slot once per row, fetching columns by
 * name. siteFile writes each row's site.json into a fresh temporary directory beside real, broken
 * and odd image files, so bare image names in the rows can be tried there.
 */
#include "site/site.h"
#include "site/zonewatch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <random>

#include <sys/stat.h>

using geometry::Point;
// Registers Point with the meta-type system so that QTest columns can hold QList<Point>.
Q_DECLARE_METATYPE(geometry::Point)

class SiteTest : public QObject
{
    Q_OBJECT

private slots:
    void outlines_data();
    void outlines();
    void siteFile_data();
    void siteFile();
    void events_data();
    void events();
};

void SiteTest::outlines_data()
{
    QTest::addColumn<geometry::Polygon>("outline");
    QTest::addColumn<bool>("crosses");
    QTest::addColumn<QList<Point>>("inside");
    QTest::addColumn<QList<Point>>("outside");
    // Edges and corners count as inside: (0, 1) lies on the left edge and (2, 2) is a corner; the
    // outside points miss an edge by only 0.01.
    const geometry::Polygon square { { 0, 0 }, { 2, 0 }, { 2, 2 }, { 0, 2 } };
    QTest::newRow("a square, its edges and corners inside")
        << square << false << QList<Point> { { 1, 1 }, { 0, 1 }, { 2, 2 }, { 1, 0 } }
        << QList<Point> { { -0.01, 1 }, { 2.01, 2 }, { 1, 3 } };
    // A U: the notch between its arms is outside.
    QTest::newRow("a U, its notch outside")
        << geometry::Polygon { { 0, 0 }, { 3, 0 }, { 3, 3 }, { 2, 3 },
                               { 2, 1 }, { 1, 1 }, { 1, 3 }, { 0, 3 } }
        << false << QList<Point> { { 0.5, 2.5 }, { 2.5, 2.5 }, { 1.5, 0.5 } }
        << QList<Point> { { 1.5, 2 }, { 1.5, 1.01 } };
    // The edges (0,0)-(2,2) and (2,0)-(0,2) cross at (1, 1); rows that cross give no points, so
    // only crossesItself is checked.
    QTest::newRow("a bow tie crosses itself")
        << geometry::Polygon { { 0, 0 }, { 2, 2 }, { 2, 0 }, { 0, 2 } } << true << QList<Point> {}
        << QList<Point> {};
    // The corner (2, 0) touches the edge from (0, 0) to (4, 0) without passing it, and that still
    // counts as crossing.
    QTest::newRow("a corner on another edge")
        << geometry::Polygon { { 0, 0 }, { 4, 0 }, { 4, 2 }, { 2, 0 }, { 0, 2 } } << true
        << QList<Point> {} << QList<Point> {};
    // Three collinear corners enclose no area, which is refused like a crossing.
    QTest::newRow("no area: three corners on a line")
        << geometry::Polygon { { 0, 0 }, { 1, 0 }, { 2, 0 } } << true << QList<Point> {}
        << QList<Point> {};
    // A repeated corner is refused here, whereas a site file drops it with a note (see the last
    // siteFile row).
    QTest::newRow("a corner given twice")
        << geometry::Polygon { { 0, 0 }, { 2, 0 }, { 2, 0 }, { 0, 2 } } << true << QList<Point> {}
        << QList<Point> {};
}

void SiteTest::outlines()
{
    QFETCH(geometry::Polygon, outline);
    QFETCH(bool, crosses);
    QFETCH(QList<Point>, inside);
    QFETCH(QList<Point>, outside);
    // Checked for every row; contains is then checked only for the listed points, with the failing
    // point named in the message.
    QCOMPARE(geometry::crossesItself(outline), crosses);
    for (const Point &p : inside)
        QVERIFY2(geometry::contains(outline, p),
                 qPrintable(QStringLiteral("%1, %2").arg(p.x).arg(p.y)));
    for (const Point &p : outside)
        QVERIFY2(!geometry::contains(outline, p),
                 qPrintable(QStringLiteral("%1, %2").arg(p.x).arg(p.y)));
}

void SiteTest::siteFile_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("error"); // empty, or a note after "note: ": read
    // Where the image's pixel (100, 50) lies, in metres, when read.
    QTest::addColumn<QList<double>>("pixel100x50");
    // One zone fragment, spliced after the plan object in the first row and used alone in "zones
    // alone".
    const QByteArray zones = R"("zones": [{"name": "Dock", "polygon": [[0,0],[3,0],[3,2],[0,2]]}])";
    // Pixel (0, 50) is (0, 0) m and pixel (200, 50) is (2, 0) m, so 100 pixels make a metre and
    // pixel (100, 50) lies halfway, at (1, 0).
    QTest::newRow("two points: 100 pixels a metre, y up")
        << QByteArray(R"({"plan": {"image": "plan.png", "points": [{"pixel": [0, 50], "at": [0, 0]},
            {"pixel": [200, 50], "at": [2, 0]}]}, )"
                      + zones + "}")
        << "" << QList<double> { 1, 0 };
    // Pixel x runs along metre y: 100 pixels take (5, 5) to (5, 6). The 50 pixels of pixel y add
    // 0.5 m in x, giving (5.5, 6).
    QTest::newRow("two points, the plan turned a quarter")
        << QByteArray(R"({"plan": {"image": "plan.png", "points": [{"pixel": [0, 0], "at": [5, 5]},
            {"pixel": [100, 0], "at": [5, 6]}]}})")
        << "" << QList<double> { 5.5, 6 };
    // Pixel x 100 adds 1 m in x, while pixel y 100 takes 2 m off y, so the axes differ in scale:
    // (100, 50) maps to (1, 10 - 1) = (1, 9).
    QTest::newRow("three points, stretched")
        << QByteArray(R"({"plan": {"image": "plan.png", "points": [{"pixel": [0, 0], "at": [0, 10]},
            {"pixel": [100, 0], "at": [1, 10]}, {"pixel": [0, 100], "at": [0, 8]}]}})")
        << "" << QList<double> { 1, 9 };
    // At 0.01 m a pixel, (100, 50) is (1, 0.5) m; after the 90° rotation that is (0.5, 1), plus
    // the (1, 1) offset it gives (1.5, 2).
    QTest::newRow("scale, rotation and offset") << QByteArray(
        R"({"plan": {"image": "plan.svg", "scale": 0.01, "rotation": 90, "offset": [1, 1], "opacity": 0.5}})")
                                                << "" << QList<double> { 1.5, 2 };
    // No plan, so the pixel mapping is not checked.
    QTest::newRow("zones alone") << QByteArray("{" + zones + "}") << "" << QList<double> {};
    // Each expected error is matched as a substring of the message Site::read returns.
    QTest::newRow("a zone that crosses itself")
        << QByteArray(R"({"zones": [{"name": "Tie", "polygon": [[0,0],[2,2],[2,0],[0,2]]}]})")
        << "zone \"Tie\": its outline crosses itself" << QList<double> {};
    // Both points sit on pixel (10, 10), so no scale can be derived from them.
    QTest::newRow("reference points that coincide") << QByteArray(
        R"({"plan": {"image": "plan.png", "points": [{"pixel": [10, 10], "at": [0, 0]},
            {"pixel": [10, 10], "at": [2, 0]}]}})") << "two \"points\" coincide"
                                                    << QList<double> {};
    // The pixels (0,0), (1,1), (2,2) are collinear, so three points cannot fix a stretch.
    QTest::newRow("three points on a line")
        << QByteArray(R"({"plan": {"image": "plan.png", "points": [{"pixel": [0, 0], "at": [0, 0]},
            {"pixel": [1, 1], "at": [1, 0]}, {"pixel": [2, 2], "at": [0, 1]}]}})")
        << "lie on a line" << QList<double> {};
    // Placement must come from "points" or from "scale", not from both.
    QTest::newRow("placed both ways")
        << QByteArray(R"({"plan": {"image": "plan.png", "scale": 1, "points": []}})")
        << "either by \"points\" or by \"scale\"" << QList<double> {};
    // An unknown key is refused rather than ignored.
    QTest::newRow("a misspelt setting")
        << QByteArray(R"({"zones": [{"name": "Dock", "polygon": [[0,0],[1,0],[0,1]], "dwel": 2}]})")
        << "zone \"Dock\" has no setting \"dwel\"" << QList<double> {};
    QTest::newRow("two zones of one name")
        << QByteArray(R"({"zones": [{"name": "A", "polygon": [[0,0],[1,0],[0,1]]},
            {"name": "A", "polygon": [[0,0],[1,0],[0,1]]}]})")
        << "two zones are named \"A\"" << QList<double> {};
    QTest::newRow("a negative grace")
        << QByteArray(R"({"zones": [{"name": "A", "polygon": [[0,0],[1,0],[0,1]], "grace": -1}]})")
        << "\"grace\" is seconds, 0 or more" << QList<double> {};
    // No gone.png is ever written into the directory.
    QTest::newRow("an image that is not there")
        << QByteArray(R"({"plan": {"image": "gone.png", "scale": 1}})")
        << "cannot read the plan's image" << QList<double> {};
    // plan.gif holds only the GIF header bytes.
    QTest::newRow("an image of another kind")
        << QByteArray(R"({"plan": {"image": "plan.gif", "scale": 1}})") << "not a PNG, JPEG or SVG"
        << QList<double> {};
    QTest::newRow("not JSON") << QByteArray("zones: []") << "not JSON" << QList<double> {};
    // Wrong types anywhere are named with where they are, not taken as nothing.
    QTest::newRow("zones as an object") << QByteArray(R"({"zones": {"Dock": [[0,0],[1,0],[0,1]]}})")
                                        << "zones: expected a list" << QList<double> {};
    QTest::newRow("a polygon as text")
        << QByteArray(R"({"zones": [{"name": "A", "polygon": "0,0 1,0 0,1"}]})")
        << "zones[0].polygon: expected a list" << QList<double> {};
    QTest::newRow("a plan as a list") << QByteArray(R"({"plan": ["plan.png"]})")
                                      << "plan: expected an object" << QList<double> {};
    // The plan is checked as the page will serve it.
    for (const char *image : { "folder.png", "fifo.png", "huge.png", "text.png", "text.svg" })
        QTest::newRow(image) << QByteArray(R"({"plan": {"image": ")") + image + R"(", "scale": 1}})"
                             << (QByteArray(image).startsWith("text")  ? "image a browser can draw"
                                     : QByteArray(image) == "huge.png" ? "larger than 32 MB"
                                                                       : "not a regular file")
                             << QList<double> {};
    // As GeoJSON writes a ring, and a corner typed twice: read, the second said.
    QTest::newRow("a closed ring")
        << QByteArray(R"({"zones": [{"name": "A", "polygon": [[0,0],[1,0],[0,1],[0,0]]}]})") << ""
        << QList<double> {};
    // Here the file is read: the text after "note: " must appear among site.notes, and the 1-based
    // corner 3 is named.
    QTest::newRow("a corner given twice")
        << QByteArray(R"({"zones": [{"name": "A", "polygon": [[0,0],[1,0],[1,0],[0,1]]}]})")
        << "note: zone \"A\": corner 3 repeats the one before it; dropped" << QList<double> {};
}

// A site file is read, or refused in one line naming the file and what is wrong.
void SiteTest::siteFile()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, error);
    QFETCH(QList<double>, pixel100x50);
    // Each row gets its own directory, removed when dir goes out of scope.
    const QTemporaryDir dir;
    // Fails on an open error or a short write, so one QVERIFY covers every file.
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile file(dir.filePath(QLatin1String(name)));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    // A real PNG from the source tree, so plan.png decodes.
    QFile png(QLatin1String(ZORVAN_SOURCE_DIR) + QStringLiteral("/docs/site-example/plan.png"));
    QVERIFY(png.open(QIODevice::ReadOnly));
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>";
    // folder.png is a directory and fifo.png a named pipe (POSIX mkfifo); text.png and text.svg
    // carry image names over contents that are not drawable images.
    QVERIFY(write("plan.png", png.readAll()) && write("plan.gif", "GIF89a")
            && write("plan.svg", svg) && write("text.png", "not an image")
            && write("text.svg", "<svg><g></svg>") && write("site.json", json)
            && QDir(dir.path()).mkdir(QStringLiteral("folder.png"))
            && ::mkfifo(qPrintable(dir.filePath(QStringLiteral("fifo.png"))), 0600) == 0);
    // Resized to 1 GiB (1 << 30 bytes), well over the 32 MB the rows expect to be refused.
    QFile huge(dir.filePath(QStringLiteral("huge.png")));
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(1) << 30));
    Site site;
    QString said;
    const bool read = Site::read(dir.filePath(QStringLiteral("site.json")), site, &said);
    // Reading must succeed exactly for empty or note rows; on a refusal the message must contain
    // the expected text.
    const bool note = error.startsWith(QLatin1String("note: "));
    QVERIFY2(read == (error.isEmpty() || note) && (note || said.contains(error)), qPrintable(said));
    if (!read) {
        // Every refusal starts with "site " and the file's path.
        QVERIFY(
            said.startsWith(QStringLiteral("site ") + dir.filePath(QStringLiteral("site.json"))));
        return;
    }
    // mid(6) strips "note: "; rows without a note must leave no notes at all.
    QVERIFY2(note ? site.notes.join('\n').contains(error.mid(6)) : site.notes.isEmpty(),
             qPrintable(site.notes.join('\n')));
    if (!pixel100x50.isEmpty()) {
        // Compared within 1e-9 m, so only rounding error is allowed.
        const Point at = geometry::mapPoint(site.plan.pixelToMetres, { 100, 50 });
        QVERIFY2(std::abs(at.x - pixel100x50[0]) < 1e-9 && std::abs(at.y - pixel100x50[1]) < 1e-9,
                 qPrintable(QStringLiteral("%1, %2").arg(at.x).arg(at.y)));
    }
}

void SiteTest::events_data()
{
    QTest::addColumn<QString>("walk");
    // "second tag zone enter|leave"; a point on the border is inside.
    QTest::addColumn<QStringList>("expected");
    // Zone A spans x 2 to 4 with a dwell of 1 s and a grace of 3 s: the tag reaches A at 2 s,
    // entering at 3.00. It first lies outside A at 4.05 s (4 m, on the border, is inside), so it
    // leaves at 4.05 + 3 = 7.05.
    QTest::newRow("through two zones at 1 m/s")
        << "walk"
        << QStringList { "3.00 1 A enter", "7.00 1 B enter", "7.05 1 A leave", "11.05 1 B leave" };
    // Noise of 5 cm about the border x = 2 for a minute must produce no event at all.
    QTest::newRow("standing on a border, 5 cm noise, a minute") << "border" << QStringList {};
    // The tag stands at x = 1.5 from 5 s to 7 s, outside A for about 2 s, which is less than the 3
    // s grace.
    QTest::newRow("stepping out for less than the grace")
        << "step out" << QStringList { "1.00 1 A enter" };
    // Its battery dies inside at 5 s; 30 s on it is not heard, and leaves, to come back in
    // through the dwell.
    QTest::newRow("silent inside for the tag timeout")
        << "battery" << QStringList { "1.00 1 A enter", "35.00 1 A leave", "51.00 1 A enter" };
}

// A tag is in a zone once it has been inside for the dwell, and out once it has been outside
// for the grace: the events come that long after the crossings, and a tag on a border stays put.
void SiteTest::events()
{
    QFETCH(QString, walk);
    QFETCH(QStringList, expected);
    // Boxes span y from -1 to 1, so every walk along y = 0 passes through their middle.
    const auto box = [](double left, double right) {
        return geometry::Polygon { { left, -1 }, { right, -1 }, { right, 1 }, { left, 1 } };
    };
    ZoneWatch watch({ { "A", box(2, 4), 1, 3 }, { "B", box(6, 8), 1, 3 } });
    // A fixed seed gives the border walk the same noise on every run.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 0.05);
    QStringList seen;
    // 1201 steps at 20 a second cover 0 to 60 s inclusive.
    for (int step = 0; step <= 20 * 60; ++step) {
        const double seconds = step / 20.0;
        // The default walk stops at 12 m, beyond zone B.
        Point at { std::min(seconds, 12.0), 0 };
        if (walk == QLatin1String("border"))
            at = { 2 + noise(random), noise(random) };
        else if (walk == QLatin1String("step out"))
            at = { seconds < 5 || seconds > 7 ? 3 : 1.5, 0 };
        QList<ZoneWatch::Event> events;
        // During the battery's silence, watch is touched only by the single forget at step 700 (35
        // s).
        if (walk == QLatin1String("battery") && seconds >= 5 && seconds < 50)
            events = step == 35 * 20 ? watch.forget(1, qint64(step) * 50000, 30) : events;
        else
            events = watch.update(1, qint64(step) * 50000,
                                  walk == QLatin1String("battery") ? Point { 3, 0 } : at);
        for (const ZoneWatch::Event &e : events)
            seen << QStringLiteral("%1 %2 %3 %4")
                        .arg(double(e.micros) / 1e6, 0, 'f', 2)
                        .arg(e.tag)
                        .arg(e.zone, e.enter ? "enter" : "leave");
    }
    // The order of events matters as well as their content.
    QCOMPARE(seen, expected);
}

// No widgets are made, so no GUI application is needed.
QTEST_GUILESS_MAIN(SiteTest)
#include "tst_site.moc"
