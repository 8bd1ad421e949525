#pragma once

// The port window: serial port, transmission rate and the two bus addresses. It owns the one
// serial line of the program and installs it under the telegram layer while it lives; at start-up
// it takes its four settings from the store and opens the port.

#include <QDialog>
#include <QTimer>
#include <cstdint>

#include "serialport.h"
#include "ui_port.h"

class Tport : public QDialog
{
    Q_OBJECT
public:
    explicit Tport(QWidget* parent = nullptr);
    ~Tport() override;

    Ui::Tport ui;
    QTimer Timer1; // paces the bus scan, one address a tick

    SerialPort serialPort;
    // The port's own fields: 1..8 = COM1..COM8, 0 = no port; the rate in bit/s.
    qint32& portNumber = serialPort.portNumber;
    qint32& baudRate = serialPort.baudRate;

    qint32 selectedDeviceAddress = 0;  // DA, the instrument's bus address, as chosen in cb_da
    qint32 selectedStationAddress = 0; // SA, the PC's own bus address, as chosen in cb_sa
    // The reference values taken at creation (when the port opened) and at each showing.
    qint32 savedBaudRate = 0;
    qint32 savedDeviceAddress = 0;
    qint32 savedStationAddress = 0;
    qint32 savedPortNumber = 0;

    void FormCreate();
    void TakeSnapshot();
    void FillGridHeaders();

    // The line. Opening and re-initialising raise with the message naming the port and leave no
    // port open, cb_com on "žádný port"; reading and writing never raise.
    void OpenPort(qint32 n);
    void ReinitPort();
    void PurgeInput();
    void PurgeOutput();
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead);
    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten);

private:
    template <class Step> void NoPortOnFailure(Step step);
};

extern Tport* port;
