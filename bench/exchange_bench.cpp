// Exchanges with the simulated instrument over the real serial driver on a pseudo-terminal.
//
//   ReadMeasurement, CheckLink, ReadTable(10): how long one exchange takes when the instrument
//   answers at once; a full-length reply must end the read the moment its last byte is in.
//   SilentRead: the processor time that one unanswered 6-byte read costs while it waits out its
//   time-out (the read must sleep on the descriptor, not spin).
//
// Each benchmark reports the median of its iterations in milliseconds (median_ms), and beside it
// its floor measured in the same run on the same simulator: the same request bytes written straight
// to the pseudo-terminal and its reply read back with plain poll and read, one such raw round trip
// after each exchange (raw_pty_ms; ratio = median_ms / raw_pty_ms). The runs with wire:1 start the
// simulator with the wire time of a 9600 bit/s line, so that both sides wait for the replies'
// characters as they would on a real line: reply_wire_ms is the reply's wire time, which the
// simulator keeps, and wire_floor_ms that of request and reply together on a real line (11 bits a
// character). The silent read reports the share of one core it used (cpu_percent).
//
//   SystemCalls: the system calls of one measurement exchange, counted by strace -c -f around
//   exchange_loop (N exchanges less a run of none, over N), beside the same for the raw round trip
//   of the same bytes (raw_pty_calls). With wire:1 the reply comes a character at a time, as on a
//   line. Goal: calls_per_exchange <= 8.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "deviceprotocol.h"
#include "rawline.h"
#include "serialport.h"

extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;

constexpr double kCharacterBits = 11.0; // 8E1: start, 8 data, parity, stop
constexpr double kWireRate = 9600.0;

double WireFloorMs(int characters)
{
    return characters * kCharacterBits * 1000.0 / kWireRate;
}

// veltor-sim as a child process; its first stdout line is the device of its pseudo-terminal.
class Simulator
{
public:
    explicit Simulator(std::vector<std::string> arguments)
    {
        int out[2];
        if (pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        arguments.insert(arguments.begin(), VELTOR_SIM);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, VELTOR_SIM, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed != 0)
            throw std::runtime_error("veltor-sim did not start");
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            device.push_back(c);
        close(out[0]);
        if (device.empty()) {
            Stop(); // the destructor does not run for a constructor that throws
            throw std::runtime_error("veltor-sim gave no device");
        }
    }
    ~Simulator() { Stop(); }

    void Stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string device;

private:
    pid_t pid = -1;
};

// The program's line as the port window sets it up: COM1 at 9600 bit/s, installed for the protocol.
struct Line {
    explicit Line(const std::string& device) : port([device](int) { return QString::fromStdString(device); })
    {
        port.portNumber = 1;
        port.baudRate = 9600;
        port.OpenPort(1);
        protocol.InstallLine(&port);
        protocol.SetDeviceAddress(5);
        protocol.SetStationAddress(0);
    }
    SerialPort port;
    DeviceProtocol protocol;
};

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A simulator that does not come up or a port that does not open skips the benchmark with the
// reason, and the simulator started is ended on the way out.
template <class Body> void Guarded(benchmark::State& state, Body body)
{
    try {
        body();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Argument: 1 for a simulator that keeps the wire time of a 9600 bit/s line.
template <class Exchange>
void TimeExchangeWithSim(benchmark::State& state, Exchange exchange, int wireCharacters)
{
    std::vector<std::string> arguments{"--address", "5"};
    if (state.range(0) != 0)
        arguments.insert(arguments.end(), {"--wire-time", "9600"});
    Simulator simulator(arguments);
    Line line(simulator.device);
    // One exchange through a recording line gives the bytes of the raw round trip.
    RecordingLine recording(line.port);
    line.protocol.InstallLine(&recording);
    const bool recorded = exchange(line.protocol);
    line.protocol.InstallLine(&line.port);
    if (!recorded || recording.request.empty() || recording.reply.empty()) {
        state.SkipWithError("the instrument did not answer the recorded exchange");
        return;
    }
    RawLine raw(simulator.device);
    std::vector<double> times, rawTimes;
    int failures = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!exchange(line.protocol))
            ++failures;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.PauseTiming();
        const auto rawStart = Clock::now();
        if (!raw.RoundTrip(recording.request, recording.reply.size()))
            ++failures;
        rawTimes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - rawStart).count());
        state.ResumeTiming();
    }
    state.counters["median_ms"] = Median(times);
    state.counters["raw_pty_ms"] = Median(rawTimes);
    state.counters["ratio"] = Median(rawTimes) > 0 ? Median(times) / Median(rawTimes) : 0;
    state.counters["wire_floor_ms"] = WireFloorMs(wireCharacters);
    state.counters["reply_wire_ms"] = WireFloorMs(static_cast<int>(recording.reply.size()));
    state.counters["failures"] = failures;
    if (failures != 0)
        state.SkipWithError("the instrument did not answer every exchange");
}

template <class Exchange> void TimeExchange(benchmark::State& state, Exchange exchange, int wireCharacters)
{
    Guarded(state, [&] { TimeExchangeWithSim(state, exchange, wireCharacters); });
}

// Without wire time many exchanges are quick; with it each waits out its characters.
void Exchanges(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("wire")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);
}

void BM_ReadMeasurement(benchmark::State& state)
{
    // request 10 characters, reply 14
    TimeExchange(
        state, [](DeviceProtocol& p) { return p.ReadMeasurement(); }, 10 + 14);
}
BENCHMARK(BM_ReadMeasurement)->Apply(Exchanges);

void BM_CheckLink(benchmark::State& state)
{
    // request 6, reply 6
    TimeExchange(
        state, [](DeviceProtocol& p) { return p.CheckLink(); }, 6 + 6);
}
BENCHMARK(BM_CheckLink)->Apply(Exchanges);

void BM_ReadTable10(benchmark::State& state)
{
    // request 13, reply 19 data bytes + 9
    TimeExchange(
        state, [](DeviceProtocol& p) { return p.ReadTable(10); }, 13 + 28);
}
BENCHMARK(BM_ReadTable10)->Apply(Exchanges);

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void SilentReadWithSim(benchmark::State& state)
{
    Simulator simulator({"--address", "5", "--set", "silent"});
    Line line(simulator.device);
    double cpu = 0;
    double wall = 0;
    std::vector<double> times;
    for (auto _ : state) {
        const double cpuStart = ProcessCpuSeconds();
        const auto start = Clock::now();
        std::uint8_t reply[6];
        std::uint32_t got = 0;
        line.port.ReadPort(reply, 6, got);
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += ProcessCpuSeconds() - cpuStart;
        wall += elapsed;
        times.push_back(elapsed * 1000.0);
        if (got != 0) {
            state.SkipWithError("a silent instrument answered");
            break;
        }
    }
    state.counters["median_ms"] = Median(times);
    state.counters["cpu_percent"] = wall > 0 ? 100.0 * cpu / wall : 0;
}

void BM_SilentRead(benchmark::State& state)
{
    Guarded(state, [&] { SilentReadWithSim(state); });
}
BENCHMARK(BM_SilentRead)->Unit(benchmark::kMillisecond)->Iterations(10);

// The total of `strace -c -f` over exchange_loop with these arguments; -1 when it could not run.
long CountedCalls(const std::string& device, int exchanges, bool raw)
{
    char name[] = "/tmp/exchange-calls-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return -1;
    close(fd);
    const std::string command = "strace -c -f -U calls,name -o " + std::string(name) + " " + EXCHANGE_LOOP +
                                " " + device + " " + std::to_string(exchanges) + (raw ? " --raw" : "") +
                                " >/dev/null";
    const int status = std::system(command.c_str());
    long total = -1;
    std::ifstream table(name);
    for (std::string line; status == 0 && std::getline(table, line);) {
        std::istringstream fields(line);
        long calls = 0;
        std::string what;
        if (fields >> calls >> what && what == "total")
            total = calls;
    }
    unlink(name);
    return total;
}

void SystemCallsWithSim(benchmark::State& state)
{
    constexpr int kExchanges = 500;
    if (std::system("strace -V >/dev/null 2>&1") != 0) {
        state.SkipWithError("strace is not installed (tools/deps)");
        return;
    }
    std::vector<std::string> arguments{"--address", "5"};
    if (state.range(0) != 0)
        arguments.insert(arguments.end(), {"--wire-time", "9600"});
    Simulator simulator(arguments);
    double perExchange = 0;
    double rawPerExchange = 0;
    for (auto _ : state) {
        const long many = CountedCalls(simulator.device, kExchanges, false);
        const long none = CountedCalls(simulator.device, 0, false);
        const long rawMany = CountedCalls(simulator.device, kExchanges, true);
        const long rawNone = CountedCalls(simulator.device, 0, true);
        if (many < 0 || none < 0 || rawMany < 0 || rawNone < 0) {
            state.SkipWithError("exchange_loop failed under strace");
            return;
        }
        perExchange = double(many - none) / kExchanges;
        rawPerExchange = double(rawMany - rawNone) / kExchanges;
    }
    state.counters["calls_per_exchange"] = perExchange;
    state.counters["raw_pty_calls"] = rawPerExchange;
}

void BM_SystemCalls(benchmark::State& state)
{
    Guarded(state, [&] { SystemCallsWithSim(state); });
}
BENCHMARK(BM_SystemCalls)->ArgName("wire")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
