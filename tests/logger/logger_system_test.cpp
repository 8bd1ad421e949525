// rk35e-logger among real parts: veltor-sim on pseudo-terminals, a mosquitto broker on loopback,
// mosquitto_sub as the plant's subscriber, and the database read with SQLite of the test's own.
// The simulator's frame dump is the reference for every value.

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>

#include "loggerrig.h"
#include "simulator.h"

namespace
{

constexpr int kPatienceMs = 20000;
constexpr std::size_t kMaxCopies = 5; // of one instrument's samples, in a test that breaks a connection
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

    // One simulator on Link("bus") answering at the addresses 1 to count; the bus's instruments
    // for them (P1 to Pcount), or nothing when it did not start.
    QString StartInstruments(int count, QStringList options = {})
    {
        QStringList instruments;
        for (int address = 1; address <= count; ++address) {
            options << "--address" << QString::number(address);
            instruments << QStringLiteral("%1:P%1").arg(address);
        }
        return StartSim(Link("bus"), options).DevicePath().isEmpty() ? QString() : instruments.join(", ");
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

    QString WriteConfig(const std::vector<BusSpec>& buses, const QString& name = "logger.ini")
    {
        QString text = QStringLiteral("[mqtt]\nhost=%5\nport=%1\nprefix=%2\nclient_id=tst-logger\n%4"
                                      "[database]\npath=%3\n")
                           .arg(mqttPort ? mqttPort : port)
                           .arg(kPrefix, Database(), mqttExtra, mqttHost);
        for (const BusSpec& bus : buses)
            text += QStringLiteral("[bus.%1]\ndevice=%2\nrate=9600\nmaster=0\nperiod=%3\ninstruments=%4\n")
                        .arg(bus.name, bus.link, bus.period, bus.instruments);
        const QString path = folder.path() + "/" + name;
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

    std::string Last(const QString& topic)
    {
        return subscriber->LastOn(topic).value_or("(nic)").toStdString();
    }

    // Live samples and the backlog: both topics, merged by the samples' times, without the copies
    // QoS 1 allows.
    std::vector<Measurement> Received(const QString& bus, int address)
    {
        std::vector<Measurement> all = subscriber->Measurements(Topic(bus, address, "measurement"));
        const auto backlog = subscriber->Measurements(Topic(bus, address, "measurement/backlog"));
        all.insert(all.end(), backlog.begin(), backlog.end());
        std::stable_sort(all.begin(), all.end(),
                         [](const Measurement& a, const Measurement& b) { return a.timeMs < b.timeMs; });
        return WithoutCopies(all);
    }

    std::size_t Measured(const QString& bus, int address) { return Received(bus, address).size(); }

    // Every measurement reply the simulators sent to the address reached the subscriber once (but for
    // the few copies QoS 1 allows), in order, with its value and relays; the times rise.
    void ExpectSameAsSimulator(const QString& bus, int address)
    {
        SCOPED_TRACE(QStringLiteral("%1/%2").arg(bus).arg(address).toStdString());
        std::vector<SimReply> sent;
        for (const SimReply& reply : MeasurementReplies(Dump()))
            if (reply.address == address)
                sent.push_back(reply);
        // The last ones may still be on their way from the broker to the subscriber.
        WaitFor([&] { return Measured(bus, address) >= sent.size(); }, 5000);
        // Each topic on its own in order: a reader of the live topic never gets an older value after
        // a newer one, but for a copy of one it had.
        std::size_t messages = 0;
        for (const char* leaf : {"measurement", "measurement/backlog"}) {
            const auto all = subscriber->Measurements(Topic(bus, address, leaf));
            messages += all.size();
            const auto one = WithoutCopies(all);
            for (std::size_t i = 1; i < one.size(); ++i)
                EXPECT_GT(one[i].timeMs, one[i - 1].timeMs) << leaf << " " << i;
        }
        const std::vector<Measurement> received = Received(bus, address);
        // Copies come only of what was on its way when a connection broke: a few, never the
        // samples delivered long before.
        EXPECT_LE(messages - received.size(), kMaxCopies);
        ASSERT_EQ(received.size(), sent.size());
        ASSERT_FALSE(sent.empty());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(received[i].state, "measured");
            ASSERT_TRUE(received[i].value.has_value());
            EXPECT_EQ(static_cast<float>(*received[i].value), sent[i].value);
            EXPECT_EQ(received[i].relay1, std::optional<bool>((sent[i].status & 1) != 0));
            EXPECT_EQ(received[i].relay2, std::optional<bool>((sent[i].status & 2) != 0));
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
    QString mqttExtra; // more lines of [mqtt] for WriteConfig
    QString mqttHost = QStringLiteral("127.0.0.1");
    int mqttPort = 0; // the logger's broker port when not the broker's plain one

    // The broker with a TLS listener beside its plain one, which the subscriber reads; the logger
    // goes to the TLS one by the name its certificate carries.
    void UseTlsBroker()
    {
        subscriber.reset();
        broker.reset();
        TestPki pki(folder.path());
        ASSERT_TRUE(pki.MakeCa("ca"));
        ASSERT_TRUE(pki.MakeCertificate("broker", "ca", "localhost"));
        tlsPort = FreeLoopbackPort();
        broker = std::make_unique<Broker>(
            folder.path(), port,
            QStringLiteral(
                "allow_anonymous true\nlistener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n")
                .arg(tlsPort)
                .arg(pki.Crt("ca"), pki.Crt("broker"), pki.Key("broker")));
        ASSERT_TRUE(broker->Start());
        subscriber = std::make_unique<Subscriber>(port, kPrefix, QStringLiteral("tst-sub-%1").arg(port));
        ASSERT_TRUE(subscriber->Start());
        mqttHost = QStringLiteral("localhost");
        mqttPort = tlsPort;
        mqttExtra += "tls=yes\ncafile=" + pki.Crt("ca") + "\n";
    }
    int tlsPort = 0;

    // The longest time between two stored samples of the instrument taken from `sinceMs` on.
    std::int64_t LongestGap(int address, std::int64_t sinceMs = 0)
    {
        std::int64_t longest = 0;
        std::optional<std::int64_t> last;
        for (const StoredSample& sample : ReadDatabase(Database())) {
            if (sample.address != address || sample.timeMs < sinceMs)
                continue;
            if (last)
                longest = std::max(longest, sample.timeMs - *last);
            last = sample.timeMs;
        }
        return longest;
    }

    // Until a sample taken at timeMs or later is in the database.
    bool WaitForStored(std::int64_t timeMs, int timeoutMs)
    {
        return WaitFor(
            [&] {
                const auto stored = ReadDatabase(Database());
                return !stored.empty() && stored.back().timeMs >= timeMs;
            },
            timeoutMs);
    }
};

// Two buses, three instruments, twenty seconds, the logger running both buses as its children.
TEST_F(LoggerSystem, EverySampleOfTwoBusesArrivesInOrderWithTheSimulatorsValues)
{
    ASSERT_FALSE(StartSim(Link("busA"), {"--address", "5", "--address", "35"}).DevicePath().isEmpty());
    ASSERT_FALSE(StartSim(Link("busB"), {"--address", "7"}).DevicePath().isEmpty());
    const QString config =
        WriteConfig({{"lineA", Link("busA"), "5:Kotel 1, 35:Kotel 2"}, {"lineB", Link("busB"), "7:Pec"}});
    auto logger = StartLogger({"--config", config});

    const auto first = [&](const QString& bus, int address) {
        const auto received = subscriber->Measurements(Topic(bus, address, "measurement"));
        return received.empty() ? std::optional<std::int64_t>() : received.front().timeMs;
    };
    const auto lastecond = [&](const QString& bus, int address) {
        const auto received = subscriber->Measurements(Topic(bus, address, "measurement"));
        return received.size() >= 2 && received.back().timeMs - received.front().timeMs >= 20000;
    };
    ASSERT_TRUE(
        WaitFor([&] { return first("lineA", 5) && first("lineA", 35) && first("lineB", 7); }, kPatienceMs));
    ASSERT_TRUE(WaitFor(
        [&] { return lastecond("lineA", 5) && lastecond("lineA", 35) && lastecond("lineB", 7); }, 40000));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    for (auto& sim : sims)
        sim->Kill();

    ExpectSameAsSimulator("lineA", 5);
    ExpectSameAsSimulator("lineA", 35);
    ExpectSameAsSimulator("lineB", 7);
    EXPECT_GE(Measured("lineA", 5), 20u);
    ExpectAllDelivered();
    EXPECT_EQ(Last(Topic("lineA", 5, "identity")),
              R"({"name":"Kotel 1","type":"Veltor 02","version":"1.07"})");
    EXPECT_EQ(Last(Topic("lineB", 7, "status")), "online");
    // Its own status: online while it ran, offline when it ended.
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/lineA/status") == "offline"; }, kPatienceMs));
    const auto messages = subscriber->Messages();
    EXPECT_NE(std::ranges::find(messages, Message{kPrefix + "/lineB/status", "online"}), messages.end());
    const QString log = logger->Log();
    EXPECT_EQ(log.count("lineA: přístroj 5 (Kotel 1) odpovídá"), 1) << log.toStdString();
    EXPECT_LT(log.count('\n'), 30) << "a line per change of state, never per sample:\n" << log.toStdString();
}

// A bus read as fast as the line allows (20 instruments at 9600 bit/s take about 350 ms, the period
// is 100 ms): a round is committed in parts and its last part while the next round's first instrument
// answers. Every reply still reaches the database and the subscriber, in order, a changed state is
// said while the bus runs, and the stop keeps what was read last.
TEST_F(LoggerSystem, BusReadAsFastAsTheLineAllowsLosesNoReply)
{
    const QString instruments = StartInstruments(20, {"--wire-time", "9600"});
    ASSERT_FALSE(instruments.isEmpty());
    auto logger = StartLogger({"--config", WriteConfig({{"line", Link("bus"), instruments, "0.1"}})});
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 20) >= 10; }, 40000));
    // A state that changes is said while the bus runs, not at its end.
    ASSERT_TRUE(sims.front()->Apply("7:checksum"));
    EXPECT_TRUE(WaitFor([&] { return Last(Topic("line", 7, "status")) == "bad reply"; }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();

    for (int address = 1; address <= 20; ++address) {
        if (address == 7)
            continue;
        ExpectSameAsSimulator("line", address);
        EXPECT_EQ(Last(Topic("line", address, "status")), "online");
    }
    ExpectAllDelivered();
}

// The broker gone for 15 s: polling goes on, and afterwards every sample reaches the subscriber in
// order (the broker keeps the subscriber's session), and the database has them all as delivered.
// Live values come first: while the backlog drains (slowly here) on its own topic, the live topic
// already carries the new samples.
TEST_F(LoggerSystem, BrokerKilledFor15SecondsLosesNothing)
{
    mqttExtra = "backlog_rate=8\n";
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--address", "6"}).DevicePath().isEmpty());
    auto logger =
        StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A, 6:B", "0.5"}}), "--bus", "line"});
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= 3 && Measured("line", 6) >= 3; }, kPatienceMs));

    broker->Kill();
    ASSERT_TRUE(logger->WaitForLog("spojení s brokerem ztraceno", kPatienceMs))
        << logger->Log().toStdString();
    const auto killedAt = QDateTime::currentMSecsSinceEpoch();
    // Polling goes on: samples keep coming into the database for 15 s.
    ASSERT_TRUE(WaitForStored(killedAt + 15000, 40000));
    // The samples committed before the first connection may have made a backlog of their own, and
    // its line: only one more says that the outage's backlog was sent.
    const auto sentLines = [&] { return logger->Log().count("nedoručené vzorky odeslány"); };
    const qsizetype sentBefore = sentLines();
    ASSERT_TRUE(broker->Start());
    const auto restartedAt = QDateTime::currentMSecsSinceEpoch();

    ASSERT_TRUE(WaitFor([&] { return sentLines() > sentBefore; }, 60000)) << logger->Log().toStdString();
    const std::size_t afterBacklog = Measured("line", 5);
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= afterBacklog + 2; }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();

    EXPECT_TRUE(WaitFor([&] { return Measured("line", 5) >= 30u + 3u; }, kPatienceMs));
    ExpectSameAsSimulator("line", 5);
    ExpectSameAsSimulator("line", 6);
    ExpectAllDelivered();
    EXPECT_TRUE(logger->Log().contains("MQTT: posílám")) << logger->Log().toStdString();

    // In arrival order: a live sample taken after the broker was back came before the backlog's last.
    const auto messages = subscriber->Messages();
    const auto lastBacklog = std::find_if(messages.rbegin(), messages.rend(), [&](const Message& m) {
        return m.topic == Topic("line", 5, "measurement/backlog");
    });
    ASSERT_NE(lastBacklog, messages.rend()) << "no backlog on its own topic";
    const auto liveFirst = std::find_if(messages.begin(), lastBacklog.base(), [&](const Message& m) {
        const auto measurement = ParseMeasurement(m.payload);
        return m.topic == Topic("line", 5, "measurement") && measurement && measurement->timeMs > restartedAt;
    });
    EXPECT_NE(liveFirst, lastBacklog.base()) << "the live topic waited for the backlog";
}

// kill -9 at three moments, with no broker to be reached meanwhile so that committed samples wait
// undelivered: after the last start, with the broker, every sample in the database reaches the
// subscriber, and the database lost none of the replies the simulator sent, but for the one a
// kill may have cut off.
TEST_F(LoggerSystem, KilledLoggerLosesNoCommittedSample)
{
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--address", "6"}).DevicePath().isEmpty());
    const int brokerPort = port;
    port = FreeLoopbackPort(); // where no broker listens
    const QString unreachable = WriteConfig({{"line", Link("bus"), "5:A, 6:B", "0.5"}}, "unreachable.ini");
    port = brokerPort;
    const QString config = WriteConfig({{"line", Link("bus"), "5:A, 6:B", "0.5"}});
    constexpr int kKills = 3;
    for (int kill = 0; kill < kKills; ++kill) {
        auto logger = StartLogger({"--config", unreachable, "--bus", "line"});
        const std::size_t before = ReadDatabase(Database()).size();
        // Each run a different number of samples, so that the kill falls at another point of the cycle.
        ASSERT_TRUE(
            WaitFor([&] { return ReadDatabase(Database()).size() >= before + 3 + kill; }, kPatienceMs));
        logger->Kill();
    }
    const auto beforeLastStart = ReadDatabase(Database());
    ASSERT_TRUE(std::ranges::none_of(beforeLastStart, [](const StoredSample& s) { return s.delivered; }));
    auto logger = StartLogger({"--config", config, "--bus", "line"});
    ASSERT_TRUE(logger->WaitForLog("nedoručené vzorky odeslány", 60000)) << logger->Log().toStdString();
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();

    const auto stored = ReadDatabase(Database());
    ExpectAllDelivered();
    for (const int address : {5, 6}) {
        SCOPED_TRACE(address);
        std::vector<float> committed;
        std::set<std::int64_t> committedTimes;
        for (const StoredSample& sample : stored)
            if (sample.address == address) {
                ASSERT_TRUE(sample.value.has_value());
                committed.push_back(static_cast<float>(*sample.value));
                committedTimes.insert(sample.timeMs);
            }
        std::vector<float> sent;
        for (const SimReply& reply : MeasurementReplies(Dump()))
            if (reply.address == address)
                sent.push_back(reply.value);
        // Each kill may cut off one reply between the wire and the commit, never a committed one.
        EXPECT_LE(sent.size(), committed.size() + kKills);
        EXPECT_TRUE(IsSubsequence(committed, sent));
        // Every committed sample reached the subscriber; a copy only where it was in flight at a kill.
        WaitFor([&] { return Measured("line", address) >= committed.size(); }, kPatienceMs);
        std::set<std::int64_t> receivedTimes;
        std::size_t copies = 0;
        for (const Measurement& measurement : Received("line", address))
            copies += !receivedTimes.insert(measurement.timeMs).second;
        EXPECT_EQ(receivedTimes, committedTimes);
        EXPECT_LE(copies, std::size_t(kKills));
    }
}

// The process ids of the children of a process, as the kernel lists them.
std::vector<pid_t> ChildrenOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    std::vector<pid_t> children;
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& item : file.readAll().split(' '))
            if (!item.trimmed().isEmpty())
                children.push_back(pid_t(item.trimmed().toInt()));
    return children;
}

// Gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

// kill -9 of the parent takes its bus process along (with its status "offline"), so that a parent
// started again serves the bus alone; a second process for a bus refuses to start and names the
// holder.
TEST_F(LoggerSystem, OneProcessPerBusWhateverIsKilled)
{
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5"}).DevicePath().isEmpty());
    const QString config = WriteConfig({{"line", Link("bus"), "5:A", "0.5"}});
    auto parent = StartLogger({"--config", config});
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= 2; }, kPatienceMs));
    const std::vector<pid_t> children = ChildrenOf(parent->Pid());
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(Last(kPrefix + "/line/status"), "online");

    auto second = StartLogger({"--config", config, "--bus", "line"});
    EXPECT_EQ(second->Wait(kPatienceMs), 1);
    EXPECT_TRUE(second->Log().contains(QStringLiteral("sběrnici už obsluhuje proces %1").arg(children[0])))
        << second->Log().toStdString();

    parent->Kill();
    EXPECT_TRUE(WaitFor([&] { return Ended(children[0]); }, kPatienceMs))
        << "bus process outlived its parent";
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "offline"; }, kPatienceMs));

    auto again = StartLogger({"--config", config});
    ASSERT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "online"; }, kPatienceMs));
    const std::size_t before = Measured("line", 5);
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= before + 3; }, kPatienceMs));
    ASSERT_TRUE(again->Terminate(kPatienceMs)) << again->Log().toStdString();
    EXPECT_FALSE(again->Log().contains("spouštím znovu")) << again->Log().toStdString();
    EXPECT_FALSE(again->Log().contains("neodpovídá")) << again->Log().toStdString();
}

// A full disk, as a file size limit makes it: the logger keeps polling, sends the live samples
// marked as not stored and says so on its status; when the disk has room again, every sample the
// simulator sent is in the database and delivered, and the process never ended.
TEST_F(LoggerSystem, FullDiskIsSurvived)
{
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5"}).DevicePath().isEmpty());
    const QString config = WriteConfig({{"line", Link("bus"), "5:A", "0.2"}});
    auto logger = std::make_unique<LoggerProcess>(
        QStringList{"--fsize=200000:unlimited", RK35E_LOGGER, "--config", config, "--bus", "line"},
        "prlimit");
    ASSERT_TRUE(logger->Start());
    ASSERT_TRUE(logger->WaitForLog("vzorky držím v paměti", 60000)) << logger->Log().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "not stored"; }, kPatienceMs));
    const auto notStored = [&] {
        std::size_t count = 0;
        for (const Message& message : subscriber->Messages())
            count += message.topic == Topic("line", 5, "measurement") &&
                     message.payload.contains("\"stored\":false");
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return notStored() >= 5; }, kPatienceMs)) << "polling stopped";

    ASSERT_EQ(QProcess::execute("prlimit", {"--pid", QString::number(logger->Pid()), "--fsize=unlimited"}),
              0);
    ASSERT_TRUE(logger->WaitForLog("zápis znovu funguje", kPatienceMs)) << logger->Log().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "online"; }, kPatienceMs));
    const std::size_t stored = ReadDatabase(Database()).size();
    ASSERT_TRUE(WaitFor([&] { return ReadDatabase(Database()).size() >= stored + 3; }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();

    std::vector<float> sent;
    for (const SimReply& reply : MeasurementReplies(Dump()))
        sent.push_back(reply.value);
    std::vector<float> inDatabase;
    for (const StoredSample& sample : ReadDatabase(Database()))
        if (sample.value)
            inDatabase.push_back(static_cast<float>(*sample.value));
    // The last reply may have been cut off by SIGTERM between the wire and the database.
    EXPECT_LE(sent.size(), inDatabase.size() + 1);
    EXPECT_TRUE(IsSubsequence(inDatabase, sent));
    ExpectAllDelivered();
}

// A silent instrument and one whose replies carry a bad checksum: gaps with their state, never a
// value, and the status topics say so; the second, well again, is read with its texts.
TEST_F(LoggerSystem, FaultyInstrumentsGiveGapsWithTheirState)
{
    Simulator& sim = StartSim(Link("bus"), {"--address", "5", "--address", "6", "--address", "7", "--set",
                                            "6:silent", "--set", "7:checksum"});
    ASSERT_FALSE(sim.DevicePath().isEmpty());
    auto logger =
        StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A, 6:B, 7:C"}}), "--bus", "line"});
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 6) >= 3 && Measured("line", 7) >= 3; }, 30000));
    EXPECT_TRUE(WaitFor([&] { return Last(Topic("line", 6, "status")) == "no reply"; }, kPatienceMs));
    EXPECT_TRUE(WaitFor([&] { return Last(Topic("line", 7, "status")) == "bad reply"; }, kPatienceMs));
    EXPECT_EQ(Last(Topic("line", 5, "status")), "online");
    EXPECT_FALSE(subscriber->LastOn(Topic("line", 7, "identity")).has_value());
    const std::map<int, QString> expected = {{5, "measured"}, {6, "no reply"}, {7, "bad reply"}};
    for (const auto& [address, state] : expected)
        for (const Measurement& measurement :
             subscriber->Measurements(Topic("line", address, "measurement"))) {
            EXPECT_EQ(measurement.state, state) << address;
            EXPECT_EQ(measurement.value.has_value(), state == "measured") << address;
            // A gap says nothing of the relays either.
            EXPECT_EQ(measurement.relay1.has_value(), state == "measured") << address;
            EXPECT_EQ(measurement.relay2.has_value(), state == "measured") << address;
        }
    for (const StoredSample& sample : ReadDatabase(Database()))
        EXPECT_EQ(sample.value.has_value(), sample.address == 5) << sample.address;
    // The line opened at once: it was never said to be lost, not while the first round (long, with
    // a silent instrument) was still under way either.
    const auto messages = subscriber->Messages();
    EXPECT_EQ(std::ranges::find(messages, Message{kPrefix + "/line/status", "line lost"}), messages.end());

    ASSERT_TRUE(sim.Apply("7:clear"));
    EXPECT_TRUE(WaitFor([&] { return Last(Topic("line", 7, "status")) == "online"; }, kPatienceMs));
    EXPECT_TRUE(WaitFor(
        [&] {
            return Last(Topic("line", 7, "identity")) ==
                   R"({"name":"C","type":"Veltor 02","version":"1.07"})";
        },
        kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs));
    const QString log = logger->Log();
    EXPECT_TRUE(log.contains("přístroj 6 (B) neodpovídá")) << log.toStdString();
    EXPECT_TRUE(log.contains("přístroj 7 (C) odpovídá chybně")) << log.toStdString();
    EXPECT_TRUE(log.contains("přístroj 7 (C) odpovídá: Veltor 02, verze 1.07")) << log.toStdString();
}

// The pseudo-terminal goes away and a new one comes under the same link path: the logger records
// gaps meanwhile and opens the line again by its path.
TEST_F(LoggerSystem, LineOpenedAgainUnderTheSamePath)
{
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5"}).DevicePath().isEmpty());
    auto logger =
        StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A", "0.5"}}), "--bus", "line"});
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= 2; }, kPatienceMs));
    Dump();
    sims.front()->Kill();
    ASSERT_TRUE(logger->WaitForLog("linka " + Link("bus") + " ztracena", kPatienceMs))
        << logger->Log().toStdString();
    // The bus says so itself, not only through each instrument's "no reply".
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "line lost"; }, kPatienceMs));
    const auto gaps = [&] {
        std::size_t count = 0;
        for (const Measurement& measurement : subscriber->Measurements(Topic("line", 5, "measurement")))
            count += measurement.state == "no reply" && !measurement.value;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return gaps() >= 2; }, kPatienceMs));

    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--seed", "2"}).DevicePath().isEmpty());
    ASSERT_TRUE(logger->WaitForLog("linka znovu otevřena: " + Link("bus"), kPatienceMs))
        << logger->Log().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Last(kPrefix + "/line/status") == "online"; }, kPatienceMs));
    const std::size_t reopened = Measured("line", 5);
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= reopened + 3; }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs));
    sims.back()->Kill();

    // Every reply of both simulators arrived, the gaps between them.
    std::vector<float> sent;
    for (const SimReply& reply : MeasurementReplies(Dump()))
        sent.push_back(reply.value);
    std::vector<float> received;
    for (const Measurement& measurement : Received("line", 5))
        if (measurement.value)
            received.push_back(static_cast<float>(*measurement.value));
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(logger->Log().contains("přístroj 5 (A) neodpovídá"));
}

// A broker that admits only a known user: the logger signs in with the password from the file
// that its configuration names, and a wrong one is refused and said so.
TEST_F(LoggerSystem, SignsInWithThePasswordFromItsFile)
{
    QTemporaryDir brokerFolder;
    const QString passwords = brokerFolder.path() + "/passwords";
    ASSERT_EQ(QProcess::execute("mosquitto_passwd", {"-b", "-c", passwords, "logger", "s3cret"}), 0);
    const int securePort = FreeLoopbackPort();
    Broker secure(brokerFolder.path(), securePort,
                  "allow_anonymous false\npassword_file " + passwords + "\n");
    ASSERT_TRUE(secure.Start());
    for (const auto& [password, expected] :
         {std::pair{"s3cret\n", "MQTT: připojen"}, std::pair{"wrong\n", "MQTT: broker odmítl spojení"}}) {
        SCOPED_TRACE(password);
        QFile secret(folder.path() + "/mqtt-password");
        ASSERT_TRUE(secret.open(QIODevice::WriteOnly | QIODevice::Truncate));
        secret.write(password);
        secret.close();
        ASSERT_TRUE(secret.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QFile config(folder.path() + "/secure.ini");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
        config.write(QStringLiteral("[mqtt]\nport=%1\nuser=logger\npassword_file=%2\n[database]\npath=%3\n"
                                    "[bus.line]\ndevice=%4\ninstruments=5:A\n")
                         .arg(securePort)
                         .arg(secret.fileName(), Database(), Link("none"))
                         .toUtf8());
        config.close();
        auto logger = StartLogger({"--config", config.fileName(), "--bus", "line"});
        EXPECT_TRUE(logger->WaitForLog(expected, kPatienceMs)) << logger->Log().toStdString();
        EXPECT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    }
}

} // namespace

namespace
{

// Over TLS to a broker known by its name: the logger checks the broker's certificate against the
// name in the file, and every sample arrives (read on the broker's plain listener).
TEST_F(LoggerSystem, SamplesArriveOverTlsToTheNamedBroker)
{
    QTemporaryDir brokerFolder;
    TestPki pki(brokerFolder.path());
    ASSERT_TRUE(pki.MakeCa("ca"));
    ASSERT_TRUE(pki.MakeCertificate("broker", "ca", "localhost"));
    const int plainPort = FreeLoopbackPort();
    const int tlsPort = FreeLoopbackPort();
    Broker secure(
        brokerFolder.path(), plainPort,
        QStringLiteral("allow_anonymous true\nlistener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n")
            .arg(tlsPort)
            .arg(pki.Crt("ca"), pki.Crt("broker"), pki.Key("broker")));
    ASSERT_TRUE(secure.Start());
    Subscriber plain(plainPort, kPrefix, "tst-tls-sub");
    ASSERT_TRUE(plain.Start());
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5"}).DevicePath().isEmpty());
    QFile config(folder.path() + "/tls.ini");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral("[mqtt]\nhost=localhost\nport=%1\nprefix=%2\ntls=yes\ncafile=%3\n"
                                "[database]\npath=%4\n[bus.line]\ndevice=%5\nperiod=0,5\ninstruments=5:A\n")
                     .arg(tlsPort)
                     .arg(kPrefix, pki.Crt("ca"), Database(), Link("bus"))
                     .toUtf8());
    config.close();
    auto logger = StartLogger({"--config", config.fileName(), "--bus", "line"});
    ASSERT_TRUE(logger->WaitForLog("MQTT: připojen k localhost:" + QString::number(tlsPort), kPatienceMs))
        << logger->Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return plain.Measurements(Topic("line", 5, "measurement")).size() >= 5; },
                        kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();
    std::vector<float> sent;
    for (const SimReply& reply : MeasurementReplies(Dump()))
        sent.push_back(reply.value);
    // Those polled before the connection was up come on the backlog topic.
    const auto all = [&] {
        std::vector<Measurement> both = plain.Measurements(Topic("line", 5, "measurement"));
        const auto backlog = plain.Measurements(Topic("line", 5, "measurement/backlog"));
        both.insert(both.end(), backlog.begin(), backlog.end());
        std::stable_sort(both.begin(), both.end(),
                         [](const Measurement& a, const Measurement& b) { return a.timeMs < b.timeMs; });
        return both;
    };
    WaitFor([&] { return all().size() >= sent.size(); }, 5000);
    std::vector<float> received;
    for (const Measurement& measurement : all())
        received.push_back(static_cast<float>(measurement.value.value_or(-1)));
    EXPECT_EQ(received, sent);
}

} // namespace

namespace
{

// Home Assistant's discovery, read by a subscriber that comes after the logger connected (so only
// what is retained reaches it) and checked by a script that renders every template with Jinja2
// against the payloads published on the topics it names.
TEST_F(LoggerSystem, HomeAssistantDiscoveryPointsAtTheLiveTopics)
{
    if (QProcess::execute("python3", {"-c", "import jinja2"}) != 0)
        GTEST_SKIP() << "python3 with jinja2 is missing (tools/deps installs it)";
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--address", "35"}).DevicePath().isEmpty());
    mqttExtra = "[homeassistant]\ndiscovery=yes\n";
    // 9 never answers: its entities exist, unavailable, with null samples.
    const QString config =
        WriteConfig({{"line", Link("bus"), "5:Kotel 1, 35:Kotel 2, 9:Pec\nunits=5:°C", "0,5"}});
    auto logger = StartLogger({"--config", config});
    ASSERT_TRUE(WaitFor(
        [&] {
            return subscriber->LastOn(Topic("line", 5, "identity")) &&
                   subscriber->LastOn(Topic("line", 35, "identity")) &&
                   subscriber->LastOn(Topic("line", 9, "status")) == "no reply";
        },
        kPatienceMs))
        << logger->Log().toStdString();
    // The discovery sent with the identity has reached the broker once a later sample has.
    const std::size_t seen = subscriber->Measurements(Topic("line", 35, "measurement")).size();
    ASSERT_TRUE(
        WaitFor([&] { return subscriber->Measurements(Topic("line", 35, "measurement")).size() > seen + 1; },
                kPatienceMs));
    Subscriber late(port, "homeassistant", "tst-ha-late");
    ASSERT_TRUE(late.Start());
    ASSERT_TRUE(WaitFor([&] { return late.Messages().size() >= 10; }, kPatienceMs)); // 9 and the probe
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();

    const auto pairs = [](const std::vector<Message>& messages) {
        QJsonArray array;
        for (const Message& message : messages)
            array.append(QJsonArray{message.topic, message.payload});
        return array;
    };
    const QJsonObject devices{
        {"tst_line_5", QJsonObject{{"name", "Kotel 1"}, {"unit", "°C"}, {"answers", true}}},
        {"tst_line_35", QJsonObject{{"name", "Kotel 2"}, {"unit", QJsonValue::Null}, {"answers", true}}},
        {"tst_line_9", QJsonObject{{"name", "Pec"}, {"unit", QJsonValue::Null}, {"answers", false}}}};
    QFile input(folder.path() + "/discovery.json");
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(QJsonDocument(QJsonObject{{"prefix", "homeassistant"},
                                          {"configs", pairs(late.Messages())},
                                          {"messages", pairs(subscriber->Messages())},
                                          {"devices", devices}})
                    .toJson());
    input.close();
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start("python3", {HA_DISCOVERY_CHECK, input.fileName()});
    ASSERT_TRUE(check.waitForFinished(kPatienceMs));
    const QString report = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << report.toStdString();
    EXPECT_TRUE(report.contains("9 discovery configurations checked, 0 faults")) << report.toStdString();
}

} // namespace

namespace
{

// A TLS broker gone for 30 s while ten instruments are read once a second: the readings keep their
// pace, and once the broker is back every sample reaches the subscriber, in order, and is marked
// delivered. The program keeps a gap under 1.5 periods (the Release build on this machine: at
// most 1.15 s); the bound here allows a loaded machine under the sanitizers, and still refuses a
// loop held by the broker (20 s gaps before).
constexpr std::int64_t kLongestGapMs = 2500;
TEST_F(LoggerSystem, TlsBrokerGoneFor30SecondsHoldsNoReading)
{
    UseTlsBroker();
    const QString instruments = StartInstruments(10);
    ASSERT_FALSE(instruments.isEmpty());
    auto logger =
        StartLogger({"--config", WriteConfig({{"line", Link("bus"), instruments, "1"}}), "--bus", "line"});
    ASSERT_TRUE(logger->WaitForLog("MQTT: připojen k localhost:" + QString::number(tlsPort), kPatienceMs))
        << logger->Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 10) >= 3; }, kPatienceMs));
    // From here on: the first round's readings of the instruments' texts are behind.
    const auto steadyFrom = QDateTime::currentMSecsSinceEpoch();

    broker->Kill();
    const auto goneAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(WaitForStored(goneAt + 30000, 60000));
    ASSERT_TRUE(broker->Start());
    // Every sample older than a few seconds acknowledged (a round's marks go with the next commit).
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto stored = ReadDatabase(Database());
            const auto recent = QDateTime::currentMSecsSinceEpoch() - 3000;
            return std::all_of(stored.begin(), stored.end(),
                               [&](const StoredSample& s) { return s.delivered || s.timeMs > recent; });
        },
        60000))
        << logger->Log().toStdString();
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
    sims.front()->Kill();

    for (int address = 1; address <= 10; ++address) {
        ExpectSameAsSimulator("line", address);
        EXPECT_LE(LongestGap(address, steadyFrom), kLongestGapMs) << address;
    }
    ExpectAllDelivered();
}

// SIGTERM ends a bus process within 2 s whatever the broker does, and until then the readings keep
// their pace: a TLS port where nothing listens, a TLS broker whose machine hangs before the
// handshake is answered, and a TLS or plain connection left half open by a broker that hangs.
TEST_F(LoggerSystem, SigtermEndsTheBusProcessWithinTwoSecondsWhateverTheBroker)
{
    UseTlsBroker();
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--address", "6"}).DevicePath().isEmpty());
    const QString tlsExtra = mqttExtra;
    enum class Broken { NothingListens, HandshakeUnanswered, HalfOpen };
    const struct {
        const char* what;
        Broken broken;
        bool tls;
    } cases[] = {
        {"TLS, nothing listens", Broken::NothingListens, true},
        {"TLS, the handshake unanswered", Broken::HandshakeUnanswered, true},
        {"TLS, half open", Broken::HalfOpen, true},
        {"plain, half open", Broken::HalfOpen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mqttExtra = c.tls ? tlsExtra : QString();
        mqttHost = c.tls ? QStringLiteral("localhost") : QStringLiteral("127.0.0.1");
        mqttPort = c.broken == Broken::NothingListens ? FreeLoopbackPort() : c.tls ? tlsPort : port;
        if (c.broken == Broken::HandshakeUnanswered)
            broker->Stop();
        auto logger =
            StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A, 6:B", "0,5"}}, "states.ini"),
                         "--bus", "line"});
        if (c.broken == Broken::HalfOpen) {
            ASSERT_TRUE(logger->WaitForLog("MQTT: připojen", kPatienceMs)) << logger->Log().toStdString();
            broker->Stop();
        }
        const auto brokenAt = QDateTime::currentMSecsSinceEpoch();
        // Four seconds of readings at 0.5 s, two instruments.
        ASSERT_TRUE(WaitForStored(brokenAt + 4000, kPatienceMs)) << logger->Log().toStdString();
        // 0.5 s periods: the same allowance for a loaded machine as above.
        EXPECT_LE(LongestGap(5, brokenAt), kLongestGapMs / 2);
        EXPECT_LE(LongestGap(6, brokenAt), kLongestGapMs / 2);
        QElapsedTimer ending;
        ending.start();
        EXPECT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();
        EXPECT_LT(ending.elapsed(), 2000) << logger->Log().toStdString();
        broker->Continue();
    }
}

} // namespace

namespace
{

// An instrument taken out of the file: at the next start its retained status, identity and Home
// Assistant device go from the broker (the logger knows it from its database), while the instrument
// still configured keeps its own.
TEST_F(LoggerSystem, InstrumentTakenOutOfTheFileIsClearedFromTheBroker)
{
    ASSERT_FALSE(StartSim(Link("bus"), {"--address", "5", "--address", "6"}).DevicePath().isEmpty());
    mqttExtra = "[homeassistant]\ndiscovery=yes\n";
    const QString discovery6 = "homeassistant/sensor/tst_line_6/value/config";
    auto logger =
        StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A, 6:B", "0,5"}}), "--bus", "line"});
    Subscriber home(port, "homeassistant", "tst-ha-first");
    ASSERT_TRUE(home.Start());
    ASSERT_TRUE(
        WaitFor([&] { return subscriber->LastOn(Topic("line", 6, "identity")).has_value(); }, kPatienceMs));
    ASSERT_TRUE(WaitFor([&] { return home.LastOn(discovery6).has_value(); }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();

    logger = StartLogger({"--config", WriteConfig({{"line", Link("bus"), "5:A", "0,5"}}), "--bus", "line"});
    ASSERT_TRUE(logger->WaitForLog("přístroj 6 už v souboru není", kPatienceMs))
        << logger->Log().toStdString();
    const std::size_t before = Measured("line", 5);
    ASSERT_TRUE(WaitFor([&] { return Measured("line", 5) >= before + 2; }, kPatienceMs));
    ASSERT_TRUE(logger->Terminate(kPatienceMs)) << logger->Log().toStdString();

    // What a dashboard or Home Assistant started now finds retained.
    Subscriber late(port, kPrefix, "tst-late");
    Subscriber lateHome(port, "homeassistant", "tst-ha-late");
    ASSERT_TRUE(late.Start());
    ASSERT_TRUE(lateHome.Start());
    ASSERT_TRUE(WaitFor([&] { return late.LastOn(Topic("line", 5, "identity")).has_value(); }, kPatienceMs));
    ASSERT_TRUE(
        WaitFor([&] { return lateHome.LastOn("homeassistant/sensor/tst_line_5/value/config").has_value(); },
                kPatienceMs));
    for (const QString& topic : {Topic("line", 6, "identity"), Topic("line", 6, "status")})
        EXPECT_FALSE(late.LastOn(topic).has_value()) << topic.toStdString();
    for (const QString& topic : {discovery6, QString("homeassistant/binary_sensor/tst_line_6/relay1/config"),
                                 QString("homeassistant/binary_sensor/tst_line_6/relay2/config")})
        EXPECT_FALSE(lateHome.LastOn(topic).has_value()) << topic.toStdString();
    EXPECT_EQ(late.LastOn(Topic("line", 5, "status")), "online");
}

} // namespace
