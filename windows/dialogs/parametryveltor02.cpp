#include "parametryveltor02.h"

#include <QApplication>
#include <QScopeGuard>
#include <QShowEvent>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "application.h"
#include "deviceprotocol.h"
#include "messages.h"
#include "numberformat.h"
#include "parameterlimits.h"
#include "programline.h"

TFormParametry* FormParametry = nullptr;

namespace
{

using namespace std::chrono_literals;

constexpr auto kReadPause = DeviceProtocol::kPauseBetweenReads; // between the requests of one page
constexpr auto kWritePause =
    DeviceProtocol::kPauseBetweenWrites; // between the two tables of the "Senzor" page

constexpr std::uint8_t kFaultRelay1 = 0x01; // faultOutputs: relay 1 on at sensor failure
constexpr std::uint8_t kFaultRelay2 = 0x10; // faultOutputs: relay 2 on at sensor failure
constexpr std::uint8_t kNoSelection = 0xFF; // a list without a selection, as a code

constexpr int kFormFontPixels = 11;

const QString kUnknown = QStringLiteral("?");

QString FloatText(float value)
{
    return FormatValue(value);
}

// The conversion error naming the text typed. The message travels as a C string: a NUL in the text
// is shown as the symbol for NUL, so that it does not end the message there.
[[noreturn]] void ConversionError(const char* format, const QString& text)
{
    QString shown = text;
    shown.replace(QChar::Null, QChar(0x2400));
    throw std::runtime_error(QString::fromLatin1(format).arg(shown).toStdString());
}

// The number typed into a field, as a 32-bit float; a text that is no number, or one that a float
// cannot hold, stops the write here.
float FloatField(const QLineEdit* field)
{
    const std::optional<double> value = ParseFloat(field->text());
    if (!value || std::fabs(*value) > FLT_MAX)
        ConversionError("'%1' is not a valid floating point value", field->text());
    return static_cast<float>(*value);
}

// A value the instrument would refuse stops the write before the page's first table goes out, so
// that no page is left half written.
void Refuse(const QString& name, const QString& allowed)
{
    throw std::runtime_error(QStringLiteral("%1 musí být %2").arg(name, allowed).toStdString());
}

void CheckValue(ParamFile::Parameter parameter, double value, const ParamFile::Naming& naming)
{
    if (const std::optional<QString> allowed = ParamFile::Outside(parameter, value, naming))
        Refuse(naming.names[parameter], *allowed);
}

int IntegerField(const QLineEdit* field)
{
    const std::optional<int> value = ParseInteger(field->text());
    if (!value)
        ConversionError("'%1' is not a valid integer value", field->text());
    return *value;
}

// A code selects its list entry; a code without an entry leaves the list without a selection.
void ShowCode(QComboBox* list, std::uint8_t code)
{
    list->setCurrentIndex(code < list->count() ? code : -1);
}

std::uint8_t Code(const QComboBox* list)
{
    const int position = list->currentIndex();
    return position < 0 ? kNoSelection : static_cast<std::uint8_t>(position);
}

} // namespace

TFormParametry::TFormParametry(QWidget* parent) : QDialog(parent)
{
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The font of the program's forms, which the places of the controls are made for.
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setPixelSize(kFormFontPixels);
    setFont(formFont);
    for (QLabel* label : ui.TabNotebook->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText); // the instrument's texts are shown as they are
        if (!label->text().isEmpty())
            label->adjustSize();
    }

    connect(ui.ButtonCteni, &QPushButton::clicked, this, Guarded([this] { ButtonCteniClick(); }));
    connect(ui.ButtonZapis, &QPushButton::clicked, this, Guarded([this] { ButtonZapisClick(); }));
    connect(ui.ButtonCancel, &QPushButton::clicked, this, Guarded([this] { ButtonCancelClick(); }));
    connect(ui.TabNotebook, &QTabWidget::currentChanged, this, Guarded([this] { ButtonCteniClick(); }));
    // A click on the tab of the page already shown reads that page again; another tab is read
    // as the page changes.
    connect(ui.TabNotebook, &QTabWidget::tabBarClicked, this, [this](int index) {
        if (index == ui.TabNotebook->currentIndex())
            RunGuarded([this] { ButtonCteniClick(); });
    });
    connect(ui.box_hyst2, &QCheckBox::toggled, this, Guarded([this] { box_hyst2Click(); }));
    box_hyst2Click();
}

// The page is read once the window has been shown: a message box of a failed read must not open
// in the middle of the showing.
void TFormParametry::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible())
                    RunGuarded([this] { ButtonCteniClick(); });
            },
            Qt::QueuedConnection);
}

ParamFile::Naming TFormParametry::Naming() const
{
    namespace PF = ParamFile;
    const auto entries = [](const QComboBox* list) {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->itemText(i);
        return items;
    };
    const auto faultName = [this](const QGroupBox* group) {
        return ui.LabelPorucha->text() + QStringLiteral(", ") + group->title();
    };
    PF::Naming naming;
    naming.names[PF::Alarm1] = ui.LabelAla1->text();
    naming.names[PF::Hysteresis1] = ui.LabelHyst1->text();
    naming.names[PF::Out1Mode] = ui.LabelOut1->text();
    naming.items[PF::Out1Mode] = entries(ui.ComboBoxOut1);
    naming.names[PF::Alarm2] = ui.LabelAla2->text();
    naming.names[PF::Hysteresis2] = ui.lb_hyst2->text();
    naming.names[PF::Out2Mode] = ui.LabelOut2->text();
    naming.items[PF::Out2Mode] = entries(ui.ComboBoxOut2);
    naming.names[PF::Fault1] = faultName(ui.GroupOut1);
    naming.items[PF::Fault1] = {ui.RadioVyp1->text(), ui.RadioZap1->text()};
    naming.names[PF::Fault2] = faultName(ui.GroupOut2);
    naming.items[PF::Fault2] = {ui.RadioVyp2->text(), ui.RadioZap2->text()};
    naming.names[PF::RangeStart] = ui.LabelStart->text();
    naming.names[PF::RangeEnd] = ui.LabelEnd->text();
    naming.names[PF::Offset] = ui.LabelOffs->text();
    naming.names[PF::Password] = ui.LabelHeslo->text();
    naming.names[PF::SensorType] = ui.LabelSens->text();
    naming.items[PF::SensorType] = entries(ui.ComboBoxSens);
    naming.names[PF::Compensation] = ui.LabelKomp->text();
    naming.items[PF::Compensation] = entries(ui.ComboBoxKomp);
    naming.names[PF::DecimalPoint] = ui.LabelDp->text();
    naming.items[PF::DecimalPoint] = entries(ui.ComboBoxDp);
    naming.names[PF::Filter] = ui.LabelFilt->text();
    naming.items[PF::Filter] = entries(ui.ComboBoxFilt);
    naming.names[PF::Address] = ui.LabelAdr->text();
    return naming;
}

// A dialog closed while a page is on the line sends nothing more: Storno takes effect at the next
// exchange.
Exchanged TFormParametry::Exchange(std::chrono::milliseconds pauseBefore,
                                   const std::function<bool(DeviceProtocol&)>& exchange)
{
    if (stopped)
        return {};
    return ::Exchange(*busLine, pauseBefore, exchange, pause);
}

Exchanged TFormParametry::WriteTable(std::chrono::milliseconds pauseBefore, const DeviceProtocol& cache,
                                     int table)
{
    if (stopped)
        return {};
    return WriteTableBytes(*busLine, pauseBefore, table, TableBytes(cache, table), pause);
}

// The cache as the line holds it: the fields of the tables last read.
DeviceProtocol TFormParametry::Cache()
{
    return busLine->Await([](LineContext& line) { return line.protocol; });
}

void TFormParametry::done(int result)
{
    if (busy)
        stopped = true;
    QDialog::done(result);
}

// Reading and writing act on the page shown.
bool TFormParametry::OnCurrentPage(PageStep alarm, PageStep sensor, PageStep address)
{
    switch (ui.TabNotebook->currentIndex()) {
    case AlarmPage:
        return (this->*alarm)();
    case SensorPage:
        return (this->*sensor)();
    case AddressPage:
        return (this->*address)();
    default:
        return true;
    }
}

void TFormParametry::ButtonCteniClick()
{
    if (busy)
        return;
    busy = true;
    stopped = false;
    const auto idle = qScopeGuard([this] { busy = false; });
    if (!OnCurrentPage(&TFormParametry::ReadAlarmPage, &TFormParametry::ReadSensorPage,
                       &TFormParametry::ReadAddressPage) &&
        !stopped)
        ShowMessage(QStringLiteral("Chyba při čtení parametrů"), QStringLiteral("ČTENÍ"),
                    QMessageBox::Information);
}

// Table 10 carries HYST 2 besides the fields of table 1.
bool TFormParametry::ReadAlarmPage()
{
    const bool withHyst2 = ui.box_hyst2->isChecked();
    const int table = withHyst2 ? 10 : 1;
    const Exchanged read =
        Exchange(0ms, [table](DeviceProtocol& protocol) { return bool(protocol.ReadTable(table)); });
    if (read.ok) {
        const DeviceProtocol& cache = read.cache;
        ui.EditAla1->setText(FloatText(cache.alarm1));
        ui.EditAla2->setText(FloatText(cache.alarm2));
        ui.ed_hyst1->setText(FloatText(cache.hysteresis1));
        ShowCode(ui.ComboBoxOut1, cache.out1Mode);
        ShowCode(ui.ComboBoxOut2, cache.out2Mode);
        ((cache.faultOutputs & kFaultRelay1) != 0 ? ui.RadioZap1 : ui.RadioVyp1)->setChecked(true);
        ((cache.faultOutputs & kFaultRelay2) != 0 ? ui.RadioZap2 : ui.RadioVyp2)->setChecked(true);
        if (withHyst2)
            ui.ed_hyst2->setText(FloatText(cache.hysteresis2));
        return true;
    }
    for (QLineEdit* field : {ui.EditAla1, ui.EditAla2, ui.ed_hyst1})
        field->setText(kUnknown);
    ui.ComboBoxOut1->setCurrentIndex(-1);
    ui.ComboBoxOut2->setCurrentIndex(-1);
    ui.RadioVyp1->setChecked(true);
    ui.RadioVyp2->setChecked(true);
    ui.ed_hyst2->setText(withHyst2 ? kUnknown : QStringLiteral("-"));
    return false;
}

bool TFormParametry::ReadSensorPage()
{
    bool ok = true;
    const Exchanged range =
        Exchange(0ms, [](DeviceProtocol& protocol) { return bool(protocol.ReadTable(2)); });
    if (range.ok) {
        ui.EditStart->setText(FloatText(range.cache.rangeStart));
        ui.EditEnd->setText(FloatText(range.cache.rangeEnd));
        ui.EditOffs->setText(FloatText(range.cache.offset));
    } else {
        for (QLineEdit* field : {ui.EditStart, ui.EditEnd, ui.EditOffs})
            field->setText(kUnknown);
        ok = false;
    }
    const Exchanged sensor =
        Exchange(kReadPause, [](DeviceProtocol& protocol) { return bool(protocol.ReadTable(3)); });
    if (sensor.ok) {
        const DeviceProtocol& cache = sensor.cache;
        ui.EditHeslo->setText(QString::number(static_cast<std::int16_t>(cache.password)));
        ShowCode(ui.ComboBoxSens, cache.sensorType);
        ShowCode(ui.ComboBoxKomp, cache.compensation);
        ShowCode(ui.ComboBoxDp, cache.decimalPoint);
        ShowCode(ui.ComboBoxFilt, cache.filter);
    } else {
        ui.EditHeslo->setText(kUnknown);
        for (QComboBox* list : {ui.ComboBoxSens, ui.ComboBoxKomp, ui.ComboBoxDp, ui.ComboBoxFilt})
            list->setCurrentIndex(0);
        ok = false;
    }
    return ok;
}

bool TFormParametry::ReadAddressPage()
{
    bool ok = true;
    const Exchanged address =
        Exchange(0ms, [](DeviceProtocol& protocol) { return bool(protocol.ReadTable(4)); });
    if (address.ok) {
        ui.EditAdr->setText(QString::number(static_cast<std::int8_t>(address.cache.addressParameter)));
    } else {
        ui.EditAdr->setText(kUnknown);
        ok = false;
    }
    const Exchanged version =
        Exchange(kReadPause, [](DeviceProtocol& protocol) { return bool(protocol.ReadDeviceVersion()); });
    ui.LabelVersion->setText(version.ok ? InstrumentText(version.cache.deviceVersionText) : kNotIdentified);
    const Exchanged type =
        Exchange(kReadPause, [](DeviceProtocol& protocol) { return bool(protocol.ReadDeviceType()); });
    ui.LabelTyp->setText(type.ok ? InstrumentText(type.cache.deviceTypeText) : kNotIdentified);
    return ok && version.ok && type.ok;
}

void TFormParametry::ButtonZapisClick()
{
    if (busy)
        return;
    busy = true;
    stopped = false;
    const auto idle = qScopeGuard([this] { busy = false; });
    if (!OnCurrentPage(&TFormParametry::WriteAlarmPage, &TFormParametry::WriteSensorPage,
                       &TFormParametry::WriteAddressPage) &&
        !stopped)
        ShowMessage(QStringLiteral("Chyba při zápisu parametrů"), QStringLiteral("ZÁPIS"),
                    QMessageBox::Information);
}

bool TFormParametry::WriteAlarmPage()
{
    DeviceProtocol cache = Cache();
    cache.alarm1 = FloatField(ui.EditAla1);
    cache.alarm2 = FloatField(ui.EditAla2);
    cache.hysteresis1 = FloatField(ui.ed_hyst1);
    cache.out1Mode = Code(ui.ComboBoxOut1);
    cache.out2Mode = Code(ui.ComboBoxOut2);
    // The bits of the cache as last read: "vypnout" keeps only the other relay's bit.
    if (ui.RadioVyp1->isChecked())
        cache.faultOutputs &= kFaultRelay2;
    else
        cache.faultOutputs |= kFaultRelay1;
    if (ui.RadioVyp2->isChecked())
        cache.faultOutputs &= kFaultRelay1;
    else
        cache.faultOutputs |= kFaultRelay2;
    const ParamFile::Naming naming = Naming();
    CheckValue(ParamFile::Hysteresis1, cache.hysteresis1, naming);
    if (ui.box_hyst2->isChecked()) {
        cache.hysteresis2 = FloatField(ui.ed_hyst2);
        CheckValue(ParamFile::Hysteresis2, cache.hysteresis2, naming);
        return WriteTable(0ms, cache, 10).ok;
    }
    return WriteTable(0ms, cache, 1).ok;
}

// Table 2 is written before the password is converted: a bad password leaves table 2 written.
bool TFormParametry::WriteSensorPage()
{
    DeviceProtocol cache = Cache();
    cache.rangeStart = FloatField(ui.EditStart);
    cache.rangeEnd = FloatField(ui.EditEnd);
    cache.offset = FloatField(ui.EditOffs);
    if (const std::optional<QString> allowed = ParamFile::RangeOutside(cache.rangeStart, cache.rangeEnd))
        Refuse(ui.LabelEnd->text(), *allowed);
    bool ok = WriteTable(0ms, cache, 2).ok;
    cache.password = static_cast<std::uint16_t>(IntegerField(ui.EditHeslo));
    cache.sensorType = Code(ui.ComboBoxSens);
    cache.compensation = Code(ui.ComboBoxKomp);
    cache.decimalPoint = Code(ui.ComboBoxDp);
    cache.filter = Code(ui.ComboBoxFilt);
    ok = WriteTable(kWritePause, cache, 3).ok && ok;
    return ok;
}

// The new address goes to the instrument at its present address; once acknowledged it is the
// destination of every later telegram and is stored. Only station addresses are written: the
// broadcast address, or a number whose low 8 bits would make one, never becomes an address.
bool TFormParametry::WriteAddressPage()
{
    const int address = IntegerField(ui.EditAdr);
    CheckValue(ParamFile::Address, address, Naming());
    const auto newAddress = static_cast<std::uint8_t>(address);
    const Exchanged written = Exchange(0ms, [newAddress](DeviceProtocol& protocol) {
        protocol.addressParameter = newAddress;
        if (!protocol.WriteTable(4))
            return false;
        protocol.SetDeviceAddress(protocol.addressParameter);
        return true;
    });
    if (!written.ok)
        return false;
    busLine->AnnounceDeviceAddress(written.cache.addressParameter);
    return true;
}

void TFormParametry::ButtonCancelClick()
{
    reject();
}

// HYST 2 can be edited only while table 10 is chosen.
void TFormParametry::box_hyst2Click()
{
    const bool ticked = ui.box_hyst2->isChecked();
    ui.lb_hyst2->setEnabled(ticked);
    ui.ed_hyst2->setEnabled(ticked);
    QPalette palette = ui.ed_hyst2->palette();
    const QColor colour = ticked ? QApplication::palette().color(QPalette::Base)
                                 : QApplication::palette("QMenu").color(QPalette::Window);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, colour);
    ui.ed_hyst2->setPalette(palette);
}
