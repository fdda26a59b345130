// The redraw of a chart window's plot, as its once-a-second refresh does it:
// new data for 8 series (SetData lays the lines out) and a paint into an
// image the plot's size, on the offscreen platform.
//
//   bench_chart [--benchmark_filter=...]
//
// BM_Redraw/<points>/<width>: 8 series of <points> 1-second points in a plot
// <width> pixels wide (760: the window's default; 4000: wider than the points,
// so every point is drawn); BM_RedrawBands: 8 series of 1,440 minutes with
// their min-max bands; BM_Paint: the paint alone (a cursor move).

#include "ui/chartview.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using ui::CChartView;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::vector<CChartView::Series> MakeSeries(int count, int points, int step, bool gaps)
{
    std::vector<CChartView::Series> series(static_cast<std::size_t>(count));
    for (int s = 0; s < count; ++s) {
        CChartView::Series& one = series[static_cast<std::size_t>(s)];
        one.name = QStringLiteral("CPU #%1").arg(s);
        for (int i = 0; i < points; ++i) {
            const double x = i * 0.05 + s;
            const double v = 50 + 30 * std::sin(x) + 10 * std::sin(x * 7.3);
            const bool unknown = gaps && i % 600 == 300;
            const std::int64_t t = kNow - static_cast<std::int64_t>(points - i) * step;
            if (unknown)
                one.points.push_back(
                    {t, CChartView::kUnknown, CChartView::kUnknown, CChartView::kUnknown});
            else
                one.points.push_back({t, v - 8, v, v + 8});
        }
    }
    return series;
}

void Redraw(benchmark::State& state, int points, int width, int step)
{
    CChartView view;
    view.resize(width, 400);
    view.SetTimeSpan(kNow - static_cast<std::int64_t>(points) * step, kNow);
    const std::vector<CChartView::Series> data = MakeSeries(8, points, step, true);
    view.SetThresholds({{1, 80, QStringLiteral("above 80%"), true, false}});
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        view.SetData(data, step, CChartView::Unit::Percent);
        view.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["points"] = 8.0 * points;
}

void BM_Redraw(benchmark::State& state)
{
    Redraw(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1);
}
BENCHMARK(BM_Redraw)
    ->Args({900, 760})
    ->Args({3600, 760})
    ->Args({3600, 4000})
    ->Unit(benchmark::kMillisecond);

void BM_RedrawBands(benchmark::State& state)
{
    Redraw(state, 1440, 760, 60);
}
BENCHMARK(BM_RedrawBands)->Unit(benchmark::kMillisecond);

void BM_Paint(benchmark::State& state)
{
    CChartView view;
    view.resize(760, 400);
    view.SetTimeSpan(kNow - 3600, kNow);
    view.SetData(MakeSeries(8, 3600, 1, true), 1, CChartView::Unit::Percent);
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    std::int64_t t = kNow - 3600;
    for (auto _ : state) {
        view.SetCursorTime(t++);
        view.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_Paint)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
