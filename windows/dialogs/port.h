#pragma once

// The port window: serial port, transmission rate and the two bus addresses, and the scan of the
// bus for addresses that answer. It chooses how the program's line (on its worker thread) is set: at
// start-up it takes its four settings from the store and opens the port. Every choice takes effect at once;
// "Storno" offers to return to the values the window had when it was shown, and the four values are stored
// whenever it closes.

#include <QDialog>
#include <QString>
#include <QTimer>
#include <cstdint>

#include <functional>
#include <string>

#include "busscan.h"
#include "serialport.h"
#include "settingsstore.h"
#include "ui_port.h"

class Tport : public QDialog
{
    Q_OBJECT
public:
    // The settings store keeps the port, the rate and the addresses; it outlives the dialog.
    // With openStoredPort false the stored port is not opened until OpenStoredPort is called.
    explicit Tport(SettingsStore& store, QWidget* parent = nullptr, bool openStoredPort = true);
    ~Tport() override;

    SettingsStore& settingsStore;
    Ui::Tport ui;
    QTimer Timer1; // paces the bus scan, one address a tick

    // The port chosen: 1..8 = COM1..COM8, 0 = no port; the rate in bit/s. The line's port takes
    // them with each step that opens or sets it.
    qint32 portNumber = 0;
    qint32 baudRate = 9600;

    qint32 selectedDeviceAddress = 0;  // DA, the instrument's bus address, as chosen in cb_da
    qint32 selectedStationAddress = 0; // SA, the PC's own bus address, as chosen in cb_sa
    // The reference values taken at creation (when the port opened), at each showing and when the
    // user keeps his changes after "Storno".
    qint32 savedBaudRate = 0;
    qint32 savedDeviceAddress = 0;
    qint32 savedStationAddress = 0;
    qint32 savedPortNumber = 0;
    BusScan scan; // the bus scan, one address a tick of Timer1

    // Where the system keeps the stable names of serial adapters (outside Windows); the device
    // shown beside the port list is given by its name there when it has one.
    QString serialByIdFolder = QStringLiteral("/dev/serial/by-id");

    // ---- event handlers ----
    void FormCreate(bool openStoredPort = true);
    // Opens the port that the settings name and takes its snapshot; a port that does not open is
    // shown, and the program goes on without one.
    void OpenStoredPort();
    void FormShow();
    void FormClose();
    void cb_comChange();
    void cb_baudrateChange();
    void cb_daChange();
    void cb_saChange();
    void tl_najitClick();
    void Timer1Timer();
    void tl_prerusitClick();
    void tl_cancelClick();

    // After a window has made the line's telegrams go to another address (the line announces it):
    // shows and stores it at once. The telegram layer has been switched already; the snapshot stays. An
    // address outside 0..126 (the broadcast address) is not taken.
    void SaveDeviceAddress(qint32 address);

    void TakeSnapshot();
    bool SettingsChanged() const;
    void FillGridHeaders();
    void ShowDevice(); // the device in use, beside the port list

    // Text of the grid cell of bus address a (0..127); empty for a cell never written.
    QString AddressCell(int address) const;

    // The line. Opening and re-initialising raise with the message naming the port and leave no
    // port open, cb_com on "žádný port". Each step runs on the line's worker.
    void OpenPort(qint32 n);
    void ReinitPort();
    void ClosePort();
    // The line's port as it is now, asked of the worker.
    bool PortOpen() const;
    QString DevicePath() const; // empty when no port is open
    qint32 LineRate() const;    // the rate the open port runs at

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct PortState {
        qint32 portNumber = 0;
        std::string error; // what the step raised, empty when it went through
    };
    std::function<PortState(LineContext&)> PortStep(void (*step)(SerialPort& port)) const;
    void TakePortState(const PortState& state);
    void OnPort(void (*step)(SerialPort& port));
    void SetAddresses();
    void ChoosePort(qint32 n);
    void SetScanning(bool scanning);
    void SetAddressCell(int address, const QString& text);
    void FitGrid();
    void ApplyRate();
};

// The name under which a device is known for good: the entry of folder (the system's
// /dev/serial/by-id) that leads to it, else the device path itself. A path inside folder stays as
// it is.
QString StableDeviceName(const QString& devicePath, const QString& folder);

extern Tport* port;
