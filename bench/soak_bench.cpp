// Weeks of the logger's bus process compressed: its reading loop (the same poller, serial driver and
// telegram layer, a core application whose event loop never runs) against veltor-sim without wire
// time, as fast as the pseudo-terminal answers, with the resident memory read from /proc/self/status.
//
//   Readings/1000000: a million readings, two instruments in turn. rss_10k_kib is the floor: the
//   process after 10,000 readings, with every pool of the allocator and the driver settled.
//   growth_kib is what the next 990,000 readings added to it. Goal: growth_kib <= 2048.
//
//   WholeLogger/1000000: the logger program as a plant runs it (its parent and bus process, the
//   SQLite database, a mosquitto broker on loopback taking every sample) against veltor-sim without
//   wire time, 126 instruments at the shortest period (0.1 s), so that it reads as fast as the
//   pseudo-terminal answers, until the database holds a million readings. The resident memory of
//   all its processes is read after the first 10,000 readings (rss_10k_kib, the floor) and at the
//   end; slope_kib_per_100k is the growth per 100,000 readings between the two.
//
//   build/default/bench/soak_bench

#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <chrono>
#include <sqlite3.h>
#include <string>

#include "../tests/logger/loggerrig.h"
#include "buspoller.h"
#include "processtree.h"
#include "resident.h"
#include "simulator.h"

namespace
{

void Readings(benchmark::State& state)
{
    const auto total = state.range(0);
    Simulator simulator({"--address", "1", "--address", "2"});
    if (simulator.DevicePath().isEmpty()) {
        state.SkipWithError("veltor-sim did not start");
        return;
    }
    Logger::BusConfig bus;
    bus.name = "soak";
    bus.device = simulator.DevicePath().toStdString();
    bus.rate = 115200;
    bus.instruments = {{1, "P1"}, {2, "P2"}};
    Logger::BusPoller poller(bus, [](const std::string&) {});
    if (!poller.EnsureOpen()) {
        state.SkipWithError("the pseudo-terminal did not open");
        return;
    }

    std::int64_t measured = 0;
    long floorKiB = 0;
    long peakKiB = 0;
    std::chrono::steady_clock::time_point started;
    for (auto _ : state) {
        started = std::chrono::steady_clock::now();
        for (std::int64_t i = 0; i < total; ++i) {
            if (poller.Read(bus.instruments[i % 2]).state == Logger::SampleState::Measured)
                ++measured;
            if ((i + 1) % 10000 == 0) {
                const long now = ResidentKiB();
                if (i + 1 == 10000)
                    floorKiB = now;
                peakKiB = std::max(peakKiB, now);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long endKiB = ResidentKiB();
    state.counters["measured"] = static_cast<double>(measured);
    state.counters["rss_10k_kib"] = static_cast<double>(floorKiB);
    state.counters["rss_end_kib"] = static_cast<double>(endKiB);
    state.counters["rss_peak_kib"] = static_cast<double>(peakKiB);
    state.counters["growth_kib"] = static_cast<double>(endKiB - floorKiB);
    state.counters["readings_per_s"] = static_cast<double>(total) / seconds;
    if (measured != total)
        state.SkipWithError("a reading was not a measured value");
}
BENCHMARK(Readings)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

// The number of rows the logger has committed, read with a connection of the bench's own.
std::int64_t StoredReadings(const QString& database)
{
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT coalesce(max(id), 0) FROM samples", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

void WholeLogger(benchmark::State& state)
{
    constexpr int kInstruments = 126;
    const std::int64_t total = state.range(0);
    QTemporaryDir folder;
    const int port = FreeLoopbackPort();
    Broker broker(folder.path(), port);
    if (!broker.Start())
        return state.SkipWithError("no broker");
    QStringList options = {"--link", folder.path() + "/bus"};
    QString instruments;
    for (int address = 1; address <= kInstruments; ++address) {
        options << "--address" << QString::number(address);
        instruments += QStringLiteral("%1%2:P%2").arg(address > 1 ? ", " : "").arg(address);
    }
    Simulator simulator(options);
    if (simulator.DevicePath().isEmpty())
        return state.SkipWithError("veltor-sim did not start");
    const QString database = folder.path() + "/samples.db";
    QFile config(folder.path() + "/logger.ini");
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("[mqtt]\nport=%1\nprefix=soak\n[database]\npath=%2\n"
                                "[bus.line]\ndevice=%3/bus\nperiod=0.1\ninstruments=%4\n")
                     .arg(port)
                     .arg(database, folder.path(), instruments)
                     .toUtf8());
    config.close();
    LoggerProcess logger({"--config", config.fileName(), "--bus", "line"});
    if (!logger.Start())
        return state.SkipWithError("the logger did not start");

    ProcessUse floor, end;
    std::int64_t peakKiB = 0, stored = 0;
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto reach = [&](std::int64_t readings) {
            return WaitFor(
                [&] {
                    stored = StoredReadings(database);
                    const ProcessUse now = TreeUse(logger.Pid());
                    peakKiB = std::max<std::int64_t>(peakKiB, now.rssKiB);
                    return stored >= readings;
                },
                24 * 3600 * 1000);
        };
        if (!reach(10000))
            return state.SkipWithError("10,000 readings never came");
        floor = TreeUse(logger.Pid());
        if (!reach(total))
            return state.SkipWithError("the readings never came");
        end = TreeUse(logger.Pid());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger.Terminate(10000);
    state.counters["readings"] = static_cast<double>(stored);
    state.counters["processes"] = end.processes;
    state.counters["rss_10k_kib"] = static_cast<double>(floor.rssKiB);
    state.counters["rss_end_kib"] = static_cast<double>(end.rssKiB);
    state.counters["rss_peak_kib"] = static_cast<double>(peakKiB);
    state.counters["slope_kib_per_100k"] =
        static_cast<double>(end.rssKiB - floor.rssKiB) / static_cast<double>(stored - 10000) * 100000;
    state.counters["readings_per_s"] = static_cast<double>(stored) / seconds;
}
BENCHMARK(WholeLogger)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
