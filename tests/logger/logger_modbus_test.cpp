// The logger's Modbus TCP server among real parts: veltor-sim on pseudo-terminals, the real logger
// storing its samples, mbpoll as the plant's controller, and frames written byte by byte as the
// Modbus application protocol lays them out.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loggerrig.h"
#include "samplestore.h"
#include "simulator.h"

namespace
{

constexpr int kPatienceMs = 20000;
using Bytes = std::vector<std::uint8_t>;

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
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd); }
    bool Connected() const { return connected; }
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

} // namespace
