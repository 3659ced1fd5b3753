/*
 * For each run that realranges lists, writes five captures, a truth CSV and an entry for
 * runs.json. writeCapture turns the run's frames into encoded kit reports under one set of typed
 * anchor positions. main calls it once with the data set's anchors and once per anchor with that
 * one moved. It then writes the reference rows and collects the run's tags, anchors and published
 * pair. The first failure ends the program with status 1, and runs.json is written only after
 * every run has succeeded.
 */
#include "capture.h"
#include "kitprotocol.h"
#include "realranges.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

// Writes every real recording under tests/data as the captures a tap would have recorded from
// a kit of four of its anchors, for bench/accuracy.py: NAME.zvcap with the anchors typed as the
// data set gives them, NAME.off-ID.zvcap with anchor ID typed (+100, -60) cm off, NAME.truth.csv
// with the reference on the capture's clock, and runs.json with what the data set tells.
namespace {

// Only the writer's open can make this return false. Each frame's time goes in as rounded whole
// microseconds, so 1.2345675 s becomes 1234568.
bool writeCapture(const realranges::Run &run, const tools::Anchors &typed, const QString &path,
                  QString *error)
{
    capture::Writer writer;
    if (!writer.open(path, true, run.startUnixMicros, error))
        return false;
    realranges::Kit kit;
    for (const realranges::Frame &frame : run.frames)
        writer.write(qint64(std::llround(frame.seconds * 1e6)), capture::Direction::FromKit,
                     kit::encodeReport(kit.scene(frame, run.ids, typed)));
    writer.close();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    // A wrong argument count exits with 2, apart from the 1 that any write failure gives.
    if (argc != 2) {
        err << "usage: zorvan_recordings DIR" << Qt::endl;
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    QJsonArray runs;
    for (const QString &name : realranges::runNames()) {
        const realranges::Run run = realranges::run(name);
        QString error;
        if (!writeCapture(run, run.anchors, dir.filePath(name + ".zvcap"), &error)) {
            err << error << Qt::endl;
            return 1;
        }
        // Each pass shifts a fresh copy of the anchors, so every off capture has just anchor k
        // moved. k picks the same anchor in run.anchors and run.ids.
        for (size_t k = 0; k < 4; ++k) {
            tools::Anchors typed = run.anchors;
            typed[k] += Eigen::Vector3d(100, -60, 0);
            if (!writeCapture(
                    run, typed,
                    dir.filePath(QStringLiteral("%1.off-%2.zvcap").arg(name).arg(run.ids[k])),
                    &error)) {
                err << error << Qt::endl;
                return 1;
            }
        }
        QFile truth(dir.filePath(name + ".truth.csv"));
        if (!truth.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            err << truth.errorString() << Qt::endl;
            return 1;
        }
        QTextStream rows(&truth);
        // Times are written to 0.1 ms (four decimals) and positions to 0.1 cm.
        rows << "time_s,tag_id,x_cm,y_cm,z_cm\n";
        QJsonArray tags;
        for (auto it = run.truth.cbegin(); it != run.truth.cend(); ++it) {
            // Tags are listed in the order run.truth iterates its keys.
            tags << it.key();
            for (const realranges::Truth &t : it.value())
                rows << QString::number(t.seconds, 'f', 4) << ',' << it.key() << ','
                     << QString::number(t.at[0], 'f', 1) << ',' << QString::number(t.at[1], 'f', 1)
                     << ',' << QString::number(t.at[2], 'f', 1) << '\n';
        }
        QJsonArray anchors;
        for (size_t k = 0; k < 4; ++k)
            anchors << QJsonObject {
                { "id", run.ids[k] },
                { "at", QJsonArray { run.anchors[k].x(), run.anchors[k].y(), run.anchors[k].z() } }
            };
        runs << QJsonObject { { "name", name },
                              { "tags", tags },
                              { "anchors", anchors },
                              { "published", QJsonArray { run.published[0], run.published[1] } } };
    }
    // A run that failed has already returned, so the list is never written partly.
    QFile list(dir.filePath(QStringLiteral("runs.json")));
    if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        err << list.errorString() << Qt::endl;
        return 1;
    }
    list.write(QJsonDocument(runs).toJson());
    return 0;
}
