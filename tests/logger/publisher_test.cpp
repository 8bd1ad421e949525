// The connection to a real mosquitto broker on loopback when the broker's name is slow to look up
// or cannot be looked up: the logger's thread, which also polls the bus, is never held by it.

#include <gtest/gtest.h>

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
        bool clientCertificate;
        std::string expected; // the log line's beginning
    };
    const std::string refused = "MQTT: TLS spojení s broker.plant.test:";
    const Case cases[] = {
        {"the right authority and name", "good", mqtt.caFile, false, "MQTT: připojen k broker.plant.test:"},
        {"a certificate for another name", "elsewhere", mqtt.caFile, false,
         "odmítnuto: certifikát brokeru nepatří jménu broker.plant.test: hostname mismatch"},
        {"an authority the file does not trust", "good", pki.Crt("other-ca").toStdString(), false,
         "odmítnuto: certifikát brokeru nevydala důvěryhodná certifikační autorita (cafile " +
             pki.Crt("other-ca").toStdString() + ")"},
        {"an expired certificate", "expired", mqtt.caFile, false,
         "odmítnuto: certifikátu brokeru vypršela platnost: certificate has expired"},
        {"a client certificate required, none given", "client", mqtt.caFile, false,
         "odmítnuto: broker žádá certifikát klienta, nastavte certfile a keyfile"},
        {"a client certificate required and given", "client", mqtt.caFile, true,
         "MQTT: připojen k broker.plant.test:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logger::MqttConfig config = mqtt;
        config.port = ports[c.listener];
        config.caFile = c.caFile;
        if (c.clientCertificate) {
            config.certFile = pki.Crt("client").toStdString();
            config.keyFile = pki.Key("client").toStdString();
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
