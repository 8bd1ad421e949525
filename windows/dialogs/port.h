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
#include <vector>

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

    // The line. Each step is a job on the line's worker; its answer shows the port and raises, with
    // the message naming the port, when the port did not open (cb_com then on "žádný port").
    // While a step is out, the port and rate lists are greyed out.
    void OpenPort(qint32 n);
    void ReinitPort();
    void ClosePort();
    // The line's port as the last step's answer told it.
    bool PortOpen() const { return line.open; }
    QString DevicePath() const { return line.devicePath; } // empty when no port is open
    qint32 LineRate() const { return line.rate; }          // the rate the open port runs at
    // Port steps and the read of the shown address on the line, not yet answered.
    int LineJobs() const { return lineJobs; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The port as a step left it, as plain values.
    struct PortState {
        qint32 portNumber = 0;
        std::string error; // what the step raised, empty when it went through
        bool open = false;
        QString devicePath;
        qint32 rate = 0;
        int deviceAddress = 0; // where the telegram layer's telegrams go
    };
    using PortStepFunction = void (*)(SerialPort& port);
    // The steps run in turn on the worker with the port number and rate chosen here; the first that
    // fails ends the job. With addresses, the telegram layer then takes the ones chosen here.
    // What the answer does besides showing the port: the snapshot taken (the stored port opened), or
    // the telegram layer's device address shown and taken as the reference (the dialog shown).
    enum AfterSteps { Nothing, Snapshot, ShowLineAddress };
    void PostSteps(std::vector<PortStepFunction> steps, bool withAddresses = false,
                   AfterSteps after = Nothing);
    void TakePortState(const PortState& state);
    void SetAddresses();
    void ChoosePort(qint32 n);
    void SetScanning(bool scanning);
    void EnableControls();
    void SetAddressCell(int address, const QString& text);
    void FitGrid();
    void ApplyRate();

    PortState line;                               // the port as the last answer told it
    std::function<void(bool failed)> afterStorno; // a "Storno" out on the line: what its answer stores
    int lineJobs = 0;                             // port steps and reads of the address out on the line
    bool scanning = false;
};

// The name under which a device is known for good: the entry of folder (the system's
// /dev/serial/by-id) that leads to it, else the device path itself. A path inside folder stays as
// it is.
QString StableDeviceName(const QString& devicePath, const QString& folder);

extern Tport* port;
