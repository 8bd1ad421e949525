// Past one site: the logger publishes to the site's broker, which is bridged to a central broker
// (QoS 1, a persistent session); a subscriber on the central broker gets every sample, also those
// taken while the link between the two brokers was broken. The database is the reference.

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "loggerrig.h"
#include "simulator.h"

namespace
{

constexpr int kPatienceMs = 20000;
// A minute's break, compressed: what the break tests is the site broker's queue for the bridge, and
// 20 s at eight samples a second queue 160 samples, more than a minute of one instrument at 1 s.
constexpr int kBreakMs = 20000;
const QString kPrefix = QStringLiteral("tst");

// The link between the brokers: a TCP relay on loopback that can be cut (every connection reset,
// nothing accepted) and mended again on the same port.
class Link
{
public:
    Link(int port, int target) : port(port), target(target) {}

    bool Up() { return server.listen(QHostAddress::LocalHost, quint16(port)); }

    void Cut()
    {
        server.close();
        for (auto& [near, far] : pairs) {
            near->abort();
            far->abort();
        }
        pairs.clear();
    }

    void Accept()
    {
        while (QTcpSocket* near = server.nextPendingConnection()) {
            auto* far = new QTcpSocket(near);
            QObject::connect(near, &QTcpSocket::readyRead, far, [near, far] { far->write(near->readAll()); });
            QObject::connect(far, &QTcpSocket::readyRead, near, [near, far] { near->write(far->readAll()); });
            QObject::connect(far, &QTcpSocket::disconnected, near, &QTcpSocket::disconnectFromHost);
            QObject::connect(near, &QTcpSocket::disconnected, far, &QTcpSocket::disconnectFromHost);
            far->connectToHost(QHostAddress::LocalHost, quint16(target));
            pairs.emplace_back(near, far);
        }
    }

    QTcpServer server;

private:
    int port;
    int target;
    std::list<std::pair<QTcpSocket*, QTcpSocket*>> pairs;
};

TEST(Bridge, EverySampleReachesTheCentralBrokerAcrossABrokenLink)
{
    QTemporaryDir siteFolder, centralFolder, folder;
    ASSERT_TRUE(siteFolder.isValid() && centralFolder.isValid() && folder.isValid());
    const int centralPort = FreeLoopbackPort();
    const int linkPort = FreeLoopbackPort();
    const int sitePort = FreeLoopbackPort();

    Broker central(centralFolder.path(), centralPort);
    ASSERT_TRUE(central.Start());
    Link link(linkPort, centralPort);
    QObject::connect(&link.server, &QTcpServer::newConnection, [&] { link.Accept(); });
    ASSERT_TRUE(link.Up());
    // The site broker's bridge as the README shows it, but for the link's port and a quick retry.
    Broker site(siteFolder.path(), sitePort,
                QStringLiteral("allow_anonymous true\nmax_queued_messages 0\n"
                               "connection central\naddress 127.0.0.1:%1\ntopic %2/# out 1\n"
                               "cleansession false\nremote_clientid tst-site-bridge\nrestart_timeout 1 2\n"
                               "notifications false\n")
                    .arg(linkPort)
                    .arg(kPrefix));
    ASSERT_TRUE(site.Start());
    Subscriber subscriber(centralPort, kPrefix, QStringLiteral("tst-central-%1").arg(centralPort));
    ASSERT_TRUE(subscriber.Start());

    Simulator sim({"--link", folder.path() + "/bus", "--address", "5", "--address", "6"});
    ASSERT_FALSE(sim.DevicePath().isEmpty());
    const QString database = folder.path() + "/samples.db";
    QFile file(folder.path() + "/logger.ini");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral(
                   "[mqtt]\nhost=127.0.0.1\nport=%1\nprefix=%2\nclient_id=tst-logger\n"
                   "[database]\npath=%3\n[bus.site1-line]\ndevice=%4\nperiod=0.25\ninstruments=5:A, 6:B\n")
                   .arg(sitePort)
                   .arg(kPrefix, database, folder.path() + "/bus")
                   .toUtf8());
    file.close();
    LoggerProcess logger({"--config", file.fileName(), "--bus", "site1-line"});
    ASSERT_TRUE(logger.Start());

    // Live samples and those sent later from the database (a backlog of the logger's own), by time.
    const auto received = [&](int address) {
        const QString topic = kPrefix + "/site1-line/" + QString::number(address) + "/measurement";
        std::vector<Measurement> all = subscriber.Measurements(topic);
        const auto backlog = subscriber.Measurements(topic + "/backlog");
        all.insert(all.end(), backlog.begin(), backlog.end());
        std::stable_sort(all.begin(), all.end(),
                         [](const Measurement& a, const Measurement& b) { return a.timeMs < b.timeMs; });
        return WithoutCopies(all);
    };
    // Samples flow across the bridge.
    ASSERT_TRUE(WaitFor([&] { return received(5).size() >= 4 && received(6).size() >= 4; }, kPatienceMs))
        << logger.Log().toStdString();

    link.Cut();
    const std::int64_t cutAt = QDateTime::currentMSecsSinceEpoch();
    // Whatever was in flight may still land; after a second nothing more crosses.
    WaitFor([] { return false; }, 1000);
    const std::size_t duringBreak = received(5).size();
    WaitFor([] { return false; }, kBreakMs - 1000);
    EXPECT_EQ(received(5).size(), duringBreak) << "the link was not cut";
    const std::int64_t mendedAt = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(link.Up());

    // After the link is back every sample stored reaches the central subscriber, in order.
    const auto stored = [&](int address) {
        std::vector<StoredSample> samples;
        for (const StoredSample& sample : ReadDatabase(database))
            if (sample.address == address)
                samples.push_back(sample);
        return samples;
    };
    ASSERT_TRUE(WaitFor([&] { return received(5).size() > duringBreak + 8; }, 30000))
        << "the bridge came back";
    ASSERT_TRUE(logger.Terminate(kPatienceMs)) << logger.Log().toStdString();
    for (const int address : {5, 6}) {
        SCOPED_TRACE(address);
        const auto reference = stored(address);
        ASSERT_TRUE(WaitFor([&] { return received(address).size() >= reference.size(); }, kPatienceMs));
        const auto got = received(address);
        ASSERT_EQ(got.size(), reference.size());
        std::size_t inBreak = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].timeMs, reference[i].timeMs);
            EXPECT_EQ(got[i].state, reference[i].state);
            EXPECT_EQ(got[i].value.has_value(), reference[i].value.has_value());
            if (got[i].value && reference[i].value)
                EXPECT_EQ(float(*got[i].value), float(*reference[i].value));
            inBreak += reference[i].timeMs > cutAt + 1000 && reference[i].timeMs < mendedAt;
        }
        // Four a second for 19 s were taken while the link was down, and they came too.
        EXPECT_GE(inBreak, 60u);
    }
}

} // namespace
