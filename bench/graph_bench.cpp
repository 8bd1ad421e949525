// Cost of one sample on the trend graph in the hour unit on a 1920 x 1080 image: AddSample erases
// the old trace, redraws the axes and draws the new trace, each trace through up to 60 x 1920
// values. Compared with one bare polyline through as many points, and with the history's length.
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/graph_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QPainter>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "application.h"
#include "controls.h"
#include "hlmodul.h"

namespace
{

constexpr QSize kImage(1920, 1080);

std::vector<float> Wander(int count)
{
    std::mt19937 random(5);
    std::normal_distribution<float> step(0, 3);
    std::vector<float> values(count);
    float level = 100;
    for (float& value : values) {
        level = std::clamp(level + step(random), -20.0f, 220.0f);
        value = level;
    }
    return values;
}

// One main window whose graph image is 1920 x 1080, in the hour unit; made and ended by main().
Tveltor* window = nullptr;

Tveltor& Window()
{
    if (window->ui.im_graf->size() != kImage) {
        window->Timer1.stop();
        window->resize(553 + kImage.width() - 528, 446 + kImage.height() - 239);
        window->show();
        SetTag(window->ui.lb_cas, 1);
    }
    return *window;
}

void FillHistory(Tveltor& window, int count)
{
    window.history = std::make_unique<Tudaj>();
    for (const float value : Wander(count))
        window.history->Append(value);
    window.pa_grafResize();
}

void BM_AddSample(benchmark::State& state)
{
    Tveltor& window = Window();
    if (window.ui.im_graf->size() != kImage) {
        state.SkipWithError("the graph image did not get its size");
        return;
    }
    FillHistory(window, static_cast<int>(state.range(0)));
    const std::vector<float> next = Wander(1000);
    std::size_t i = 0;
    for (auto _ : state) {
        window.AddSample(next[i++ % next.size()]);
        state.PauseTiming();
        // Back to the stated length, so that every sample meets the same history.
        window.history->samples.pop_back();
        --window.history->sampleCount;
        state.ResumeTiming();
    }
    state.counters["points"] = std::min<double>(state.range(0) + 1, window.timeSpan);
}

void BM_BarePolyline(benchmark::State& state)
{
    Tveltor& window = Window();
    FillHistory(window, static_cast<int>(state.range(0)));
    const std::vector<float> values = Wander(static_cast<int>(state.range(0)));
    std::vector<QPoint> points;
    for (int i = 0; i < static_cast<int>(values.size()); ++i)
        points.push_back({window.TimeToX(std::max(i, 1)), window.ValueToY(window.ClampToRange(values[i]))});
    QImage image = window.ui.im_graf->Bitmap().copy();
    for (auto _ : state) {
        QPainter painter(&image);
        painter.setPen(QPen(Qt::black, 1));
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
    }
    state.counters["points"] = static_cast<double>(points.size());
}

// The part of each sample that does not depend on the history: the grid and its labels.
void BM_DrawAxes(benchmark::State& state)
{
    Tveltor& window = Window();
    FillHistory(window, 0);
    for (auto _ : state)
        window.DrawAxes();
}

void BM_HistoryBytesPerSample(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    double bytes = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto history = std::make_unique<Tudaj>();
        for (int i = 0; i < count; ++i)
            history->Append(static_cast<float>(i));
        bytes = static_cast<double>(mallinfo2().uordblks - before);
        benchmark::DoNotOptimize(history->samples.back());
    }
    state.counters["bytes_per_sample"] = bytes / count;
}

} // namespace

BENCHMARK(BM_AddSample)
    ->Arg(10'000)
    ->Arg(200'000)
    ->Arg(2'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BarePolyline)
    ->Arg(10'000)
    ->Arg(115'200) // 60 x 1920, what a full hour-unit trace draws
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DrawAxes)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryBytesPerSample)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char* argv[])
{
    // A store of its own, so that the window does not read or write the user's settings.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    Application application(argc, argv);
    auto mainWindow = std::make_unique<Tveltor>();
    window = mainWindow.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
