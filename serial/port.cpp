#include "port.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <array>

#include "application.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "settingskeys.h"

// Every frame on the bus in hex, sent ("tx") and read ("rx", also a read that brought nothing):
// what a technician asks for first when the bus misbehaves. Off unless rk35e.protocol.debug is on.
Q_LOGGING_CATEGORY(lcProtocol, "rk35e.protocol", QtWarningMsg)

Tport* port = nullptr;

namespace
{

constexpr QPoint kDesignPosition(251, 162);
constexpr int kScanInterval = 100; // ms
constexpr int kGridFontPixels = 13;
constexpr int kFormFontPixels = 11;
constexpr int kLastListedAddress = 126; // cb_da and cb_sa list 0..126; 127 is the broadcast address

// The rates offered in cb_baudrate; any other stored rate is used as it is.
constexpr std::array<int, 14> kBaudRates = {110,   300,   600,   1200,  2400,   4800,   9600,
                                            19200, 38400, 56000, 57600, 115200, 128000, 256000};

// COMn outside Windows: the device the store names under "DEVICES"/"COMn", else the n-th serial
// port the system lists.
QString DeviceFor(int portNumber)
{
#ifndef Q_OS_WIN
    namespace K = SettingsKeys;
    if (veltor != nullptr && veltor->settingsStore) {
        const QString device = veltor->settingsStore->ReadString(
            K::kDevices, QLatin1String(K::kDeviceKeyPrefix) + QString::number(portNumber), QString());
        if (!device.isEmpty())
            return device;
    }
#endif
    return SystemDeviceFor(portNumber);
}

void TraceFrame(bool transmitted, const std::uint8_t* bytes, std::size_t count)
{
    qCDebug(lcProtocol).noquote()
        << (transmitted ? "tx" : "rx")
        << QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(count)).toHex(' ');
}

// A list entry by its index; a value with no entry leaves the list without a selection.
void SelectEntry(QComboBox* list, int index)
{
    list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
}

} // namespace

Tport::Tport(QWidget* parent) : QDialog(parent), serialPort(DeviceFor)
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
    // The labels size themselves to their text, so that a substitute font does not clip them.
    for (QLabel* label : {ui.Label1, ui.Label2, ui.Label3, ui.Label4, ui.Label5})
        label->adjustSize();

    for (int address = 0; address <= kLastListedAddress; ++address) {
        ui.cb_da->addItem(QString::number(address));
        ui.cb_sa->addItem(QString::number(address));
    }

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kScanInterval);

    DeviceProtocol::InstallLine(&serialPort);
    DeviceProtocol::SetFrameTrace(TraceFrame);
    FormCreate();
}

Tport::~Tport()
{
    // The telegram layer must not keep a line that dies with this window.
    if (DeviceProtocol::InstalledLine() == &serialPort)
        DeviceProtocol::InstallLine(nullptr);
    DeviceProtocol::SetFrameTrace(nullptr);
}

void Tport::FormCreate()
{
    namespace K = SettingsKeys;
    const SettingsStore& store = *veltor->settingsStore;
    selectedStationAddress = store.ReadInteger(K::kAdresa, K::kStationAddress, K::kStationAddressDefault);
    selectedDeviceAddress = store.ReadInteger(K::kAdresa, K::kDeviceAddress, K::kDeviceAddressDefault);
    portNumber = store.ReadInteger(K::kPort, K::kCom, K::kComDefault);
    baudRate = store.ReadInteger(K::kPort, K::kBaudRate, K::kBaudRateDefault);

    // The protocol takes the low 8 bits of whatever the store held.
    SelectEntry(ui.cb_sa, selectedStationAddress);
    DeviceProtocol::SetStationAddress(static_cast<std::uint8_t>(selectedStationAddress));
    SelectEntry(ui.cb_da, selectedDeviceAddress);
    DeviceProtocol::SetDeviceAddress(static_cast<std::uint8_t>(selectedDeviceAddress));

    ui.cb_baudrate->clear();
    for (const int rate : kBaudRates)
        ui.cb_baudrate->addItem(QString::number(rate));
    ui.cb_baudrate->setCurrentIndex(ui.cb_baudrate->findText(QString::number(baudRate)));

    SelectEntry(ui.cb_com, portNumber);
    FillGridHeaders();

    // A port that does not open is shown and start-up goes on without one, and without a snapshot.
    RunGuarded([this] {
        OpenPort(portNumber);
        TakeSnapshot();
    });
}

void Tport::TakeSnapshot()
{
    savedBaudRate = baudRate;
    savedDeviceAddress = selectedDeviceAddress;
    savedStationAddress = selectedStationAddress;
    savedPortNumber = portNumber;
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

template <class Step> void Tport::NoPortOnFailure(Step step)
{
    try {
        step();
    } catch (...) {
        SelectEntry(ui.cb_com, 0); // "žádný port"
        throw;
    }
}

void Tport::OpenPort(qint32 n)
{
    NoPortOnFailure([this, n] { serialPort.OpenPort(n); });
}

void Tport::ReinitPort()
{
    NoPortOnFailure([this] { serialPort.ReinitPort(); });
}

void Tport::PurgeInput()
{
    serialPort.PurgeInput();
}

void Tport::PurgeOutput()
{
    serialPort.PurgeOutput();
}

bool Tport::ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead)
{
    return serialPort.ReadPort(buffer, count, bytesRead);
}

bool Tport::WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten)
{
    return serialPort.WritePort(buffer, count, bytesWritten);
}
