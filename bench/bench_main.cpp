#include <QApplication>

#include <benchmark/benchmark.h>

// The benchmarks of bench_micro.cpp, bench_plan.cpp, bench_tools.cpp and bench_history.cpp, with
// the Qt application they need, headless unless a display is asked for.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
