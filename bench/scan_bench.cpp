// The port window's bus scan and the parameter dialog's page reads, in the program's own windows
// (offscreen) with the real serial driver against veltor-sim on a pseudo-terminal.
//
//   BusScan/n: a full scan (addresses 0..127, one a tick of the 100 ms timer) of a bus on which the
//   instruments at 0..n-1 answer and every other address is silent (n = 0: nothing answers). The
//   model: a silent address holds its tick for the 512 ms time-out of the 6-byte read, an answering
//   one costs only its exchange, which ends well inside the timer's 100 ms period, so
//   model_ms = silent x 512 + answering x 100. scan_ms is the time from "Najít adresy" to the end
//   of the last tick; deviation_percent compares it with the model.
//
//   BusOverview/n: "Přehled sběrnice..." over a bus with instruments at 0..n-1 (n = 3: at 0, 35 and
//   126), against the model of a port dialog scan of the same bus plus three exchanges (type,
//   version, measured value) for each instrument found. Both parts of the model are measured in the
//   same run: scan_ms is the port dialog's full scan, exchanges_ms the median time of the three
//   exchanges with one instrument; model_ms = scan_ms + found x exchanges_ms. overview_ms is the
//   time from the window's showing to the end of its last tick.
//
//   ReadAllPages: "Čtení parametrů" on the pages "Alarm", "Senzor" and "Adresa" in turn, from an
//   instrument whose replies take their wire time at 9600 bit/s (veltor-sim --wire-time 9600).
//   wire_ms is the wire time of every byte of those telegrams at 8E1 (11 bits a character),
//   requests and replies; reply_wire_ms the replies' part, the only part a pseudo-terminal makes
//   wait. pauses_ms are the dialog's own pauses between requests, text_end_ms the 100 ms after
//   each of the two text replies in which their read waits for a further byte.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalBlocker>
#include <algorithm>
#include <memory>
#include <vector>

#include "deviceprotocol.h"
#include "hlmodul.h"
#include "parametryveltor02.h"
#include "port.h"
#include "prehledsbernice.h"
#include "programline.h"
#include "programrig.h"

namespace
{

constexpr double kSilentTickMs = 512.0; // 500 ms + 2 ms for each of the 6 bytes awaited
constexpr double kTimerPeriodMs = 100.0;
constexpr int kAddresses = 128;
constexpr double kCharacterBits = 11.0; // 8E1: start, 8 data, parity, stop
constexpr double kWireRate = 9600.0;
constexpr double kPagePausesMs = 3 * 50.0; // one on "Senzor", two on "Adresa"
constexpr double kTextEndsMs = 2 * 100.0;  // the version and type texts

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

QStringList Instruments(int count)
{
    if (count == 0)
        return {QStringLiteral("--set"), QStringLiteral("silent")};
    QStringList options;
    for (int address = 0; address < count; ++address)
        options << QStringLiteral("--address") << QString::number(address);
    return options;
}

// The port dialog's full scan, from "Najít adresy" to the end of its last tick.
double PortScanMs()
{
    QElapsedTimer took;
    took.start();
    port->tl_najitClick();
    while (port->Timer1.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return static_cast<double>(took.nsecsElapsed()) / 1e6;
}

void BM_BusScan(benchmark::State& state)
{
    const int answering = static_cast<int>(state.range(0));
    Program program(Instruments(answering));
    if (!program.ready) {
        state.SkipWithError("veltor-sim or the port did not come up");
        return;
    }
    std::vector<double> times;
    for (auto _ : state)
        times.push_back(PortScanMs());
    int found = 0;
    for (int address = 0; address < kAddresses; ++address)
        found += port->AddressCell(address) == QString::number(address);
    const double model = (kAddresses - answering) * kSilentTickMs + answering * kTimerPeriodMs;
    const double scan = Median(times);
    state.counters["scan_ms"] = scan;
    state.counters["model_ms"] = model;
    state.counters["deviation_percent"] = 100.0 * (scan - model) / model;
    state.counters["answered"] = found;
    if (found != answering)
        state.SkipWithError("the scan did not find every instrument");
}
BENCHMARK(BM_BusScan)->Arg(0)->Arg(64)->Arg(127)->Unit(benchmark::kMillisecond)->Iterations(1);

// Instruments at 0, 35 and 126 for 3, else at 0..n-1.
QStringList OverviewInstruments(int count)
{
    if (count != 3)
        return Instruments(count);
    return {QStringLiteral("--address"), QStringLiteral("0"),         QStringLiteral("--address"),
            QStringLiteral("35"),        QStringLiteral("--address"), QStringLiteral("126")};
}

// Type, version and measured value of the instrument at address 0, as the overview asks them.
double ThreeExchangesMs()
{
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) {
        QElapsedTimer took;
        took.start();
        const bool ok = busLine->Await([](LineContext& line) {
            return line.protocol.ReadDeviceType() && line.protocol.ReadDeviceVersion() &&
                   line.protocol.ReadMeasurement();
        });
        if (!ok)
            return -1;
        times.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
    }
    return Median(times);
}

void BM_BusOverview(benchmark::State& state)
{
    const int answering = static_cast<int>(state.range(0));
    Program program(OverviewInstruments(answering));
    if (!program.ready) {
        state.SkipWithError("veltor-sim or the port did not come up");
        return;
    }
    busLine->Await([](LineContext& line) { line.protocol.SetDeviceAddress(0); });
    const double exchanges = ThreeExchangesMs();
    const double scan = PortScanMs();
    std::vector<double> times;
    int found = 0;
    for (auto _ : state) {
        TPrehledSbernice overview;
        QElapsedTimer took;
        took.start();
        overview.show(); // starts the scan
        while (overview.Scanning())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        times.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
        found = overview.ui.str_pristroje->rowCount();
        overview.close();
    }
    const double model = scan + found * exchanges;
    const double measured = Median(times);
    state.counters["overview_ms"] = measured;
    state.counters["scan_ms"] = scan;
    state.counters["exchanges_ms"] = exchanges;
    state.counters["model_ms"] = model;
    state.counters["deviation_percent"] = 100.0 * (measured - model) / model;
    state.counters["found"] = found;
    if (found != answering || exchanges < 0)
        state.SkipWithError("the overview did not list every instrument");
}
BENCHMARK(BM_BusOverview)->Arg(3)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadAllPages(benchmark::State& state)
{
    Program program({QStringLiteral("--address"), QStringLiteral("5"), QStringLiteral("--wire-time"),
                     QStringLiteral("9600")});
    if (!program.ready) {
        state.SkipWithError("veltor-sim or the port did not come up");
        return;
    }
    long requestBytes = 0;
    long replyBytes = 0;
    // The trace runs on the line's thread; the counts are read once the reads have been answered.
    busLine->Await([&](LineContext& line) {
        line.protocol.SetFrameTrace([&](bool transmitted, const std::uint8_t*, std::size_t count) {
            (transmitted ? requestBytes : replyBytes) += static_cast<long>(count);
        });
    });
    TFormParametry& dialog = *FormParametry;
    std::vector<double> times;
    for (auto _ : state) {
        requestBytes = replyBytes = 0;
        QElapsedTimer took;
        took.start();
        for (const int page :
             {TFormParametry::AlarmPage, TFormParametry::SensorPage, TFormParametry::AddressPage}) {
            const QSignalBlocker quiet(dialog.ui.TabNotebook); // the page change alone reads too
            dialog.ui.TabNotebook->setCurrentIndex(page);
            dialog.ButtonCteniClick();
        }
        times.push_back(static_cast<double>(took.nsecsElapsed()) / 1e6);
    }
    busLine->Await([](LineContext& line) { line.protocol.SetFrameTrace(nullptr); });
    const auto wire = [](long bytes) {
        return static_cast<double>(bytes) * kCharacterBits * 1000.0 / kWireRate;
    };
    state.counters["median_ms"] = Median(times);
    state.counters["wire_ms"] = wire(requestBytes + replyBytes);
    state.counters["reply_wire_ms"] = wire(replyBytes);
    state.counters["pauses_ms"] = kPagePausesMs;
    state.counters["text_end_ms"] = kTextEndsMs;
    state.counters["characters"] = static_cast<double>(requestBytes + replyBytes);
    if (program.messages != 0)
        state.SkipWithError("a page was not read");
}
BENCHMARK(BM_ReadAllPages)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
