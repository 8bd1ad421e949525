// How long the window thread stops answering while the program works on the bus, in the program's
// own windows (offscreen) with the real serial driver against veltor-sim on a pseudo-terminal.
//
// A 5 ms timer on the window thread stamps the event loop; stall_ms is the longest time between two
// of its stamps while the work runs. floor_ms is the same figure over an idle second of the same
// windows, measured first in the same run: what the event loop and the machine's load give alone.
// start_ms is how long the call that began the work took to return; where that call waits for the
// line or for work aside, the window thread's events run inside it.
//
//   SilentInstrument: the measurement cycle running (its 200 ms timer, the real clock) after the
//   instrument has answered once and then fallen silent, until three reads in a row have failed.
//   SilentScan: the port window's full scan of a bus on which no address answers.
//   ParameterRestore: "Nahrát parametry ze souboru" of a file saved from the instrument just before,
//   the comparison window's "Zapsat" included, every question answered yes.
//   CsvExport: the record of a day, one value line a second, exported as CSV.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <functional>

#include "hlmodul.h"
#include "messages.h"
#include "parametrysoubor.h"
#include "port.h"
#include "programrig.h"
#include "recordcsv.h"

namespace
{

constexpr int kStampMs = 5;
constexpr qint64 kPatienceMs = 120000; // no case takes longer; a hang is reported, not waited out

// Stamps the event loop every 5 ms; the longest gap between two stamps.
class StallMeter
{
public:
    StallMeter()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(kStampMs);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
    }
    // Runs the event loop from `start` until `done` holds; false when it did not within the patience.
    bool Run(const std::function<void()>& start, const std::function<bool()>& done)
    {
        longest = 0;
        clock.start();
        last = 0;
        timer.start();
        bool started = false;
        QTimer::singleShot(0, [this, &started, &start] {
            started = true;
            QElapsedTimer call;
            call.start();
            start();
            startCall = call.nsecsElapsed();
        });
        QElapsedTimer patience;
        patience.start();
        while (!(started && done()) && !patience.hasExpired(kPatienceMs))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // the stamps wake it
        // The work may end inside the very event that began it: the time to here counts too.
        longest = std::max(longest, clock.nsecsElapsed() - last);
        timer.stop();
        return started && done();
    }
    double Floor()
    {
        QElapsedTimer idle;
        idle.start();
        Run([] {}, [&idle] { return idle.hasExpired(1000); });
        return LongestMs();
    }
    double LongestMs() const { return static_cast<double>(longest) / 1e6; }
    double StartCallMs() const { return static_cast<double>(startCall) / 1e6; }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    qint64 startCall = 0;
};

void Report(benchmark::State& state, const StallMeter& meter, double floor)
{
    state.counters["stall_ms"] = meter.LongestMs();
    state.counters["start_ms"] = meter.StartCallMs();
    state.counters["floor_ms"] = floor;
}

void BM_SilentInstrument(benchmark::State& state)
{
    Program program({QStringLiteral("--address"), QStringLiteral("5")});
    StallMeter meter;
    const double floor = meter.Floor();
    // The instrument answers once, so that its silence is an outage, not a start without one.
    if (!program.ready ||
        !meter.Run([] { veltor->Timer1.start(); }, [] { return veltor->autoDemoArmed == 0; })) {
        state.SkipWithError("the instrument did not answer");
        return;
    }
    program.sim.ToggleMute();
    for (auto _ : state)
        meter.Run([] {}, [] { return veltor->failedReads >= 3; });
    state.counters["reads"] = veltor->failedReads;
    Report(state, meter, floor);
    if (veltor->failedReads < 3)
        state.SkipWithError("the silent instrument was not asked three times");
}
BENCHMARK(BM_SilentInstrument)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SilentScan(benchmark::State& state)
{
    Program program({QStringLiteral("--set"), QStringLiteral("silent")});
    StallMeter meter;
    const double floor = meter.Floor();
    bool finished = false;
    for (auto _ : state) {
        finished =
            meter.Run([] { port->tl_najitClick(); }, [] { return !port->ui.tl_prerusit->isEnabled(); });
    }
    Report(state, meter, floor);
    if (!program.ready || !finished || port->AddressCell(127) != QLatin1String("*"))
        state.SkipWithError("the scan did not end at address 127");
}
BENCHMARK(BM_SilentScan)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParameterRestore(benchmark::State& state)
{
    Program program({QStringLiteral("--address"), QStringLiteral("5")});
    program.saveAs = program.File(QStringLiteral("saved.par"));
    StallMeter meter;
    const double floor = meter.Floor();
    bool saved = false;
    meter.Run(
        [&saved] {
            SaveParametersToFile();
            saved = true;
        },
        [&saved] { return saved; });
    if (!program.ready || program.messages != 0 || !QFile::exists(program.saveAs)) {
        state.SkipWithError("the parameters were not saved");
        return;
    }
    bool restored = false;
    bool wrote = false;
    SetModalHandler([&wrote](QDialog& dialog) {
        if (auto* window = qobject_cast<TParametrySoubor*>(&dialog)) {
            window->tl_zapsatClick();
            wrote = true;
        }
        return int(QDialog::Accepted);
    });
    for (auto _ : state) {
        restored = meter.Run(
            [&restored] {
                RestoreParametersFromFile();
                restored = true;
            },
            [&restored] { return restored; });
    }
    Report(state, meter, floor);
    state.counters["messages"] = program.messages;
    if (!wrote)
        state.SkipWithError("the comparison window did not write");
}
BENCHMARK(BM_ParameterRestore)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CsvExport(benchmark::State& state)
{
    Program program({QStringLiteral("--address"), QStringLiteral("5")});
    program.saveAs = program.File(QStringLiteral("day.csv"));
    const QDate date(2026, 12, 13);
    for (int second = 0; second < 24 * 60 * 60; ++second)
        veltor->recordSamples.push_back(MakeRecordSample(
            date, QTime(0, 0).addSecs(second), 20.5f + float(second % 100) / 10, true, false, false));
    StallMeter meter;
    const double floor = meter.Floor();
    bool exported = false;
    for (auto _ : state) {
        exported = false;
        meter.Run(
            [&exported] {
                veltor->mn_csvClick();
                exported = true;
            },
            [&exported] { return exported; });
    }
    Report(state, meter, floor);
    if (QFileInfo(program.saveAs).size() < 24 * 60 * 60)
        state.SkipWithError("the export did not write the day");
}
BENCHMARK(BM_CsvExport)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
