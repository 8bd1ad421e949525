#include "parametryveltor02.h"

#include <QApplication>
#include <QScopeGuard>
#include <QShowEvent>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>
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
    // A hidden dialog reads its page when it is shown next.
    connect(ui.TabNotebook, &QTabWidget::currentChanged, this, Guarded([this] {
                if (isVisible())
                    ButtonCteniClick();
            }));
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

// Closing the dialog while a page is on the line stops the page's job at its next exchange.
void TFormParametry::done(int result)
{
    if (busy)
        stop.Stop();
    readPending = false;
    QDialog::done(result);
}

// While a page is on the line, "Čtení" and "Zápis" are greyed out; a read asked for otherwise (the
// dialog shown again, another page chosen) runs once the page's answer is in.
void TFormParametry::SetBusy(bool on)
{
    busy = on;
    ui.ButtonCteni->setEnabled(!on);
    ui.ButtonZapis->setEnabled(!on);
    if (on)
        stop = JobStop();
}

void TFormParametry::JobEnded()
{
    SetBusy(false);
    if (std::exchange(readPending, false) && isVisible())
        ButtonCteniClick();
}

void TFormParametry::ButtonCteniClick()
{
    if (busy) {
        readPending = true;
        return;
    }
    const int page = ui.TabNotebook->currentIndex();
    const bool withHyst2 = ui.box_hyst2->isChecked();
    SetBusy(true);
    busLine->Post(
        this,
        [page, withHyst2, stop = stop, pause = pause](LineContext& line) {
            JobSteps steps(line, stop, pause);
            return ReadPage(steps, page, withHyst2);
        },
        [this, stop = stop](const PageRead& read) {
            const auto ended = qScopeGuard([this] { JobEnded(); });
            ShowPage(read);
            const bool ok = std::all_of(read.ok.begin(), read.ok.end(), [](bool ok) { return ok; });
            if (!ok && !stop.Stopped())
                ShowMessage(QStringLiteral("Chyba při čtení parametrů"), QStringLiteral("ČTENÍ"),
                            QMessageBox::Information);
        });
}

// The page's exchanges as one job, with the instrument's pauses between them. An exchange the
// page does not have counts as done.
TFormParametry::PageRead TFormParametry::ReadPage(JobSteps& steps, int page, bool withHyst2)
{
    DeviceProtocol& protocol = steps.protocol;
    PageRead read;
    read.page = page;
    read.withHyst2 = withHyst2;
    read.ok.fill(true);
    switch (page) {
    case AlarmPage: // table 10 carries HYST 2 besides the fields of table 1
        read.ok[0] = steps.Next(0ms) && protocol.ReadTable(withHyst2 ? 10 : 1);
        break;
    case SensorPage:
        read.ok[0] = steps.Next(0ms) && protocol.ReadTable(2);
        read.ok[1] = steps.Next(kReadPause) && protocol.ReadTable(3);
        break;
    case AddressPage:
        read.ok[0] = steps.Next(0ms) && protocol.ReadTable(4);
        read.ok[1] = steps.Next(kReadPause) && protocol.ReadDeviceVersion();
        read.ok[2] = steps.Next(kReadPause) && protocol.ReadDeviceType();
        break;
    default:
        break;
    }
    read.cache = protocol;
    read.versionText = protocol.deviceVersionText;
    read.typeText = protocol.deviceTypeText;
    return read;
}

void TFormParametry::ShowPage(const PageRead& read)
{
    const TableCache& cache = read.cache;
    switch (read.page) {
    case AlarmPage:
        if (read.ok[0]) {
            ui.EditAla1->setText(FloatText(cache.alarm1));
            ui.EditAla2->setText(FloatText(cache.alarm2));
            ui.ed_hyst1->setText(FloatText(cache.hysteresis1));
            ShowCode(ui.ComboBoxOut1, cache.out1Mode);
            ShowCode(ui.ComboBoxOut2, cache.out2Mode);
            ((cache.faultOutputs & kFaultRelay1) != 0 ? ui.RadioZap1 : ui.RadioVyp1)->setChecked(true);
            ((cache.faultOutputs & kFaultRelay2) != 0 ? ui.RadioZap2 : ui.RadioVyp2)->setChecked(true);
            if (read.withHyst2)
                ui.ed_hyst2->setText(FloatText(cache.hysteresis2));
            return;
        }
        for (QLineEdit* field : {ui.EditAla1, ui.EditAla2, ui.ed_hyst1})
            field->setText(kUnknown);
        ui.ComboBoxOut1->setCurrentIndex(-1);
        ui.ComboBoxOut2->setCurrentIndex(-1);
        ui.RadioVyp1->setChecked(true);
        ui.RadioVyp2->setChecked(true);
        ui.ed_hyst2->setText(read.withHyst2 ? kUnknown : QStringLiteral("-"));
        return;
    case SensorPage:
        if (read.ok[0]) {
            ui.EditStart->setText(FloatText(cache.rangeStart));
            ui.EditEnd->setText(FloatText(cache.rangeEnd));
            ui.EditOffs->setText(FloatText(cache.offset));
        } else {
            for (QLineEdit* field : {ui.EditStart, ui.EditEnd, ui.EditOffs})
                field->setText(kUnknown);
        }
        if (read.ok[1]) {
            ui.EditHeslo->setText(QString::number(static_cast<std::int16_t>(cache.password)));
            ShowCode(ui.ComboBoxSens, cache.sensorType);
            ShowCode(ui.ComboBoxKomp, cache.compensation);
            ShowCode(ui.ComboBoxDp, cache.decimalPoint);
            ShowCode(ui.ComboBoxFilt, cache.filter);
        } else {
            ui.EditHeslo->setText(kUnknown);
            for (QComboBox* list : {ui.ComboBoxSens, ui.ComboBoxKomp, ui.ComboBoxDp, ui.ComboBoxFilt})
                list->setCurrentIndex(0);
        }
        return;
    case AddressPage:
        ui.EditAdr->setText(read.ok[0] ? QString::number(static_cast<std::int8_t>(cache.addressParameter))
                                       : kUnknown);
        ui.LabelVersion->setText(read.ok[1] ? InstrumentText(read.versionText) : kNotIdentified);
        ui.LabelTyp->setText(read.ok[2] ? InstrumentText(read.typeText) : kNotIdentified);
        return;
    default:
        return;
    }
}

// The fields are converted and checked here, before the page's job is posted: a field that does
// not convert raises before anything is written.
void TFormParametry::ButtonZapisClick()
{
    if (busy)
        return;
    PageWrite write;
    switch (ui.TabNotebook->currentIndex()) {
    case AlarmPage:
        write = AlarmPageWrite();
        break;
    case SensorPage:
        write = SensorPageWrite();
        break;
    case AddressPage:
        write = AddressPageWrite();
        break;
    default:
        return;
    }
    // A password that does not convert leaves table 2 written: it is raised when the job is done.
    std::exception_ptr password;
    if (ui.TabNotebook->currentIndex() == SensorPage) {
        try {
            IntegerField(ui.EditHeslo);
        } catch (...) {
            password = std::current_exception();
        }
    }
    SetBusy(true);
    busLine->Post(
        this,
        [write = std::move(write), stop = stop, pause = pause](LineContext& line) {
            JobSteps steps(line, stop, pause);
            return write(steps);
        },
        [this, stop = stop, password](const PageWritten& written) {
            const auto ended = qScopeGuard([this] { JobEnded(); });
            if (written.newAddress >= 0)
                busLine->AnnounceDeviceAddress(written.newAddress);
            if (password) {
                RunGuarded([&password] { std::rethrow_exception(password); });
                return;
            }
            if (!written.ok && !stop.Stopped())
                ShowMessage(QStringLiteral("Chyba při zápisu parametrů"), QStringLiteral("ZÁPIS"),
                            QMessageBox::Information);
        });
}

// The bits of the cache as the line holds it: "vypnout" keeps only the other relay's bit.
TFormParametry::PageWrite TFormParametry::AlarmPageWrite()
{
    TableCache typed;
    typed.alarm1 = FloatField(ui.EditAla1);
    typed.alarm2 = FloatField(ui.EditAla2);
    typed.hysteresis1 = FloatField(ui.ed_hyst1);
    typed.out1Mode = Code(ui.ComboBoxOut1);
    typed.out2Mode = Code(ui.ComboBoxOut2);
    const bool fault1 = !ui.RadioVyp1->isChecked();
    const bool fault2 = !ui.RadioVyp2->isChecked();
    const ParamFile::Naming naming = Naming();
    CheckValue(ParamFile::Hysteresis1, typed.hysteresis1, naming);
    const bool withHyst2 = ui.box_hyst2->isChecked();
    if (withHyst2) {
        typed.hysteresis2 = FloatField(ui.ed_hyst2);
        CheckValue(ParamFile::Hysteresis2, typed.hysteresis2, naming);
    }
    return [typed, fault1, fault2, withHyst2](JobSteps& steps) {
        PageWritten written;
        if (!steps.Next(0ms))
            return written;
        DeviceProtocol& cache = steps.protocol;
        cache.alarm1 = typed.alarm1;
        cache.alarm2 = typed.alarm2;
        cache.hysteresis1 = typed.hysteresis1;
        cache.out1Mode = typed.out1Mode;
        cache.out2Mode = typed.out2Mode;
        if (fault1)
            cache.faultOutputs |= kFaultRelay1;
        else
            cache.faultOutputs &= kFaultRelay2;
        if (fault2)
            cache.faultOutputs |= kFaultRelay2;
        else
            cache.faultOutputs &= kFaultRelay1;
        if (withHyst2)
            cache.hysteresis2 = typed.hysteresis2;
        written.ok = bool(cache.WriteTable(withHyst2 ? 10 : 1));
        return written;
    };
}

// Table 2 is written before the password is taken: a bad password leaves table 2 written.
TFormParametry::PageWrite TFormParametry::SensorPageWrite()
{
    TableCache typed;
    typed.rangeStart = FloatField(ui.EditStart);
    typed.rangeEnd = FloatField(ui.EditEnd);
    typed.offset = FloatField(ui.EditOffs);
    if (const std::optional<QString> allowed = ParamFile::RangeOutside(typed.rangeStart, typed.rangeEnd))
        Refuse(ui.LabelEnd->text(), *allowed);
    const std::optional<int> password = ParseInteger(ui.EditHeslo->text());
    if (password)
        typed.password = static_cast<std::uint16_t>(*password);
    typed.sensorType = Code(ui.ComboBoxSens);
    typed.compensation = Code(ui.ComboBoxKomp);
    typed.decimalPoint = Code(ui.ComboBoxDp);
    typed.filter = Code(ui.ComboBoxFilt);
    return [typed, withPassword = password.has_value()](JobSteps& steps) {
        PageWritten written;
        DeviceProtocol& cache = steps.protocol;
        bool ok = false;
        if (steps.Next(0ms)) {
            cache.rangeStart = typed.rangeStart;
            cache.rangeEnd = typed.rangeEnd;
            cache.offset = typed.offset;
            ok = bool(cache.WriteTable(2));
        }
        if (!withPassword)
            return written;
        bool sensor = false;
        if (steps.Next(kWritePause)) {
            cache.password = typed.password;
            cache.sensorType = typed.sensorType;
            cache.compensation = typed.compensation;
            cache.decimalPoint = typed.decimalPoint;
            cache.filter = typed.filter;
            sensor = bool(cache.WriteTable(3));
        }
        written.ok = sensor && ok;
        return written;
    };
}

// The new address goes to the instrument at its present address; once acknowledged it is the
// destination of every later telegram and is stored. Only station addresses are written: the
// broadcast address, or a number whose low 8 bits would make one, never becomes an address.
TFormParametry::PageWrite TFormParametry::AddressPageWrite()
{
    const int address = IntegerField(ui.EditAdr);
    CheckValue(ParamFile::Address, address, Naming());
    const auto newAddress = static_cast<std::uint8_t>(address);
    return [newAddress](JobSteps& steps) {
        PageWritten written;
        if (!steps.Next(0ms))
            return written;
        DeviceProtocol& protocol = steps.protocol;
        protocol.addressParameter = newAddress;
        if (!protocol.WriteTable(4))
            return written;
        protocol.SetDeviceAddress(protocol.addressParameter);
        written.ok = true;
        written.newAddress = protocol.addressParameter;
        return written;
    };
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
