// Two lines in one process: each with its own serial port, telegram layer and simulated instrument,
// driven at the same time from two threads. Each instrument must receive exactly its own requests,
// byte for byte, and each layer must hold exactly its own instrument's answers.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "deviceprotocol.h"
#include "serialport.h"
#include "simulator.h"

namespace
{

constexpr int kRounds = 20;

struct LineRun {
    int address;
    int station;
    const char* value; // the instrument's measured value, as the simulator takes it
    float expected;
    // What this layer sends in one round, in hex as the simulator prints it.
    std::vector<std::string> round;

    int failures = 0;
    float lastValue = 0;
    float lastAlarm1 = 0;
    std::string typeText{};
};

// One round: measured value, link check, table 10, the type text.
void RunRounds(const QString& device, LineRun& run)
{
    SerialPort port([device](int) { return device; });
    port.baudRate = 9600;
    port.portNumber = 1;
    port.OpenPort(1);
    DeviceProtocol protocol;
    protocol.InstallLine(&port);
    protocol.SetDeviceAddress(static_cast<std::uint8_t>(run.address));
    protocol.SetStationAddress(static_cast<std::uint8_t>(run.station));
    for (int round = 0; round < kRounds; ++round) {
        const bool ok = protocol.ReadMeasurement() && protocol.CheckLink() && protocol.ReadTable(10) &&
                        protocol.ReadDeviceType();
        run.failures += ok ? 0 : 1;
    }
    run.lastValue = protocol.measuredValue;
    run.lastAlarm1 = protocol.alarm1;
    run.typeText = protocol.deviceTypeText.data();
}

// The requests the simulator reports receiving ("<- 68 04 ..."), in order, once it has reported
// as many as expected or a second has passed.
std::vector<std::string> Received(Simulator& simulator, std::size_t expected)
{
    std::vector<std::string> requests;
    static const QRegularExpression received(QStringLiteral("<- ([0-9A-Fa-f ]+)"));
    QString report;
    QElapsedTimer waited;
    waited.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        report += simulator.Errors();
        requests.clear();
        auto it = received.globalMatch(report);
        while (it.hasNext())
            requests.push_back(it.next().captured(1).trimmed().toUpper().toStdString());
    } while (requests.size() < expected && waited.elapsed() < 1000);
    return requests;
}

TEST(TwoLines, RunSideBySideOnTwoThreadsEachByteExact)
{
    // Requests written out from the frame tables: DA, SA and the sums differ between the lines.
    LineRun first{7,
                  0,
                  "value=12.5",
                  12.5f,
                  {"68 04 04 68 07 00 6C 03 76 16", "10 07 00 69 70 16",
                   "68 07 07 68 07 00 6C 01 01 13 00 88 16", "68 04 04 68 07 00 6C 00 73 16"}};
    LineRun second{35,
                   2,
                   "value=-40",
                   -40.0f,
                   {"68 04 04 68 23 02 6C 03 94 16", "10 23 02 69 8E 16",
                    "68 07 07 68 23 02 6C 01 01 13 00 A6 16", "68 04 04 68 23 02 6C 00 91 16"}};
    Simulator simA({QStringLiteral("--address"), QString::number(first.address), QStringLiteral("--set"),
                    QString::fromLatin1(first.value), QStringLiteral("--verbose")});
    Simulator simB({QStringLiteral("--address"), QString::number(second.address), QStringLiteral("--set"),
                    QString::fromLatin1(second.value), QStringLiteral("--verbose")});
    ASSERT_FALSE(simA.DevicePath().isEmpty()) << simA.Errors().toStdString();
    ASSERT_FALSE(simB.DevicePath().isEmpty()) << simB.Errors().toStdString();

    std::unique_ptr<QThread> threadA(QThread::create([&] { RunRounds(simA.DevicePath(), first); }));
    std::unique_ptr<QThread> threadB(QThread::create([&] { RunRounds(simB.DevicePath(), second); }));
    threadA->start();
    threadB->start();
    ASSERT_TRUE(threadA->wait(60000));
    ASSERT_TRUE(threadB->wait(60000));

    for (auto [run, simulator] : {std::pair{&first, &simA}, std::pair{&second, &simB}}) {
        SCOPED_TRACE(run->address);
        EXPECT_EQ(run->failures, 0);
        std::vector<std::string> expected;
        for (int round = 0; round < kRounds; ++round)
            expected.insert(expected.end(), run->round.begin(), run->round.end());
        EXPECT_EQ(Received(*simulator, expected.size()), expected);
        EXPECT_EQ(run->lastValue, run->expected);
        EXPECT_EQ(run->lastAlarm1, 50.0f); // the factory alarm 1 of both instruments
        EXPECT_FALSE(run->typeText.empty());
    }
}

} // namespace
