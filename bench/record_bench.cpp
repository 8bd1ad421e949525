// The record's memory and time: the program's resident memory growth over one simulated day at
// the default rate (86 400 samples through AddSample, a value line every 5 samples), one
// automatic save of a week-long record, and one value line added to a week-long record. For
// comparison, what a list of one widget item a line would hold for the same lines. The record of a
// day with what the CSV export keeps beside its lines.
//
// The memory cases measure what the process grows by, and memory freed by an earlier case would be
// counted against a later one: each runs in a process of its own, started by this one, unless a
// filter picks the cases to run.
//
//   QT_QPA_PLATFORM=offscreen build/default/bench/record_bench

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QListWidget>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "application.h"
#include "clock.h"
#include "hlmodul.h"
#include "messages.h"
#include "numberformat.h"
#include "settingsstore.h"
#include "startup.h"
#include "uladani2.h"

extern char** environ;

namespace
{

constexpr int kDay = 86400;                // samples, one a second
constexpr int kWeekOfLines = 7 * kDay / 5; // value lines at the default rate

QTemporaryDir* files = nullptr;
QTime now(0, 0, 0);

double ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The blocks in use, those that malloc maps on its own (a text of a megabyte or more) included.
double HeapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The program's windows as start-up creates them, over a store of their own; the cycle's timer
// is left off, the clock is this benchmark's.
void StartProgram()
{
    DestroyWindows();
    CreateWindows();
    veltor->Timer1.stop();
    veltor->show();
}

// One tick's worth: the display shows the value, AddSample takes it, and the events the tick
// posted (repaints of the display, the graph and the list) are handled, as the message loop
// does between ticks.
void Sample(float value)
{
    now = now.addSecs(1);
    veltor->ui.PanelAdcon->setText(FormatValue(value));
    veltor->AddSample(value);
    QCoreApplication::processEvents();
}

float Wave(int i)
{
    return 100.0f + 40.0f * static_cast<float>((i * 7919) % 1000) / 1000.0f;
}

void BM_DayOfRecording(benchmark::State& state)
{
    StartProgram();
    for (int i = 0; i < 1000; ++i) // the first samples allocate what every later one reuses
        Sample(Wave(i));
    const int linesBefore = veltor->ui.ListBox1->Count();
    double resident = 0, heap = 0;
    for (auto _ : state) {
        const double residentBefore = ResidentBytes();
        const double heapBefore = HeapBytes();
        for (int i = 0; i < kDay; ++i)
            Sample(Wave(i));
        resident = ResidentBytes() - residentBefore;
        heap = HeapBytes() - heapBefore;
    }
    state.counters["resident_growth_MB"] = resident / 1e6;
    state.counters["heap_growth_MB"] = heap / 1e6;
    state.counters["value_lines"] = veltor->ui.ListBox1->Count() - linesBefore;
    // What the record's own text holds, allocated room included.
    state.counters["record_text_MB"] = static_cast<double>(veltor->ui.ListBox1->Text().capacity()) * 2 / 1e6;
    state.counters["history_samples"] = veltor->history->sampleCount;
}

// A week of value lines at the default rate, after a header.
void FillWeek()
{
    StartProgram();
    veltor->ui.ListBox1->Add(QStringLiteral("Začátek měření    13.12.26     10:15:00"));
    for (int i = 0; i < kWeekOfLines; ++i)
        veltor->ui.ListBox1->Add(FormatValue(Wave(i)) + QStringLiteral(" ; ") +
                                 QTime(0, 0).addSecs(5 * i).toString());
}

void BM_AutomaticSaveOfAWeek(benchmark::State& state)
{
    FillWeek();
    veltor->recordFileName = files->filePath(QStringLiteral("tyden.txt"));
    veltor->ui.mn_novy->setChecked(true);
    {
        const QSignalBlocker quiet(ukladani->ui.CheckZapis); // on without the question
        ukladani->ui.CheckZapis->setChecked(true);
    }
    for (auto _ : state) {
        veltor->autosaveCounter = 600;
        veltor->recordCounter = -1000000; // no value line: the save alone
        veltor->ListBox1Enter();
    }
    state.counters["lines"] = veltor->ui.ListBox1->Count();
    state.counters["file_MB"] = static_cast<double>(QFile(veltor->recordFileName).size()) / 1e6;
}

void BM_ValueLineIntoAWeek(benchmark::State& state)
{
    FillWeek();
    for (auto _ : state) {
        veltor->recordCounter = 1000000; // past any threshold: a value line
        veltor->ListBox1Enter();
    }
    state.counters["lines"] = veltor->ui.ListBox1->Count();
}

// The same lines as widget items, one object a line.
void BM_WidgetItemsPerDay(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    double resident = 0, heap = 0;
    for (auto _ : state) {
        auto list = std::make_unique<QListWidget>();
        list->setUniformItemSizes(true); // else every line measures every line: hours for a day
        list->show();
        const double residentBefore = ResidentBytes();
        const double heapBefore = HeapBytes();
        for (int i = 0; i < lines; ++i) {
            list->addItem(FormatValue(Wave(i)) + QStringLiteral(" ; ") +
                          QTime(0, 0).addSecs(5 * i).toString());
            list->setCurrentRow(i);
            QCoreApplication::processEvents();
        }
        resident = ResidentBytes() - residentBefore;
        heap = HeapBytes() - heapBefore;
    }
    state.counters["resident_growth_MB"] = resident / 1e6;
    state.counters["heap_growth_MB"] = heap / 1e6;
}

// The record alone over a day at the default rate: the value lines' text, their line table and the
// sample kept beside each line for the CSV export, as the heap grows by them; the graph's history
// is left out (the recording step runs without AddSample).
void BM_RecordOfADayWithExportData(benchmark::State& state)
{
    StartProgram();
    const auto recordStep = [](int i) {
        now = now.addSecs(1);
        veltor->ui.PanelAdcon->setText(FormatValue(Wave(i)));
        veltor->ListBox1Enter();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 1000; ++i) // what the first samples allocate once (fonts, formats)
        recordStep(i);
    // Large blocks come from mmap and count apart from the heap's small ones.
    const auto allocated = [] {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<double>(info.uordblks + info.hblkhd);
    };
    double grown = 0;
    for (auto _ : state) {
        veltor->ui.ListBox1->Clear();
        veltor->recordSamples.clear();
        const double before = allocated();
        for (int i = 0; i < kDay; ++i)
            recordStep(i);
        grown = allocated() - before;
    }
    state.counters["record_MB"] = grown / 1e6;
    state.counters["export_samples_MB"] =
        static_cast<double>(veltor->recordSamples.size() * sizeof(RecordSample)) / 1e6;
    state.counters["value_lines"] = veltor->ui.ListBox1->Count();
}

// The cases that measure memory, each run in a fresh process, and those that measure time.
constexpr const char* kMemoryCases[] = {"BM_DayOfRecording", "BM_WidgetItemsPerDay",
                                        "BM_RecordOfADayWithExportData"};
constexpr const char* kTimeCases = "^BM_(AutomaticSaveOfAWeek|ValueLineIntoAWeek)(/|$)";

bool FilterGiven(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0)
            return true;
    }
    return false;
}

// This program again with the same arguments and one filter; false when it did not run or failed.
bool RunAlone(int argc, char* argv[], const std::string& filter)
{
    std::vector<std::string> arguments(argv, argv + argc);
    arguments.push_back("--benchmark_filter=" + filter);
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, pointers.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

BENCHMARK(BM_DayOfRecording)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_AutomaticSaveOfAWeek)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ValueLineIntoAWeek)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WidgetItemsPerDay)->Arg(kDay / 5)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_RecordOfADayWithExportData)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char* argv[])
{
    if (!FilterGiven(argc, argv)) {
        bool ran = true;
        for (const char* memoryCase : kMemoryCases)
            ran = RunAlone(argc, argv, std::string("^") + memoryCase + "(/|$)") && ran;
        return RunAlone(argc, argv, kTimeCases) && ran ? 0 : 1;
    }
    // A store and files of its own, so that nothing of the user's is read or written.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    SettingsStore(config.filePath(QStringLiteral("OrvVeltor02.INI")))
        .WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                     config.filePath(QStringLiteral("no-port")));
    QTemporaryDir recordFiles;
    files = &recordFiles;
    Application application(argc, argv);
    SetLocalTimeSource([] { return now; });
    SetMessageHandler([](const MessageRequest&) { return QMessageBox::Ok; }); // the missing port's
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DestroyWindows();
    return 0;
}
