// The record viewer with a week at one sample a second (604 800 samples): opening it from the CSV
// export, from the text record and from the logger's database, stopping a reading under way, and
// one zoom or pan step of the whole view at 1920 x 1080.
// Each is measured in the same iteration as its floor, on the wall clock (what the user waits for;
// the iteration time) and on the thread's processor clock (what a machine busy with other work does
// not distort). The counter "ratio" is the viewer's wall time over the floor's, "cpu_ratio" the
// same on the processor clock.
// - the CSV against a plain parser that splits the same file into lines and fields and converts
//   the time and value with the C library (no checks, no messages);
// - the text record against a plain parser of its "value ; time" lines with the C library;
// - the database against a bare SELECT of the same rows into a vector, in the table's order;
// - "Přerušit": the time from the request to stop to the reader's return, against the plain read
//   of one piece (1 MiB) of the file, the least a reader that looks at the request between pieces
//   can take.
// - the zoom step against one bare QPainter::drawPolyline through every point of the view, the
//   points mapped the same way.
// The openings also give the resident memory the opened week holds ("resident_MiB") and the peak
// while it is read ("peak_MiB", above what was resident before), against the bytes of its samples
// ("samples_MiB").
//
// A plant's database: 30 instruments, a week of samples at 1 s (the logger's default retention)
// and a year of minute summaries, written in the layout the logger writes (samples straight into
// its tables in key order with the week's minutes made by the logger's own summarizer from them,
// the year's older minutes as summaries of a wandering value; generated with SQL, as going through
// the logger would take a year). Opening a day, a week, a month and a year of one
// instrument in the viewer (the list of instruments, the reading of what the span needs, the first
// picture at 1920 x 1080) against the floor of a bare SELECT of the same rows into a vector and one
// polyline through them; the report of the same as PDF against the same floor. BytesPerSample
// writes six hours of 30 instruments through the logger's own store (rounds of 30 committed
// together, every sample's delivery noted) and gives the file's bytes a sample, indexes and
// summaries included, beside the floor of 11 bytes (a 6-byte millisecond time, a 4-byte value,
// one byte of relays and state).
//
//   QT_QPA_PLATFORM=offscreen build/release/bench/viewer_bench

#include <benchmark/benchmark.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <random>
#include <sqlite3.h>
#include <thread>

#include "../tests/support/resident.h"
#include "minutesummary.h"
#include "protokol.h"
#include "recordcsv.h"
#include "recordfile.h"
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

// The peak resident memory of this process in KiB (VmHWM), and its reset to what is resident now.
long PeakKiB()
{
    return StatusKiB("VmHWM");
}

void ResetPeak()
{
    QFile clear("/proc/self/clear_refs");
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

struct Files {
    QTemporaryDir dir;
    QString csv, db, text;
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

        // The text record as the program writes it in Czech formats.
        const QLocale czech(QLocale::Czech);
        QString lines = QStringLiteral("Začátek měření    07.12.2026     0:00:00\r\n");
        for (int i = 0; i < kWeek; ++i)
            lines += czech.toString(values[static_cast<std::size_t>(i)], 'f', 2) + QStringLiteral(" ; ") +
                     QTime(0, 0).addSecs(i % 86400).toString(QStringLiteral("H:mm:ss")) +
                     QStringLiteral("\r\n");
        text = dir.filePath(QStringLiteral("week.txt"));
        SaveRecordFile(text, lines);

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

// The floor for the text record: read, split, convert; nothing checked, no dates.
std::size_t PlainText(const QString& fileName)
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
        char* split = std::strstr(at, " ; ");
        char* comma = std::strchr(at, ',');
        if (comma != nullptr && comma < split)
            *comma = '.';
        Plain row;
        row.value = std::strtof(at, nullptr);
        char* time = split + 3;
        const long h = std::strtol(time, &time, 10);
        const long m = std::strtol(time + 1, &time, 10);
        const long sec = std::strtol(time + 1, &time, 10);
        row.time = (h * 60 + m) * 60 + sec;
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
    sqlite3_prepare_v2(handle, "SELECT time_ms, value, flags FROM readings WHERE instrument = 1", -1, &rows,
                       nullptr);
    struct Plain {
        long long time;
        double value;
        int flags;
    };
    std::vector<Plain> out;
    while (sqlite3_step(rows) == SQLITE_ROW)
        out.push_back(
            {sqlite3_column_int64(rows, 0), sqlite3_column_double(rows, 1), sqlite3_column_int(rows, 2)});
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
    ResetPeak();
    const ViewSeries held = read();
    const long peak = PeakKiB();
    malloc_trim(0);
    const long after = ResidentKiB();
    state.counters["resident_MiB"] = static_cast<double>(after - before) / 1024;
    state.counters["peak_MiB"] = static_cast<double>(peak - before) / 1024;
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

void OpenText(benchmark::State& state)
{
    const QString text = TheFiles().text;
    Open(
        state, [&] { return ReadRecordText(text, QLocale(QLocale::Czech)); },
        [&] { benchmark::DoNotOptimize(PlainText(text)); });
}
BENCHMARK(OpenText)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// "Přerušit" while the week's CSV is read: the request is made once the reading has reported its
// progress a few times, and the time runs until the reader has returned.
void StopReading(benchmark::State& state)
{
    const QString csv = TheFiles().csv;
    double stopping = 0, piece = 0;
    for (auto _ : state) {
        std::atomic<bool> cancel{false}, done{false};
        std::atomic<int> reports{0};
        double doneAt = 0;
        std::thread reader([&] {
            try {
                ReadRecordCsv(csv, [&](int) {
                    ++reports;
                    return !cancel.load();
                });
            } catch (const RecordReadCancelled&) {
            }
            doneAt = WallSeconds();
            done = true;
        });
        while (reports.load() < 3 && !done.load())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double stopAt = WallSeconds();
        cancel = true;
        reader.join();
        if (reports.load() < 3)
            state.SkipWithError("the reading ended before it could be stopped");
        stopping += doneAt - stopAt;
        state.SetIterationTime(doneAt - stopAt);
        // The floor: one piece of the same file read plainly.
        const double p0 = WallSeconds();
        std::FILE* file = std::fopen(csv.toLocal8Bit().constData(), "rb");
        std::vector<char> bytes(1 << 20);
        benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), file));
        std::fclose(file);
        piece += WallSeconds() - p0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["stop_ms"] = stopping * 1000 / n;
    state.counters["floor_ms"] = piece * 1000 / n;
}
BENCHMARK(StopReading)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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

// ---- a plant's database ----

constexpr int kInstruments = 30;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kYearMs = 365 * kDayMs;
// The newest sample; the year's summaries end where the week's samples end.
constexpr std::int64_t kPlantEndMs = 1797000000000LL;

struct Plant {
    QTemporaryDir dir;
    QString db;
    Plant()
    {
        db = dir.filePath(QStringLiteral("plant.db"));
        {
            Logger::SampleStore layout(db.toStdString(), false);
        }
        sqlite3* handle = nullptr;
        sqlite3_open(db.toUtf8().constData(), &handle);
        sqlite3_exec(handle, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* instrument = nullptr;
        sqlite3_prepare_v2(handle,
                           "INSERT INTO instruments (id, bus, address, name, type, version) VALUES (?1, "
                           "'ttyUSB0', ?1, 'pec ' || ?1, 'Veltor 02', '2.10')",
                           -1, &instrument, nullptr);
        sqlite3_stmt* reading = nullptr;
        sqlite3_prepare_v2(handle, "INSERT INTO readings VALUES (?, ?, ?, ?)", -1, &reading, nullptr);
        sqlite3_stmt* summary = nullptr;
        sqlite3_prepare_v2(handle,
                           "INSERT INTO minutes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1,
                           &summary, nullptr);
        sqlite3_stmt* minute = nullptr;
        sqlite3_prepare_v2(
            handle,
            "INSERT INTO minutes VALUES (?1, ?2, 60, 60, ?3, ?4, ?5, ?6, ?7, 60000, 0, ?8, 0, ?9, 0, "
            "1000)",
            -1, &minute, nullptr);
        std::mt19937 random(7);
        std::normal_distribution<float> step(0, 0.3f);
        const std::int64_t weekStart = kPlantEndMs - 7 * kDayMs;
        const std::int64_t yearStart = kPlantEndMs - kYearMs;
        for (int id = 1; id <= kInstruments; ++id) {
            sqlite3_bind_int(instrument, 1, id);
            sqlite3_step(instrument);
            sqlite3_reset(instrument);
            float level = 50;
            // The summaries of the minutes before the samples, then the samples with theirs.
            for (std::int64_t m = yearStart / 60000; m < weekStart / 60000; ++m) {
                level = std::clamp(level + step(random) * 8, -20.0f, 220.0f);
                const float spread = std::abs(step(random)) * 4;
                sqlite3_bind_int(minute, 1, id);
                sqlite3_bind_int64(minute, 2, m);
                sqlite3_bind_double(minute, 3, level - spread);
                sqlite3_bind_double(minute, 4, level + spread);
                sqlite3_bind_int(minute, 5, int(m % 60) * 1000);
                sqlite3_bind_int(minute, 6, int(59 - m % 60) * 1000);
                sqlite3_bind_double(minute, 7, double(level) * 60);
                sqlite3_bind_int(minute, 8, level > 60 ? 60000 : 0);
                sqlite3_bind_int(minute, 9, level > 60 && m % 7 == 0);
                sqlite3_step(minute);
                sqlite3_reset(minute);
            }
            Logger::MinuteSummarizer summarizer;
            std::vector<Logger::MinuteSummary> closed;
            for (std::int64_t t = weekStart; t < kPlantEndMs; t += 1000) {
                level = std::clamp(level + step(random), -20.0f, 220.0f);
                Logger::SummarySample sample;
                sample.timeMs = t + id * 20;
                sample.value = std::round(level * 100) / 100;
                sample.relay1 = level > 60;
                sample.relay2 = (t / 1000) % 600 < 60;
                sqlite3_bind_int(reading, 1, id);
                sqlite3_bind_int64(reading, 2, sample.timeMs);
                sqlite3_bind_double(reading, 3, *sample.value);
                sqlite3_bind_int(reading, 4, (sample.relay1 ? 1 : 0) | (sample.relay2 ? 2 : 0));
                sqlite3_step(reading);
                sqlite3_reset(reading);
                summarizer.Add(sample, closed);
            }
            for (const Logger::MinuteSummary& m : closed) {
                const std::int64_t columns[] = {id,
                                                m.minute,
                                                m.samples,
                                                m.values,
                                                0,
                                                0,
                                                m.minimumAtMs,
                                                m.maximumAtMs,
                                                0,
                                                m.valueMs,
                                                m.noValueMs,
                                                m.relayOnMs[0],
                                                m.relayOnMs[1],
                                                m.relayStarts[0],
                                                m.relayStarts[1],
                                                m.stepMs};
                for (int c = 0; c < 16; ++c)
                    sqlite3_bind_int64(summary, c + 1, columns[c]);
                sqlite3_bind_double(summary, 5, m.minimum);
                sqlite3_bind_double(summary, 6, m.maximum);
                sqlite3_bind_double(summary, 9, m.sum);
                sqlite3_step(summary);
                sqlite3_reset(summary);
            }
        }
        for (sqlite3_stmt* statement : {instrument, reading, minute, summary})
            sqlite3_finalize(statement);
        sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(handle);
    }
};

Plant& ThePlant()
{
    static Plant plant;
    return plant;
}

constexpr std::int64_t kSpans[] = {kDayMs, 7 * kDayMs, 30 * kDayMs, kYearMs};

// The floor: the rows the span needs (the samples of a day or a week, the minutes of longer spans)
// selected bare into a vector, and one polyline through them at 1920 x 1080.
std::size_t PlainSpan(const QString& fileName, std::int64_t fromMs, std::int64_t toMs, QImage& image)
{
    sqlite3* handle = nullptr;
    sqlite3_open_v2(fileName.toUtf8().constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_stmt* rows = nullptr;
    const bool raw = toMs - fromMs <= kRawSpanMs;
    sqlite3_prepare_v2(
        handle,
        raw ? "SELECT time_ms, value FROM readings WHERE instrument = 15 AND time_ms BETWEEN ? AND ?"
            : "SELECT minute * 60000 + minimum_at, minimum, minute * 60000 + maximum_at, maximum "
              "FROM minutes WHERE instrument = 15 AND minute BETWEEN ? / 60000 AND ? / 60000",
        -1, &rows, nullptr);
    sqlite3_bind_int64(rows, 1, fromMs);
    sqlite3_bind_int64(rows, 2, toMs);
    std::vector<std::pair<std::int64_t, double>> out;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        out.emplace_back(sqlite3_column_int64(rows, 0), sqlite3_column_double(rows, 1));
        if (!raw)
            out.emplace_back(sqlite3_column_int64(rows, 2), sqlite3_column_double(rows, 3));
    }
    sqlite3_finalize(rows);
    sqlite3_close(handle);
    std::vector<QPoint> points;
    points.reserve(out.size());
    const double sx = 1920.0 / static_cast<double>(toMs - fromMs);
    for (const auto& [t, v] : out)
        points.emplace_back(static_cast<int>((t - fromMs) * sx), static_cast<int>(1080 - v * 4));
    image.fill(Qt::white);
    QPainter p(&image);
    p.drawPolyline(points.data(), static_cast<int>(points.size()));
    return out.size();
}

// List + read + first picture of one instrument's span ending at the newest sample.
void OpenPlantSpan(benchmark::State& state)
{
    const QString db = ThePlant().db;
    const std::int64_t span = kSpans[state.range(0)];
    QImage image(1920, 1080, QImage::Format_RGB32), bare(1920, 1080, QImage::Format_RGB32);
    PlotPainter painter;
    std::size_t points = 0;
    Measure(
        state,
        [&] {
            const auto instruments = ListDatabaseInstruments(db);
            if (instruments.size() != kInstruments)
                state.SkipWithError("the instruments were not listed");
            std::vector<ViewSeries> series{
                ReadDatabaseSpan(db, QStringLiteral("ttyUSB0"), 15, kPlantEndMs - span, kPlantEndMs, false)};
            points = series.front().samples.size();
            PlotContent content;
            content.series = &series;
            content.stepMs = {SeriesStepMs(series.front())};
            content.outages = {SeriesStatistics(series.front(), std::numeric_limits<std::int64_t>::min() / 2,
                                                std::numeric_limits<std::int64_t>::max() / 2, {},
                                                content.stepMs.front())
                                   .outages};
            QPainter p(&image);
            painter.Paint(p, image.rect(), content, FullView(series, content.limits));
        },
        [&] { benchmark::DoNotOptimize(PlainSpan(db, kPlantEndMs - span, kPlantEndMs, bare)); });
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(OpenPlantSpan)
    ->DenseRange(0, 3)
    ->ArgName("day_week_month_year")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The measurement report of the same spans as PDF, from the file as the command line makes it.
void ReportPlantSpan(benchmark::State& state)
{
    const QString db = ThePlant().db;
    const std::int64_t span = kSpans[state.range(0)];
    const QString pdf = ThePlant().dir.filePath(QStringLiteral("report.pdf"));
    QImage bare(1920, 1080, QImage::Format_RGB32);
    Measure(
        state,
        [&] {
            ViewSeries series =
                ReadDatabaseSpan(db, QStringLiteral("ttyUSB0"), 15, kPlantEndMs - span, kPlantEndMs, false);
            ReportData data;
            data.series = &series;
            data.stepMs = SeriesStepMs(series);
            data.fromMs = series.samples.front().timeMs;
            data.toMs = series.samples.back().timeMs;
            data.source = QStringLiteral("plant.db");
            data.instrumentType = series.instrumentType;
            data.instrumentVersion = series.instrumentVersion;
            WriteReportPdf(pdf, data);
        },
        [&] { benchmark::DoNotOptimize(PlainSpan(db, kPlantEndMs - span, kPlantEndMs, bare)); });
}
BENCHMARK(ReportPlantSpan)
    ->DenseRange(0, 3)
    ->ArgName("day_week_month_year")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Six hours of 30 instruments through the logger's store, as its bus processes write them.
void BytesPerSample(benchmark::State& state)
{
    for (auto _ : state) {
        QTemporaryDir dir;
        const std::string path = dir.filePath(QStringLiteral("bytes.db")).toStdString();
        std::int64_t samples = 0;
        {
            Logger::SampleStore store(path, false);
            std::mt19937 random(3);
            std::normal_distribution<float> step(0, 0.3f);
            std::vector<float> level(kInstruments, 50);
            std::vector<std::int64_t> delivered;
            for (std::int64_t t = kPlantEndMs; t < kPlantEndMs + 6 * 3600 * 1000; t += 1000) {
                std::vector<Logger::Sample> round(kInstruments);
                for (int k = 0; k < kInstruments; ++k) {
                    Logger::Sample& s = round[static_cast<std::size_t>(k)];
                    level[k] = std::clamp(level[k] + step(random), -20.0f, 220.0f);
                    s.timeMs = t + k * 30;
                    s.bus = "ttyUSB0";
                    s.address = k + 1;
                    s.state = Logger::SampleState::Measured;
                    s.value = std::round(level[k] * 100) / 100;
                    s.relay1 = level[k] > 60;
                }
                store.Insert(round);
                for (const Logger::Sample& s : round)
                    delivered.push_back(s.id);
                store.MarkDelivered(delivered);
                delivered.clear();
                samples += kInstruments;
            }
            store.Checkpoint();
            state.counters["bytes_a_sample"] =
                static_cast<double>(store.UsedBytes()) / static_cast<double>(samples);
        }
        state.counters["floor_bytes"] = 11;
        state.counters["samples"] = static_cast<double>(samples);
    }
}
BENCHMARK(BytesPerSample)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
