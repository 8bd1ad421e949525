// rk35e-logger among real parts: veltor-sim on pseudo-terminals, a mosquitto broker on loopback,
// mosquitto_sub as the plant's subscriber, and the database read with SQLite of the test's own.
// The simulator's frame dump is the reference for every value.

#include <QDateTime>
#include <QFile>
#include <gtest/gtest.h>

#include "../integration/simulator.h"
#include "loggerrig.h"

namespace
{

constexpr int kPatienceMs = 20000;
const QString kPrefix = QStringLiteral("tst");

struct BusSpec {
    QString name;
    QString link;
    QString instruments; // as the configuration writes them, e.g. "5:Kotel 1, 35:Kotel 2"
    QString period = QStringLiteral("1");
};

class LoggerSystem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        broker = std::make_unique<Broker>(folder.path(), port);
        ASSERT_TRUE(broker->Start());
        subscriber = std::make_unique<Subscriber>(port, kPrefix, QStringLiteral("tst-sub-%1").arg(port));
        ASSERT_TRUE(subscriber->Start());
    }

    QString Link(const QString& name) const { return folder.path() + "/" + name; }
    QString Database() const { return folder.path() + "/samples.db"; }

    // The simulator with its frame dump on standard error.
    Simulator& StartSim(const QString& link, QStringList options)
    {
        options << "--link" << link << "--verbose";
        sims.push_back(std::make_unique<Simulator>(options));
        dumps.emplace_back();
        return *sims.back();
    }

    // Everything the simulators have sent so far.
    QString Dump()
    {
        QString all;
        for (std::size_t i = 0; i < sims.size(); ++i) {
            dumps[i] += sims[i]->Errors();
            all += dumps[i];
        }
        return all;
    }

    QString WriteConfig(const std::vector<BusSpec>& buses)
    {
        QString text = QStringLiteral("[mqtt]\nhost=127.0.0.1\nport=%1\nprefix=%2\nclient_id=tst-logger\n"
                                      "[database]\npath=%3\n")
                           .arg(port)
                           .arg(kPrefix, Database());
        for (const BusSpec& bus : buses)
            text += QStringLiteral("[bus.%1]\ndevice=%2\nrate=9600\nmaster=0\nperiod=%3\ninstruments=%4\n")
                        .arg(bus.name, bus.link, bus.period, bus.instruments);
        const QString path = folder.path() + "/logger.ini";
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text.toUtf8());
        return path;
    }

    std::unique_ptr<LoggerProcess> StartLogger(const QStringList& arguments)
    {
        auto logger = std::make_unique<LoggerProcess>(arguments);
        EXPECT_TRUE(logger->Start());
        return logger;
    }

    QString Topic(const QString& bus, int address, const QString& leaf) const
    {
        return QStringLiteral("%1/%2/%3/%4").arg(kPrefix, bus).arg(address).arg(leaf);
    }

    std::string Last(const QString& topic) { return subscriber->LastOn(topic).value_or("(nic)").toStdString(); }

    std::size_t Measured(const QString& bus, int address)
    {
        return subscriber->Measurements(Topic(bus, address, "measurement")).size();
    }

    // Every measurement reply the simulators sent to the address reached the subscriber once, in
    // order, with its value and relays; the times rise.
    void ExpectSameAsSimulator(const QString& bus, int address)
    {
        SCOPED_TRACE(QStringLiteral("%1/%2").arg(bus).arg(address).toStdString());
        std::vector<SimReply> sent;
        for (const SimReply& reply : MeasurementReplies(Dump()))
            if (reply.address == address)
                sent.push_back(reply);
        const std::vector<Measurement> received = subscriber->Measurements(Topic(bus, address, "measurement"));
        ASSERT_EQ(received.size(), sent.size());
        ASSERT_FALSE(sent.empty());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(received[i].state, "measured");
            ASSERT_TRUE(received[i].value.has_value());
            EXPECT_EQ(static_cast<float>(*received[i].value), sent[i].value);
            EXPECT_EQ(received[i].relay1, (sent[i].status & 1) != 0);
            EXPECT_EQ(received[i].relay2, (sent[i].status & 2) != 0);
            if (i > 0)
                EXPECT_GT(received[i].timeMs, received[i - 1].timeMs);
        }
    }

    void ExpectAllDelivered()
    {
        const auto stored = ReadDatabase(Database());
        ASSERT_FALSE(stored.empty());
        for (const StoredSample& sample : stored)
            EXPECT_TRUE(sample.delivered) << "sample " << sample.id << " of " << sample.address;
    }

    QTemporaryDir folder;
    int port = 0;
    std::unique_ptr<Broker> broker;
    std::unique_ptr<Subscriber> subscriber;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<QString> dumps;
};

// Two buses, three instruments, twenty seconds, the logger running both buses as its children.
TEST_F(LoggerSystem, EverySampleOfTwoBusesArrivesInOrderWithTheSimulatorsValues)
{
    ASSERT_FALSE(StartSim(Link("busA"), {"--address", "5", "--address", "35"}).DevicePath().isEmpty());
    ASSERT_FALSE(StartSim(Link("busB"), {"--address", "7"}).DevicePath().isEmpty());
    const QString config = WriteConfig({{"lineA", Link("busA"), "5:Kotel 1, 35:Kotel 2"}, {"lineB", Link("busB"), "7:Pec"}});
    auto logger = StartLogger({"--config", config});

    const auto first = [&](const QString& bus, int address) {
        const auto received = subscriber->Measurements(Topic(bus, address, "measurement"));
        return received.empty() ? std::optional<std::int64_t>() : received.front().timeMs;
    };
    const auto lastecond = [&](const QString& bus, int address) {
        const auto received = subscriber->Measurements(Topic(bus, address, "measurement"));
        return received.size() >= 2 && received.back().timeMs - received.front().timeMs >= 20000;
    };
    ASSERT_TRUE(WaitFor([&] { return first("lineA", 5) && first("lineA", 35) && first("lineB", 7); }, kPatienceMs));
    ASSERT_TRUE(WaitFor([&] { return lastecond("lineA", 5) && lastecond("lineA", 35) && lastecond("lineB", 7); },
                        40000));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    for (auto& sim : sims)
        sim->Kill();

    ExpectSameAsSimulator("lineA", 5);
    ExpectSameAsSimulator("lineA", 35);
    ExpectSameAsSimulator("lineB", 7);
    EXPECT_GE(Measured("lineA", 5), 20u);
    ExpectAllDelivered();
    EXPECT_EQ(Last(Topic("lineA", 5, "identity")), R"({"type":"Veltor 02","version":"1.07"})");
    EXPECT_EQ(Last(Topic("lineB", 7, "status")), "online");
    // Its own status: online while it ran, offline when it ended.
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/lineA/status") == "offline"; }, kPatienceMs));
    const auto messages = subscriber->Messages();
    EXPECT_NE(std::ranges::find(messages, Message{kPrefix + "/lineB/status", "online"}), messages.end());
    const QString log = logger->Log();
    EXPECT_EQ(log.count("lineA: přístroj 5 (Kotel 1) odpovídá"), 1) << log.toStdString();
    EXPECT_LT(log.count('\n'), 30) << "a line per change of state, never per sample:\n" << log.toStdString();
}

} // namespace
