// Weeks of the logger's bus process compressed: its reading loop (the same poller, serial driver and
// telegram layer, a core application whose event loop never runs) against veltor-sim without wire
// time, as fast as the pseudo-terminal answers, with the resident memory read from /proc/self/status.
//
//   Readings/1000000: a million readings, two instruments in turn. rss_10k_kib is the floor: the
//   process after 10,000 readings, with every pool of the allocator and the driver settled.
//   growth_kib is what the next 990,000 readings added to it. Goal: growth_kib <= 2048.
//
//   build/default/bench/soak_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "buspoller.h"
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

} // namespace
