// Costs of single steps, in-process: decoding, finding frames, the tap's solve, its zones.
#include "analysis/analysis.h"
#include "analysis/tracker.h"
#include "benchsupport.h"
#include "link/framereader.h"
#include "trilateration.h"

#include <QRandomGenerator>

#include <cmath>
#include <functional>

#include <benchmark/benchmark.h>

using namespace bench;

namespace {

// One frame decoded.
void BM_Decode(benchmark::State &state)
{
    const QByteArray bytes = frame(1);
    PositionReport report;
    for (auto _ : state) {
        decodePositionReport(bytes.constData(), bytes.size(), report);
        benchmark::DoNotOptimize(report);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Decode);

// A stream of frames with junk between them, cut into arrivals of random size.
void BM_FrameReader(benchmark::State &state)
{
    QRandomGenerator random(9);
    QByteArray stream;
    while (stream.size() < 4 * 1024 * 1024) {
        const int junk = int(random.bounded(0, 40));
        for (int i = 0; i < junk; ++i)
            stream.append(char(random.bounded(256)));
        stream += frame(stream.size());
    }
    QList<QByteArray> arrivals;
    for (int at = 0; at < stream.size();) {
        const int size = int(random.bounded(1, 4096));
        arrivals << stream.mid(at, size);
        at += size;
    }
    qint64 frames = 0;
    for (auto _ : state) {
        FrameReader reader;
        for (const QByteArray &arrival : arrivals) {
            reader.append(arrival);
            while (reader.nextFrame())
                ++frames;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * stream.size());
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameReader)->Unit(benchmark::kMillisecond);

const tools::Anchors anchors { Eigen::Vector3d(0, 0, 230), Eigen::Vector3d(500, 0, 260),
                               Eigen::Vector3d(500, 400, 240), Eigen::Vector3d(0, 400, 250) };

// 1024 frames' ranges to the tag at `placeOf(frame)`, whole cm with up to 3 cm of noise.
QList<tools::Ranges> rangesTo(const std::function<Eigen::Vector3d(int)> &placeOf)
{
    QList<tools::Ranges> frames;
    QRandomGenerator random(5);
    for (int i = 0; i < 1024; ++i) {
        const Eigen::Vector3d tag = placeOf(i);
        tools::Ranges ranges;
        for (size_t k = 0; k < 4; ++k)
            ranges[k] = std::round((tag - anchors[k]).norm()) + random.bounded(-3, 4);
        frames << ranges;
    }
    return frames;
}

// The tap's own solve of one frame, from a start below the anchors, as it does for every frame.
void BM_Trilaterate(benchmark::State &state)
{
    QRandomGenerator places(7);
    const QList<tools::Ranges> frames = rangesTo(
        [&](int) { return Eigen::Vector3d(places.bounded(500), places.bounded(400), 120); });
    int i = 0;
    for (auto _ : state) {
        const tools::Fix fix = tools::trilaterate(anchors, frames.at(i++ % frames.size()),
                                                  tools::startBelow(anchors));
        benchmark::DoNotOptimize(fix);
    }
}
BENCHMARK(BM_Trilaterate);

// One tag's track taking one frame: the prediction and four gated range updates.
void BM_Track(benchmark::State &state)
{
    // A walk round the room at 1 m/s, 100 frames a second.
    const QList<tools::Ranges> frames = rangesTo([](int i) {
        const double a = 2 * M_PI * i / 1400;
        return Eigen::Vector3d(250 + 180 * std::cos(a), 200 + 140 * std::sin(a), 120);
    });
    Tracker tracker { TrackSettings() };
    tools::Fix start;
    start.position = { 430, 200, 120 };
    start.gdop = 1;
    qint64 i = 0;
    for (auto _ : state) {
        const Tracker::Track track = tracker.update(double(i) / 100, anchors,
                                                    frames.at(int(i % frames.size())), start, true);
        benchmark::DoNotOptimize(track);
        ++i;
    }
}
BENCHMARK(BM_Track);

// The tap's analysis of one frame of eight tags in turn, tracked, with no zones or with
// state.range(0) zones. Each zone is an eight-cornered outline whose bounds hold the whole
// walk, so that none is skipped: the worst case for a site of that many zones.
void BM_Zones(benchmark::State &state)
{
    StreamAnalysis::Settings settings;
    for (int z = 0; z < state.range(0); ++z) {
        geometry::Polygon outline;
        for (int c = 0; c < 8; ++c) {
            const double a = 2 * M_PI * (c + z / 100.0) / 8;
            outline << geometry::Point { 2.5 + 4 * std::cos(a), 2 + 4 * std::sin(a) };
        }
        settings.zones << Site::Zone { QStringLiteral("zone %1").arg(z), outline, 1, 3 };
    }
    QList<QByteArray> frames;
    for (int i = 0; i < 8 * 400; ++i) {
        const double a = 2 * M_PI * (i / 8) / 400 + i % 8;
        frames << testsupport::exactFrame(5 + i % 8, int(std::lround(250 + 150 * std::cos(a))),
                                          int(std::lround(200 + 120 * std::sin(a))), 120);
    }
    StreamAnalysis analysis(settings);
    int zones = 0;
    analysis.onFrame = [&](const StreamAnalysis::Frame &frame) { zones += frame.zones.size(); };
    qint64 i = 0;
    for (auto _ : state) {
        // 221 frames a second.
        analysis.fromKit(i * 4525, frames.at(int(i % frames.size())));
        ++i;
    }
    benchmark::DoNotOptimize(zones);
}
BENCHMARK(BM_Zones)->Arg(0)->Arg(100);

} // namespace
