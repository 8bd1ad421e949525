// Cost of one sample on the trend graph in the hour unit on a 1920 x 1080 image, as the program
// pays it: AddSample takes the value into the history, which shifts the whole trace one place to
// the right, puts back the kept background of grid and labels where the old trace lay, draws the
// trace through up to 60 x 1920 values, and the control repaints on the screen what changed, as the
// event loop paints it at the next frame. The history keeps its stated length by dropping its
// oldest value after each sample (outside the timed part): every sample meets a history as long,
// and every one moves every point of the trace. The window is shown and waited for until it is
// exposed; paints counts the paint events, and a run in which no sample is painted fails.
//
// Two floors on the same data, image and pen, after the run: one bare QPainter::drawPolyline
// through every point the trace stands for (polyline_ms), and QPainter drawing only the points that
// a column reduction keeps, the first, lowest, highest and last point of each pixel column in the
// order they come (columns_ms). The counters ratio_polyline and ratio_columns are AddSample's time
// with its repaint over each. All are timed in the CPU time of the thread, so that a busy machine
// does not distort the comparison.
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/graph_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPainter>
#include <QTemporaryDir>
#include <QWindow>
#include <algorithm>
#include <ctime>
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

// Counts the paint events of the graph image: a repaint that paints nothing costs nothing, and a
// sample timed without its paint says nothing about the screen.
class PaintCounter : public QObject
{
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// One main window whose graph image is 1920 x 1080, in the hour unit, shown and exposed; made and
// ended by main().
Tveltor* window = nullptr;
PaintCounter* paintCounter = nullptr;

Tveltor& Window()
{
    if (window->ui.im_graf->size() != kImage) {
        window->Timer1.stop();
        window->show();
        window->resize(window->size() + kImage - window->ui.im_graf->size());
        SetTag(window->ui.lb_cas, 1);
    }
    // Until the window is on the screen, a repaint does nothing.
    QDeadlineTimer deadline(5000);
    while (!(window->windowHandle() != nullptr && window->windowHandle()->isExposed()) &&
           !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    return *window;
}

bool Exposed(const Tveltor& window)
{
    return window.windowHandle() != nullptr && window.windowHandle()->isExposed() &&
           window.ui.im_graf->isVisible();
}

void FillHistory(Tveltor& window, int count)
{
    window.history = std::make_unique<Tudaj>();
    for (const float value : Wander(count))
        window.history->Append(value);
    window.pa_grafResize();
}

QPen TracePen(int width)
{
    // As the graph draws its trace: square ends for one pixel, round ends and joints for more.
    QPen pen(Qt::black, width);
    pen.setCapStyle(width > 1 ? Qt::RoundCap : Qt::SquareCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Every point of the trace, newest first, as a plain polyline would draw them.
std::vector<QPoint> TracePoints(const Tveltor& window)
{
    std::vector<QPoint> points;
    const int count = std::min(window.history->sampleCount, static_cast<int>(window.timeSpan));
    auto node = window.history->samples.rbegin();
    for (int i = 0; i < count; ++i, ++node)
        points.push_back({window.TimeToX(static_cast<float>(std::max(i, 1))),
                          window.ValueToY(window.ClampToRange(*node))});
    return points;
}

// The time this thread has used: what the graph costs, whatever else the machine does meanwhile.
double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Of each run of points in one pixel column, the first, the lowest, the highest and the last, in
// the order they come: the fewest points whose polyline spans what the column shows.
std::vector<QPoint> ColumnReduced(const std::vector<QPoint>& points)
{
    std::vector<QPoint> reduced;
    for (std::size_t from = 0; from < points.size();) {
        std::size_t to = from;
        std::size_t low = from, high = from;
        while (to < points.size() && points[to].x() == points[from].x()) {
            if (points[to].y() > points[low].y())
                low = to;
            if (points[to].y() < points[high].y())
                high = to;
            ++to;
        }
        std::vector<std::size_t> kept{from, low, high, to - 1};
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        for (const std::size_t k : kept)
            reduced.push_back(points[k]);
        from = to;
    }
    return reduced;
}

// The median time of QPainter drawing the polyline through the points with the trace's pen.
double PolylineSeconds(const Tveltor& window, const std::vector<QPoint>& points, int penWidth)
{
    QImage image = window.ui.im_graf->Bitmap().copy();
    constexpr int kRounds = 5;
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
        const double start = ThreadSeconds();
        QPainter painter(&image);
        painter.setPen(TracePen(penWidth));
        painter.drawPolyline(points.data(), static_cast<int>(points.size()));
        painter.end();
        times.push_back(ThreadSeconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[kRounds / 2];
}

// Arguments: the history's length, the pen width.
void BM_AddSample(benchmark::State& state)
{
    Tveltor& window = Window();
    if (window.ui.im_graf->size() != kImage) {
        state.SkipWithError("the graph image did not get its size");
        return;
    }
    if (!Exposed(window)) {
        state.SkipWithError("the window was not exposed");
        return;
    }
    window.penWidth = static_cast<int>(state.range(1));
    FillHistory(window, static_cast<int>(state.range(0)));
    QCoreApplication::processEvents();
    const std::vector<float> next = Wander(1000);
    std::size_t i = 0;
    double seconds = 0;
    const int paintsBefore = paintCounter->paints;
    for (auto _ : state) {
        const double start = ThreadSeconds();
        window.AddSample(next[i++ % next.size()]);
        // On the screen at once: the update request that the event loop delivers at the next
        // frame, which paints what the sample changed. A sample that changes no pixel paints
        // nothing.
        QEvent updateRequest(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(&window, &updateRequest);
        const double elapsed = ThreadSeconds() - start;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        // Back to the stated length by the oldest value: the next sample shifts the trace again.
        window.history->samples.pop_front();
        --window.history->sampleCount;
    }
    const int paints = paintCounter->paints - paintsBefore;
    state.counters["paints"] = paints;
    if (paints == 0) {
        state.SkipWithError("the samples were not painted on the screen");
        return;
    }
    const std::vector<QPoint> points = TracePoints(window);
    const std::vector<QPoint> reduced = ColumnReduced(points);
    const double polyline = PolylineSeconds(window, points, window.penWidth);
    const double columns = PolylineSeconds(window, reduced, window.penWidth);
    const double perSample = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations()) : 0;
    state.counters["points"] = static_cast<double>(points.size());
    state.counters["column_points"] = static_cast<double>(reduced.size());
    state.counters["polyline_ms"] = polyline * 1000;
    state.counters["columns_ms"] = columns * 1000;
    state.counters["ratio_polyline"] = perSample / polyline;
    state.counters["ratio_columns"] = perSample / columns;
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
        const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto history = std::make_unique<Tudaj>();
        for (int i = 0; i < count; ++i)
            history->Append(static_cast<float>(i));
        bytes = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before);
        benchmark::DoNotOptimize(history->samples.back());
    }
    state.counters["bytes_per_sample"] = bytes / count;
}

} // namespace

BENCHMARK(BM_AddSample)
    // 115 140 values fill the hour axis (60 x 1919 columns); beyond that the history only grows.
    ->ArgsProduct({{10'000, 100'000, 200'000, 2'000'000}, {1, 2, 4}})
    ->ArgNames({"history", "pen"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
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
    PaintCounter counter;
    paintCounter = &counter;
    window->ui.im_graf->installEventFilter(&counter);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
