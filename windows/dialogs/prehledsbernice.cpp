/*
 * Scans the instrument bus while the window is open and lists what answers. Showing the window or
 * pressing the search button runs tl_najitClick, which empties the table and starts both scan and
 * timer; each timeout then lets the scan take a step, and its results come back through the
 * callbacks set in the constructor. A double click on a row posts that instrument's address to the
 * line the measurement cycle also uses. Interrupting or closing stops the timer and the scan
 * together.
 */
#include "prehledsbernice.h"

#include <QHeaderView>
#include <QScopeGuard>
#include <QShowEvent>

#include "application.h"
#include "deviceprotocol.h"
#include "fittexts.h"
#include "instrumenttext.h"
#include "numberformat.h"
#include "programline.h"

namespace
{

constexpr int kScanInterval = 100; // ms, the pace of the port dialog's scan
constexpr int kLastScannedAddress = BusScan::kLastAddress;
constexpr int kFormFontPixels = 11;

// kColumns stands last so that it equals the number of real columns, 6; it sizes the text array
// and bounds the loop in AddInstrument.
enum Column { AddressColumn, TypeColumn, VersionColumn, ValueColumn, Relay1Column, Relay2Column, kColumns };

const QString kUnknown = QStringLiteral("?");

QString Relay(bool on)
{
    return on ? QStringLiteral("Zap") : QStringLiteral("Vyp");
}

} // namespace

// busLine is dereferenced here, so the line must exist before the dialog is built.
TPrehledSbernice::TPrehledSbernice(QWidget* parent) : QDialog(parent), scan(*busLine, this, true)
{
    ui.setupUi(this);
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    ui.str_pristroje->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui.pb_prubeh->setMaximum(kLastScannedAddress + 1);

    scan.probing = [this](int address) { ui.lb_stav->setText(QStringLiteral("Adresa %1").arg(address)); };
    scan.answered = [this](const BusScan::Probe& probe) {
        if (probe.answers)
            AddInstrument(probe);
        // Runs for silent addresses too, so the bar advances with every probe reported: address 0
        // sets it to 1, and the last address sets it to its maximum, kLastScannedAddress + 1.
        ui.pb_prubeh->setValue(probe.address + 1);
    };
    scan.ended = [this] {
        Timer1.stop();
        SetScanning(false);
        ui.lb_stav->setText(QStringLiteral("Nalezeno přístrojů: %1").arg(ui.str_pristroje->rowCount()));
    };
    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kScanInterval);
    connect(&Timer1, &QTimer::timeout, this, Guarded([this] { Timer1Timer(); }));
    connect(ui.tl_najit, &QPushButton::clicked, this, Guarded([this] { tl_najitClick(); }));
    connect(ui.tl_prerusit, &QPushButton::clicked, this, Guarded([this] { tl_prerusitClick(); }));
    // reject() goes through done(), so this button stops a running scan just as the window's close
    // box does.
    connect(ui.tl_zavrit, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui.str_pristroje, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { RunGuarded([this, row] { str_pristrojeDblClick(row); }); });
    FitTexts(this);
}

void TPrehledSbernice::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show event comes from the window system, for instance when a minimised window
    // is restored; it must not empty the list and start over.
    if (!event->spontaneous())
        tl_najitClick();
}

// The scan ends with the window: the measurement cycle has the bus again once it is closed.
void TPrehledSbernice::done(int result)
{
    Timer1.stop();
    scan.Stop();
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
    scan.Start();
    SetScanning(true);
    Timer1.start();
}

// One address a tick; between probes the line talks to the chosen instrument again.
void TPrehledSbernice::Timer1Timer()
{
    scan.Tick();
}

// Three exchanges for each instrument found: type, version, measured value with the relays.
void TPrehledSbernice::AddInstrument(const BusScan::Probe& probe)
{
    QString texts[kColumns];
    texts[AddressColumn] = QString::number(probe.address);
    texts[TypeColumn] = probe.typeRead ? InstrumentText(probe.typeText) : kNotIdentified;
    texts[VersionColumn] = probe.versionRead ? InstrumentText(probe.versionText) : kNotIdentified;
    texts[ValueColumn] = probe.measured ? FormatValue(probe.value) : kUnknown;
    // Bit 0 is relay 1 and bit 1 is relay 2: status 0x02 gives "Vyp" and "Zap". Without a
    // measurement the status is not looked at.
    texts[Relay1Column] = probe.measured ? Relay((probe.status & 0x01) != 0) : kUnknown;
    texts[Relay2Column] = probe.measured ? Relay((probe.status & 0x02) != 0) : kUnknown;

    QTableWidget& table = *ui.str_pristroje;
    const int row = table.rowCount();
    table.insertRow(row);
    for (int column = 0; column < kColumns; ++column) {
        auto* cell = new QTableWidgetItem(texts[column]);
        // The address travels with the cell as a number, so that str_pristrojeDblClick need not
        // parse the text shown.
        cell->setData(Qt::UserRole, probe.address);
        table.setItem(row, column, cell);
    }
}

void TPrehledSbernice::tl_prerusitClick()
{
    Timer1.stop();
    scan.Stop();
    SetScanning(false);
    ui.lb_stav->setText(QStringLiteral("Přerušeno na adrese %1").arg(scan.NextAddress()));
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
    // The protocol object is reached through the line's context, so the change is posted as a job;
    // the label below is set without waiting for it.
    busLine->Post(
        this,
        [address](LineContext& line) { line.protocol.SetDeviceAddress(static_cast<std::uint8_t>(address)); },
        [] {});
    busLine->AnnounceDeviceAddress(address);
    // Tveltor::mn_prehledClick reads this when the dialog finishes and clears failedReads, so the
    // next read is not held back by the old instrument's silence.
    instrumentChosen = true;
    ui.lb_stav->setText(QStringLiteral("Měří se přístroj na adrese %1").arg(address));
}
