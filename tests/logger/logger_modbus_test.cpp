// The logger's Modbus TCP server among real parts: veltor-sim on pseudo-terminals, the real logger
// storing its samples, mbpoll as the plant's controller, and frames written byte by byte as the
// Modbus application protocol lays them out.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "loggerrig.h"
#include "samplestore.h"
#include "simulator.h"

namespace
{

constexpr int kPatienceMs = 20000;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// mbpoll's reading, one value per reference: "[80]: \t12.5".
std::map<int, QString> Mbpoll(int port, const QStringList& options)
{
    QProcess process;
    process.start("mbpoll", QStringList{"-1", "-0", "-p", QString::number(port), "-o", "2"} + options +
                                QStringList{"127.0.0.1"});
    process.waitForFinished(10000);
    std::map<int, QString> values;
    static const QRegularExpression line(R"(^\[(\d+)\]:\s+(\S+))");
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    for (const QString& text : output.split('\n'))
        if (const auto match = line.match(text); match.hasMatch())
            values[match.captured(1).toInt()] = match.captured(2);
    if (values.empty())
        ADD_FAILURE() << "mbpoll " << options.join(' ').toStdString() << ":\n"
                      << output.toStdString() << process.readAllStandardError().toStdString();
    return values;
}

// A connection of the test's own on loopback.
class Client
{
public:
    explicit Client(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd); }
    bool Connected() const { return connected; }
    int Fd() const { return fd; }
    bool Send(const Bytes& bytes)
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // What comes within the time: as many bytes as wanted, fewer when the server closes or is silent.
    Bytes Receive(std::size_t wanted, int timeoutMs = 3000)
    {
        Bytes bytes;
        while (bytes.size() < wanted) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, timeoutMs) <= 0)
                break;
            std::uint8_t buffer[512];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, wanted - bytes.size()), 0);
            if (got <= 0)
                break;
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }
    // True when the server closed the connection within the time: the end of the stream, or a
    // reset when bytes it never read were still waiting.
    bool ClosedByServer()
    {
        pollfd wait{fd, POLLIN, 0};
        std::uint8_t byte;
        if (::poll(&wait, 1, 3000) != 1)
            return false;
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        return got == 0 || (got == -1 && errno == ECONNRESET);
    }

private:
    int fd = -1;
    bool connected = false;
};

// A Modbus TCP frame: transaction id, protocol 0, length, unit id, then the PDU.
Bytes Frame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu)
{
    const auto length = static_cast<std::uint16_t>(pdu.size() + 1);
    Bytes frame;
    frame.reserve(7 + pdu.size());
    for (const std::uint8_t byte :
         {std::uint8_t(transaction >> 8), std::uint8_t(transaction), std::uint8_t(0), std::uint8_t(0),
          std::uint8_t(length >> 8), std::uint8_t(length), unit})
        frame.push_back(byte);
    for (const std::uint8_t byte : pdu)
        frame.push_back(byte);
    return frame;
}

Bytes Read(std::uint8_t function, std::uint16_t start, std::uint16_t count)
{
    return {function, std::uint8_t(start >> 8), std::uint8_t(start), std::uint8_t(count >> 8),
            std::uint8_t(count)};
}

class ModbusServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        mqttPort = FreeLoopbackPort(); // nothing listens there: the samples wait in the database
        modbusPort = FreeLoopbackPort();
    }

    QString Path(const QString& name) const { return folder.path() + "/" + name; }

    QString WriteConfig(const QString& buses, const QString& modbus, const QString& database,
                        const QString& name = "logger.ini")
    {
        const QString text = QStringLiteral("[mqtt]\nhost=127.0.0.1\nport=%1\nclient_id=tst-modbus\n"
                                            "[database]\npath=%2\n[modbus]\n%3\n%4")
                                 .arg(mqttPort)
                                 .arg(database, modbus, buses);
        QFile file(Path(name));
        file.open(QIODevice::WriteOnly);
        file.write(text.toUtf8());
        return Path(name);
    }

    std::unique_ptr<LoggerProcess> StartServer(const QString& config)
    {
        auto server = std::make_unique<LoggerProcess>(QStringList{"--config", config, "--modbus"});
        EXPECT_TRUE(server->Start());
        EXPECT_TRUE(server->WaitForLog("naslouchám", kPatienceMs)) << server->Log().toStdString();
        return server;
    }

    // A database of the logger's layout (made by its store) with the given rows, written by SQLite
    // of the test's own into the view of the previous version's columns.
    void MakeDatabase(const QString& path, const QString& rows)
    {
        {
            const Logger::SampleStore store(path.toStdString());
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        const QString sql = rows;
        ASSERT_EQ(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }

    QTemporaryDir folder;
    int mqttPort = 0;
    int modbusPort = 0;
};

// Two buses polled by the running logger (its parent starts both and the server): mbpoll reads
// every instrument's value, state, age and relays as veltor-sim sent them, in both word orders.
TEST_F(ModbusServer, MbpollReadsTheValuesTheSimulatorSentThroughTheLogger)
{
    Simulator busA({"--link", Path("busA"), "--verbose", "--address", "5", "--address", "35", "--set",
                    "5:value=123.25", "--set", "35:value=-7.5"});
    Simulator busB({"--link", Path("busB"), "--verbose", "--address", "7", "--set", "7:silent"});
    ASSERT_FALSE(busA.DevicePath().isEmpty());
    ASSERT_FALSE(busB.DevicePath().isEmpty());
    const QString buses =
        QStringLiteral("[bus.lineA]\ndevice=%1\nperiod=0.5\ninstruments=5:Kotel 1, 35:Kotel 2\n"
                       "[bus.lineB]\ndevice=%2\nperiod=0.5\ninstruments=7:Pec\n")
            .arg(Path("busA"), Path("busB"));
    const QString config =
        WriteConfig(buses, QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort), Path("samples.db"));
    LoggerProcess logger({"--config", config});
    ASSERT_TRUE(logger.Start());

    // The simulator's own replies are the reference.
    QString dump;
    const auto lastReply = [&](int address) -> std::optional<SimReply> {
        dump += busA.Errors();
        std::optional<SimReply> last;
        for (const SimReply& reply : MeasurementReplies(dump))
            if (reply.address == address)
                last = reply;
        return last;
    };
    ASSERT_TRUE(WaitFor([&] { return lastReply(5) && lastReply(35); }, kPatienceMs))
        << logger.Log().toStdString();
    // Unit 2's instrument never answers: its state becomes "no reply" once the logger gave up on it.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Mbpoll(modbusPort, {"-a", "2", "-t3", "-r", "114"})[114] == "2";
        },
        kPatienceMs))
        << logger.Log().toStdString();

    for (const int address : {5, 35}) {
        SCOPED_TRACE(address);
        const SimReply sent = *lastReply(address);
        const int base = address * 16;
        auto value = Mbpoll(modbusPort, {"-a", "1", "-B", "-t3:float", "-r", QString::number(base)});
        EXPECT_EQ(value[base].toFloat(), sent.value);
        // Holding registers read the same.
        value = Mbpoll(modbusPort, {"-a", "1", "-B", "-t4:float", "-r", QString::number(base)});
        EXPECT_EQ(value[base].toFloat(), sent.value);
        const auto words = Mbpoll(modbusPort, {"-a", "1", "-t3", "-r", QString::number(base + 2), "-c", "2"});
        EXPECT_EQ(words.at(base + 2), "1");       // measured
        EXPECT_LE(words.at(base + 3).toInt(), 2); // age in seconds: read every half second
        const auto relays = Mbpoll(modbusPort, {"-a", "1", "-t1", "-r", QString::number(base), "-c", "2"});
        EXPECT_EQ(relays.at(base), (sent.status & 1) ? "1" : "0");
        EXPECT_EQ(relays.at(base + 1), (sent.status & 2) ? "1" : "0");
    }
    const auto silent = Mbpoll(modbusPort, {"-a", "2", "-B", "-t3:float", "-r", "112"});
    EXPECT_EQ(silent.at(112), "nan");

    // The other word order, from a second server on the same database while the logger writes.
    const int lowPort = FreeLoopbackPort();
    const QString lowFirst =
        WriteConfig(buses, QStringLiteral("listen=127.0.0.1:%1\nword_order=low_first").arg(lowPort),
                    Path("samples.db"), "low.ini");
    auto second = StartServer(lowFirst);
    const auto swapped = Mbpoll(lowPort, {"-a", "1", "-t3:float", "-r", "80"});
    EXPECT_EQ(swapped.at(80).toFloat(), lastReply(5)->value);
    EXPECT_TRUE(second->Terminate(kPatienceMs)) << second->Log().toStdString();
    EXPECT_TRUE(logger.Terminate(kPatienceMs)) << logger.Log().toStdString();
}

// Every request the server cannot answer gets its exception, and the connection goes on.
TEST_F(ModbusServer, EveryRefusedRequestGetsItsException)
{
    MakeDatabase(Path("samples.db"),
                 "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                 "VALUES (0, 'a', 5, 1.5, 1, 0, 'measured');");
    const QString config =
        WriteConfig("[bus.a]\ndevice=/dev/null\ninstruments=5:A, 6:B\n"
                    "[bus.b]\ndevice=/dev/zero\ninstruments=9:C\n",
                    QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort), Path("samples.db"));
    auto server = StartServer(config);

    struct Case {
        const char* what;
        std::uint8_t unit;
        Bytes pdu;
        std::uint8_t exception;
    };
    const std::vector<Case> cases = {
        {"read coils", 1, Read(0x01, 80, 1), 0x01},
        {"write single coil", 1, {0x05, 0, 80, 0xFF, 0}, 0x01},
        {"write single register", 1, {0x06, 0, 80, 0, 1}, 0x01},
        {"write multiple coils", 1, {0x0F, 0, 80, 0, 2, 1, 0x03}, 0x01},
        {"write multiple registers", 1, {0x10, 0, 80, 0, 1, 2, 0, 1}, 0x01},
        {"mask write register", 1, {0x16, 0, 80, 0, 0, 0, 0}, 0x01},
        {"read/write registers", 1, {0x17, 0, 80, 0, 1, 0, 80, 0, 1, 2, 0, 1}, 0x01},
        {"device identification", 1, {0x2B, 0x0E, 0x01, 0x00}, 0x01},
        {"no registers", 1, Read(0x04, 80, 0), 0x03},
        {"126 registers", 1, Read(0x04, 80, 126), 0x03},
        {"2001 inputs", 1, Read(0x02, 80, 2001), 0x03},
        {"instrument not on the bus", 1, Read(0x04, 7 * 16, 2), 0x02},
        {"instrument of another bus", 1, Read(0x04, 9 * 16, 2), 0x02},
        {"past the instrument's block", 1, Read(0x04, 6 * 16 + 15, 2), 0x02},
        {"inputs past the map", 1, Read(0x02, 65535, 1), 0x02},
        {"last register", 1, Read(0x03, 65535, 1), 0x02},
        {"unit 0", 0, Read(0x04, 80, 2), 0x0A},
        {"unit after the last bus", 3, Read(0x04, 80, 2), 0x0A},
        {"unit 255", 255, Read(0x04, 80, 2), 0x0A},
    };
    Client client(modbusPort);
    ASSERT_TRUE(client.Connected());
    std::uint16_t transaction = 1;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        ASSERT_TRUE(client.Send(Frame(transaction, test.unit, test.pdu)));
        const Bytes expected =
            Frame(transaction, test.unit, {std::uint8_t(test.pdu[0] | 0x80), test.exception});
        EXPECT_EQ(client.Receive(expected.size() + 1, 300), expected); // and nothing more
        ++transaction;
    }
    // Still in step: two blocks of the bus in one read, the second never sampled.
    ASSERT_TRUE(client.Send(Frame(77, 1, Read(0x04, 80, 20))));
    const Bytes reply = client.Receive(9 + 40);
    ASSERT_EQ(reply.size(), 9u + 40u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9), Bytes({0, 77, 0, 0, 0, 43, 1, 0x04, 40}));
    EXPECT_EQ(Bytes(reply.begin() + 9, reply.begin() + 17), Bytes({0x3F, 0xC0, 0, 0, 0, 1, 0xFF, 0xFF}))
        << "1.5, measured, older than 65535 s";
    EXPECT_EQ(Bytes(reply.begin() + 9 + 32, reply.begin() + 9 + 40),
              Bytes({0x7F, 0xC0, 0, 0, 0, 0, 0xFF, 0xFF}))
        << "instrument 6: NaN, no sample yet";

    // A database that cannot be read (a file that is no database): the server's failure, for every
    // unit.
    QDir(folder.path()).mkpath("damaged");
    {
        QFile damaged(Path("damaged/samples.db"));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
        damaged.write(QByteArray(4096, 'x'));
    }
    const QString broken = WriteConfig("[bus.a]\ndevice=/dev/null\ninstruments=5:A\n",
                                       QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort),
                                       Path("damaged/samples.db"), "broken.ini");
    ASSERT_TRUE(server->Terminate(kPatienceMs)) << server->Log().toStdString();
    server = StartServer(broken);
    Client second(modbusPort);
    ASSERT_TRUE(second.Send(Frame(9, 1, Read(0x04, 80, 2))));
    EXPECT_EQ(second.Receive(9 + 1, 2000), Frame(9, 1, {0x84, 0x04}));
    EXPECT_TRUE(server->Terminate(kPatienceMs)) << server->Log().toStdString();
}

// Bytes that are no Modbus frame end only their own connection; many clients at once are served.
TEST_F(ModbusServer, GarbageEndsOnlyItsConnectionAndManyClientsAreServed)
{
    MakeDatabase(Path("samples.db"),
                 QStringLiteral("INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                                "VALUES (%1, 'a', 5, 42.0, 0, 1, 'measured');")
                     .arg(QDateTime::currentMSecsSinceEpoch()));
    const QString config =
        WriteConfig("[bus.a]\ndevice=/dev/null\ninstruments=5:A\n",
                    QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort), Path("samples.db"));
    auto server = StartServer(config);

    Bytes random(300);
    std::uint32_t state = 12345;
    for (auto& byte : random)
        byte = std::uint8_t((state = state * 1103515245 + 12345) >> 16);
    const std::vector<std::pair<const char*, Bytes>> garbage = {
        {"text",
         {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', '\r', '\n'}},
        {"random bytes", random},
        {"another protocol id", {0, 1, 0, 7, 0, 6, 1, 0x04, 0, 80, 0, 2}},
        {"length shorter than the frame", {0, 1, 0, 0, 0, 2, 1, 0x04, 0, 80, 0, 2}},
        {"length past the largest frame", {0, 1, 0, 0, 0xFF, 0xFF, 1, 0x2B, 0x0E}},
    };
    // One idle connection held open all along must not stop the others.
    Client idle(modbusPort);
    ASSERT_TRUE(idle.Connected());
    for (const auto& [what, bytes] : garbage) {
        SCOPED_TRACE(what);
        Client client(modbusPort);
        ASSERT_TRUE(client.Connected());
        client.Send(bytes);
        EXPECT_TRUE(client.ClosedByServer());
        const auto values = Mbpoll(modbusPort, {"-a", "1", "-B", "-t3:float", "-r", "80"});
        EXPECT_EQ(values.count(80) ? values.at(80) : "", "42");
    }
    // A frame cut short, the connection then closed: the next client is served.
    {
        Client cut(modbusPort);
        cut.Send({0, 1, 0, 0, 0, 6, 1, 0x04});
    }

    // Twenty clients connected at once, each with its request in before any answer is read.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<Client>(modbusPort));
        ASSERT_TRUE(clients.back()->Connected());
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(clients[i]->Send(Frame(std::uint16_t(i), 1, Read(0x02, 80, 2))));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clients[i]->Receive(10), Bytes({0, std::uint8_t(i), 0, 0, 0, 4, 1, 0x02, 1, 0x02}));
    }
    EXPECT_TRUE(server->Terminate(kPatienceMs)) << server->Log().toStdString();
}

// A server on a database whose instrument 5 of bus a measured 42.0 just now.
class ModbusLimits : public ModbusServer
{
protected:
    std::unique_ptr<LoggerProcess> StartWith42()
    {
        const QString database = Path(QStringLiteral("samples%1.db").arg(++databases));
        MakeDatabase(
            database,
            QStringLiteral("INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                           "VALUES (%1, 'a', 5, 42.0, 0, 1, 'measured');")
                .arg(QDateTime::currentMSecsSinceEpoch()));
        return StartServer(WriteConfig("[bus.a]\ndevice=/dev/null\ninstruments=5:A\n",
                                       QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort), database));
    }
    int databases = 0;

    void CrowdedPort(bool fromController);

    // The read of instrument 5's value, and the reply it must get: 42.0 is 0x42280000.
    const Bytes request = Frame(1, 1, Read(0x04, 80, 2));
    const Bytes reply = {0, 1, 0, 0, 0, 7, 1, 0x04, 4, 0x42, 0x28, 0, 0};
};

// Each limit of a connection against the clock: one that never asks anything is closed 5 s after
// it opened, one whose request trickles in a byte at a time is closed 3 s after its first byte
// without a reply, and one that was served stays open while silent past both.
TEST_F(ModbusLimits, SilentAndSlowConnectionsAreClosedServedOnesStayOpen)
{
    auto server = StartWith42();
    Client served(modbusPort);
    ASSERT_TRUE(served.Send(request));
    ASSERT_EQ(served.Receive(reply.size()), reply);

    const auto opened = Clock::now();
    Client silent(modbusPort);
    Client slow(modbusPort);
    ASSERT_TRUE(silent.Connected() && slow.Connected());
    std::optional<Clock::duration> silentFor;
    std::optional<Clock::duration> slowFor; // from its first byte
    Bytes slowGot;
    std::size_t slowSent = 0;
    auto nextByte = Clock::now();
    Clock::time_point firstByte;
    while ((!silentFor || !slowFor) && Clock::now() - opened < 30s) {
        if (!slowFor && slowSent < request.size() && Clock::now() >= nextByte) {
            if (slowSent == 0)
                firstByte = Clock::now();
            slow.Send({request[slowSent++]});
            nextByte += 400ms;
        }
        pollfd waits[2] = {{silentFor ? -1 : silent.Fd(), POLLIN, 0}, {slowFor ? -1 : slow.Fd(), POLLIN, 0}};
        ::poll(waits, 2, 50);
        std::uint8_t buffer[64];
        if (waits[0].revents != 0 && ::recv(silent.Fd(), buffer, sizeof buffer, 0) <= 0)
            silentFor = Clock::now() - opened;
        if (waits[1].revents != 0) {
            const ssize_t got = ::recv(slow.Fd(), buffer, sizeof buffer, 0);
            if (got > 0)
                slowGot.insert(slowGot.end(), buffer, buffer + got);
            else
                slowFor = Clock::now() - firstByte;
        }
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    ASSERT_TRUE(silentFor) << "a connection that never asked was kept 30 s";
    ASSERT_TRUE(slowFor) << "a request trickling in was waited for 30 s";
    EXPECT_GE(*silentFor, 5s) << duration_cast<milliseconds>(*silentFor).count() << " ms";
    EXPECT_GE(*slowFor, 3s) << duration_cast<milliseconds>(*slowFor).count() << " ms";
    EXPECT_LT(slowSent, request.size()) << "the slow request was closed only after its last byte";
    EXPECT_TRUE(slowGot.empty()) << "a request never completed got a reply";
    // Silent for more than 5 s since its request: still served.
    ASSERT_TRUE(served.Send(request));
    EXPECT_EQ(served.Receive(reply.size()), reply);
    EXPECT_TRUE(server->Terminate(kPatienceMs)) << server->Log().toStdString();
}

namespace
{

struct AttackCounts {
    std::atomic<int> opened = 0;
    std::atomic<int> closedByServer = 0;
    std::atomic<int> slowClosed = 0;
};

// Idle connections that never ask anything, each opened again the moment the server closes it, and
// a slowloris that sends a request a byte every 300 ms, opened again too; until `stop`, and at most
// 50,000 connections in all. They come from 10 loopback addresses other than the controller's
// 127.0.0.1, 50 from each: more than the server's places, and more than one address may hold;
// with `fromController`, every other one from 127.0.0.1 itself.
void Attack(int port, int idleCount, bool fromController, const std::atomic<bool>& stop, AttackCounts& counts)
{
    const auto open = [&](const std::string& from) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server); // under way: EINPROGRESS
        ++counts.opened;
        return fd;
    };
    struct Attacker {
        int fd;
        std::string from;
    };
    std::vector<Attacker> attackers;
    for (int i = 0; i < idleCount; ++i) {
        const std::string from =
            fromController && i % 2 == 0 ? std::string("127.0.0.1") : "127.0.0." + std::to_string(2 + i % 10);
        attackers.push_back({open(from), from});
    }
    const Bytes request = Frame(9, 1, Read(0x04, 80, 2));
    Attacker slow{open("127.0.0.2"), "127.0.0.2"};
    std::size_t slowSent = 0;
    auto nextByte = Clock::now();
    std::vector<pollfd> waits;
    while (!stop) {
        if (Clock::now() >= nextByte) {
            ::send(slow.fd, &request[slowSent % request.size()], 1, MSG_NOSIGNAL);
            ++slowSent;
            nextByte += 300ms;
        }
        waits.clear();
        for (const Attacker& attacker : attackers)
            waits.push_back({attacker.fd, POLLIN, 0});
        waits.push_back({slow.fd, POLLIN, 0});
        ::poll(waits.data(), waits.size(), 20);
        const bool more = counts.opened < 50000;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (waits[i].revents == 0)
                continue;
            std::uint8_t buffer[64];
            const ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, 0);
            if (got > 0 || (got == -1 && errno == EAGAIN))
                continue; // nothing is ever answered to these; a reply would be a fault found below
            Attacker& attacker = i < attackers.size() ? attackers[i] : slow;
            ::close(attacker.fd);
            ++(i < attackers.size() ? counts.closedByServer : counts.slowClosed);
            attacker.fd = more ? open(attacker.from) : -1;
            if (&attacker == &slow)
                slowSent = 0;
        }
    }
    for (const Attacker& attacker : attackers)
        ::close(attacker.fd);
    ::close(slow.fd);
}

} // namespace

// A crowded port, as a scanner or a broken client makes it: 500 idle connections from other
// addresses, opened again the moment the server closes them, and a slowloris, for 15 s. A controller
// polling every 100 ms on its connection (libmodbus, as a PLC's driver) and mbpoll connecting anew
// every second get every read, with its value. With half the flood from the controller's own
// address, its open connection, once served, still gets every read (a new connection from there
// may be pushed out before its request is in, so mbpoll is left out of that case).
TEST_F(ModbusLimits, ControllerIsServedBeside500IdleConnectionsAndASlowloris)
{
    for (const bool fromController : {false, true})
        CrowdedPort(fromController);
}

void ModbusLimits::CrowdedPort(bool fromController)
{
    SCOPED_TRACE(fromController ? "half the flood from the controller's address"
                                : "flood from other addresses");
    auto server = StartWith42();
    std::atomic<bool> stop = false;
    AttackCounts counts;
    std::thread attack([&] { Attack(modbusPort, 500, fromController, stop, counts); });
    const auto stopAttack = [&] {
        stop = true;
        if (attack.joinable())
            attack.join();
    };
    // Ended however this ends.
    const std::unique_ptr<std::thread, std::function<void(std::thread*)>> stopper(
        &attack, [&](std::thread*) { stopAttack(); });
    // The flood is there before the controller connects.
    ASSERT_TRUE(WaitFor([&] { return counts.opened >= 501; }, kPatienceMs));

    modbus_t* plc = modbus_new_tcp("127.0.0.1", modbusPort);
    ASSERT_NE(plc, nullptr);
    modbus_set_slave(plc, 1);               // unit id 1: bus a
    modbus_set_response_timeout(plc, 5, 0); // generous: the machine may be loaded
    if (modbus_connect(plc) == -1) {
        stopAttack();
        modbus_free(plc);
        FAIL() << "the controller could not connect: " << modbus_strerror(errno);
    }
    int plcReads = 0;
    int mbpollReads = 0;
    std::vector<std::string> failures;
    const auto start = Clock::now();
    auto nextPoll = start;
    auto nextMbpoll = start;
    while (Clock::now() - start < 15s) {
        std::uint16_t registers[2] = {};
        if (modbus_read_input_registers(plc, 80, 2, registers) != 2)
            failures.push_back(std::string("libmodbus: ") + modbus_strerror(errno));
        else if (registers[0] != 0x4228 || registers[1] != 0)
            failures.push_back("libmodbus: wrong value");
        else
            ++plcReads;
        if (!fromController && Clock::now() >= nextMbpoll) {
            QProcess mbpoll;
            mbpoll.start("mbpoll", {"-1", "-0", "-p", QString::number(modbusPort), "-o", "5", "-a", "1", "-B",
                                    "-t3:float", "-r", "80", "127.0.0.1"});
            mbpoll.waitForFinished(kPatienceMs);
            const QString output = QString::fromUtf8(mbpoll.readAll());
            if (output.contains(QRegularExpression(R"(\[80\]:\s+42\s)")))
                ++mbpollReads;
            else
                failures.push_back("mbpoll: " + output.toStdString());
            nextMbpoll += 1s;
        }
        nextPoll += 100ms; // the controller's own pace
        std::this_thread::sleep_until(nextPoll);
    }
    modbus_close(plc);
    modbus_free(plc);
    stopAttack();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
    EXPECT_GT(plcReads, 0);
    EXPECT_EQ(mbpollReads > 0, !fromController);
    // The flood went on all along: the server kept closing idle connections, and the slowloris each
    // time before its request was whole.
    EXPECT_GT(counts.closedByServer, 500);
    EXPECT_GE(counts.slowClosed, 2);
    std::cout << "controller reads " << plcReads << ", mbpoll reads " << mbpollReads
              << ", attack connections " << counts.opened << ", closed by the server "
              << counts.closedByServer << " + slowloris " << counts.slowClosed << "\n";
    EXPECT_TRUE(server->Terminate(kPatienceMs)) << server->Log().toStdString();
    // The log counts what was closed, without a line for each.
    EXPECT_TRUE(server->Log().contains("uvolněných pro nová")) << server->Log().toStdString();
    EXPECT_LT(server->Log().count(QChar(10)), 20) << server->Log().toStdString();
}

// What the server cannot open is found by --check and named, and an address open to the network
// passes with a warning. With every bus in its process (the parent), a taken port is the Modbus
// server's failure, never a bus's, and ends the logger with status 1 at its stop.
TEST_F(ModbusServer, CheckNamesAnAddressThatCannotBeOpenedAndTheLoggerFailsWithIt)
{
    // The port taken by a listener of the test's own.
    Client probe(modbusPort); // nothing there yet: refused
    ASSERT_FALSE(probe.Connected());
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(modbusPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    const int freePort = FreeLoopbackPort();

    struct Case {
        QString listen;
        int status;
        QString said; // on standard output or error
        bool warned;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("127.0.0.1:%1").arg(modbusPort), 1,
         "port " + QString::number(modbusPort) + " už je obsazen", false},
        {"nosuchhost.invalid:1502", 1, "jméno nosuchhost.invalid nelze přeložit na adresu", false},
        {QStringLiteral("0.0.0.0:%1").arg(freePort), 0, "je v pořádku", true},
        {QStringLiteral("127.0.0.1:%1").arg(freePort), 0, "je v pořádku", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.listen.toStdString());
        const QString config = WriteConfig("[bus.a]\ndevice=/dev/null\ninstruments=5:A\n",
                                           "listen=" + test.listen, Path("samples.db"));
        QProcess check;
        check.start(RK35E_LOGGER, {"--config", config, "--check"});
        ASSERT_TRUE(check.waitForFinished(kPatienceMs));
        const QString output =
            QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
        EXPECT_EQ(check.exitCode(), test.status) << output.toStdString();
        EXPECT_TRUE(output.contains(test.said)) << output.toStdString();
        EXPECT_FALSE(output.contains("Connection refused")) << output.toStdString();
        EXPECT_EQ(output.contains("otevřený do sítě bez přihlášení"), test.warned) << output.toStdString();
    }

    const QString config =
        WriteConfig(QStringLiteral("[bus.a]\ndevice=%1\nperiod=0.5\ninstruments=5:A\n").arg(Path("gone")),
                    QStringLiteral("listen=127.0.0.1:%1").arg(modbusPort), Path("samples.db"));
    LoggerProcess logger({"--config", config});
    ASSERT_TRUE(logger.Start());
    EXPECT_TRUE(logger.WaitForLog("modbus: server Modbus skončil se stavem 1 5× po sobě, vzdávám to", 90000))
        << logger.Log().toStdString();
    // The bus polls on meanwhile.
    EXPECT_TRUE(WaitFor([&] { return ReadDatabase(Path("samples.db")).size() >= 3; }, kPatienceMs));
    ::kill(pid_t(logger.Pid()), SIGTERM);
    EXPECT_EQ(logger.Wait(kPatienceMs), 1) << logger.Log().toStdString();
    EXPECT_FALSE(logger.Log().contains("proces sběrnice skončil")) << logger.Log().toStdString();
    EXPECT_TRUE(logger.Log().contains("modbus: adresu 127.0.0.1:" + QString::number(modbusPort) +
                                      " nelze otevřít: port " + QString::number(modbusPort) +
                                      " už je obsazen"))
        << logger.Log().toStdString();
    ::close(taken);
}

} // namespace
