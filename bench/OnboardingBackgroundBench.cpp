// One frame of each first-run backdrop at 1920x1080, painted with the software rasteriser as
// the window's canvas paints it. A frame must stay well under 16 ms for 30 frames a second.
// Then the first-run window left alone for a second, shown and hidden: the share of a core the
// whole process uses meanwhile ("core" counter; run with QT_QPA_PLATFORM=offscreen or on an X server).
#include "ui/OnboardingCanvas.h"
#include "ui/OnboardingWindow.h"
#include "support/FakePairingAccount.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

void paintFrames(benchmark::State& state, OnboardingCanvas::Scene scene)
{
    const QSize size(1920, 1080);
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    std::vector<OnboardingBackgrounds::Dot> scratch;
    QImage backdrop;
    double time = 5.0;
    for (auto _ : state) {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        OnboardingCanvas::paintScene(painter, scene, QSizeF(size), time, QPointF(960, 540), true, scratch, backdrop);
        painter.end();
        benchmark::DoNotOptimize(target.constBits());
        time += 1.0 / 30;
    }
}

void BM_CosmicFrame(benchmark::State& state)
{
    paintFrames(state, OnboardingCanvas::Scene::Cosmic);
}
BENCHMARK(BM_CosmicFrame)->Unit(benchmark::kMillisecond);

void BM_ConstellationFrame(benchmark::State& state)
{
    paintFrames(state, OnboardingCanvas::Scene::Constellation);
}
BENCHMARK(BM_ConstellationFrame)->Unit(benchmark::kMillisecond);

double processSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

void idleWindow(benchmark::State& state, bool shown)
{
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
    OnboardingWindow window(std::make_unique<WaitingPairingAccount>(), {}, [] {});
    window.bringToFront();
    if (!shown)
        window.orderOut();
    double busy = 0;
    for (auto _ : state) {
        const double before = processSeconds();
        QEventLoop loop;
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
        busy += processSeconds() - before;
    }
    state.counters["core"] = benchmark::Counter(busy / double(state.iterations()));
}

void BM_IdleWindowShown(benchmark::State& state)
{
    idleWindow(state, true);
}
BENCHMARK(BM_IdleWindowShown)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_IdleWindowHidden(benchmark::State& state)
{
    idleWindow(state, false);
}
BENCHMARK(BM_IdleWindowHidden)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
