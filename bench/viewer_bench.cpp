// The record viewer with a week at one sample a second (604 800 samples): opening it from the CSV
// export and from the logger's database, and one zoom or pan step of the whole view at 1920 x 1080.
// Each is measured in the same iteration as its floor, on the wall clock (what the user waits for;
// the iteration time) and on the thread's processor clock (what a machine busy with other work does
// not distort). The counter "ratio" is the viewer's wall time over the floor's, "cpu_ratio" the
// same on the processor clock.
// - the CSV against a plain parser that splits the same file into lines and fields and converts
//   the time and value with the C library (no checks, no messages);
// - the database against a bare SELECT of the same rows into a vector, in the table's order;
// - the zoom step against one bare QPainter::drawPolyline through every point of the view, the
//   points mapped the same way.
// The openings also give the resident memory the opened week holds ("resident_MiB"), against the
// bytes of its samples ("samples_MiB").
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/viewer_bench

#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <random>
#include <sqlite3.h>

#include "../tests/support/resident.h"
#include "recordcsv.h"
#include "recordplot.h"
#include "recordreaders.h"
#include "recordstats.h"
#include "samplestore.h"
#include "wholefile.h"

namespace
{

constexpr int kWeek = 7 * 24 * 3600;

double WallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double ThreadSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<float> Wander(int count)
{
    std::mt19937 random(24);
    std::normal_distribution<float> step(0, 0.3f);
    std::vector<float> values(static_cast<std::size_t>(count));
    float level = 50;
    for (float& value : values) {
        level = std::clamp(level + step(random), -20.0f, 220.0f);
        value = std::round(level * 100) / 100;
    }
    return values;
}

struct Files {
    QTemporaryDir dir;
    QString csv, db;
    Files()
    {
        const std::vector<float> values = Wander(kWeek);
        RecordSamples samples;
        for (int i = 0; i < kWeek; ++i)
            samples.push_back(
                MakeRecordSample(QDate(2026, 12, 7).addDays(i / 86400), QTime(0, 0).addSecs(i % 86400),
                                 values[static_cast<std::size_t>(i)], values[i] > 60, i % 600 < 60, false));
        csv = dir.filePath(QStringLiteral("week.csv"));
        SaveFileBytes(csv, RecordCsvBytes(samples, QLocale(QLocale::Czech)));

        db = dir.filePath(QStringLiteral("week.db"));
        {
            Logger::SampleStore schema(db.toStdString(), false);
        }
        sqlite3* handle = nullptr;
        sqlite3_open(db.toUtf8().constData(), &handle);
        sqlite3_exec(handle, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(handle,
                           "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                           "VALUES (?1, 'ttyUSB0', 1, ?2, ?3, ?4, 'measured')",
                           -1, &insert, nullptr);
        const std::int64_t start = 1796000000000LL;
        for (int i = 0; i < kWeek; ++i) {
            sqlite3_bind_int64(insert, 1, start + i * 1000LL);
            sqlite3_bind_double(insert, 2, values[static_cast<std::size_t>(i)]);
            sqlite3_bind_int(insert, 3, values[static_cast<std::size_t>(i)] > 60);
            sqlite3_bind_int(insert, 4, i % 600 < 60);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(handle);
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

// The floor for the CSV: read, split, convert; nothing checked.
std::size_t PlainCsv(const QString& fileName)
{
    std::FILE* file = std::fopen(fileName.toLocal8Bit().constData(), "rb");
    std::vector<char> bytes;
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    bytes.push_back('\0');
    struct Plain {
        long long time;
        float value;
    };
    std::vector<Plain> rows;
    char* at = std::strchr(bytes.data(), '\n') + 1;
    while (*at != '\0') {
        char* end = std::strchr(at, '\n');
        Plain row;
        struct tm t = {};
        t.tm_year = std::atoi(at) - 1900;
        t.tm_mon = std::atoi(at + 5) - 1;
        t.tm_mday = std::atoi(at + 8);
        t.tm_hour = std::atoi(at + 11);
        t.tm_min = std::atoi(at + 14);
        t.tm_sec = std::atoi(at + 17);
        row.time = timegm(&t);
        char* value = std::strchr(at, ';') + 1;
        char* comma = std::strchr(value, ',');
        if (comma != nullptr && comma < end)
            *comma = '.';
        row.value = std::strtof(value, nullptr);
        rows.push_back(row);
        at = end + 1;
    }
    return rows.size();
}

// The floor for the database: the same rows in the table's order, on a connection without the
// locking of a connection shared between threads, into a vector; nothing converted or checked.
std::size_t PlainDb(const QString& fileName)
{
    sqlite3* handle = nullptr;
    sqlite3_open_v2(fileName.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(handle,
                       "SELECT time_ms, value, relay1, relay2, state FROM samples WHERE bus = 'ttyUSB0' "
                       "AND address = 1",
                       -1, &rows, nullptr);
    struct Plain {
        long long time;
        double value;
        int relays;
        const unsigned char* state;
    };
    std::vector<Plain> out;
    while (sqlite3_step(rows) == SQLITE_ROW)
        out.push_back({sqlite3_column_int64(rows, 0), sqlite3_column_double(rows, 1),
                       sqlite3_column_int(rows, 2) + 2 * sqlite3_column_int(rows, 3),
                       sqlite3_column_text(rows, 4)});
    sqlite3_finalize(rows);
    sqlite3_close(handle);
    return out.size();
}

// Runs the viewer's step and its floor one after the other in each iteration, on both clocks.
template <class Viewer, class Floor> void Measure(benchmark::State& state, Viewer viewer, Floor floor)
{
    double wall[2] = {}, cpu[2] = {};
    for (auto _ : state) {
        const double w0 = WallSeconds(), c0 = ThreadSeconds();
        viewer();
        const double w1 = WallSeconds(), c1 = ThreadSeconds();
        floor();
        const double w2 = WallSeconds(), c2 = ThreadSeconds();
        wall[0] += w1 - w0;
        wall[1] += w2 - w1;
        cpu[0] += c1 - c0;
        cpu[1] += c2 - c1;
        state.SetIterationTime(w1 - w0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["viewer_ms"] = wall[0] * 1000 / n;
    state.counters["floor_ms"] = wall[1] * 1000 / n;
    state.counters["ratio"] = wall[0] / wall[1];
    state.counters["viewer_cpu_ms"] = cpu[0] * 1000 / n;
    state.counters["floor_cpu_ms"] = cpu[1] * 1000 / n;
    state.counters["cpu_ratio"] = cpu[0] / cpu[1];
}

// Opening the week with the viewer's reader against the floor; the resident memory the opened week
// holds (what stays after the reading, not its peak) is taken once, after the measured iterations.
template <class Read, class Floor> void Open(benchmark::State& state, Read read, Floor floor)
{
    Measure(
        state,
        [&] {
            const ViewSeries series = read();
            if (series.samples.size() != kWeek)
                state.SkipWithError("the week was not read whole");
        },
        floor);
    // The heap keeps what was freed; given back on both sides, it neither hides the week's memory
    // nor adds the reading's passing buffers to it.
    malloc_trim(0);
    const long before = ResidentKiB();
    const ViewSeries held = read();
    malloc_trim(0);
    const long after = ResidentKiB();
    state.counters["resident_MiB"] = static_cast<double>(after - before) / 1024;
    state.counters["samples_MiB"] =
        static_cast<double>(held.samples.size() * sizeof(ViewSample)) / (1024 * 1024);
}

void OpenCsv(benchmark::State& state)
{
    const QString csv = TheFiles().csv;
    Open(
        state, [&] { return ReadRecordCsv(csv); }, [&] { benchmark::DoNotOptimize(PlainCsv(csv)); });
}
BENCHMARK(OpenCsv)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void OpenDatabase(benchmark::State& state)
{
    const QString db = TheFiles().db;
    Open(
        state,
        [&] {
            return ReadDatabaseSeries(db, QStringLiteral("ttyUSB0"), 1, 0,
                                      std::numeric_limits<std::int64_t>::max());
        },
        [&] { benchmark::DoNotOptimize(PlainDb(db)); });
}
BENCHMARK(OpenDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A zoom step over the whole week (every sample in view) and a pan step of a day, each drawn
// whole at 1920 x 1080: grid, labels, bands, lanes and the trace from its kept points.
void ZoomStep(benchmark::State& state)
{
    std::vector<ViewSeries> series{ReadRecordCsv(TheFiles().csv)};
    PlotContent content;
    content.series = &series;
    content.stepMs = {NominalStepMs(series.front().samples)};
    content.outages = {
        ComputeStatistics(series.front().samples, 0, kWeek, {}, content.stepMs.front()).outages};
    content.limits.alarm[0] = 60;
    content.limits.hysteresis[0] = 2;
    const PlotView whole = FullView(series, content.limits);
    QImage image(1920, 1080, QImage::Format_RGB32);
    QImage bare(1920, 1080, QImage::Format_RGB32);
    PlotPainter painter;
    std::vector<QPoint> points;
    const bool pan = state.range(0) != 0;
    int step = 0;
    PlotView view = whole;
    Measure(
        state,
        [&] {
            view = whole;
            if (pan) {
                const std::int64_t day = 86400000, shift = (step++ % 6) * day / 4;
                view.fromMs = whole.fromMs + shift;
                view.toMs = view.fromMs + day;
            } else {
                const double factor = 1.0 - 0.01 * (step++ % 2);
                view.toMs = whole.fromMs + static_cast<std::int64_t>((whole.toMs - whole.fromMs) * factor);
            }
            QPainter p(&image);
            painter.Paint(p, image.rect(), content, view);
        },
        [&] {
            // The floor: map every sample of the view and draw one polyline through them.
            const auto& s = series.front().samples;
            const auto [first, last] = SampleRange(s, view.fromMs, view.toMs);
            points.clear();
            const double sx = 1920.0 / static_cast<double>(view.toMs - view.fromMs);
            const double sy = 1080.0 / (view.high - view.low);
            for (std::size_t i = first; i < last; ++i)
                points.emplace_back(static_cast<int>((s[i].timeMs - view.fromMs) * sx),
                                    static_cast<int>((view.high - s[i].value) * sy));
            bare.fill(Qt::white);
            QPainter p(&bare);
            p.drawPolyline(points.data(), static_cast<int>(points.size()));
        });
}
BENCHMARK(ZoomStep)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("pan")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace
