// The companion tools from outside, as users run them: the tap relaying, recording, publishing
// and serving the page, and its calibration.
#include "benchsupport.h"
#include "broker.h"
#include "statistics.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <benchmark/benchmark.h>

#include <memory>

using namespace bench;

namespace {

// A kit, a viewer and, for range(0) > 0, the tap between them (2: recording and writing CSV
// too; 3: publishing to a local mosquitto and serving the page to one browser). The kit sends
// `range(1)` frames as fast as the links take them (0: one at a time at the serial line's
// rate, for five seconds). Counters: frames per second through, the median and largest time
// from the kit's write to the viewer's read, and the tap's share of a core.
void BM_Tap(benchmark::State &state)
{
    const int mode = int(state.range(0));
    const bool paced = state.range(1) == 0;
    // Five seconds: /proc counts CPU time in ticks of 10 ms.
    const int frames = paced ? int(5 * LineRate) : int(state.range(1));
    const QTemporaryDir dir;
    Broker broker;
    TapRig rig;
    QTcpServer direct;
    QWebSocket browser(QStringLiteral("http://127.0.0.1"));
    QStringList arguments { "--force" };
    if (mode == 2)
        arguments << "--record" << dir.filePath("run.zvcap") << "--csv" << dir.filePath("run.csv");
    if (mode == 3) {
        if (!broker.start()) {
            state.SkipWithError("mosquitto did not start");
            return;
        }
        arguments << "--mqtt" << QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()) << "--web"
                  << "127.0.0.1:0";
    }
    QTcpSocket viewer;
    viewer.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QTcpSocket *kit = nullptr;
    if (mode > 0) {
        if (!rig.start(arguments)) {
            state.SkipWithError("the tap did not start");
            return;
        }
        kit = rig.kit;
        viewer.connectToHost(QHostAddress::LocalHost, rig.tap.port());
    } else {
        direct.listen(QHostAddress::LocalHost, 0);
        viewer.connectToHost(QHostAddress::LocalHost, direct.serverPort());
        direct.waitForNewConnection(2000);
        kit = direct.nextPendingConnection();
    }
    if (mode == 3) {
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(rig.web)));
        request.setRawHeader("Origin", QStringLiteral("http://127.0.0.1:%1").arg(rig.web).toUtf8());
        browser.open(request);
    }
    viewer.waitForConnected(2000);
    if (!kit || viewer.state() != QAbstractSocket::ConnectedState) {
        state.SkipWithError("the kit, tap and viewer did not connect");
        return;
    }
    kit->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The viewer counts once the tap has taken it on: a first frame must come through.
    QElapsedTimer clock;
    clock.start();
    qint64 received = 0;
    QList<qint64> written;
    QList<double> latencies;
    QObject::connect(&viewer, &QTcpSocket::readyRead, [&] {
        const qint64 now = clock.nsecsElapsed();
        const qint64 before = received / ReportFrame::Size;
        received += viewer.readAll().size();
        for (qint64 f = before; f < received / ReportFrame::Size && f < written.size(); ++f)
            latencies << double(now - written.at(int(f))) / 1e6;
    });
    for (int i = 0; i < 50 && received == 0; ++i) {
        kit->write(frame(0));
        kit->flush();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    QTest::qWait(100);
    QCoreApplication::processEvents();
    const QByteArray burst = bench::frames(frames);
    double tapCpu = 0;
    double seconds = 0;
    for (auto _ : state) {
        // Frame numbers count from here, whatever came before.
        received = 0;
        written.clear();
        latencies.clear();
        const double cpuBefore = mode > 0 ? rig.tap.cpuSeconds() : 0;
        const qint64 start = clock.nsecsElapsed();
        if (paced) {
            written = writePaced(*kit, burst, clock, start);
        } else {
            for (int i = 0; i < frames; ++i)
                written << start;
            kit->write(burst);
        }
        if (!runUntilDone([&] { return received >= qint64(frames) * ReportFrame::Size; }, 10000)) {
            state.SkipWithError("frames were lost");
            return;
        }
        const double elapsed = double(clock.nsecsElapsed() - start) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        tapCpu += mode > 0 ? rig.tap.cpuSeconds() - cpuBefore : 0;
        state.counters["latency_median_ms"] = tools::percentile(latencies, 0.5);
        state.counters["latency_max_ms"] = tools::percentile(latencies, 1);
    }
    state.counters["frames_per_s"] = double(frames) * double(state.iterations()) / seconds;
    state.counters["tap_cpu_share"] = tapCpu / seconds;
}
BENCHMARK(BM_Tap)
    ->ArgsProduct({ { 0, 1, 2, 3 }, { 0, 20000 } })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// zorvan-tap --calibrate on ten minutes of a kit at the line's rate (132,600 frames, anchor 1
// typed a metre off, ranges erring as a real kit's, the tag walking), timed from outside as a user
// runs it.
void BM_Calibrate(benchmark::State &state)
{
    const QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("walk.zvcap"));
    {
        ToolProcess kit;
        ToolProcess tap("zorvan-tap");
        kit.start({ "--rate", "0", "--count", "132600", "--path", "walk", "--real-errors",
                    "--misplace", "1:100,-60", "--layout",
                    "0:0,0,230 1:500,0,260 2:500,400,240 3:0,400,250" });
        tap.start({ "--kit", QStringLiteral("127.0.0.1:%1").arg(kit.port()), "--record", capture,
                    "--quiet" });
        if (!kit.waitForExit(120000)) {
            state.SkipWithError("the kit did not finish");
            return;
        }
        QTest::qWait(500);
        tap.process().terminate();
        tap.waitForExit(PatienceMs);
    }
    QByteArray output;
    for (auto _ : state) {
        QProcess calibrate;
        QElapsedTimer clock;
        clock.start();
        calibrate.start(ToolProcess::program("zorvan-tap"), { "--calibrate", capture, "--json" });
        const bool finished = calibrate.waitForFinished(60000);
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        if (!finished || calibrate.exitStatus() != QProcess::NormalExit
            || calibrate.exitCode() != 0) {
            state.SkipWithError("the calibration failed");
            return;
        }
        output = calibrate.readAllStandardOutput();
    }
    const QJsonObject result = QJsonDocument::fromJson(output).object();
    state.counters["frames_read"] = result.value("frames_read").toDouble();
    state.counters["frames_used"] = result.value("frames").toDouble();
}
BENCHMARK(BM_Calibrate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The tap publishing to a local mosquitto, a subscriber (mosquitto_sub) reading everything.
// range(0) 0: frames one at a time at the line's rate for five seconds; counters are the
// latency from the kit's write to the subscriber's receipt and the tap's share of a core.
// Otherwise that many frames in one write: the counter is reports published a second.
void BM_Mqtt(benchmark::State &state)
{
    const bool paced = state.range(0) == 0;
    const int frames = paced ? int(5 * LineRate) : int(state.range(0));
    Broker broker;
    if (!broker.start()) {
        state.SkipWithError("mosquitto did not start");
        return;
    }
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals; // by seq - 1
    QByteArray pending;
    QProcess subscriber;
    QObject::connect(&subscriber, &QProcess::readyReadStandardOutput, [&] {
        const qint64 now = clock.nsecsElapsed();
        pending += subscriber.readAllStandardOutput();
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            if (pending.left(end).contains("\"seq\":"))
                arrivals << now;
            pending.remove(0, end + 1);
        }
    });
    subscriber.start(Broker::program("mosquitto_sub"),
                     { "-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t",
                       "zorvan/bench/tag/+/position", "-q", "1" });
    subscriber.waitForStarted();
    TapRig rig;
    if (!rig.start({ "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                     "--kit-name", "bench" })) {
        state.SkipWithError("the tap did not start");
        return;
    }
    // The first report shows that the whole chain is up.
    for (int i = 0; i < 100 && arrivals.isEmpty(); ++i) {
        rig.kit->write(frame(0));
        rig.kit->flush();
        QTest::qWait(50);
    }
    QTest::qWait(200);
    const QByteArray burst = bench::frames(frames);
    double seconds = 0;
    double tapCpu = 0;
    for (auto _ : state) {
        const int base = int(arrivals.size());
        QList<qint64> written;
        const double cpuBefore = rig.tap.cpuSeconds();
        const qint64 start = clock.nsecsElapsed();
        if (paced)
            written = writePaced(*rig.kit, burst, clock, start);
        else
            rig.kit->write(burst);
        if (!runUntilDone([&] { return arrivals.size() >= base + frames; }, 60000)) {
            state.SkipWithError("reports were lost");
            return;
        }
        const double elapsed = double(clock.nsecsElapsed() - start) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        tapCpu += rig.tap.cpuSeconds() - cpuBefore;
        if (paced) {
            QList<double> latencies;
            for (int i = 0; i < frames; ++i)
                latencies << double(arrivals.at(base + i) - written.at(i)) / 1e6;
            state.counters["latency_median_ms"] = tools::percentile(latencies, 0.5);
            state.counters["latency_p99_ms"] = tools::percentile(latencies, 0.99);
        }
    }
    state.counters["reports_per_s"] = double(frames) * double(state.iterations()) / seconds;
    state.counters["tap_cpu_share"] = tapCpu / seconds;
}
BENCHMARK(BM_Mqtt)->Arg(0)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0) browsers on the tap's page, fed one frame at a time at the line's rate for five
// seconds. Counters: the tap's share of a core, and for the reports a browser gets (the newest
// of each display frame), the time from the kit's write to the browser's receipt.
void BM_Web(benchmark::State &state)
{
    const int browsers = int(state.range(0));
    const int frames = int(5 * LineRate);
    TapRig rig;
    if (!rig.start({ "--web", "127.0.0.1:0" }) || rig.web == 0) {
        state.SkipWithError("the tap did not start");
        return;
    }
    QElapsedTimer clock;
    clock.start();
    QHash<qint64, qint64> receivedAt; // seq -> time, at the first browser
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int open = 0;
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(rig.web);
    for (int i = 0; i < browsers; ++i) {
        sockets.push_back(std::make_unique<QWebSocket>(origin));
        QWebSocket *socket = sockets.back().get();
        QObject::connect(socket, &QWebSocket::connected, [&] { ++open; });
        if (i == 0) {
            QObject::connect(socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
                const int at = text.indexOf(QLatin1String("\"seq\":"));
                if (at >= 0)
                    receivedAt.insert(
                        text.mid(at + 6, 12).section(QLatin1Char(','), 0, 0).toLongLong(),
                        clock.nsecsElapsed());
            });
        }
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/live").arg(rig.web)));
    }
    QElapsedTimer waited;
    waited.start();
    while (open < browsers && waited.elapsed() < PatienceMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const QByteArray paced = bench::frames(frames);
    qint64 seq = 0;
    double seconds = 0;
    double tapCpu = 0;
    for (auto _ : state) {
        QHash<qint64, qint64> writtenAt;
        const double cpuBefore = rig.tap.cpuSeconds();
        const qint64 start = clock.nsecsElapsed();
        for (qint64 at : writePaced(*rig.kit, paced, clock, start))
            writtenAt.insert(++seq, at);
        QTest::qWait(200);
        const double elapsed = double(clock.nsecsElapsed() - start) / 1e9;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        tapCpu += rig.tap.cpuSeconds() - cpuBefore;
        QList<double> latencies;
        for (auto it = writtenAt.cbegin(); it != writtenAt.cend(); ++it) {
            if (receivedAt.contains(it.key()))
                latencies << double(receivedAt.value(it.key()) - it.value()) / 1e6;
        }
        state.counters["latency_median_ms"] = tools::percentile(latencies, 0.5);
        state.counters["latency_max_ms"] = tools::percentile(latencies, 1);
        state.counters["received_per_s"] = double(latencies.size()) / elapsed;
    }
    state.counters["browsers"] = open;
    state.counters["tap_cpu_share"] = tapCpu / seconds;
}
BENCHMARK(BM_Web)->Arg(1)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
