// The viewer's plan and window: one report, one paint, reports over its network link, a kit
// at full speed, and memory over many reports.
#include "app/mainwindow.h"
#include "benchsupport.h"
#include "display/planscene.h"
#include "display/rangetable.h"
#include "statistics.h"

#include <QApplication>
#include <QGraphicsEllipseItem>
#include <QGraphicsView>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include <benchmark/benchmark.h>

#include <functional>

using namespace bench;

namespace {

// One whole report as the window handles it: decode, plan, table; the event loop runs between
// reports but is not timed. Argument: how far out an anchor once was, in cm (0: never).
void BM_Report(benchmark::State &state)
{
    MainWindow window;
    window.show();
    auto *scene = window.findChild<PlanScene *>();
    auto *table = window.findChild<QTableWidget *>("rangeDisplaytableWidget");
    PositionReport report;
    if (state.range(0) > 0) {
        ReportFields far;
        far.anchorX[1] = int(state.range(0));
        decodePositionReport(encodePositionReport(far), report);
        scene->showReport(report);
        QApplication::processEvents();
    }
    QList<QByteArray> frames;
    for (int i = 0; i < 64; ++i)
        frames << frame(i);
    int i = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray &bytes = frames.at(i++ % frames.size());
        decodePositionReport(bytes.constData(), bytes.size(), report);
        scene->showReport(report);
        refreshRangeTable(table, report);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        QApplication::processEvents();
    }
    state.counters["items"] = double(scene->items().size());
}
BENCHMARK(BM_Report)->Arg(0)->Arg(30000)->UseManualTime()->Unit(benchmark::kMillisecond);

// One paint of the plan's view as it stands after a kit's frame, rendered straight into an
// image, without the event loop: range(0) 1 hides the four range circles, to show their share;
// range(1) is the zoom in per cent (10 is the smallest grid fitted, after Space).
void BM_PlanPaint(benchmark::State &state)
{
    MainWindow window;
    window.show();
    auto *scene = window.findChild<PlanScene *>();
    PositionReport report;
    decodePositionReport(frame(0), report);
    scene->showReport(report);
    if (state.range(0) == 1) {
        for (QGraphicsItem *item : scene->items()) {
            auto *ellipse = qgraphicsitem_cast<QGraphicsEllipseItem *>(item);
            if (ellipse && ellipse->brush().style() == Qt::NoBrush)
                ellipse->hide();
        }
    }
    auto *view = window.findChild<QGraphicsView *>();
    view->setTransform(QTransform::fromScale(state.range(1) / 100.0, state.range(1) / 100.0));
    QWidget *viewport = view->viewport();
    QImage image(viewport->size(), QImage::Format_RGB32);
    for (auto _ : state)
        viewport->render(&image);
}
BENCHMARK(BM_PlanPaint)->ArgsProduct({ { 0, 1 }, { 100, 10 } })->Unit(benchmark::kMillisecond);

// Scenes the plan can be in, since its grid only grows: 0 the smallest, 1 after one anchor
// range of 65535 (what a kit may send for a missing measurement), 2 after the 16-bit extremes.
void growScene(PlanScene *scene, int kind)
{
    if (kind == 0)
        return;
    ReportFields far;
    for (int k = 0; k < PositionReport::AnchorCount; ++k) {
        far.range[k] = k == 0 || kind == 2 ? 65535 : 0;
        if (kind == 2) {
            far.anchorX[k] = k % 2 ? 32767 : -32768;
            far.anchorY[k] = k < 2 ? 32767 : -32768;
        }
    }
    PositionReport report;
    decodePositionReport(encodePositionReport(far), report);
    scene->showReport(report);
}

// Paints last of all in the viewport, after the plan: the moment a report is on screen.
class PaintProbe : public QWidget
{
public:
    explicit PaintProbe(QWidget *parent, std::function<void()> painted)
        : QWidget(parent)
        , m_painted(std::move(painted))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 1, 1);
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override { m_painted(); }

private:
    std::function<void()> m_painted;
};

// Frames through the window's real network link, as users see them: range(0) frames per
// write (1: one at a time at the line's rate, each repainted as the view sees fit; more: one
// burst per iteration), range(1) the scene (see growScene). Counters: the process's CPU per
// report and its share of a core, and the time from a write until its report is painted.
void BM_NetworkReports(benchmark::State &state)
{
    const int burst = int(state.range(0));
    const bool paced = burst == 1;
    const int perIteration = paced ? int(LineRate) : burst;
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    MainWindow window;
    window.show();
    auto *scene = window.findChild<PlanScene *>();
    growScene(scene, int(state.range(1)));
    window.findChild<QLineEdit *>("ipLineEdit")->setText(QStringLiteral("127.0.0.1"));
    window.findChild<QLineEdit *>("portLineEdit")->setText(QString::number(server.serverPort()));
    window.findChild<QPushButton *>("wifiPushBtn")->click();
    server.waitForNewConnection(2000);
    QTcpSocket *peer = server.nextPendingConnection();

    QElapsedTimer clock;
    clock.start();
    qint64 reports = 0;
    qint64 painted = 0;
    // A frame arrives when it is written (one at a time) or, in a burst, when its report is
    // announced: the link hands a burst over in pieces.
    QList<qint64> arrivals;
    QList<double> latencies;
    QObject::connect(&window, &MainWindow::sendAnalyzeData, [&] {
        ++reports;
        if (!paced)
            arrivals << clock.nsecsElapsed();
    });
    PaintProbe probe(window.findChild<QGraphicsView *>()->viewport(), [&] {
        // The newest report announced by now is the one this paint shows.
        if (painted < reports && arrivals.size() >= reports - painted) {
            const qint64 arrived = arrivals.at(int(reports - painted - 1));
            if (paced || reports % burst == 0)
                latencies << double(clock.nsecsElapsed() - arrived) / 1e6;
            arrivals = arrivals.mid(int(reports - painted));
            painted = reports;
        }
    });
    runUntil(clock, clock.nsecsElapsed() + 100'000'000);

    const QByteArray bytes = bench::frames(burst);
    const qint64 interval = qint64(1e9 / LineRate);
    double cpu = 0;
    double seconds = 0;
    for (auto _ : state) {
        latencies.clear();
        const qint64 target = reports + perIteration;
        const double cpuBefore = ownCpuSeconds();
        const qint64 start = clock.nsecsElapsed();
        for (int i = 0; i < (paced ? perIteration : 1); ++i) {
            runUntil(clock, start + i * interval);
            if (paced)
                arrivals << clock.nsecsElapsed();
            peer->write(paced ? frame(i) : bytes);
            peer->flush();
        }
        while (reports < target || painted < reports)
            runUntil(clock, clock.nsecsElapsed() + 1'000'000);
        const double elapsed = double(clock.nsecsElapsed() - start) / 1e9;
        state.SetIterationTime(elapsed);
        cpu += ownCpuSeconds() - cpuBefore;
        seconds += elapsed;
        state.counters["latency_median_ms"] = tools::percentile(latencies, 0.5);
        state.counters["latency_max_ms"] = tools::percentile(latencies, 1);
    }
    const double total = double(state.iterations()) * perIteration;
    state.counters["cpu_ms_per_report"] = cpu * 1000 / total;
    state.counters["cpu_share"] = cpu / seconds;
    state.counters["items"] = double(scene->items().size());
}
BENCHMARK(BM_NetworkReports)
    ->ArgsProduct({ { 1, 500, 1000 }, { 0, 1, 2 } })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The viewer against zorvan-kit over loopback TCP, display running. With range(0) == 0 the kit
// sends as fast as the link takes frames and the counter is the rate the viewer sustains; with
// a rate, the counter is the share of one core the viewer uses.
void BM_EndToEnd(benchmark::State &state)
{
    const int rate = int(state.range(0));
    const int frames = rate == 0 ? 20000 : rate * 10;
    for (auto _ : state) {
        ToolProcess kit;
        kit.start({ "--rate", QString::number(rate), "--count", QString::number(frames) });
        const quint16 port = kit.port();
        MainWindow window;
        window.show();
        QEventLoop loop;
        qint64 reports = 0;
        QObject::connect(&window, &MainWindow::sendAnalyzeData, [&] {
            if (++reports >= frames)
                loop.quit();
        });
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        window.findChild<QLineEdit *>("ipLineEdit")->setText(QStringLiteral("127.0.0.1"));
        window.findChild<QLineEdit *>("portLineEdit")->setText(QString::number(port));
        const double cpuBefore = ownCpuSeconds();
        QElapsedTimer clock;
        clock.start();
        window.findChild<QPushButton *>("wifiPushBtn")->click();
        loop.exec();
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["frames"] = double(reports);
        state.counters["frames_per_s"] = double(reports) / seconds;
        state.counters["cpu_share"] = (ownCpuSeconds() - cpuBefore) / seconds;
        kit.waitForExit(PatienceMs);
    }
}
BENCHMARK(BM_EndToEnd)
    ->Arg(0)
    ->Arg(221)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Resident size after 1,000 and after 100,000 reports through the window's plan and table.
void BM_Memory(benchmark::State &state)
{
    for (auto _ : state) {
        MainWindow window;
        window.show();
        auto *scene = window.findChild<PlanScene *>();
        auto *table = window.findChild<QTableWidget *>("rangeDisplaytableWidget");
        PositionReport report;
        long after1k = 0;
        for (int i = 1; i <= 100000; ++i) {
            const QByteArray bytes = frame(i);
            decodePositionReport(bytes.constData(), bytes.size(), report);
            scene->showReport(report);
            refreshRangeTable(table, report);
            if (i % 10 == 0)
                QApplication::processEvents();
            if (i == 1000)
                after1k = residentKiB();
        }
        const long after100k = residentKiB();
        state.counters["rss_1k_KiB"] = double(after1k);
        state.counters["rss_100k_KiB"] = double(after100k);
        state.counters["growth_KiB"] = double(after100k - after1k);
    }
}
BENCHMARK(BM_Memory)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
