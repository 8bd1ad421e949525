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

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "deviceprotocol.h"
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

// The bytes that the protocol wrote and read through the line, passed on to the real port.
class RecordingLine : public LinePort
{
public:
    explicit RecordingLine(LinePort& line) : line(line) {}

    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        request.insert(request.end(), buffer, buffer + count);
        return line.WritePort(buffer, count, bytesWritten);
    }
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        const bool answered = line.ReadPort(buffer, count, bytesRead);
        reply.insert(reply.end(), buffer, buffer + bytesRead);
        return answered;
    }

    std::vector<std::uint8_t> request, reply;

private:
    LinePort& line;
};

// The floor of an exchange: the pseudo-terminal opened raw at 9600 bit/s beside the program's
// port, the request written whole and the reply read until all its bytes are in, with nothing
// between the bytes and the kernel.
class RawLine
{
public:
    explicit RawLine(const std::string& device) : fd(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (fd < 0)
            throw std::runtime_error("the raw line did not open");
        termios settings{};
        tcgetattr(fd, &settings);
        cfmakeraw(&settings);
        cfsetispeed(&settings, B9600);
        cfsetospeed(&settings, B9600);
        settings.c_cflag |= PARENB | CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &settings);
    }
    ~RawLine() { close(fd); }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;

    // True when the whole reply came within a second.
    bool RoundTrip(const std::vector<std::uint8_t>& request, std::size_t replyBytes)
    {
        tcflush(fd, TCIOFLUSH);
        for (std::size_t done = 0; done < request.size();) {
            const ssize_t n = write(fd, request.data() + done, request.size() - done);
            if (n < 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        std::uint8_t buffer[256];
        std::size_t got = 0;
        while (got < replyBytes) {
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, 1000) <= 0)
                return false;
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd;
};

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

} // namespace
