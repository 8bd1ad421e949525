#include "prehledsbernice.h"

#include <QHeaderView>
#include <QScopeGuard>
#include <QShowEvent>

#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "numberformat.h"
#include "parametryveltor02.h"
#include "port.h"

namespace
{

// The telegram layer of the program's line.
DeviceProtocol& Protocol()
{
    return port->protocol;
}

constexpr int kScanInterval = 100;       // ms, the pace of the port dialog's scan
constexpr int kLastScannedAddress = 127; // the broadcast address too, as the port dialog probes it
constexpr int kFormFontPixels = 11;

enum Column { AddressColumn, TypeColumn, VersionColumn, ValueColumn, Relay1Column, Relay2Column, kColumns };

const QString kNotIdentified = QStringLiteral("Neidentifikováno");
const QString kUnknown = QStringLiteral("?");

QString Relay(bool on)
{
    return on ? QStringLiteral("Zap") : QStringLiteral("Vyp");
}

} // namespace

TPrehledSbernice::TPrehledSbernice(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    ui.str_pristroje->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui.pb_prubeh->setMaximum(kLastScannedAddress + 1);

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kScanInterval);
    connect(&Timer1, &QTimer::timeout, this, Guarded([this] { Timer1Timer(); }));
    connect(ui.tl_najit, &QPushButton::clicked, this, Guarded([this] { tl_najitClick(); }));
    connect(ui.tl_prerusit, &QPushButton::clicked, this, Guarded([this] { tl_prerusitClick(); }));
    connect(ui.tl_zavrit, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui.str_pristroje, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { RunGuarded([this, row] { str_pristrojeDblClick(row); }); });
    FitTexts(this);
}

void TPrehledSbernice::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        tl_najitClick();
}

// The scan ends with the window: the measurement cycle has the bus again once it is closed.
void TPrehledSbernice::done(int result)
{
    Timer1.stop();
    SetScanning(false);
    QDialog::done(result);
}

void TPrehledSbernice::SetScanning(bool scanning)
{
    ui.tl_prerusit->setEnabled(scanning);
}

void TPrehledSbernice::tl_najitClick()
{
    ui.str_pristroje->setRowCount(0);
    ui.pb_prubeh->setValue(0);
    ui.lb_stav->clear();
    scanAddress = 0;
    SetScanning(true);
    Timer1.start();
}

// One address a tick; between ticks the telegram layer talks to the chosen instrument again.
void TPrehledSbernice::Timer1Timer()
{
    if (scanAddress < 0 || scanAddress > kLastScannedAddress)
        return;
    const std::uint8_t chosen = Protocol().GetDeviceAddress();
    const auto restore = qScopeGuard([chosen] { Protocol().SetDeviceAddress(chosen); });

    ui.lb_stav->setText(QStringLiteral("Adresa %1").arg(scanAddress));
    Protocol().SetDeviceAddress(static_cast<std::uint8_t>(scanAddress));
    if (Protocol().CheckLink())
        AddInstrument(scanAddress);

    ++scanAddress;
    ui.pb_prubeh->setValue(scanAddress);
    if (scanAddress > kLastScannedAddress) {
        Timer1.stop();
        SetScanning(false);
        ui.lb_stav->setText(QStringLiteral("Nalezeno přístrojů: %1").arg(ui.str_pristroje->rowCount()));
    }
}

// Three exchanges for each instrument found: type, version, measured value with the relays.
void TPrehledSbernice::AddInstrument(int address)
{
    const bool type = Protocol().ReadDeviceType();
    const bool version = Protocol().ReadDeviceVersion();
    const bool measured = Protocol().ReadMeasurement();
    QString texts[kColumns];
    texts[AddressColumn] = QString::number(address);
    texts[TypeColumn] = type ? InstrumentText(Protocol().deviceTypeText) : kNotIdentified;
    texts[VersionColumn] = version ? InstrumentText(Protocol().deviceVersionText) : kNotIdentified;
    texts[ValueColumn] = measured ? FormatValue(Protocol().measuredValue) : kUnknown;
    texts[Relay1Column] = measured ? Relay((Protocol().outputStatus & 0x01) != 0) : kUnknown;
    texts[Relay2Column] = measured ? Relay((Protocol().outputStatus & 0x02) != 0) : kUnknown;

    QTableWidget& table = *ui.str_pristroje;
    const int row = table.rowCount();
    table.insertRow(row);
    for (int column = 0; column < kColumns; ++column) {
        auto* cell = new QTableWidgetItem(texts[column]);
        cell->setData(Qt::UserRole, address);
        table.setItem(row, column, cell);
    }
}

void TPrehledSbernice::tl_prerusitClick()
{
    Timer1.stop();
    SetScanning(false);
    ui.lb_stav->setText(QStringLiteral("Přerušeno na adrese %1").arg(scanAddress));
}

// As a choice in the port dialog's address list, stored at once as the parameter dialog stores a
// new address.
void TPrehledSbernice::str_pristrojeDblClick(int row)
{
    const QTableWidgetItem* cell = ui.str_pristroje->item(row, AddressColumn);
    if (cell == nullptr)
        return;
    const int address = cell->data(Qt::UserRole).toInt();
    // Nothing answers a broadcast: the broadcast address is never the measured one.
    if (address < 0 || address >= DeviceProtocol::kBroadcastAddress)
        return;
    Protocol().SetDeviceAddress(static_cast<std::uint8_t>(address));
    if (port != nullptr)
        port->SaveDeviceAddress(address);
    instrumentChosen = true;
    ui.lb_stav->setText(QStringLiteral("Měří se přístroj na adrese %1").arg(address));
}
