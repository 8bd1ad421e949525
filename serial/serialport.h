#pragma once

// The one serial line of the program: exclusive open, 8E1 at any rate, the read time-outs of the
// instrument bus, purge-before-write. Failures to open or configure raise std::runtime_error with
// the Czech message naming "COMn"; reads and writes never raise.

#include <QString>
#include <QtGlobal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lineport.h"

class QSerialPort;

// Line settings kept for the life of an open port; a rate change re-applies the whole record.
struct LineSettings {
    qint32 baudRate = 9600;
    int byteSize = 8;
    bool parityEven = true;
    bool parityCheck = true;
    bool oneStopBit = true;
    bool binary = true;
    bool abortOnError = false;
};

// Where COMn lives outside Windows: the device path for port number n (1..8), or an empty text.
using DeviceResolver = std::function<QString(int portNumber)>;

// The n-th serial port of the system list, USB adapters first; empty when there is none.
QString SystemDeviceFor(int portNumber);

class SerialPort : public LinePort {
public:
    explicit SerialPort(DeviceResolver resolver = SystemDeviceFor);
    ~SerialPort() override;

    qint32 portNumber = 0;   // 1..8 = COM1..COM8, 0 = no port
    qint32 baudRate = 9600;  // bit/s
    LineSettings lineSettings;

    void OpenPort(qint32 n);  // raises on failure, leaving no port and portNumber 0
    void ReinitPort();        // raises on failure, leaving no port and portNumber 0
    void ClosePort();
    bool IsOpen() const;
    QString DevicePath() const;  // what the open port is, for the port dialog

    void PurgeInput();
    void PurgeOutput();
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override;
    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override;

    // The read time-outs in force at the current rate.
    std::chrono::milliseconds IntervalTimeout() const;
    std::chrono::milliseconds TotalTimeout(std::int32_t count) const;

private:
    DeviceResolver resolver;
    std::unique_ptr<QSerialPort> port;
};
