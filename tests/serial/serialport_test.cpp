#include "serialport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ptypeer.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{

// The message's first line; the reason that may follow it is tested in refusal_test.cpp.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        return message.substr(0, message.find('\n'));
    }
    return "(nothing raised)";
}

std::string AllByteValues()
{
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Devices by port number, as the settings section would give them.
struct Devices {
    QMap<int, QString> paths;
    DeviceResolver Resolver()
    {
        return [this](int n) { return paths.value(n); };
    }
};

bool Write(SerialPort& port, std::string_view bytes)
{
    std::uint32_t written = 0;
    const bool ok = port.WritePort(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   std::int32_t(bytes.size()), written);
    return ok && written == bytes.size();
}

struct ReadResult {
    bool ok;
    std::string bytes;
    steady_clock::time_point ended;
};

ReadResult Read(SerialPort& port, std::int32_t count)
{
    std::string buffer(std::size_t(std::max(count, 1)), '\0');
    std::uint32_t got = 0;
    const bool ok = port.ReadPort(reinterpret_cast<std::uint8_t*>(buffer.data()), count, got);
    return {ok, buffer.substr(0, got), steady_clock::now()};
}

// A port opened as COM1 on the slave of a pseudo-terminal whose master the test holds.
class SerialPortOnPty : public ::testing::Test
{
protected:
    void SetUp() override
    {
        devices.paths[1] = peer.SlavePath();
        OpenAt(9600);
    }

    void OpenAt(qint32 rate)
    {
        port.baudRate = rate;
        port.portNumber = 1;
        port.OpenPort(1);
    }

    // A 255-byte read while the instrument sends its reply one byte at a time, pause apart.
    struct SpreadReply {
        ReadResult result;
        steady_clock::time_point beforeLastByte;
    };
    SpreadReply ReadSpreadReply(const std::string& reply, milliseconds pause)
    {
        steady_clock::time_point beforeLastByte;
        std::thread instrument([&] {
            for (char c : reply) {
                std::this_thread::sleep_for(pause);
                beforeLastByte = steady_clock::now();
                peer.Write(std::string(1, c));
            }
        });
        const auto result = Read(port, 255);
        instrument.join();
        return {result, beforeLastByte};
    }

    PtyPeer peer;
    Devices devices;
    SerialPort port{devices.Resolver()};
};

TEST_F(SerialPortOnPty, OpensTheDeviceAt8E1AndCarriesEveryByteValueBothWays)
{
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.DevicePath(), peer.SlavePath());
    EXPECT_EQ(peer.SlaveSpeed(), 9600);
    EXPECT_EQ(port.lineSettings.byteSize, 8);
    EXPECT_TRUE(port.lineSettings.parityEven);
    EXPECT_TRUE(port.lineSettings.oneStopBit);

    const std::string all = AllByteValues();
    ASSERT_TRUE(Write(port, all));
    EXPECT_EQ(peer.Read(all.size(), 2s), all);

    const std::string reversed(all.rbegin(), all.rend());
    peer.Write(reversed);
    const auto reply = Read(port, 256);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.bytes, reversed);
}

TEST_F(SerialPortOnPty, ReadEndsAtCountAndLeavesLaterBytesForTheNextRead)
{
    peer.Write("ABCDEFGHI");
    EXPECT_EQ(Read(port, 6).bytes, "ABCDEF");
    EXPECT_EQ(Read(port, 3).bytes, "GHI");
}

class RateOnPty : public SerialPortOnPty, public ::testing::WithParamInterface<qint32>
{
};

TEST_P(RateOnPty, ChangesOnTheOpenPortWithoutPurgingAndOpensAtIt)
{
    const qint32 rate = GetParam();
    peer.Write("q"); // waiting in the input queue across the change
    port.lineSettings.baudRate = rate;
    ASSERT_NO_THROW(port.ReinitPort());
    EXPECT_EQ(peer.SlaveSpeed(), rate);
    EXPECT_EQ(Read(port, 1).bytes, "q");

    port.ClosePort();
    ASSERT_NO_THROW(OpenAt(rate));
    EXPECT_EQ(peer.SlaveSpeed(), rate);
    EXPECT_EQ(port.lineSettings.baudRate, rate);
    ASSERT_TRUE(Write(port, "ok"));
    EXPECT_EQ(peer.Read(2, 2s), "ok");
}

INSTANTIATE_TEST_SUITE_P(OfferedAndCustomRates, RateOnPty,
                         ::testing::Values(110, 19200, 56000, 115200, 128000, 256000),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

TEST_F(SerialPortOnPty, ASecondPortCannotOpenTheSameDeviceUntilTheFirstCloses)
{
    SerialPort second(devices.Resolver());
    second.portNumber = 1;
    EXPECT_EQ(MessageOf([&] { second.OpenPort(1); }), "Sériový port COM1 nelze otevřít");
    EXPECT_FALSE(second.IsOpen());
    EXPECT_EQ(second.portNumber, 0);

    ASSERT_TRUE(Write(port, "still mine"));
    EXPECT_EQ(peer.Read(10, 2s), "still mine");

    port.ClosePort();
    EXPECT_EQ(port.portNumber, 1);
    EXPECT_NO_THROW(second.OpenPort(1));
    EXPECT_TRUE(second.IsOpen());
}

TEST_F(SerialPortOnPty, ARefusedRateClosesThePortAndReleasesTheDevice)
{
    port.lineSettings.baudRate = 0;
    EXPECT_EQ(MessageOf([&] { port.ReinitPort(); }), "Nepodařila se reinicializace portu COM1");
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.portNumber, 0);

    SerialPort again(devices.Resolver());
    EXPECT_NO_THROW(again.OpenPort(1));
}

TEST_F(SerialPortOnPty, ASilentLineEndsTheReadOnTheTotalTimeOut)
{
    const auto started = steady_clock::now();
    const auto result = Read(port, 6);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, "");
    EXPECT_GE(result.ended - started, 512ms);
    EXPECT_LT(result.ended - started, 2s);
}

TEST_F(SerialPortOnPty, AReplyThatStopsEarlyEndsTheReadAGapAfterItsLastByte)
{
    // Pauses shorter than the gap keep the read going; after the last byte the gap ends it,
    // long before the 1010 ms a 255-byte read could last.
    const auto started = steady_clock::now();
    const auto [result, beforeLastByte] = ReadSpreadReply("xyz", 20ms);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, "xyz");
    EXPECT_GE(result.ended - beforeLastByte, 100ms);
    EXPECT_LT(result.ended - started, 1010ms);
}

// Each time-out of a read, to the millisecond: the read never ends before its deadline, and ends
// within a few milliseconds after it (what a busy machine takes to wake a thread). At 9600 bit/s a
// read of N bytes may last 500 + 2N ms; once a byte has come, 100 ms of silence end it.
struct TimeOutCase {
    const char* label;
    std::int32_t count;
    struct Send {
        milliseconds after; // from the previous send, or from the start of the read
        std::string bytes;
    };
    std::vector<Send> script;
    enum Reference { ReadStart, LastSend } from;
    milliseconds ends; // after the reference
};

void PrintTo(const TimeOutCase& c, std::ostream* os)
{
    *os << c.label;
}

class ReadTimeOutOnPty : public SerialPortOnPty, public ::testing::WithParamInterface<TimeOutCase>
{
};

TEST_P(ReadTimeOutOnPty, EndsOnItsDeadlineToTheMillisecond)
{
    constexpr milliseconds kWakeUp{8};
    const TimeOutCase& c = GetParam();
    std::string sent;
    steady_clock::time_point lastSend;
    std::atomic<bool> stop = false;
    const auto started = steady_clock::now();
    std::thread instrument([&] {
        auto at = started;
        for (const auto& send : c.script) {
            at += send.after;
            while (!stop && steady_clock::now() < at)
                std::this_thread::sleep_for(std::min<nanoseconds>(at - steady_clock::now(), 5ms));
            if (stop)
                return;
            lastSend = steady_clock::now();
            peer.Write(send.bytes);
            sent += send.bytes;
        }
    });
    const auto result = Read(port, c.count);
    stop = true;
    instrument.join();

    const auto reference = c.from == TimeOutCase::ReadStart ? started : lastSend;
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, sent.substr(0, result.bytes.size()));
    EXPECT_GE(result.ended - reference, c.ends);
    EXPECT_LT(result.ended - reference, c.ends + kWakeUp);
}

// The trickle's last send lies after the total time-out: its bytes come too late for the read.
std::vector<TimeOutCase::Send> Trickle(int sends, milliseconds apart)
{
    std::vector<TimeOutCase::Send> script;
    for (int i = 0; i < sends; ++i)
        script.push_back({apart, std::string(1, char('a' + i % 26))});
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    At9600, ReadTimeOutOnPty,
    ::testing::Values(
        TimeOutCase{"SilentLine", 14, {}, TimeOutCase::ReadStart, 528ms},
        TimeOutCase{"SilentLineLongestRead", 255, {}, TimeOutCase::ReadStart, 1010ms},
        TimeOutCase{"ReplyShorterThanItsLength", 14, {{5ms, "short"}}, TimeOutCase::LastSend, 100ms},
        TimeOutCase{"ReplyWhoseRestComesLateThenStops",
                    14,
                    {{5ms, "first"}, {30ms, "late"}},
                    TimeOutCase::LastSend,
                    100ms},
        TimeOutCase{"ByteJustInsideTheGapKeepsTheReadGoing",
                    14,
                    {{5ms, "a"}, {90ms, "b"}},
                    TimeOutCase::LastSend,
                    100ms},
        TimeOutCase{
            "TextEndingOnTheGap", 255, {{5ms, "x"}, {20ms, "y"}, {20ms, "z"}}, TimeOutCase::LastSend, 100ms},
        TimeOutCase{"TrickleEndsOnTheTotal", 255, Trickle(24, 50ms), TimeOutCase::ReadStart, 1010ms},
        TimeOutCase{"TrickleOfAShortReadEndsOnTheTotal", 14, Trickle(12, 90ms), TimeOutCase::ReadStart,
                    528ms}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialPortOnPty, WriteDiscardsLateBytesBeforeTheRequestGoesOut)
{
    peer.Write("AB"); // a late reply: A is read, B stays behind in the port's buffer
    EXPECT_EQ(Read(port, 1).bytes, "A");
    peer.Write("C"); // and C in the kernel's queue

    ASSERT_TRUE(Write(port, "REQ"));
    EXPECT_EQ(peer.Read(3, 2s), "REQ");
    peer.Write("reply");
    EXPECT_EQ(Read(port, 10).bytes, "reply");
}

TEST_F(SerialPortOnPty, AVanishedDeviceEndsReadsAndWritesWithoutHangingOrRaising)
{
    peer.Close();
    const auto started = steady_clock::now();
    ReadResult result{};
    ASSERT_NO_THROW(result = Read(port, 6));
    EXPECT_TRUE(!result.ok || result.bytes.empty());
    EXPECT_LT(steady_clock::now() - started, 2s);
    EXPECT_FALSE(Write(port, "REQ"));
    EXPECT_FALSE(Read(port, 6).ok);
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(SerialPortOnPty, AVanishedDeviceIsLetGoWhileTheProgramIdles)
{
    peer.Close();
    const auto deadline = steady_clock::now() + 2s;
    while (port.IsOpen() && steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(port.IsOpen());
}

// The adapter is pulled while a read waits. At 110 bit/s a 255-byte read may last 38 s, so a read
// that ends within seconds has noticed the device go rather than waited out its time-out. When the
// device is back (here: a new terminal behind COM1), opening COM1 again gives a working line.
TEST_F(SerialPortOnPty, ADevicePulledDuringAReadEndsItAndOpensAgainWhenBack)
{
    port.lineSettings.baudRate = 110;
    port.ReinitPort();
    ASSERT_GT(port.TotalTimeout(255), 30s);
    std::thread pull([&] {
        std::this_thread::sleep_for(100ms);
        peer.Close();
    });
    const auto started = steady_clock::now();
    ReadResult result{};
    EXPECT_NO_THROW(result = Read(port, 255));
    pull.join();
    EXPECT_LT(result.ended - started, 10s);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.bytes, "");
    EXPECT_FALSE(port.IsOpen());

    PtyPeer back;
    devices.paths[1] = back.SlavePath();
    port.portNumber = 1;
    ASSERT_NO_THROW(port.OpenPort(1));
    EXPECT_EQ(back.SlaveSpeed(), 9600);
    ASSERT_TRUE(Write(port, "REQ"));
    EXPECT_EQ(back.Read(3, 2s), "REQ");
    back.Write("ok");
    EXPECT_EQ(Read(port, 2).bytes, "ok");
}

// The adapter is pulled and plugged in again (here: a new terminal behind the same link, as a
// /dev/serial/by-id name finds an adapter whatever ttyUSB it becomes). The next write opens it by
// the same path, without OpenPort; a port the program closed itself stays closed.
TEST(SerialPortComingBack, TheNextWriteOpensTheSamePathAgain)
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-adapter-if00-port0"));
    auto first = std::make_unique<PtyPeer>();
    ASSERT_TRUE(QFile::link(first->SlavePath(), link));
    int resolved = 0;
    SerialPort port([&](int) {
        ++resolved;
        return link;
    });
    port.baudRate = 19200;
    ASSERT_NO_THROW(port.OpenPort(1));

    first->Close();
    EXPECT_FALSE(Write(port, "REQ"));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(Write(port, "REQ")); // still gone: tried again, in vain, raising nothing
    EXPECT_EQ(port.portNumber, 1);

    PtyPeer back;
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(back.SlavePath(), link));
    ASSERT_TRUE(Write(port, "REQ"));
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.DevicePath(), link);
    EXPECT_EQ(back.SlaveSpeed(), 19200);
    EXPECT_EQ(back.Read(3, 2s), "REQ");
    back.Write("ok");
    EXPECT_EQ(Read(port, 2).bytes, "ok");
    EXPECT_EQ(resolved, 1); // the same path, not the port number looked up again

    port.ClosePort();
    EXPECT_FALSE(Write(port, "REQ"));
    EXPECT_FALSE(port.IsOpen());
}

// At 110 bit/s a character takes 100 ms: the nominal 100 ms gap would cut every reply after its
// first byte, and 2 ms per byte would not cover one character.
TEST_F(SerialPortOnPty, AtLowRatesBytesACharacterApartStillMakeOneReply)
{
    port.lineSettings.baudRate = 110;
    port.ReinitPort();
    const auto [result, beforeLastByte] = ReadSpreadReply("abc", 150ms);
    EXPECT_EQ(result.bytes, "abc");
    EXPECT_GE(result.ended - beforeLastByte, port.IntervalTimeout());
    EXPECT_LT(result.ended - beforeLastByte, port.IntervalTimeout() + 1s);
}

TEST_F(SerialPortOnPty, AtLowRatesTheReadWaitsForTheRequestToLeaveTheWire)
{
    port.lineSettings.baudRate = 110;
    port.ReinitPort();
    // Taken before the write, so that however late the read starts, the bound holds exactly.
    const auto started = steady_clock::now();
    ASSERT_TRUE(Write(port, "0123456789")); // 10 characters: one second on the wire
    const auto result = Read(port, 1);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, "");
    EXPECT_GE(result.ended - started, 1000ms + port.TotalTimeout(1));
    EXPECT_LT(result.ended - started, 5s);
}

// A silent instrument on a slow line is given up when its first byte is overdue, not after the
// 38 s that 255 characters would take at 110 bit/s.
TEST_F(SerialPortOnPty, AtLowRatesASilentLineEndsTheReadWhenTheFirstByteIsOverdue)
{
    port.lineSettings.baudRate = 110;
    port.ReinitPort();
    const auto started = steady_clock::now();
    const auto result = Read(port, 255);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, "");
    EXPECT_GE(result.ended - started, 500ms + 255 * 2ms + 150ms); // one character and a half late
    EXPECT_LT(result.ended - started, 5s);
}

// A port whose opening steps that cannot fail here refuse on request.
class RefusingPort : public SerialPort
{
public:
    enum class Fault { None, QueueSizes, TimeOuts };
    RefusingPort(DeviceResolver resolver, Fault fault) : SerialPort(std::move(resolver)), fault(fault) {}

private:
    bool Refuses(QuietStep step) const override
    {
        return (step == QuietStep::QueueSizes && fault == Fault::QueueSizes) ||
               (step == QuietStep::TimeOuts && fault == Fault::TimeOuts);
    }
    Fault fault;
};

struct OpenFailure {
    const char* label;
    enum Device { Missing, None, Directory, DevNull, RegularFile, Pty } device;
    int portNumber;
    qint32 rate;
    RefusingPort::Fault fault;
    std::string message;
};

class OpeningFails : public ::testing::TestWithParam<OpenFailure>
{
};

TEST_P(OpeningFails, RaisesItsMessageAndLeavesNoPort)
{
    const OpenFailure& c = GetParam();
    PtyPeer peer;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Devices devices;
    QString path;
    switch (c.device) {
    case OpenFailure::Missing:
        path = dir.filePath("ttyUSB7");
        break;
    case OpenFailure::None:
        break;
    case OpenFailure::Directory:
        path = dir.path();
        break;
    case OpenFailure::DevNull:
        path = "/dev/null";
        break;
    case OpenFailure::RegularFile: {
        path = dir.filePath("not-a-port");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        break;
    }
    case OpenFailure::Pty:
        path = peer.SlavePath();
        break;
    }
    if (!path.isEmpty())
        devices.paths[c.portNumber] = path;

    RefusingPort port(devices.Resolver(), c.fault);
    port.baudRate = c.rate;
    port.portNumber = c.portNumber;
    EXPECT_EQ(MessageOf([&] { port.OpenPort(c.portNumber); }), c.message);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.portNumber, 0);
    EXPECT_EQ(port.DevicePath(), "");
    std::uint32_t count = 1;
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.ReadPort(&byte, 1, count));
    EXPECT_EQ(count, 0u);

    if (c.device == OpenFailure::Pty) { // it was open for a moment: it must have been let go
        SerialPort next(devices.Resolver());
        EXPECT_NO_THROW(next.OpenPort(c.portNumber));
    }
}

using Fault = RefusingPort::Fault;
INSTANTIATE_TEST_SUITE_P(
    EveryStep, OpeningFails,
    ::testing::Values(OpenFailure{"MissingDevice", OpenFailure::Missing, 9, 9600, Fault::None,
                                  "Sériový port COM9 nelze otevřít"},
                      OpenFailure{"NoDeviceForCom0", OpenFailure::None, 0, 9600, Fault::None,
                                  "Sériový port COM0 nelze otevřít"},
                      OpenFailure{"Directory", OpenFailure::Directory, 2, 9600, Fault::None,
                                  "Sériový port COM2 nelze otevřít"},
                      OpenFailure{"DevNull", OpenFailure::DevNull, 3, 9600, Fault::None,
                                  "Nelze získat konfiguraci na sériovém portu COM3"},
                      OpenFailure{"RegularFile", OpenFailure::RegularFile, 4, 9600, Fault::None,
                                  "Nelze získat konfiguraci na sériovém portu COM4"},
                      OpenFailure{"RateRefused", OpenFailure::Pty, 5, 0, Fault::None,
                                  "Nepodařila se reinicializace portu COM5"},
                      OpenFailure{"QueueSizes", OpenFailure::Pty, 6, 9600, Fault::QueueSizes,
                                  "Na COM6 nelze otevřít vyrovnávací buffer"},
                      OpenFailure{"TimeOuts", OpenFailure::Pty, 7, 9600, Fault::TimeOuts,
                                  "Na COM7 nelze nastavit Timeout"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SerialPortWithoutPort, ReadAndWriteAnswerFalseAndRaiseNothing)
{
    SerialPort port([](int) { return QString(); });
    std::uint8_t buffer[6] = {1, 2, 3, 4, 5, 6};
    std::uint32_t count = 99;
    EXPECT_FALSE(port.ReadPort(buffer, 6, count));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(port.WritePort(buffer, 6, count));
    EXPECT_EQ(count, 0u);
    EXPECT_NO_THROW(port.PurgeInput());
    EXPECT_NO_THROW(port.PurgeOutput());
    EXPECT_NO_THROW(port.ClosePort());
}

TEST(SerialPortWithoutPort, ARateChangeRaisesForTheRecordedPortAndKeepsTheRateForTheNextOpen)
{
    PtyPeer peer;
    Devices devices;
    devices.paths[1] = peer.SlavePath();
    SerialPort port(devices.Resolver());
    port.portNumber = 9;
    EXPECT_THROW(port.OpenPort(9), std::runtime_error);

    port.baudRate = 19200;
    port.lineSettings.baudRate = 19200;
    EXPECT_EQ(MessageOf([&] { port.ReinitPort(); }), "Nepodařila se reinicializace portu COM0");
    EXPECT_EQ(port.baudRate, 19200);

    port.portNumber = 1;
    ASSERT_NO_THROW(port.OpenPort(1));
    EXPECT_EQ(peer.SlaveSpeed(), 19200);
}

struct TimeOuts {
    qint32 rate;
    milliseconds gap;
    milliseconds total6;
    milliseconds total255;
};

class ReadTimeOuts : public ::testing::TestWithParam<TimeOuts>
{
};

TEST_P(ReadTimeOuts, FollowTheRateWhereACharacterOutlastsTheNominalAllowance)
{
    const TimeOuts& c = GetParam();
    SerialPort port;
    port.lineSettings.baudRate = c.rate;
    EXPECT_EQ(port.IntervalTimeout(), c.gap);
    EXPECT_EQ(port.TotalTimeout(6), c.total6);
    EXPECT_EQ(port.TotalTimeout(255), c.total255);

    // Whatever the rate: never below the nominal figures, a gap of several characters, and time
    // for every character asked for.
    const auto character = duration<double, std::milli>(11'000.0 / c.rate);
    EXPECT_GE(port.IntervalTimeout(), 100ms);
    EXPECT_GE(port.IntervalTimeout(), 3 * character);
    EXPECT_GE(port.TotalTimeout(255), 500ms + 255 * character);
    EXPECT_GE(port.TotalTimeout(255), 1010ms);
}

INSTANTIATE_TEST_SUITE_P(Rates, ReadTimeOuts,
                         ::testing::Values(TimeOuts{256000, 100ms, 512ms, 1010ms},
                                           TimeOuts{115200, 100ms, 512ms, 1010ms},
                                           TimeOuts{19200, 100ms, 512ms, 1010ms},
                                           TimeOuts{9600, 100ms, 512ms, 1010ms},
                                           TimeOuts{7200, 100ms, 512ms, 1010ms}, // 1.53 ms a character
                                           TimeOuts{5000, 100ms, 520ms, 1342ms}, // 2.2 ms a character
                                           TimeOuts{4800, 100ms, 521ms, 1377ms}, // 2.29 ms a character
                                           TimeOuts{300, 161ms, 830ms, 14525ms}, // 36.7 ms a character
                                           TimeOuts{110, 350ms, 1400ms, 38750ms} // 100 ms a character
                                           ));

// No rate stretches a wait beyond what the slowest offered rate, 110 bit/s, allows: a stored rate
// of 1 bit/s once made one read last 341 s.
TEST(ReadTimeOutsBelowTheSlowestRate, AreThoseOf110)
{
    for (const qint32 rate : {109, 50, 1, 0, -9600}) {
        SerialPort port;
        port.lineSettings.baudRate = rate;
        EXPECT_EQ(port.IntervalTimeout(), 350ms) << rate;
        EXPECT_EQ(port.TotalTimeout(6), 1400ms) << rate;
        EXPECT_EQ(port.TotalTimeout(255), 38750ms) << rate;
    }
}

TEST(SystemDevices, UsbAdaptersComeFirstThenTheRestEachInNameOrder)
{
    const QStringList ordered = OrderSerialDevices({
        {"/dev/ttyS10", "ttyS10", false},
        {"/dev/ttyUSB10", "ttyUSB10", true},
        {"/dev/ttyS2", "ttyS2", false},
        {"/dev/ttyACM0", "ttyACM0", true},
        {"/dev/ttyUSB2", "ttyUSB2", true},
        {"/dev/ttyAMA0", "ttyAMA0", false},
    });
    EXPECT_EQ(ordered, QStringList({"/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10", "/dev/ttyAMA0",
                                    "/dev/ttyS2", "/dev/ttyS10"}));
}

TEST(SystemDevices, NumbersOutsideTheListHaveNoDevice)
{
    EXPECT_EQ(SystemDeviceFor(0), "");
    EXPECT_EQ(SystemDeviceFor(-1), "");
    EXPECT_EQ(SystemDeviceFor(1000), "");
}

} // namespace
