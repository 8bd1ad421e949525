// The connection to a real mosquitto broker on loopback when the broker's name is slow to look up
// or cannot be looked up: the logger's thread, which also polls the bus, is never held by it.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "loggerrig.h"
#include "publisher.h"
#include "simulator.h"

namespace
{

using namespace std::chrono_literals;

// A name lookup that answers only when the test lets it. It gives up after a minute, and says so:
// only a caller that waits for the lookup itself keeps the test from letting it answer that long.
struct HeldLookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int calls = 0;
    std::string host;
    bool gaveUp = false;

    Logger::Resolve Resolver(std::vector<std::string> answer)
    {
        return [this, answer](const std::string& asked, std::string&) {
            std::unique_lock lock(mutex);
            ++calls;
            host = asked;
            changed.notify_all();
            gaveUp = !changed.wait_for(lock, 60s, [this] { return open; });
            return answer;
        };
    }
};

class PublisherTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        broker = std::make_unique<Broker>(folder.path(), FreeLoopbackPort());
        ASSERT_TRUE(broker->Start());
        mqtt.host = "broker.plant.invalid";
        mqtt.port = broker->Port();
    }

    std::unique_ptr<Logger::Publisher> Make(Logger::Resolve resolve)
    {
        return std::make_unique<Logger::Publisher>(
            mqtt, "rk35e-publisher-test", "rk35e-test/status",
            [this](const std::string& line) { lines.push_back(line); }, std::move(resolve));
    }

    static bool ServeUntilConnected(Logger::Publisher& publisher)
    {
        for (int i = 0; i < 500 && !publisher.Connected(); ++i)
            publisher.Service(20ms);
        return publisher.Connected();
    }

    QTemporaryDir folder;
    std::unique_ptr<Broker> broker;
    Logger::MqttConfig mqtt;
    std::vector<std::string> lines;
};

TEST_F(PublisherTest, ServesWhileTheNameIsLookedUp)
{
    HeldLookup lookup;
    auto publisher = Make(lookup.Resolver({"127.0.0.1"}));
    for (int i = 0; i < 20; ++i)
        publisher->Service(10ms);
    EXPECT_FALSE(publisher->Connected());
    {
        std::unique_lock lock(lookup.mutex);
        ASSERT_TRUE(lookup.changed.wait_for(lock, 10s, [&] { return lookup.calls > 0; }));
        EXPECT_EQ(lookup.calls, 1); // one lookup at a time, however often served meanwhile
        EXPECT_EQ(lookup.host, "broker.plant.invalid");
        lookup.open = true;
    }
    lookup.changed.notify_all();
    EXPECT_TRUE(ServeUntilConnected(*publisher));
    EXPECT_FALSE(lookup.gaveUp);
    EXPECT_GT(publisher->Publish("rk35e-test/probe", "1", false), 0);
    publisher->Close(300ms);
}

TEST_F(PublisherTest, NameNotFoundIsReportedOnceAndLookedUpAgain)
{
    int calls = 0;
    auto publisher = Make([&calls](const std::string&, std::string& error) -> std::vector<std::string> {
        if (++calls < 3) {
            error = "Name or service not known";
            return {};
        }
        return {"127.0.0.1"};
    });
    EXPECT_TRUE(ServeUntilConnected(*publisher)); // after back-offs of 1 s and 2 s
    EXPECT_EQ(calls, 3);
    const std::vector<std::string> expected{
        "MQTT: jméno brokeru broker.plant.invalid nelze přeložit (Name or service not known), zkouším znovu",
        "MQTT: připojen k broker.plant.invalid:" + std::to_string(broker->Port()) +
            " jako rk35e-publisher-test"};
    EXPECT_EQ(lines, expected);
    publisher->Close(300ms);
}

// However the logger ends, a status it set "online" does not stay so: an ending by an error
// destroys the publisher without the orderly Close.
TEST_F(PublisherTest, DestroyedWhileConnectedLeavesTheStatusOffline)
{
    Subscriber subscriber(broker->Port(), "rk35e-test", "rk35e-test-sub");
    ASSERT_TRUE(subscriber.Start());
    auto publisher =
        Make([](const std::string&, std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
    ASSERT_TRUE(ServeUntilConnected(*publisher));
    EXPECT_GT(publisher->Publish("rk35e-test/status", "online", true), 0);
    ASSERT_TRUE(WaitFor([&] { return subscriber.LastOn("rk35e-test/status") == "online"; }, 10000));
    publisher.reset();
    EXPECT_TRUE(WaitFor([&] { return subscriber.LastOn("rk35e-test/status") == "offline"; }, 10000));
}

// A broker with one TLS listener per certificate of the test's own authority, beside its plain
// one. The name in the file is a name the certificates carry (or not); the lookup answers it with
// the loopback address, so the check of the name is all that differs from the address.
class PublisherTlsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        TestPki pki(folder.path());
        ASSERT_TRUE(pki.MakeCa("ca"));
        ASSERT_TRUE(pki.MakeCa("other-ca"));
        ASSERT_TRUE(pki.MakeCertificate("broker", "ca", "broker.plant.test"));
        ASSERT_TRUE(pki.MakeCertificate("elsewhere", "ca", "elsewhere.plant.test"));
        ASSERT_TRUE(pki.MakeCertificate("expired", "ca", "broker.plant.test", -1));
        ASSERT_TRUE(pki.MakeCertificate("client", "ca", "rk35e-logger"));
        ASSERT_TRUE(pki.MakeCertificate("client-other-ca", "other-ca", "rk35e-logger"));
        ASSERT_TRUE(pki.MakeCertificate("client-expired", "ca", "rk35e-logger", -1));
        QString listeners;
        for (const auto& [name, certificate, clientRequired] : {std::tuple{"good", "broker", false},
                                                                {"elsewhere", "elsewhere", false},
                                                                {"expired", "expired", false},
                                                                {"client", "broker", true}}) {
            ports[name] = FreeLoopbackPort();
            listeners += QStringLiteral("listener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n"
                                        "require_certificate %5\n")
                             .arg(ports[name])
                             .arg(pki.Crt("ca"), pki.Crt(certificate), pki.Key(certificate),
                                  clientRequired ? "true" : "false");
        }
        broker =
            std::make_unique<Broker>(folder.path(), FreeLoopbackPort(), "allow_anonymous true\n" + listeners);
        ASSERT_TRUE(broker->Start());
        mqtt.host = "broker.plant.test";
        mqtt.tls = true;
        mqtt.caFile = pki.Crt("ca").toStdString();
    }

    // Served until connected or a line is logged; the lines logged.
    std::vector<std::string> Attempt(const Logger::MqttConfig& config, bool& connected)
    {
        std::vector<std::string> lines;
        Logger::Publisher publisher(
            config, "rk35e-tls-test", "rk35e-test/status",
            [&lines](const std::string& line) { lines.push_back(line); },
            [](const std::string&, std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
        for (int i = 0; i < 750 && lines.empty(); ++i)
            publisher.Service(20ms);
        connected = publisher.Connected();
        publisher.Close(300ms);
        return lines;
    }

    QTemporaryDir folder;
    std::map<QString, int> ports;
    std::unique_ptr<Broker> broker;
    Logger::MqttConfig mqtt;
};

TEST_F(PublisherTlsTest, ConnectsOnlyToTheBrokerItsCertificateNames)
{
    const TestPki pki(folder.path());
    struct Case {
        const char* what;
        const char* listener;
        std::string caFile;
        const char* clientCertificate; // none, or the name of the pair
        std::string expected;          // the log line's beginning
    };
    const std::string refused = "MQTT: TLS spojení s broker.plant.test:";
    const Case cases[] = {
        {"the right authority and name", "good", mqtt.caFile, nullptr, "MQTT: připojen k broker.plant.test:"},
        {"a certificate for another name", "elsewhere", mqtt.caFile, nullptr,
         "odmítnuto: certifikát brokeru nepatří jménu broker.plant.test: hostname mismatch"},
        {"an authority the file does not trust", "good", pki.Crt("other-ca").toStdString(), nullptr,
         "odmítnuto: certifikát brokeru nevydala důvěryhodná certifikační autorita (cafile " +
             pki.Crt("other-ca").toStdString() + ")"},
        {"an expired certificate", "expired", mqtt.caFile, nullptr,
         "odmítnuto: certifikátu brokeru vypršela platnost: certificate has expired"},
        {"a client certificate required, none given", "client", mqtt.caFile, nullptr,
         "odmítnuto: broker žádá certifikát klienta, nastavte certfile a keyfile"},
        {"a client certificate required and given", "client", mqtt.caFile, "client",
         "MQTT: připojen k broker.plant.test:"},
        {"a client certificate of an authority the broker does not trust", "client", mqtt.caFile,
         "client-other-ca",
         "odmítnuto: broker odmítl certifikát klienta z certfile " +
             pki.Crt("client-other-ca").toStdString() + ": "},
        {"an expired client certificate", "client", mqtt.caFile, "client-expired",
         "odmítnuto: broker odmítl certifikát klienta z certfile " + pki.Crt("client-expired").toStdString() +
             ": vypršela mu platnost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logger::MqttConfig config = mqtt;
        config.port = ports[c.listener];
        config.caFile = c.caFile;
        if (c.clientCertificate) {
            config.certFile = pki.Crt(c.clientCertificate).toStdString();
            config.keyFile = pki.Key(c.clientCertificate).toStdString();
        }
        bool connected = false;
        const std::vector<std::string> lines = Attempt(config, connected);
        ASSERT_FALSE(lines.empty());
        const bool good = c.expected.starts_with("MQTT: připojen");
        EXPECT_EQ(connected, good);
        if (good)
            EXPECT_TRUE(lines.front().starts_with(c.expected)) << lines.front();
        else
            EXPECT_TRUE(lines.front().starts_with(refused + std::to_string(config.port) + " " + c.expected))
                << lines.front();
        // A refused client certificate says why (the broker's alert, or what the logger can tell
        // without it), never a bare protocol error.
        if (c.clientCertificate && !good)
            EXPECT_TRUE(lines.front().find("autorita, které broker věří") != std::string::npos ||
                        lines.front().find("vypršela mu platnost") != std::string::npos)
                << lines.front();
    }
}

// A TLS server that serves one certificate to a client naming `name` in the handshake and another
// to every other (openssl s_server, as a proxy routing by the name or a server of several names
// does). It answers no MQTT, but prints what the client sent after the handshake: the CONNECT, which
// the publisher sends only to a server whose certificate passed its checks.
class NameRoutingServer
{
public:
    NameRoutingServer(int port, const QString& name, const TestPki& pki, const QString& named,
                      const QString& other)
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("openssl", {"s_server", "-accept", "127.0.0.1:" + QString::number(port), "-cert",
                                  pki.Crt(other), "-key", pki.Key(other), "-servername", name, "-cert2",
                                  pki.Crt(named), "-key2", pki.Key(named)});
    }
    ~NameRoutingServer() { EndProcess(process); }
    bool Started()
    {
        return process.waitForStarted(10000) && WaitFor([&] { return Output().contains("ACCEPT"); }, 10000);
    }
    QString Output()
    {
        output += QString::fromUtf8(process.readAll());
        return output;
    }

private:
    QProcess process;
    QString output;
};

// The name in the file goes to the server in the handshake (never the address it was found at, nor
// an address written in the file), and the certificate the server picks by it is checked against it.
TEST_F(PublisherTlsTest, NamesTheHostOfTheFileToTheServer)
{
    TestPki pki(folder.path());
    ASSERT_TRUE(pki.MakeCertificate("by-address", "ca", "127.0.0.1"));
    const struct {
        const char* host;
        const char* routedName; // the name the server routes by
        const char* named;      // the certificate for that name
        const char* other;      // and for any other name, or none
        bool nameSent;
    } cases[] = {
        {"broker.plant.test", "broker.plant.test", "broker", "elsewhere", true},
        // An address is no name: none is sent, and the server's other certificate must name it.
        {"127.0.0.1", "127.0.0.1", "elsewhere", "by-address", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const int port = FreeLoopbackPort();
        NameRoutingServer server(port, c.routedName, pki, c.named, c.other);
        ASSERT_TRUE(server.Started()) << server.Output().toStdString();
        Logger::MqttConfig config = mqtt;
        config.host = c.host;
        config.port = port;
        std::vector<std::string> lines;
        Logger::Publisher publisher(
            config, "rk35e-sni-test", "rk35e-test/status",
            [&lines](const std::string& line) { lines.push_back(line); },
            [](const std::string&, std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
        for (int i = 0; i < 500 && lines.empty() && !server.Output().contains("MQTT"); ++i) {
            publisher.Service(20ms);
            QCoreApplication::processEvents();
        }
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(server.Output().contains("MQTT")) << server.Output().toStdString();
        EXPECT_EQ(server.Output().contains(QStringLiteral("Hostname in TLS extension: \"%1\"").arg(c.host)),
                  c.nameSent)
            << server.Output().toStdString();
        EXPECT_EQ(server.Output().contains("Hostname in TLS extension"), c.nameSent);
    }
}

TEST(ResolveHost, NumericAddressesNeedNoNameServer)
{
    std::string error;
    EXPECT_EQ(Logger::ResolveHost("192.0.2.7", error), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(Logger::ResolveHost("::1", error), std::vector<std::string>{"::1"});
    EXPECT_TRUE(error.empty());
}

} // namespace
