// rk35e-logger as a plant runs it: the program itself against veltor-sim (answering at the pace
// of a 9600 bit/s line) and a mosquitto broker on loopback.
//
// Arguments 1 and 0: the database's sync=full (a flush of the disk for each sample) and normal.
//   BusUse: 30 instruments with a period far too short, so that the logger reads them in turn as
//   fast as the line allows. Readings a second against the wire limit of a real 9600 bit/s 8E1
//   line: one exchange takes the 10 request and 14 reply characters x 11 bits / 9600 bit/s, 27.5 ms
//   (36.4 readings a second); the simulator takes both wire times (--wire-time) and answers at
//   once. Goal: bus_use >= 0.93. Its floor, in the same run
//   against the same simulator once the logger has ended: a plain loop of write, poll and read
//   over the instruments in turn (plain_loop_bus_use).
//   ThirtyInstruments: 30 instruments at the default period of 1 s for 30 s: the logger's share
//   of one core, every process of it counted (the parent and its bus process), their resident
//   memory (goal: cpu_percent < 1), and the time from an instrument's reply (the sample's time)
//   to the sample reaching mosquitto_sub, p50 and p99.
//   DatabaseSize: bytes a sample takes in the database (indexes included), and a week of 30
//   instruments at 1 s.
//   Stop: from SIGTERM to the end of the process, with and without a broker. Goal: within 2 s.
//   RetentionBesidePolling: three bus processes delete old rows beside their polling; what the
//   live samples wait meanwhile, against the same rig with nothing to delete (argument 0).

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

#include "../tests/logger/loggerrig.h"
#include "../tests/support/simulator.h"
#include "deviceprotocol.h"
#include "processtree.h"
#include "rawline.h"
#include "samplestore.h"

namespace
{

constexpr int kInstruments = 30;
constexpr double kRequestCharacters = 10;
constexpr double kReplyCharacters = 14;
constexpr double kCharacterBits = 11;
constexpr double kRate = 9600;

QStringList SimOptions(const QString& link)
{
    QStringList options = {"--wire-time", "9600", "--link", link};
    for (int address = 1; address <= kInstruments; ++address)
        options << "--address" << QString::number(address);
    return options;
}

QString WriteConfig(const QTemporaryDir& folder, int port, const QString& link, const QString& period,
                    const QString& sync = "full")
{
    QString instruments;
    for (int address = 1; address <= kInstruments; ++address)
        instruments += QStringLiteral("%1%2:P%2").arg(address > 1 ? ", " : "").arg(address);
    const QString path = folder.path() + "/logger.ini";
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QStringLiteral("[mqtt]\nport=%1\nprefix=bench\n[database]\npath=%2/samples.db\nsync=%6\n"
                              "[bus.line]\ndevice=%3\nperiod=%4\ninstruments=%5\n")
                   .arg(port)
                   .arg(folder.path(), link, period, instruments, sync)
                   .toUtf8());
    return path;
}

struct Rig {
    QTemporaryDir folder;
    int port = FreeLoopbackPort();
    Broker broker{folder.path(), port};
    QString link = folder.path() + "/bus";
    QString database = folder.path() + "/samples.db";
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<LoggerProcess> logger;

    // Simulator and logger at the period, with the database's sync of the benchmark's argument;
    // returns when the first two rounds (the first one reads the texts too) are in the database.
    bool Start(const benchmark::State& state, const QString& period)
    {
        return Start(state.range(0) != 0, period);
    }

    bool Start(bool syncFull, const QString& period)
    {
        sim = std::make_unique<Simulator>(SimOptions(link));
        const QString sync = syncFull ? "full" : "normal";
        logger = std::make_unique<LoggerProcess>(
            QStringList{"--config", WriteConfig(folder, port, link, period, sync), "--bus", "line"});
        return !sim->DevicePath().isEmpty() && logger->Start() &&
               WaitFor([&] { return ReadDatabase(database).size() >= 2 * kInstruments; }, 30000);
    }
};

// The request bytes of a measurement reading of each instrument, as the protocol builds them.
std::vector<std::vector<std::uint8_t>> MeasurementRequests()
{
    class FirstRequest : public LinePort
    {
    public:
        bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
        {
            if (bytes.empty())
                bytes.assign(buffer, buffer + count);
            bytesWritten = static_cast<std::uint32_t>(count);
            return true;
        }
        bool ReadPort(std::uint8_t*, std::int32_t, std::uint32_t& bytesRead) override
        {
            bytesRead = 0;
            return true;
        }
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::vector<std::uint8_t>> requests;
    for (int address = 1; address <= kInstruments; ++address) {
        FirstRequest line;
        DeviceProtocol protocol;
        protocol.InstallLine(&line);
        protocol.SetDeviceAddress(static_cast<std::uint8_t>(address));
        protocol.ReadMeasurement();
        requests.push_back(line.bytes);
    }
    return requests;
}

// Readings a second of a plain loop over the instruments in turn for the time given.
double PlainLoopReadings(const QString& device, std::chrono::seconds span)
{
    const auto requests = MeasurementRequests();
    RawLine line(device.toStdString());
    int readings = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; std::chrono::steady_clock::now() - started < span; ++i)
        readings += line.RoundTrip(requests[i % requests.size()], static_cast<std::size_t>(kReplyCharacters));
    return readings / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BusUse(benchmark::State& state)
{
    Rig rig;
    if (!rig.broker.Start())
        return state.SkipWithError("no broker");
    if (!rig.Start(state, "0.1"))
        return state.SkipWithError("no simulator or logger");
    const QString& database = rig.database;
    for (auto _ : state) {
        const std::size_t from = ReadDatabase(database).size();
        // The database is read only before and after: reading it meanwhile would take processor
        // time from the logger on a small machine.
        const auto started = std::chrono::steady_clock::now();
        WaitFor([&] { return std::chrono::steady_clock::now() - started >= std::chrono::seconds(10); },
                20000);
        const auto stored = ReadDatabase(database);
        const double seconds = (stored.back().timeMs - stored[from - 1].timeMs) / 1000.0;
        const double readings = static_cast<double>(stored.size() - from) / seconds;
        const double limit = kRate / ((kRequestCharacters + kReplyCharacters) * kCharacterBits);
        state.counters["readings_per_s"] = readings;
        state.counters["wire_limit_per_s"] = limit;
        state.counters["bus_use"] = readings / limit;
        state.counters["gaps"] = static_cast<double>(
            std::count_if(stored.begin() + long(from), stored.end(), [](const auto& s) { return !s.value; }));
        rig.logger->Terminate(10000);
        state.counters["plain_loop_bus_use"] = PlainLoopReadings(rig.link, std::chrono::seconds(10)) / limit;
    }
}
BENCHMARK(BusUse)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void ThirtyInstruments(benchmark::State& state)
{
    Rig rig;
    if (!rig.broker.Start())
        return state.SkipWithError("no broker");
    // The subscriber prints the time each message reached it, then the message.
    QProcess subscriber;
    subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(rig.port), "-t",
                                       "bench/+/+/measurement", "-q", "1", "-F", "%U %p"});
    subscriber.waitForStarted();
    if (!rig.Start(state, "1"))
        return state.SkipWithError("no simulator or logger");
    LoggerProcess& logger = *rig.logger;
    // Samples of the start, taken before the connection to the broker was up, wait for it: only
    // those of the measured 30 s count.
    const std::int64_t windowStart = QDateTime::currentMSecsSinceEpoch();
    for (auto _ : state) {
        const ProcessUse before = TreeUse(logger.Pid());
        const auto started = std::chrono::steady_clock::now();
        WaitFor([&] { return std::chrono::steady_clock::now() - started >= std::chrono::seconds(30); },
                40000);
        const ProcessUse after = TreeUse(logger.Pid());
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.counters["cpu_percent"] = 100 * (after.cpuSeconds - before.cpuSeconds) / wall;
        state.counters["rss_MiB"] = after.rssKiB / 1024.0;
        state.counters["peak_rss_MiB"] = after.peakKiB / 1024.0;
        state.counters["processes"] = after.processes;
    }
    logger.Terminate(10000);
    subscriber.terminate();
    subscriber.waitForFinished();
    std::vector<double> latencies;
    for (const QByteArray& line : subscriber.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        const auto measurement = ParseMeasurement(QString::fromUtf8(line.mid(space + 1)));
        if (space > 0 && measurement && measurement->timeMs >= windowStart)
            latencies.push_back(line.left(space).toDouble() * 1000.0 - double(measurement->timeMs));
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.size() > 100) {
        // Sample times are whole milliseconds: each latency is up to 1 ms too long.
        state.counters["latency_p50_ms"] = latencies[latencies.size() / 2];
        state.counters["latency_p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["samples"] = static_cast<double>(latencies.size());
    }
}
BENCHMARK(ThirtyInstruments)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The time from SIGTERM to the end of the bus process, as systemd stops the unit, after 3 s of
// reading 30 instruments at 1 s. Argument 1: with the broker up; 0: with no broker, a connection
// attempt under way or waiting for its next try. Goal: within 2 s.
void Stop(benchmark::State& state)
{
    for (auto _ : state) {
        Rig rig;
        if (state.range(0) && !rig.broker.Start())
            return state.SkipWithError("no broker");
        if (!rig.Start(false, "1"))
            return state.SkipWithError("no simulator or logger");
        const auto running = std::chrono::steady_clock::now();
        WaitFor([&] { return std::chrono::steady_clock::now() - running >= std::chrono::seconds(3); }, 10000);
        const auto signalled = std::chrono::steady_clock::now();
        if (!rig.logger->Terminate(10000))
            return state.SkipWithError("the logger did not end with status 0 within 10 s");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
    }
}
BENCHMARK(Stop)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// mosquitto_sub on the topic, printing the time each message reached it, its topic and payload;
// returns once it has had time to subscribe, before the logger comes.
void StartTimingSubscriber(QProcess& subscriber, int port, const QString& topic)
{
    subscriber.start("mosquitto_sub", {"-h", "127.0.0.1", "-p", QString::number(port), "-t", topic, "-q", "1",
                                       "-F", "%U %t %p"});
    subscriber.waitForStarted();
    WaitFor([] { return false; }, 500);
}

// The logger's own schema (if the file has none yet), then the rows (see FillRows).
void FillSamples(const QString& database, const char* insertSql, std::int64_t rows,
                 const std::function<void(sqlite3_stmt*, std::int64_t)>& bind)
{
    {
        Logger::SampleStore store(database.toStdString()); // makes the schema
    }
    FillRows(database, insertSql, rows, bind);
}

// Undelivered samples of 30 instruments a second over the last `seconds`, as an outage leaves them.
void FillBacklog(const QString& database, int seconds)
{
    const std::int64_t start = QDateTime::currentMSecsSinceEpoch() - std::int64_t(seconds) * 1000;
    FillSamples(database,
                "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                "VALUES (?, 'line', ?, ?, 0, 0, 'measured')",
                std::int64_t(seconds) * kInstruments, [&](sqlite3_stmt* insert, std::int64_t row) {
                    const int address = 1 + int(row % kInstruments);
                    sqlite3_bind_int64(insert, 1, start + row / kInstruments * 1000 + address * 16);
                    sqlite3_bind_int(insert, 2, address);
                    sqlite3_bind_double(insert, 3, 20.5);
                });
}

// The logger started with the backlog an outage of `seconds` left (argument 0: none, the floor of
// the same rig), 30 instruments at 1 s on a 9600 bit/s line, the backlog at its default rate: for
// 62 s, the time from an instrument's reply to its live sample reaching the subscriber, p50 and p99,
// and the first live sample after the status said "online". Goal: p99 under 1 s.
void LiveAfterOutage(benchmark::State& state)
{
    for (auto _ : state) {
        Rig rig;
        if (!rig.broker.Start())
            return state.SkipWithError("no broker");
        FillBacklog(rig.database, int(state.range(0)));
        QProcess subscriber;
        StartTimingSubscriber(subscriber, rig.port, "bench/line/#");
        rig.sim = std::make_unique<Simulator>(SimOptions(rig.link));
        rig.logger = std::make_unique<LoggerProcess>(QStringList{
            "--config", WriteConfig(rig.folder, rig.port, rig.link, "1", "normal"), "--bus", "line"});
        const std::int64_t liveFrom = QDateTime::currentMSecsSinceEpoch();
        if (rig.sim->DevicePath().isEmpty() || !rig.logger->Start())
            return state.SkipWithError("no simulator or logger");
        WaitFor([] { return false; }, 62000);
        rig.logger->Terminate(10000);
        subscriber.terminate();
        subscriber.waitForFinished();
        double onlineAt = 0;
        double firstLive = 0;
        std::vector<double> latencies;
        std::vector<double> afterRound;
        int backlog = 0;
        for (const QByteArray& line : subscriber.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3)
                continue;
            const double at = fields[0].toDouble() * 1000.0;
            const QByteArray& topic = fields[1];
            if (topic == "bench/line/status" && fields[2] == "online" && onlineAt == 0)
                onlineAt = at;
            if (topic.endsWith("/measurement/backlog"))
                ++backlog;
            if (!topic.endsWith("/measurement"))
                continue;
            const auto measurement =
                ParseMeasurement(QString::fromUtf8(line.mid(fields[0].size() + topic.size() + 2)));
            if (!measurement)
                continue;
            if (firstLive == 0)
                firstLive = at;
            latencies.push_back(at - double(measurement->timeMs));
            // The round's last reply: what its sample waited for after the round was read.
            if (topic.endsWith(QByteArray::number(kInstruments) + "/measurement"))
                afterRound.push_back(at - double(measurement->timeMs));
        }
        // How long a round took to read, from its first reply to its last (the first sample of
        // a round waits that long for the round's commit).
        std::vector<double> rounds;
        std::int64_t firstReply = 0;
        for (const StoredSample& sample : ReadDatabase(rig.database))
            if (sample.timeMs > liveFrom && sample.address == 1) {
                firstReply = sample.timeMs;
            } else if (sample.timeMs > liveFrom && sample.address == kInstruments && firstReply != 0) {
                rounds.push_back(double(sample.timeMs - firstReply));
                firstReply = 0;
            }
        if (onlineAt == 0 || latencies.size() < 100 || rounds.size() < 10)
            return state.SkipWithError("no status or too few live samples");
        const auto percentile = [](std::vector<double>& values, int percent) {
            std::sort(values.begin(), values.end());
            return values[values.size() * percent / 100];
        };
        state.counters["first_live_after_online_ms"] = firstLive - onlineAt;
        state.counters["live_latency_p50_ms"] = percentile(latencies, 50);
        state.counters["live_latency_p99_ms"] = percentile(latencies, 99);
        state.counters["after_round_p50_ms"] = percentile(afterRound, 50);
        state.counters["after_round_p99_ms"] = percentile(afterRound, 99);
        state.counters["round_p50_ms"] = percentile(rounds, 50);
        state.counters["round_p99_ms"] = percentile(rounds, 99);
        state.counters["live_samples"] = double(latencies.size());
        state.counters["backlog_sent"] = backlog;
    }
}
BENCHMARK(LiveAfterOutage)
    ->Arg(0)
    ->Arg(300)
    ->Arg(3600)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The logger's own schema, filled as a week fills it: delivered samples of 30 instruments a second,
// values with one decimal, about one in fifty a gap.
void DatabaseSize(benchmark::State& state)
{
    QTemporaryDir folder;
    const std::string path = (folder.path() + "/samples.db").toStdString();
    constexpr int kSamples = 300000;
    for (auto _ : state) {
        const std::int64_t start = QDateTime::currentMSecsSinceEpoch();
        FillSamples(QString::fromStdString(path),
                    "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered) "
                    "VALUES (?, 'line1', ?, ?, ?, 0, ?, 1)",
                    kSamples, [&](sqlite3_stmt* insert, std::int64_t i) {
                        const int address = 1 + int(i % kInstruments);
                        const bool gap = i % 50 == 49;
                        sqlite3_bind_int64(insert, 1, start + (i / kInstruments) * 1000 + address * 16);
                        sqlite3_bind_int(insert, 2, address);
                        if (gap)
                            sqlite3_bind_null(insert, 3);
                        else
                            sqlite3_bind_double(insert, 3,
                                                static_cast<float>(200 + double(i * 7919 % 6000) / 10.0));
                        sqlite3_bind_int(insert, 4, !gap && i % 3 == 0);
                        sqlite3_bind_text(insert, 5, gap ? "no reply" : "measured", -1, SQLITE_STATIC);
                    });
    }
    const double bytes = static_cast<double>(QFileInfo(QString::fromStdString(path)).size());
    state.counters["bytes_per_sample"] = bytes / kSamples;
    state.counters["week_30_instruments_GiB"] =
        bytes / kSamples * kInstruments * 7 * 24 * 3600 / (1024.0 * 1024 * 1024);
}
// Three buses of 10 instruments at 1 s, sync=full, started on a database holding `rows` samples
// older than the retention, which each bus process's first retention run deletes beside its
// polling, a batch at a time. Measured from 5 s after the start (the first round reads the texts
// too) until every bus has logged its run (argument 0: until 40 s, the floor): the time from an instrument's
// reply to its live sample reaching the subscriber (p99 and longest), the longest retention commit the bus
// processes logged, and the readings that found no reply (none may: the line never waits for the database).
// Goal: no commit waits over 100 ms.
void RetentionBesidePolling(benchmark::State& state)
{
    constexpr int kBuses = 3;
    constexpr int kPerBus = 10;
    for (auto _ : state) {
        Rig rig;
        if (!rig.broker.Start())
            return state.SkipWithError("no broker");
        const std::int64_t old = QDateTime::currentMSecsSinceEpoch() - std::int64_t(30) * 24 * 3600 * 1000;
        FillSamples(rig.database,
                    "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered) "
                    "VALUES (?, ?, ?, 20.5, 0, 0, 'measured', 1)",
                    state.range(0), [&](sqlite3_stmt* insert, std::int64_t row) {
                        const QByteArray bus = "line" + QByteArray::number(1 + row % kBuses);
                        sqlite3_bind_int64(insert, 1, old + row * 10);
                        sqlite3_bind_text(insert, 2, bus.constData(), -1, SQLITE_TRANSIENT);
                        sqlite3_bind_int(insert, 3, 1 + int(row / kBuses % kPerBus));
                    });

        std::vector<std::unique_ptr<Simulator>> sims;
        QString sections;
        for (int bus = 1; bus <= kBuses; ++bus) {
            const QString link = rig.folder.path() + QStringLiteral("/bus%1").arg(bus);
            QStringList options = {"--wire-time", "9600", "--link", link};
            QString instruments;
            for (int address = 1; address <= kPerBus; ++address) {
                options << "--address" << QString::number(address);
                instruments += QStringLiteral("%1%2:P%2").arg(address > 1 ? ", " : "").arg(address);
            }
            sims.push_back(std::make_unique<Simulator>(options));
            if (sims.back()->DevicePath().isEmpty())
                return state.SkipWithError("no simulator");
            sections += QStringLiteral("[bus.line%1]\ndevice=%2\nperiod=1\ninstruments=%3\n")
                            .arg(bus)
                            .arg(link, instruments);
        }
        const QString config = rig.folder.path() + "/logger.ini";
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("[mqtt]\nport=%1\nprefix=bench\n[database]\npath=%2\nsync=full\n%3")
                       .arg(rig.port)
                       .arg(rig.database, sections)
                       .toUtf8());
        file.close();
        QProcess subscriber;
        StartTimingSubscriber(subscriber, rig.port, "bench/+/+/measurement");
        rig.logger = std::make_unique<LoggerProcess>(QStringList{"--config", config});
        if (!rig.logger->Start())
            return state.SkipWithError("no logger");
        const std::int64_t from = QDateTime::currentMSecsSinceEpoch() + 5000;
        const auto runs = [&] { return int(rig.logger->Log().count("databáze: smazáno")); };
        if (state.range(0) > 0) {
            if (!WaitFor([&] { return runs() == kBuses; }, 600000))
                return state.SkipWithError("the retention runs did not end");
        } else {
            WaitFor([] { return false; }, 40000);
        }
        const std::int64_t until = QDateTime::currentMSecsSinceEpoch();
        rig.logger->Terminate(10000);
        subscriber.terminate();
        subscriber.waitForFinished();
        std::vector<double> latencies;
        int noReply = 0;
        for (const QByteArray& line : subscriber.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() < 3)
                continue;
            const auto measurement =
                ParseMeasurement(QString::fromUtf8(line.mid(fields[0].size() + fields[1].size() + 2)));
            // The first rounds read the instruments' texts too; their samples are left out.
            if (!measurement || measurement->timeMs < from || measurement->timeMs > until)
                continue;
            latencies.push_back(fields[0].toDouble() * 1000.0 - double(measurement->timeMs));
            noReply += measurement->state != "measured";
        }
        int longestCommit = 0;
        static const QRegularExpression commit("nejdelší zápis (\\d+) ms");
        for (auto match = commit.globalMatch(rig.logger->Log()); match.hasNext();)
            longestCommit = std::max(longestCommit, match.next().captured(1).toInt());
        if (latencies.size() < 100)
            return state.SkipWithError("too few live samples");
        std::sort(latencies.begin(), latencies.end());
        state.counters["live_latency_p99_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["live_latency_max_ms"] = latencies.back();
        state.counters["longest_retention_commit_ms"] = longestCommit;
        state.counters["no_reply"] = noReply;
        state.counters["live_samples"] = double(latencies.size());
        state.counters["run_s"] = double(until - from + 5000) / 1000.0;
    }
}
BENCHMARK(RetentionBesidePolling)
    ->Arg(0)
    ->Arg(3'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(DatabaseSize)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
