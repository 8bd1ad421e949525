// The connection to a real mosquitto broker on loopback when the broker's name is slow to look up
// or cannot be looked up: the logger's thread, which also polls the bus, is never held by it.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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

TEST(ResolveHost, NumericAddressesNeedNoNameServer)
{
    std::string error;
    EXPECT_EQ(Logger::ResolveHost("192.0.2.7", error), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(Logger::ResolveHost("::1", error), std::vector<std::string>{"::1"});
    EXPECT_TRUE(error.empty());
}

} // namespace
