#pragma once

// The one serial line of the program: exclusive open, 8E1 at any rate, the read time-outs of the
// instrument bus, purge-before-write. Failures to open or configure raise std::runtime_error with
// the Czech message naming "COMn"; where the system tells why a port was refused (no permission,
// held by another program, device gone), a second line says it. Reads and writes never raise.
//
// One master per bus: a device is opened under its real name (a /dev/serial/by-id link resolved),
// and refused while another program holds it by a lock file (the classic PID-only format or Qt's),
// by flock(), or simply has it open. A port whose device goes away while open is opened again by
// the same path at the next write, so that an adapter plugged back in works without a touch.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lineport.h"

class QSerialPort;

// Line settings of the open port. OpenPort fills them (8E1 at baudRate); the port dialog puts a new
// rate into baudRate here and calls ReinitPort, which hands the driver only what changed. The line
// runs raw, and a line error never blocks it: a damaged reply fails its frame checks, and the next
// exchange starts clean.
struct LineSettings {
    qint32 baudRate = 9600;
    int byteSize = 8;
    bool parityEven = true;
    bool oneStopBit = true;
};

// Bits on the wire for one character at 8E1.
inline constexpr int kBitsPerCharacter = 11; // start, 8 data, even parity, stop

// The rates the port dialog offers, slowest first. A stored rate that is not one of them is taken
// as no stored rate.
inline constexpr std::array<qint32, 14> kOfferedRates = {110,   300,   600,   1200,  2400,   4800,   9600,
                                                         19200, 38400, 56000, 57600, 115200, 128000, 256000};
constexpr bool IsOfferedRate(qint32 rate)
{
    return std::find(kOfferedRates.begin(), kOfferedRates.end(), rate) != kOfferedRates.end();
}

// Where COMn lives outside Windows: the device path for port number n (1..8), or an empty text.
using DeviceResolver = std::function<QString(int portNumber)>;

// The n-th serial port of the system list, USB adapters first; empty when there is none.
// On Windows the name "COMn" itself.
QString SystemDeviceFor(int portNumber);

// One entry of the system's serial port list, as SystemDeviceFor orders it.
struct SystemSerialDevice {
    QString path; // e.g. /dev/ttyUSB0
    QString name; // e.g. ttyUSB0
    bool usb = false;
};

// Device paths in COM order: USB adapters first, then the rest, each group by name with numbers
// compared as numbers (ttyUSB2 before ttyUSB10).
QStringList OrderSerialDevices(QList<SystemSerialDevice> devices);

class SerialPort : public LinePort
{
public:
    explicit SerialPort(DeviceResolver resolver = SystemDeviceFor);
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    qint32 portNumber = 0;  // 1..8 = COM1..COM8, 0 = no port
    qint32 baudRate = 9600; // bit/s, used by the next OpenPort
    LineSettings lineSettings;

    void
    OpenPort(qint32 n); // closes a port still open first; raises on failure, leaving no port and portNumber 0
    void ReinitPort();  // raises on failure, leaving no port and portNumber 0
    void ClosePort();   // portNumber is left as it is; the port is not opened again by itself
    bool IsOpen() const;
    QString DevicePath() const; // the device of the open port, empty when none

    void PurgeInput();
    void PurgeOutput();
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override;
    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override;

    // The read time-outs in force at the rate of lineSettings.
    std::chrono::milliseconds IntervalTimeout() const;
    std::chrono::milliseconds TotalTimeout(std::int32_t count) const;

protected:
    // The steps of opening that cannot fail on this platform. A test's port refuses one, so that its
    // message and clean-up can be seen.
    enum class QuietStep { QueueSizes, TimeOuts };
    virtual bool Refuses(QuietStep) const { return false; }

private:
    enum class Step;
    [[noreturn]] void Fail(Step step, const QString& reason = {});
    bool ApplyLineSettings();
    void OpenPath(const QString& path);
    bool Reopen();
    void CloseDevice();
    bool DeviceGone() const;
    bool LineLost();
    std::chrono::microseconds CharacterTime() const;
    bool SlowLine() const;
    std::chrono::microseconds PerByteAllowance() const;
    struct ReadDeadlines {
        std::chrono::steady_clock::time_point firstByte; // no byte by then ends the read
        std::chrono::steady_clock::time_point total;     // the read ends by then whatever comes
        std::chrono::milliseconds gap{};                 // a silence this long after a byte ends it
        std::chrono::steady_clock::time_point lastByte;  // when the last byte so far was seen
    };
    bool ReadRest(std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t& bytesRead,
                  const ReadDeadlines& deadlines);
    bool WriteAll(const std::uint8_t* buffer, std::int32_t count,
                  std::chrono::steady_clock::time_point deadline, std::uint32_t& bytesWritten);

    DeviceResolver resolver;
    std::unique_ptr<QSerialPort> port;
    QString devicePath;
    QString lostPath; // the path of a port whose device went away, to be opened again
    // On a slow line the reply cannot start before the request has left the wire.
    std::chrono::steady_clock::time_point requestOnWireUntil;
    bool lineCheckPosted = false; // a check of a lost device waits in the event loop
};
