// The logger's Modbus TCP server under load: 10 clients on loopback, each with its own connection,
// reading one instrument's block of 16 input registers after another as fast as answers come.
//
// Argument 0, the floor: a minimal libmodbus server in this process, one thread a connection as in
//   the logger, answering every request from a fixed map without a look at any database.
// Argument 1: `rk35e-logger --modbus` over a database of 3 buses x 30 instruments written by the
//   logger's own store, with a day of samples for each instrument (2.6 million rows).
// Counters: requests a second over all clients, and the latency of one request, p50 and p99.

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../tests/logger/loggerrig.h"
#include "samplestore.h"

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int kClients = 10;
constexpr int kRequestsPerClient = 3000;
// Request unit n asks for bus n - 1: units 1 to 3 stand for line0 to line2.
constexpr int kBuses = 3;
constexpr int kInstrumentsPerBus = 30;
// 86400 / 10 = 8640 samples for each instrument, so the set-up inserts 3 x 30 x 8640 = 777,600
// rows.
constexpr int kSamplesPerInstrument = 86400 / 10; // a day at a 10 s period keeps the set-up short

// The floor: accept, then one thread per connection answering from one fixed map.
class FixedServer
{
public:
    explicit FixedServer(int port) : context(modbus_new_tcp("127.0.0.1", port))
    {
        // 2048 input registers cover the highest one the clients read: address 30 x 16 + 15 = 495.
        mapping = modbus_mapping_new(0, 2048, 0, 2048);
        listening = modbus_tcp_listen(context, kClients);
        // Started last, because Accept uses the listening socket and hands connections to threads
        // that read the map.
        acceptor = std::thread([this] { Accept(); });
    }
    // The acceptor is joined first, so no thread can be added while the list is walked. A
    // connection thread ends only when its client closes, so the clients must be done before this
    // runs. The map goes after the threads that answer from it.
    ~FixedServer()
    {
        stop = true;
        acceptor.join();
        for (std::thread& thread : threads)
            thread.join();
        close(listening);
        modbus_mapping_free(mapping);
        modbus_free(context);
    }

private:
    void Accept()
    {
        while (!stop) {
            // The 100 ms timeout brings the loop back to the stop flag; a blocking accept would
            // hold up the destructor's join when no client comes.
            pollfd wait{listening, POLLIN, 0};
            if (poll(&wait, 1, 100) <= 0)
                continue;
            const int socket = accept(listening, nullptr, nullptr);
            if (socket >= 0)
                threads.emplace_back([this, socket] { Serve(socket); });
        }
    }
    void Serve(int socket)
    {
        // A libmodbus context holds one socket, so each connection needs its own. The address and
        // port given here go unused, as the context never connects but takes over the accepted
        // socket.
        modbus_t* own = modbus_new_tcp("127.0.0.1", 502);
        modbus_set_socket(own, socket);
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        int length;
        // The receive blocks until a request comes and returns -1 once the client has closed,
        // which ends the thread.
        while ((length = modbus_receive(own, request)) > 0)
            modbus_reply(own, request, length, mapping);
        modbus_close(own);
        modbus_free(own);
    }

    modbus_t* context;
    modbus_mapping_t* mapping;
    int listening = -1;
    std::atomic<bool> stop = false;
    std::thread acceptor;
    std::vector<std::thread> threads;
};

struct Load {
    double seconds = 0;
    std::vector<double> latenciesUs;
    int failures = 0;
};

// Runs all clients to their end and merges their results. The time span includes starting the
// threads, connecting and closing, but not the merging and sorting.
Load RunClients(int port)
{
    // One list per client, so the threads record latencies without a lock; only the failure count
    // is shared, and it is atomic.
    std::vector<std::vector<double>> latencies(kClients);
    std::atomic<int> failures = 0;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            modbus_t* client = modbus_new_tcp("127.0.0.1", port);
            if (modbus_connect(client) == -1) {
                // A client that can't connect counts all its requests as failed and adds no
                // latencies.
                failures += kRequestsPerClient;
                modbus_free(client);
                return;
            }
            std::uint16_t registers[16];
            latencies[c].reserve(kRequestsPerClient);
            for (int i = 0; i < kRequestsPerClient; ++i) {
                const int unit = 1 + (c + i) % kBuses;
                // Clients start 7 addresses apart, so the ten begin on different instruments.
                // Client 4's first request goes to unit 1 + 4 % 3 = 2 and address 1 + 28 % 30 =
                // 29, registers 464 to 479.
                const int address = 1 + (c * 7 + i) % kInstrumentsPerBus;
                modbus_set_slave(client, unit);
                const auto sent = Clock::now();
                if (modbus_read_input_registers(client, address * 16, 16, registers) != 16)
                    ++failures;
                // Failed requests are timed too.
                latencies[c].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
            modbus_close(client);
            modbus_free(client);
        });
    for (std::thread& client : clients)
        client.join();
    Load load;
    load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& each : latencies)
        load.latenciesUs.insert(load.latenciesUs.end(), each.begin(), each.end());
    std::sort(load.latenciesUs.begin(), load.latenciesUs.end());
    load.failures = failures;
    return load;
}

void TenClients(benchmark::State& state)
{
    QTemporaryDir folder;
    const int port = FreeLoopbackPort();
    std::unique_ptr<FixedServer> floor;
    std::unique_ptr<LoggerProcess> server;
    if (state.range(0) == 0) {
        floor = std::make_unique<FixedServer>(port);
    } else {
        const std::string database = (folder.path() + "/samples.db").toStdString();
        {
            // The inner scope closes the store before the logger process opens the same database.
            Logger::SampleStore store(database, false);
            const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
            for (int s = 0; s < kSamplesPerInstrument; ++s)
                for (int b = 0; b < kBuses; ++b)
                    for (int a = 1; a <= kInstrumentsPerBus; ++a) {
                        Logger::Sample sample;
                        // Times run from 8640 x 10 s = 24 h ago for the first round to 10 s ago
                        // for the last.
                        sample.timeMs = now - (kSamplesPerInstrument - s) * 10000LL;
                        sample.bus = "line" + std::to_string(b);
                        sample.address = a;
                        sample.value = float(s % 100) + a / 10.0f;
                        sample.state = Logger::SampleState::Measured;
                        store.Insert(sample);
                    }
        }
        QString text = QStringLiteral("[database]\npath=%1\n[modbus]\nlisten=127.0.0.1:%2\n")
                           .arg(QString::fromStdString(database))
                           .arg(port);
        // The sections bear the same bus names, line0 to line2, as the rows inserted above.
        for (int b = 0; b < kBuses; ++b) {
            text += QStringLiteral("[bus.line%1]\ndevice=/dev/null\ninstruments=").arg(b);
            for (int a = 1; a <= kInstrumentsPerBus; ++a)
                text += QStringLiteral("%1%2:P%2").arg(a > 1 ? ", " : "").arg(a);
            text += "\n";
        }
        QFile config(folder.path() + "/logger.ini");
        config.open(QIODevice::WriteOnly);
        config.write(text.toUtf8());
        // Closing flushes the text to disk before the logger reads it.
        config.close();
        server = std::make_unique<LoggerProcess>(QStringList{"--config", config.fileName(), "--modbus"});
        // Clients that connected before the server listens would be refused and counted as
        // failures, hence the wait for its log line.
        if (!server->Start() || !server->WaitForLog("naslouchám", 60000)) {
            state.SkipWithError("the server did not start");
            return;
        }
    }
    Load load;
    for (auto _ : state) {
        load = RunClients(port);
        // The benchmark reports this span as its time, leaving out the set-up.
        state.SetIterationTime(load.seconds);
    }
    // No return here, so that the server below is still terminated.
    if (load.failures > 0)
        state.SkipWithError("requests failed");
    // Relies on the latencies being sorted. Of 30,000, a share of 0.50 takes index 15,000; the
    // minimum keeps a share of 1 on the last element.
    const auto at = [&](double share) {
        return load
            .latenciesUs[std::min(load.latenciesUs.size() - 1, std::size_t(share * load.latenciesUs.size()))];
    };
    state.counters["requests_per_s"] = double(load.latenciesUs.size()) / load.seconds;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    if (server)
        server->Terminate(10000);
}

} // namespace

BENCHMARK(TenClients)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
