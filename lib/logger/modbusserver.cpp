#include "modbusserver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sqlite3.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "modbusmap.h"

namespace Logger
{

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{

using ServerLog = std::function<void(const std::string& line)>;

std::atomic<bool> stopRequested = false;

void OnStopSignal(int)
{
    stopRequested = true;
}

// A controller is served however many other connections are opened: a connection must bring a
// whole request soon after it opens, and every request soon after its first byte; when all places
// (or those of its address) are taken, another gives way to the newcomer: one that never asked
// anything first, then one of the address that holds the most, then the one silent longest.
constexpr int kMaxClients = 64;           // connections served at once
constexpr int kMaxPerPeer = 32;           // of them from one address
constexpr seconds kFirstRequestWithin{5}; // from the opening to the first whole request
constexpr seconds kRequestWithin{3};      // from a request's first byte to its last
constexpr seconds kIdleClient{60};        // a connection served before, silent this long, is closed
constexpr milliseconds kRefreshEvery{50}; // the database is read again at most this often
constexpr milliseconds kSignalStep{200};  // how often the server looks at the signals
// New connections taken between two looks at the open ones: fewer than half an address's places,
// so that a newcomer is always looked at for its request before others can push it out.
constexpr int kAcceptEach = kMaxPerPeer / 2 - 1;
constexpr minutes kReportEvery{1};   // closed connections are counted in the log this often
constexpr int kReadFrameLength = 12; // MBAP header (7) and a read's function, start, count
constexpr int kMaxReadBits = 2000;   // quantity limits of functions 2 and 3/4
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

// The latest committed sample of every instrument, read again at most every kRefreshEvery: one
// look at the end of each configured instrument's range of the readings. The connection is
// read-only and holds no read transaction between two refreshes, so the bus processes' writes and
// checkpoints never wait for it.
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
        const auto now = steady_clock::now();
        if (db && now - refreshed < kRefreshEvery)
            return true;
        if (!db && !Open())
            return false;
        if (!ReadNewest()) {
            Close();
            return false;
        }
        refreshed = now;
        return true;
    }

    std::optional<Latest> Find(const std::string& bus, int address)
    {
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
        // A file not yet in the layout of this version (its upgrade under way) is not read.
        const char* sql = "SELECT r.time_ms, r.value, r.flags FROM instruments i JOIN readings r "
                          "ON r.instrument = i.id WHERE i.bus = ? AND i.address = ? "
                          "ORDER BY r.time_ms DESC LIMIT 1";
        if (sqlite3_prepare_v2(db, sql, -1, &newest, nullptr) != SQLITE_OK) {
            Close();
            return false;
        }
        return true;
    }

    void Close()
    {
        sqlite3_finalize(newest);
        newest = nullptr;
        sqlite3_close(db);
        db = nullptr;
    }

    bool ReadNewest()
    {
        // One read transaction for all, so that the instruments are seen at one moment.
        if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        bool ok = true;
        for (const auto& [bus, address] : wanted) {
            sqlite3_reset(newest);
            sqlite3_bind_text(newest, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(newest, 2, address);
            const int step = sqlite3_step(newest);
            if (step == SQLITE_ROW) {
                Latest sample;
                sample.timeMs = sqlite3_column_int64(newest, 0);
                const int flags = sqlite3_column_int(newest, 2);
                if (sqlite3_column_type(newest, 1) != SQLITE_NULL)
                    sample.value = static_cast<float>(sqlite3_column_double(newest, 1));
                sample.relay1 = (flags & 1) != 0;
                sample.relay2 = (flags & 2) != 0;
                sample.state = flags >> 2 == 0   ? SampleState::Measured
                               : flags >> 2 == 1 ? SampleState::NoReply
                                                 : SampleState::BadReply;
                latest[{bus, address}] = sample;
            } else if (step == SQLITE_DONE) {
                latest.erase({bus, address}); // a database made anew
            } else {
                ok = false;
                break;
            }
        }
        sqlite3_reset(newest);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        return ok;
    }

    std::string path;
    std::set<std::pair<std::string, int>> wanted;
    sqlite3* db = nullptr;
    sqlite3_stmt* newest = nullptr;
    steady_clock::time_point refreshed;
    std::map<std::pair<std::string, int>, Latest> latest;
};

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

std::string ListenText(const ModbusConfig& modbus)
{
    const bool v6 = modbus.host.find(':') != std::string::npos;
    return (v6 ? "[" + modbus.host + "]" : modbus.host) + ":" + modbus.port;
}

bool IsLoopback(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ip))
            return ip.s6_addr[12] == 127;
        return IN6_IS_ADDR_LOOPBACK(&ip);
    }
    return false;
}

std::string OpenToNetworkWarning(const ModbusConfig& modbus)
{
    return "varování: port " + ListenText(modbus) +
           " je otevřený do sítě bez přihlášení (Modbus TCP žádné nezná): hodnoty přečte každý, kdo na "
           "port dosáhne; omezte přístup firewallem, nebo naslouchejte na 127.0.0.1";
}

// Why a listening socket could not be had, in the terms of what to do about it.
std::string BindProblem(const ModbusConfig& modbus, int error)
{
    std::string why;
    switch (error) {
    case EADDRINUSE:
        why = "port " + modbus.port +
              " už je obsazen (naslouchá na něm jiný program, nebo už běžící server "
              "Modbus)";
        break;
    case EADDRNOTAVAIL:
        why = "adresa " + modbus.host + " na tomto počítači není";
        break;
    case EACCES:
        why = "port " + modbus.port + " pod 1024 smí otevřít jen root nebo služba s CAP_NET_BIND_SERVICE";
        break;
    default:
        why = "chyba systému";
        break;
    }
    return "adresu " + ListenText(modbus) + " nelze otevřít: " + why + " (" + std::strerror(error) + ")";
}

struct Listening {
    int fd = -1;
    int error = 0;       // of the last address tried, when none could be bound
    std::string problem; // why not, for the log
    bool openToNetwork = false;
};

// The listening socket on the first address the name gives that can be bound.
Listening Listen(const ModbusConfig& modbus)
{
    Listening result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(modbus.host.c_str(), modbus.port.c_str(), &hints, &found);
    if (resolved != 0) {
        result.problem = "adresu " + ListenText(modbus) + " nelze otevřít: jméno " + modbus.host +
                         " nelze přeložit na adresu (" +
                         (resolved == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(resolved)) + ")";
        return result;
    }
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              address->ai_protocol);
        if (fd == -1) {
            result.error = errno;
            continue;
        }
        // A server started again at once binds the port its predecessor's connections still hold.
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd, address->ai_addr, address->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
            result.fd = fd;
            result.openToNetwork = !IsLoopback(address->ai_addr);
            break;
        }
        result.error = errno;
        close(fd);
    }
    freeaddrinfo(found);
    if (result.fd == -1)
        result.problem = BindProblem(modbus, result.error);
    return result;
}

// The peer's address without its port: the key of the limit per address.
std::string PeerOf(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&ip))
            inet_ntop(AF_INET, ip.s6_addr + 12, text, sizeof text);
        else
            inet_ntop(AF_INET6, &ip, text, sizeof text);
    }
    return text;
}

struct Connection {
    int fd = -1;
    std::string peer;
    bool served = false;                  // it has had a whole request
    steady_clock::time_point lastRequest; // its last whole request; its opening before the first
    steady_clock::time_point started;     // the first byte of the request under way
    std::vector<std::uint8_t> bytes;      // of the request under way

    steady_clock::time_point Deadline() const
    {
        auto deadline = lastRequest + (served ? kIdleClient : kFirstRequestWithin);
        if (!bytes.empty())
            deadline = std::min(deadline, started + kRequestWithin);
        return deadline;
    }
};

// The server runs on one thread: every connection is a socket in one poll(), none blocks another.
class Server
{
public:
    Server(const Config& config, ServerLog log)
        : config(config), log(std::move(log)), samples(config.database.path, config.buses),
          context(modbus_new_tcp("127.0.0.1", 502)), // only a holder for each connection's socket
          mapping(modbus_mapping_new(kMapSize, kMapSize, kMapSize, kMapSize))
    {
    }

    int Run();

private:
    enum class Closed { Silent, SlowRequest, Idle, GaveWay, Count };
    void Receive(Connection& connection);
    // False when the connection must end: bytes that are no Modbus TCP request, or a reply not sent.
    bool Answer(Connection& connection, const std::uint8_t* request, int length);
    // The exception for the request, 0 when it can be answered, -1 when it is no request at all.
    int Check(const std::uint8_t* request, int length, const BusConfig*& bus) const;
    void Fill(const BusConfig& bus, int function, int start, int count);
    void Accept(int listening);
    void Close(Connection& connection, std::optional<Closed> why);
    void Report(bool now);

    const Config& config;
    ServerLog log;
    LatestSamples samples;
    Context context;
    Mapping mapping;
    std::vector<Connection> connections;
    std::map<std::string, int> perPeer; // open connections by address
    std::array<std::int64_t, std::size_t(Closed::Count)> closed{};
    steady_clock::time_point reported = steady_clock::now();
};

int Server::Check(const std::uint8_t* request, int length, const BusConfig*& bus) const
{
    const int unit = request[6];
    const int function = request[7];
    const bool read = function == MODBUS_FC_READ_DISCRETE_INPUTS ||
                      function == MODBUS_FC_READ_HOLDING_REGISTERS ||
                      function == MODBUS_FC_READ_INPUT_REGISTERS;
    // A read of another length than its own is no request; it says nothing of where the next starts.
    if (read && length != kReadFrameLength)
        return -1;
    if (unit < 1 || unit > static_cast<int>(config.buses.size()))
        return MODBUS_EXCEPTION_GATEWAY_PATH; // no bus behind this unit id
    bus = &config.buses[unit - 1];
    if (!read)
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

void Server::Fill(const BusConfig& bus, int function, int start, int count)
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

bool Server::Answer(Connection& connection, const std::uint8_t* request, int length)
{
    const BusConfig* bus = nullptr;
    int exception = Check(request, length, bus);
    if (exception == -1)
        return false;
    if (exception == 0) {
        if (samples.Refresh())
            Fill(*bus, request[7], (request[8] << 8) | request[9], (request[10] << 8) | request[11]);
        else
            exception = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE; // the database cannot be read
    }
    // A reply goes whole into the socket's buffer or not at all: a client that reads none of its
    // replies is ended once that buffer is full, never waited for.
    modbus_set_socket(context.get(), connection.fd);
    const int sent = exception ? modbus_reply_exception(context.get(), request, exception)
                               : modbus_reply(context.get(), request, length, mapping.get());
    modbus_set_socket(context.get(), -1);
    return sent != -1;
}

void Server::Receive(Connection& connection)
{
    std::uint8_t chunk[1024];
    const ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
    if (got == -1 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        Close(connection, std::nullopt); // closed by the client
        return;
    }
    const auto now = steady_clock::now();
    if (connection.bytes.empty())
        connection.started = now;
    connection.bytes.insert(connection.bytes.end(), chunk, chunk + got);
    std::vector<std::uint8_t>& bytes = connection.bytes;
    std::size_t used = 0;
    // Every whole request that came, in order; a client may send several before reading a reply.
    while (bytes.size() - used >= 7) {
        const std::uint8_t* request = bytes.data() + used;
        const int length = 6 + ((request[4] << 8) | request[5]);
        // Protocol 0 and a length that holds a function code within the largest frame: otherwise the
        // bytes are no Modbus TCP and the stream cannot be trusted after them.
        if (request[2] != 0 || request[3] != 0 || length < 8 || length > MODBUS_TCP_MAX_ADU_LENGTH) {
            Close(connection, std::nullopt);
            return;
        }
        if (bytes.size() - used < std::size_t(length))
            break;
        if (!Answer(connection, request, length)) {
            Close(connection, std::nullopt);
            return;
        }
        used += std::size_t(length);
        connection.served = true;
        connection.lastRequest = now;
        connection.started = now;
    }
    bytes.erase(bytes.begin(), bytes.begin() + long(used));
}

void Server::Close(Connection& connection, std::optional<Closed> why)
{
    close(connection.fd);
    connection.fd = -1;
    if (const auto held = perPeer.find(connection.peer); held != perPeer.end() && --held->second == 0)
        perPeer.erase(held);
    if (why)
        ++closed[std::size_t(*why)];
}

// Each new connection is served; where the places are taken, another gives way to it.
void Server::Accept(int listening)
{
    // A few at a time: a flood of connections never keeps the served ones waiting for their replies.
    for (int i = 0; i < kAcceptEach; ++i) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd =
            accept4(listening, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd == -1)
            return;
        Connection connection;
        connection.fd = fd;
        connection.peer = PeerOf(address);
        connection.lastRequest = steady_clock::now();
        // Full: one that never asked anything gives way before one that was served, whatever its
        // address; among those alike, one of the address that holds the most such, then the
        // oldest. A controller's new connection is not pushed out for its served one's sake.
        const auto held = perPeer.find(connection.peer);
        const bool peerFull = held != perPeer.end() && held->second >= kMaxPerPeer;
        if (peerFull || connections.size() >= std::size_t(kMaxClients)) {
            std::map<std::string, int> silentPerPeer;
            for (const Connection& other : connections)
                silentPerPeer[other.peer] += !other.served;
            const auto key = [&](const Connection& other) {
                const int alike = other.served ? perPeer.at(other.peer) : silentPerPeer.at(other.peer);
                return std::tuple(other.served, -alike, other.lastRequest);
            };
            Connection* first = nullptr;
            for (Connection& other : connections)
                if ((!peerFull || other.peer == connection.peer) && (!first || key(other) < key(*first)))
                    first = &other;
            Close(*first, Closed::GaveWay);
            std::erase_if(connections, [](const Connection& other) { return other.fd == -1; });
        }
        // A request already there is answered at once: a client that connects and asks at once is
        // served before the connections behind it in the queue can push it out.
        ++perPeer[connection.peer];
        connections.push_back(std::move(connection));
        Receive(connections.back());
        if (connections.back().fd == -1)
            connections.pop_back();
    }
}

// What was closed by the server's limits, once in a while: a crowded port shows in the log without
// a line for every connection.
void Server::Report(bool now)
{
    if (!now && steady_clock::now() - reported < kReportEvery)
        return;
    reported = steady_clock::now();
    if (std::all_of(closed.begin(), closed.end(), [](std::int64_t count) { return count == 0; }))
        return;
    const auto count = [this](Closed why) { return std::to_string(closed[std::size_t(why)]); };
    log("zavřená spojení: " + count(Closed::Silent) + " bez celého požadavku do " +
        std::to_string(kFirstRequestWithin.count()) + " s, " + count(Closed::SlowRequest) +
        " s požadavkem nedokončeným do " + std::to_string(kRequestWithin.count()) + " s, " +
        count(Closed::Idle) + " nečinných přes " + std::to_string(kIdleClient.count()) + " s, " +
        count(Closed::GaveWay) + " uvolněných pro nová (nejvýš " + std::to_string(kMaxClients) +
        " spojení, z jedné adresy " + std::to_string(kMaxPerPeer) + ")");
    closed.fill(0);
}

int Server::Run()
{
    const ModbusConfig& modbus = config.modbus;
    if (!context || !mapping) {
        log("nedostatek paměti");
        return 1;
    }
    const Listening listening = Listen(modbus);
    if (listening.fd == -1) {
        log(listening.problem);
        return 1;
    }
    log("naslouchám na " + ListenText(modbus));
    if (listening.openToNetwork)
        log(OpenToNetworkWarning(modbus));
    std::vector<pollfd> waits;
    while (!stopRequested) {
        const auto now = steady_clock::now();
        auto wake = now + kSignalStep;
        waits.assign(1, pollfd{listening.fd, POLLIN, 0});
        for (const Connection& connection : connections) {
            waits.push_back(pollfd{connection.fd, POLLIN, 0});
            wake = std::min(wake, connection.Deadline());
        }
        const auto timeout = duration_cast<milliseconds>(wake - now) + 1ms;
        if (poll(waits.data(), waits.size(), int(std::clamp(timeout, 0ms, kSignalStep).count())) == -1 &&
            errno != EINTR)
            break;
        for (std::size_t i = 0; i < connections.size(); ++i)
            if (waits[i + 1].revents != 0)
                Receive(connections[i]);
        const auto after = steady_clock::now();
        for (Connection& connection : connections)
            if (connection.fd != -1 && after >= connection.Deadline())
                Close(connection, !connection.bytes.empty() && after >= connection.started + kRequestWithin
                                      ? Closed::SlowRequest
                                  : connection.served ? Closed::Idle
                                                      : Closed::Silent);
        std::erase_if(connections, [](const Connection& connection) { return connection.fd == -1; });
        if (waits[0].revents != 0)
            Accept(listening.fd);
        Report(false);
    }
    for (Connection& connection : connections)
        Close(connection, std::nullopt);
    close(listening.fd);
    Report(true);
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
    const ServerLog log = [](const std::string& line) {
        std::fprintf(stderr, "modbus: %s\n", line.c_str());
        std::fflush(stderr);
    };
    Server server(config, log);
    return server.Run();
}

ListenProbe ProbeModbusListen(const ModbusConfig& modbus)
{
    ListenProbe probe;
    const Listening listening = Listen(modbus);
    if (listening.fd != -1) {
        close(listening.fd);
        if (listening.openToNetwork)
            probe.warning = OpenToNetworkWarning(modbus);
    } else if (listening.error == EACCES && geteuid() != 0) {
        // The service has the right to a low port; the user checking the file may not.
        probe.warning = "poznámka: " + listening.problem + "; služba rk35e-logger-modbus to právo má";
    } else {
        probe.error = listening.problem;
    }
    return probe;
}

} // namespace Logger
