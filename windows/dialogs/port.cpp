#include "port.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QStyle>
#include <algorithm>
#include <array>
#include <utility>

#include "application.h"
#include "deviceprotocol.h"
#include "frametrace.h"
#include "messages.h"
#include "programline.h"
#include "settingskeys.h"

Tport* port = nullptr;

namespace
{

constexpr QPoint kDesignPosition(251, 162);
constexpr int kScanInterval = 100; // ms
constexpr int kGridFontPixels = 13;
constexpr int kFormFontPixels = 11;
constexpr int kLastListedAddress = 126; // cb_da and cb_sa list 0..126; 127 is the broadcast address
constexpr int kLastScannedAddress = BusScan::kLastAddress;
constexpr int kGridColumns = 16; // addresses a row in the address grid

// COMn outside Windows: the device the store names under "DEVICES"/"COMn", else the n-th serial
// port the system lists.
QString DeviceFor(const SettingsStore& store, int portNumber)
{
    // "žádný port" opens nothing, whatever the store says under "COM0".
    if (portNumber < 1)
        return {};
#ifndef Q_OS_WIN
    namespace K = SettingsKeys;
    const QString device = store.ReadString(
        K::kDevices, QLatin1String(K::kDeviceKeyPrefix) + QString::number(portNumber), QString());
    if (!device.isEmpty())
        return device;
#else
    Q_UNUSED(store);
#endif
    return SystemDeviceFor(portNumber);
}

// A list entry by its index; a value with no entry leaves the list without a selection.
void SelectEntry(QComboBox* list, int index)
{
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

// The rate list's entry for a rate, none when the rate is not offered.
void SelectRate(QComboBox* list, int rate)
{
    list->setCurrentIndex(list->findText(QString::number(rate)));
}

} // namespace

QString StableDeviceName(const QString& devicePath, const QString& folder)
{
    const QFileInfo device(devicePath);
    const QString byIdFolder = QDir(folder).canonicalPath();
    if (!byIdFolder.isEmpty() && QFileInfo(device.absolutePath()).canonicalFilePath() == byIdFolder)
        return devicePath;
    const QString target = device.canonicalFilePath();
    if (target.isEmpty() || byIdFolder.isEmpty())
        return devicePath;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.canonicalFilePath() == target)
            return entry.absoluteFilePath();
    }
    return devicePath;
}

Tport::Tport(SettingsStore& store, QWidget* parent, bool openStoredPort)
    : QDialog(parent), settingsStore(store), scan(*busLine, this, false)
{
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    move(kDesignPosition);

    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    QFont gridFont(QStringLiteral("Arial"));
    gridFont.setPixelSize(kGridFontPixels);
    gridFont.setBold(true);
    ui.str_tab->setFont(gridFont);
    FitGrid();
    // The labels size themselves to their text, so that a substitute font does not clip them.
    for (QLabel* label : {ui.Label1, ui.Label2, ui.Label3, ui.Label4, ui.Label5})
        label->adjustSize();

    for (int address = 0; address <= kLastListedAddress; ++address) {
        ui.cb_da->addItem(QString::number(address));
        ui.cb_sa->addItem(QString::number(address));
    }

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kScanInterval);
#ifdef Q_OS_WIN
    ui.lb_device->hide(); // the COM names are the devices there
#endif

    // Only the user's choice runs a list's handler ("activated"); the program selects entries
    // without it.
    connect(ui.cb_com, &QComboBox::activated, this, Guarded([this] { cb_comChange(); }));
    connect(ui.cb_baudrate, &QComboBox::activated, this, Guarded([this] { cb_baudrateChange(); }));
    connect(ui.cb_da, &QComboBox::activated, this, Guarded([this] { cb_daChange(); }));
    connect(ui.cb_sa, &QComboBox::activated, this, Guarded([this] { cb_saChange(); }));
    connect(ui.tl_najit, &QPushButton::clicked, this, Guarded([this] { tl_najitClick(); }));
    connect(ui.tl_prerusit, &QPushButton::clicked, this, Guarded([this] { tl_prerusitClick(); }));
    connect(&Timer1, &QTimer::timeout, this, Guarded([this] { Timer1Timer(); }));
    // "Storno" runs its handler, then closes the dialog whatever the handler raised.
    connect(ui.tl_cancel, &QPushButton::clicked, this, [this] {
        RunGuarded([this] { tl_cancelClick(); });
        reject();
    });

    scan.probing = [this](int address) {
        if (address > 0 && AddressCell(address - 1) == QLatin1String("*"))
            SetAddressCell(address - 1, QStringLiteral(" "));
        ui.str_tab->setCurrentCell(address / kGridColumns + 1, address % kGridColumns + 1);
    };
    scan.answered = [this](const BusScan::Probe& probe) {
        SetAddressCell(probe.address, probe.answers ? QString::number(probe.address) : QStringLiteral("*"));
    };
    scan.ended = [this] {
        Timer1.stop();
        SetScanning(false);
    };

    connect(busLine, &BusLine::deviceAddressTaken, this, [this](int address) { SaveDeviceAddress(address); });
    FollowFrameLog(*busLine);
    FormCreate(openStoredPort);
}

Tport::~Tport()
{
    StopFrameLog();
}

void Tport::FormCreate(bool openStoredPort)
{
    namespace K = SettingsKeys;
    const SettingsStore& store = settingsStore;
    selectedStationAddress = store.ReadInteger(K::kAdresa, K::kStationAddress, K::kStationAddressDefault);
    // An address the list does not offer is taken as none stored, as a rate is: the broadcast
    // address 127 draws no reply, and a measurement is never made of no reply.
    selectedDeviceAddress = store.ReadInteger(K::kAdresa, K::kDeviceAddress, K::kDeviceAddressDefault);
    if (selectedDeviceAddress < 0 || selectedDeviceAddress > kLastListedAddress)
        selectedDeviceAddress = K::kDeviceAddressDefault;
    portNumber = store.ReadInteger(K::kPort, K::kCom, K::kComDefault);
    // A rate the list does not offer is taken as none stored: at 1 bit/s one read would last minutes.
    baudRate = store.ReadInteger(K::kPort, K::kBaudRate, K::kBaudRateDefault);
    if (!IsOfferedRate(baudRate))
        baudRate = K::kBaudRateDefault;

    // The protocol takes the low 8 bits of whatever the store held.
    SelectEntry(ui.cb_sa, selectedStationAddress);
    SelectEntry(ui.cb_da, selectedDeviceAddress);
    SetAddresses();

    ui.cb_baudrate->clear();
    for (const int rate : kOfferedRates)
        ui.cb_baudrate->addItem(QString::number(rate));
    SelectRate(ui.cb_baudrate, baudRate);

    SelectEntry(ui.cb_com, portNumber);
    FillGridHeaders();
    if (openStoredPort)
        OpenStoredPort();
    else
        ShowDevice();
}

// A port that does not open is shown and start-up goes on without one, and without a snapshot.
// Start-up does not wait for the port: the line opens it before any job the windows post later.
void Tport::OpenStoredPort()
{
    PostSteps({[](SerialPort& port) { port.OpenPort(port.portNumber); }}, false, Snapshot);
}

// The reference is the telegram layer's device address: the parameter dialog may have changed it.
// The dialog shows at once; the lists wait, greyed out, for the line's answer.
void Tport::FormShow()
{
    PostSteps({}, false, ShowLineAddress);
}

// Whichever way the dialog closes. A port number 0 is stored as 1, so the next start tries COM1;
// the port itself stays as it is.
void Tport::FormClose()
{
    namespace K = SettingsKeys;
    SettingsStore& store = settingsStore;
    store.WriteInteger(K::kAdresa, K::kStationAddress, selectedStationAddress);
    store.WriteInteger(K::kAdresa, K::kDeviceAddress, selectedDeviceAddress);
    store.WriteInteger(K::kPort, K::kBaudRate, baudRate);
    if (portNumber == 0)
        portNumber = 1;
    store.WriteInteger(K::kPort, K::kCom, portNumber);
}

// "žádný port" only records 0: a port that is open stays open and in use.
void Tport::cb_comChange()
{
    ChoosePort(ui.cb_com->currentIndex());
}

void Tport::ChoosePort(qint32 n)
{
    portNumber = n;
    if (portNumber == 0)
        return;
    PostSteps({[](SerialPort& port) { port.ClosePort(); },
               [](SerialPort& port) { port.OpenPort(port.portNumber); }});
}

void Tport::ApplyRate()
{
    ReinitPort();
}

void Tport::cb_baudrateChange()
{
    baudRate = ui.cb_baudrate->currentText().toInt();
    ApplyRate();
}

void Tport::cb_daChange()
{
    selectedDeviceAddress = ui.cb_da->currentIndex();
    SetAddresses();
}

void Tport::cb_saChange()
{
    selectedStationAddress = ui.cb_sa->currentIndex();
    SetAddresses();
}

// The line's telegrams go to the addresses chosen, from the next exchange on.
void Tport::SetAddresses()
{
    busLine->Post(
        this,
        [device = static_cast<std::uint8_t>(selectedDeviceAddress),
         station = static_cast<std::uint8_t>(selectedStationAddress)](LineContext& line) {
            line.protocol.SetDeviceAddress(device);
            line.protocol.SetStationAddress(station);
        },
        [] {});
}

void Tport::SetScanning(bool on)
{
    scanning = on;
    EnableControls();
}

// A scan greys out the lists and the buttons that close the dialog; a step on the port greys out
// the lists and "Najít".
void Tport::EnableControls()
{
    const bool stepping = lineJobs > 0;
    ui.tl_prerusit->setEnabled(scanning);
    for (QWidget* control : std::initializer_list<QWidget*>{ui.tl_ok, ui.tl_cancel})
        control->setEnabled(!scanning);
    for (QWidget* control : std::initializer_list<QWidget*>{ui.cb_sa, ui.cb_da, ui.cb_com, ui.cb_baudrate})
        control->setEnabled(!scanning && !stepping);
    ui.tl_najit->setEnabled(!stepping);
}

void Tport::tl_najitClick()
{
    SetScanning(true);
    for (int address = 0; address <= kLastScannedAddress; ++address)
        SetAddressCell(address, QStringLiteral(" "));
    scan.Start();
    Timer1.start();
}

// One address a tick. Between probes the line talks to the chosen instrument again.
void Tport::Timer1Timer()
{
    scan.Tick();
}

// The grid and the next address stay as they are.
void Tport::tl_prerusitClick()
{
    Timer1.stop();
    scan.Stop();
    SetScanning(false);
}

void Tport::tl_cancelClick()
{
    if (!SettingsChanged())
        return;
    const auto answer = ShowMessage(
        QStringLiteral("Byly provedeny změny v nastavení.\nOpravdu se chceš vrátit k původnímu nastavení?"),
        QStringLiteral("Dotaz"), QMessageBox::Question, QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        TakeSnapshot(); // the changes stay and become the reference
        return;
    }

    // Back to the snapshot, each value only when it differs, as one job on the line. A port or rate
    // that fails raises and ends the return there: the addresses then stay on the line as they were.
    std::vector<PortStepFunction> steps;
    const int rateBefore = baudRate;
    const int deviceBefore = selectedDeviceAddress;
    const int stationBefore = selectedStationAddress;
    if (portNumber != savedPortNumber) {
        SelectEntry(ui.cb_com, savedPortNumber);
        portNumber = savedPortNumber;
        if (portNumber != 0) {
            steps.push_back([](SerialPort& port) { port.ClosePort(); });
            steps.push_back([](SerialPort& port) { port.OpenPort(port.portNumber); });
        }
    }
    if (baudRate != savedBaudRate) {
        baudRate = savedBaudRate;
        SelectRate(ui.cb_baudrate, baudRate);
        steps.push_back([](SerialPort& port) { port.ReinitPort(); });
    }
    // The saved addresses are put back as they were, also one that has no entry in the lists
    // (the broadcast address from the store, say).
    const bool addresses =
        selectedDeviceAddress != savedDeviceAddress || selectedStationAddress != savedStationAddress;
    if (addresses) {
        SelectEntry(ui.cb_da, savedDeviceAddress);
        selectedDeviceAddress = savedDeviceAddress;
        SelectEntry(ui.cb_sa, savedStationAddress);
        selectedStationAddress = savedStationAddress;
    }
    if (steps.empty() && !addresses)
        return;
    // The values are stored once the line has answered: those reached, and where the port fails,
    // the rate and the addresses chosen before "Storno", which the line still has.
    afterStorno = [this, rateBefore, deviceBefore, stationBefore](bool failed) {
        if (failed) {
            baudRate = rateBefore;
            SelectRate(ui.cb_baudrate, rateBefore);
            selectedDeviceAddress = deviceBefore;
            SelectEntry(ui.cb_da, deviceBefore);
            selectedStationAddress = stationBefore;
            SelectEntry(ui.cb_sa, stationBefore);
        }
        FormClose();
    };
    PostSteps(std::move(steps), addresses);
}

void Tport::SaveDeviceAddress(qint32 address)
{
    namespace K = SettingsKeys;
    if (address < 0 || address > kLastListedAddress)
        return; // never the measured address: the broadcast address draws no reply
    selectedDeviceAddress = address;
    SelectEntry(ui.cb_da, address);
    settingsStore.WriteInteger(K::kAdresa, K::kDeviceAddress, address);
}

void Tport::TakeSnapshot()
{
    savedBaudRate = baudRate;
    savedDeviceAddress = selectedDeviceAddress;
    savedStationAddress = selectedStationAddress;
    savedPortNumber = portNumber;
}

bool Tport::SettingsChanged() const
{
    return baudRate != savedBaudRate || selectedDeviceAddress != savedDeviceAddress ||
           selectedStationAddress != savedStationAddress || portNumber != savedPortNumber;
}

QString Tport::AddressCell(int address) const
{
    const QTableWidgetItem* cell = ui.str_tab->item(address / kGridColumns + 1, address % kGridColumns + 1);
    return cell != nullptr ? cell->text() : QString();
}

void Tport::SetAddressCell(int address, const QString& text)
{
    const int row = address / kGridColumns + 1;
    const int column = address % kGridColumns + 1;
    QTableWidgetItem* cell = ui.str_tab->item(row, column);
    if (cell == nullptr) {
        cell = new QTableWidgetItem;
        cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        cell->setTextAlignment(Qt::AlignCenter);
        ui.str_tab->setItem(row, column, cell);
    }
    cell->setText(text);
}

// Outside Windows: the device the open port uses, by its stable name where it has one.
void Tport::ShowDevice()
{
#ifndef Q_OS_WIN
    const QString path = line.open ? line.devicePath : QString();
    const QString device =
        path.isEmpty() ? QStringLiteral("žádné") : StableDeviceName(path, serialByIdFolder);
    const QString text = QStringLiteral("Zařízení: ") + device;
    ui.lb_device->setToolTip(path.isEmpty() ? QString() : device);
    ui.lb_device->setText(
        QFontMetrics(ui.lb_device->font()).elidedText(text, Qt::ElideMiddle, ui.lb_device->width()));
#endif
}

void Tport::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        RunGuarded([this] { FormShow(); });
}

// Closing by OK, Enter, "Storno", Esc or the close box: the values are stored, whatever the store
// answers the dialog closes.
void Tport::done(int result)
{
    // A "Storno" whose return is out on the line stores what it reaches when it answers.
    if (!afterStorno)
        RunGuarded([this] { FormClose(); });
    QDialog::done(result);
}

// Esc is "Storno": its question comes, and while "Storno" is disabled (a scan runs) Esc does nothing.
void Tport::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (ui.tl_cancel->isEnabled())
            ui.tl_cancel->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The grid stays disabled, so that a click picks nothing, but its texts read as an enabled
// grid's do. Each column is as wide as its widest text in the grid's font ("126", "xD"); the grid
// and the dialog grow to hold them.
void Tport::FitGrid()
{
    QTableWidget* grid = ui.str_tab;
    QPalette colours = grid->palette();
    for (const QPalette::ColorRole role :
         {QPalette::Text, QPalette::Base, QPalette::Button, QPalette::ButtonText})
        colours.setColor(QPalette::Disabled, role, colours.color(QPalette::Active, role));
    grid->setPalette(colours);

    const QFontMetrics metrics(grid->font());
    // The cell keeps a margin each side of its text, and the grid line takes a pixel.
    const int margin = 2 * (grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1) + 1;
    const auto widest = [&metrics](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text));
        return width;
    };
    QStringList headings, cells{QStringLiteral("*")};
    for (int digit = 0; digit < kGridColumns; ++digit) {
        headings << QString::number(digit, 16).toUpper() + QStringLiteral("x");
        cells << QStringLiteral("x") + QString::number(digit, 16).toUpper();
    }
    for (int address = 0; address <= kLastScannedAddress; ++address)
        cells << QString::number(address);
    const int headingWidth = std::max(grid->columnWidth(0), widest(headings) + margin);
    const int cellWidth = std::max(grid->columnWidth(1), widest(cells) + margin);
    grid->setColumnWidth(0, headingWidth);
    for (int column = 1; column < grid->columnCount(); ++column)
        grid->setColumnWidth(column, cellWidth);
    const int needed = headingWidth + kGridColumns * cellWidth + 2 * grid->frameWidth();
    if (needed > grid->width()) {
        const int growth = needed - grid->width();
        grid->resize(needed, grid->height());
        setFixedWidth(width() + growth);
    }
}

// Address a sits in column (a mod 16) + 1, row (a div 16) + 1: "x0".."xF" across, "0x".."7x" down.
void Tport::FillGridHeaders()
{
    const auto header = [this](int row, int column, const QString& text) {
        auto* cell = new QTableWidgetItem(text);
        cell->setFlags(Qt::ItemIsEnabled);
        cell->setBackground(palette().button());
        ui.str_tab->setItem(row, column, cell);
    };
    for (int column = 1; column <= 16; ++column)
        header(0, column, QStringLiteral("x") + QString::number(column - 1, 16).toUpper());
    for (int row = 1; row <= 8; ++row)
        header(row, 0, QString::number(row - 1, 16).toUpper() + QStringLiteral("x"));
}

// Steps of the port on the line's worker, with the port number and rate chosen here. One that fails
// leaves no port: cb_com shows "žádný port", and the failure is raised in the answer with the
// message the port gave.
void Tport::PostSteps(std::vector<PortStepFunction> steps, bool withAddresses, AfterSteps after)
{
    ++lineJobs;
    EnableControls();
    busLine->Post(
        this,
        [steps = std::move(steps), withAddresses, portNumber = portNumber, baudRate = baudRate,
         device = DeviceFor(settingsStore, portNumber),
         device8 = static_cast<std::uint8_t>(selectedDeviceAddress),
         station8 = static_cast<std::uint8_t>(selectedStationAddress)](LineContext& line) {
            SerialPort& port = line.serialPort;
            PortState after;
            if (!steps.empty()) {
                line.device = device;
                port.portNumber = portNumber;
                port.baudRate = baudRate;
                port.lineSettings.baudRate = baudRate;
            }
            try {
                for (const PortStepFunction step : steps)
                    step(port);
                if (withAddresses) {
                    line.protocol.SetDeviceAddress(device8);
                    line.protocol.SetStationAddress(station8);
                }
            } catch (const std::exception& error) {
                after.error = error.what();
            }
            after.portNumber = port.portNumber;
            after.open = port.IsOpen();
            after.devicePath = port.DevicePath();
            after.rate = port.lineSettings.baudRate;
            after.deviceAddress = line.protocol.GetDeviceAddress();
            return after;
        },
        [this, after](const PortState& state) {
            --lineJobs;
            EnableControls();
            RunGuarded([&] {
                const auto show = qScopeGuard([this] { ShowDevice(); });
                if (after == ShowLineAddress) {
                    line = state;
                    selectedDeviceAddress = state.deviceAddress;
                    SelectEntry(ui.cb_da, selectedDeviceAddress);
                    TakeSnapshot();
                    return;
                }
                if (afterStorno)
                    std::exchange(afterStorno, nullptr)(!state.error.empty());
                TakePortState(state);
                if (after == Snapshot)
                    TakeSnapshot();
            });
        });
}

void Tport::TakePortState(const PortState& state)
{
    line = state;
    portNumber = state.portNumber;
    if (!state.error.empty()) {
        SelectEntry(ui.cb_com, 0); // "žádný port"
        throw std::runtime_error(state.error);
    }
}

void Tport::OpenPort(qint32 n)
{
    portNumber = n;
    PostSteps({[](SerialPort& port) { port.OpenPort(port.portNumber); }});
}

void Tport::ReinitPort()
{
    PostSteps({[](SerialPort& port) { port.ReinitPort(); }});
}

void Tport::ClosePort()
{
    PostSteps({[](SerialPort& port) { port.ClosePort(); }});
}
