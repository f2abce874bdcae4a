// One frame of each first-run backdrop at 1920x1080, painted with the software rasteriser as
// the window's canvas paints it. A frame must stay well under 16 ms for 30 frames a second.
#include "ui/OnboardingCanvas.h"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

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

}  // namespace
