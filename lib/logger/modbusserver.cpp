#include "modbusserver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "modbusmap.h"

namespace Logger
{

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{

std::atomic<bool> stopRequested = false;

void OnStopSignal(int)
{
    stopRequested = true;
}

constexpr int kMaxClients = 64;           // connections served at once; one more is closed at once
constexpr seconds kIdleClient{120};       // a connection silent this long is closed
constexpr milliseconds kRefreshEvery{50}; // the database is read again at most this often
constexpr milliseconds kAcceptStep{200};  // how often the listener looks at the signals
constexpr int kMaxReadBits = 2000;        // quantity limits of functions 2 and 3/4
constexpr int kMaxReadRegisters = 125;
constexpr int kMapSize = 128 * kModbusStride; // addresses 0..127, enough for 0..126

struct Latest {
    std::int64_t timeMs = 0;
    std::optional<float> value;
    bool relay1 = false;
    bool relay2 = false;
    SampleState state = SampleState::NoReply;
};

std::int64_t NowMs()
{
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The latest committed sample of every instrument, kept up to date from the database's new rows.
// The connection is read-only and holds no read transaction between two refreshes, so the bus
// processes' writes and checkpoints never wait for it.
class LatestSamples
{
public:
    LatestSamples(std::string path, const std::vector<BusConfig>& buses) : path(std::move(path))
    {
        for (const BusConfig& bus : buses)
            for (const Instrument& instrument : bus.instruments)
                wanted.emplace(bus.name, instrument.address);
    }
    ~LatestSamples() { Close(); }

    // False while the database cannot be read; then nothing is served from it.
    bool Refresh()
    {
        const std::scoped_lock lock(mutex);
        const auto now = steady_clock::now();
        if (db && now - refreshed < kRefreshEvery)
            return true;
        if (!db && !Open())
            return false;
        if (!ReadNew()) {
            Close();
            return false;
        }
        refreshed = now;
        return true;
    }

    std::optional<Latest> Find(const std::string& bus, int address)
    {
        const std::scoped_lock lock(mutex);
        const auto found = latest.find({bus, address});
        return found == latest.end() ? std::nullopt : std::optional<Latest>(found->second);
    }

private:
    bool Open()
    {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            Close();
            return false;
        }
        sqlite3_busy_timeout(db, 1000);
        const char* sql = "SELECT id, bus, address, time_ms, value, relay1, relay2, state FROM samples "
                          "WHERE id > ? ORDER BY id";
        const char* backwards = "SELECT id, bus, address, time_ms, value, relay1, relay2, state FROM samples "
                                "ORDER BY id DESC";
        if (sqlite3_prepare_v2(db, sql, -1, &newer, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, backwards, -1, &newest, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT coalesce(max(id), 0) FROM samples", -1, &maxId, nullptr) !=
                SQLITE_OK) {
            Close();
            return false;
        }
        latest.clear();
        highWater = 0;
        return LoadNewest();
    }

    void Close()
    {
        for (sqlite3_stmt* statement : {newer, newest, maxId})
            sqlite3_finalize(statement);
        newer = newest = maxId = nullptr;
        sqlite3_close(db);
        db = nullptr;
    }

    void Take(sqlite3_stmt* row)
    {
        const auto* bus = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
        const std::pair<std::string, int> key(bus ? bus : "", sqlite3_column_int(row, 2));
        Latest sample;
        sample.timeMs = sqlite3_column_int64(row, 3);
        if (sqlite3_column_type(row, 4) != SQLITE_NULL)
            sample.value = static_cast<float>(sqlite3_column_double(row, 4));
        sample.relay1 = sqlite3_column_int(row, 5) != 0;
        sample.relay2 = sqlite3_column_int(row, 6) != 0;
        const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(row, 7));
        sample.state = StateFromText(state ? state : "").value_or(SampleState::NoReply);
        latest[key] = sample;
    }

    // At start: newest rows first until every configured instrument has its latest one.
    bool LoadNewest()
    {
        sqlite3_reset(newest);
        int step;
        bool first = true;
        while ((step = sqlite3_step(newest)) == SQLITE_ROW) {
            if (first)
                highWater = sqlite3_column_int64(newest, 0);
            first = false;
            const auto* bus = reinterpret_cast<const char*>(sqlite3_column_text(newest, 1));
            const std::pair<std::string, int> key(bus ? bus : "", sqlite3_column_int(newest, 2));
            if (wanted.contains(key) && !latest.contains(key))
                Take(newest);
            if (latest.size() == wanted.size())
                break;
        }
        sqlite3_reset(newest);
        return step == SQLITE_ROW || step == SQLITE_DONE;
    }

    bool ReadNew()
    {
        sqlite3_reset(newer);
        sqlite3_bind_int64(newer, 1, highWater);
        int step;
        bool any = false;
        while ((step = sqlite3_step(newer)) == SQLITE_ROW) {
            highWater = sqlite3_column_int64(newer, 0);
            any = true;
            Take(newer);
        }
        sqlite3_reset(newer);
        if (step != SQLITE_DONE)
            return false;
        if (any)
            return true;
        // A database made anew numbers its rows from 1 again: start over from its newest rows.
        sqlite3_reset(maxId);
        const bool read = sqlite3_step(maxId) == SQLITE_ROW;
        const std::int64_t top = read ? sqlite3_column_int64(maxId, 0) : 0;
        sqlite3_reset(maxId);
        if (!read)
            return false;
        if (top < highWater) {
            latest.clear();
            highWater = 0;
            return LoadNewest();
        }
        return true;
    }

    std::string path;
    std::set<std::pair<std::string, int>> wanted;
    std::mutex mutex;
    sqlite3* db = nullptr;
    sqlite3_stmt* newer = nullptr;
    sqlite3_stmt* newest = nullptr;
    sqlite3_stmt* maxId = nullptr;
    std::int64_t highWater = 0;
    steady_clock::time_point refreshed;
    std::map<std::pair<std::string, int>, Latest> latest;
};

// The library reads a function it does not know only up to its code: the rest of the frame, as
// the header's length gives it, is read here so that the next frame starts where it should.
bool ReadRest(int socket, std::uint8_t* request, int& length)
{
    const int whole = 6 + ((request[4] << 8) | request[5]);
    if (whole < length || whole > MODBUS_TCP_MAX_ADU_LENGTH)
        return false;
    while (length < whole) {
        pollfd wait{socket, POLLIN, 0};
        if (poll(&wait, 1, 500) <= 0)
            return false;
        const ssize_t got = recv(socket, request + length, std::size_t(whole - length), 0);
        if (got <= 0)
            return false;
        length += static_cast<int>(got);
    }
    return true;
}

struct MappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};
struct ContextDeleter {
    void operator()(modbus_t* context) const
    {
        modbus_close(context);
        modbus_free(context);
    }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

class Server
{
public:
    Server(const Config& config) : config(config), samples(config.database.path, config.buses) {}

    int Run();
    void ServeOne(int socket)
    {
        ++clients;
        Serve(socket);
    }

private:
    void Serve(int socket);
    // The exception for the request, or 0 when it can be answered.
    int Check(const std::uint8_t* request, const BusConfig*& bus) const;
    void Fill(modbus_mapping_t* mapping, const BusConfig& bus, int function, int start, int count);

    const Config& config;
    LatestSamples samples;
    std::atomic<int> clients = 0;
    std::mutex socketsMutex;
    std::list<int> sockets; // open connections, shut down when the server ends
};

int Server::Check(const std::uint8_t* request, const BusConfig*& bus) const
{
    const int unit = request[6];
    const int function = request[7];
    if (unit < 1 || unit > static_cast<int>(config.buses.size()))
        return MODBUS_EXCEPTION_GATEWAY_PATH; // no bus behind this unit id
    bus = &config.buses[unit - 1];
    if (function != MODBUS_FC_READ_DISCRETE_INPUTS && function != MODBUS_FC_READ_HOLDING_REGISTERS &&
        function != MODBUS_FC_READ_INPUT_REGISTERS)
        return MODBUS_EXCEPTION_ILLEGAL_FUNCTION; // every write, and what is not served
    const int start = (request[8] << 8) | request[9];
    const int count = (request[10] << 8) | request[11];
    const int limit = function == MODBUS_FC_READ_DISCRETE_INPUTS ? kMaxReadBits : kMaxReadRegisters;
    if (count < 1 || count > limit)
        return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    // Every block touched must be an instrument of the bus.
    for (int block = start / kModbusStride; block <= (start + count - 1) / kModbusStride; ++block)
        if (std::none_of(bus->instruments.begin(), bus->instruments.end(),
                         [block](const Instrument& i) { return i.address == block; }))
            return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
    return 0;
}

void Server::Fill(modbus_mapping_t* mapping, const BusConfig& bus, int function, int start, int count)
{
    const std::int64_t now = NowMs();
    for (int block = start / kModbusStride; block <= (start + count - 1) / kModbusStride; ++block) {
        const int base = block * kModbusStride;
        const std::optional<Latest> sample = samples.Find(bus.name, block);
        if (function == MODBUS_FC_READ_DISCRETE_INPUTS) {
            std::fill_n(mapping->tab_input_bits + base, kModbusStride, 0);
            mapping->tab_input_bits[base + kModbusRelay1] = sample && sample->relay1;
            mapping->tab_input_bits[base + kModbusRelay2] = sample && sample->relay2;
            continue;
        }
        std::uint16_t* registers = function == MODBUS_FC_READ_INPUT_REGISTERS ? mapping->tab_input_registers
                                                                              : mapping->tab_registers;
        std::fill_n(registers + base, kModbusStride, 0);
        const float value =
            sample && sample->value ? *sample->value : std::numeric_limits<float>::quiet_NaN();
        PutFloat(value, config.modbus.wordOrder, registers + base + kModbusValue);
        registers[base + kModbusState] =
            ModbusStateCode(sample ? std::optional(sample->state) : std::nullopt);
        std::int64_t age = kModbusAgeUnknown;
        if (sample)
            age = std::clamp<std::int64_t>((now - sample->timeMs) / 1000, 0, kModbusAgeUnknown);
        registers[base + kModbusAge] = static_cast<std::uint16_t>(age);
    }
}

void Server::Serve(int socket)
{
    Context context(modbus_new_tcp("127.0.0.1", 502)); // only a holder for the accepted socket
    Mapping mapping(modbus_mapping_new(kMapSize, kMapSize, kMapSize, kMapSize));
    if (context && mapping) {
        modbus_set_socket(context.get(), socket);
        modbus_set_indication_timeout(context.get(), kIdleClient.count(), 0);
        std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
        while (!stopRequested) {
            int length = modbus_receive(context.get(), request);
            if (length == 0)
                continue;
            // A closed or idle connection, a frame cut short, or bytes that are no Modbus TCP frame
            // (protocol 0, a length that came whole, a function code below 128, as codes from 128
            // on are those of exceptions, which the library's answer could not mark): the stream
            // cannot be trusted after that, so the connection ends.
            if (length < 8 || request[2] != 0 || request[3] != 0 || request[7] >= 0x80 ||
                !ReadRest(socket, request, length))
                break;
            const BusConfig* bus = nullptr;
            int exception = Check(request, bus);
            if (exception == 0) {
                if (samples.Refresh())
                    Fill(mapping.get(), *bus, request[7], (request[8] << 8) | request[9],
                         (request[10] << 8) | request[11]);
                else
                    exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE; // the database cannot be read
            }
            const int sent = exception ? modbus_reply_exception(context.get(), request, exception)
                                       : modbus_reply(context.get(), request, length, mapping.get());
            if (sent == -1)
                break;
        }
    }
    {
        const std::scoped_lock lock(socketsMutex);
        sockets.remove(socket);
    }
    if (context)
        modbus_set_socket(context.get(), -1);
    close(socket);
    --clients;
}

int Server::Run()
{
    const ModbusConfig& modbus = config.modbus;
    const auto log = [](const std::string& line) {
        std::fprintf(stderr, "modbus: %s\n", line.c_str());
        std::fflush(stderr);
    };
    Context listener(modbus_new_tcp_pi(modbus.host.c_str(), modbus.port.c_str()));
    const int listening = listener ? modbus_tcp_pi_listen(listener.get(), kMaxClients) : -1;
    if (listening == -1) {
        log("adresu " + modbus.host + ":" + modbus.port + " nelze otevřít (" + modbus_strerror(errno) + ")");
        return 1;
    }
    log("naslouchám na " + modbus.host + ":" + modbus.port);
    while (!stopRequested) {
        pollfd wait{listening, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(kAcceptStep.count())) <= 0)
            continue;
        const int socket = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket == -1)
            continue;
        if (clients >= kMaxClients) {
            close(socket);
            continue;
        }
        ++clients;
        {
            const std::scoped_lock lock(socketsMutex);
            sockets.push_back(socket);
        }
        std::thread(&Server::Serve, this, socket).detach();
    }
    {
        const std::scoped_lock lock(socketsMutex);
        for (const int socket : sockets)
            shutdown(socket, SHUT_RDWR);
    }
    // Each connection's thread ends once its socket is shut down.
    while (clients > 0)
        std::this_thread::sleep_for(10ms);
    close(listening);
    log("konec");
    return 0;
}

} // namespace

int RunModbusServer(const Config& config)
{
    struct sigaction action {
    };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT})
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    Server server(config);
    return server.Run();
}

void ServeConnection(const Config& config, int socket)
{
    Server server(config);
    server.ServeOne(socket);
}

} // namespace Logger
