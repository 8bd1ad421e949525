/*
 * Runs the calibration check as a chain of button clicks and answers from the line, with step as
 * the state that SetStep turns into enabled buttons. A run goes AskForPoint, tl_meritClick, then a
 * loop of ReadNext and TakeReading until the point settles, then RecordPoint and NextPoint, and
 * RunEnded after the last point. The as-left run after a written offset takes the same path, and
 * asLeft selects whether found or left is filled. Two fields keep late answers harmless: lineBusy
 * allows one job of this window at a time, and ticket marks the action an answer belongs to. Typed
 * settings are checked and copied once in TakeSettings; the descriptive texts are read afresh
 * whenever Results is built.
 */
#include "kalibrace.h"

#include <QDate>
#include <QDir>
#include <QPrintDialog>
#include <QPrinter>
#include <QShowEvent>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "application.h"
#include "busline.h"
#include "instrumenttext.h"
#include "kalibracnilist.h"
#include "lineexchange.h"
#include "messages.h"
#include "numberformat.h"
#include "parametryveltor02.h"
#include "paramfile.h"
#include "programline.h"
#include "settingskeys.h"
#include "settingsstore.h"

namespace
{

namespace C = calibration;
namespace K = SettingsKeys;
using namespace std::chrono_literals;

// The upper limit on test points in one check; TakeSettings refuses a longer list.
constexpr int kMostPoints = 20;
constexpr int kMostWindow = 100;

// These are the column indexes of tw_body. ShowRow fills ShownColumn to VerdictColumn with dashes
// in one loop, so the computed columns must stay contiguous and in this order, with VerdictColumn
// last.
enum Column {
    RefColumn,
    StateColumn,
    ShownColumn,
    SpreadColumn,
    ErrorColumn,
    UColumn,
    TolColumn,
    VerdictColumn
};

QString Key(const char* key)
{
    return QString::fromLatin1(key);
}

// A list entry of the parameter dialog for a code, as the dialog names it; the code where it has none.
QString Entry(ParamFile::Parameter parameter, int code)
{
    if (FormParametry != nullptr) {
        const QStringList items = FormParametry->Naming().items[parameter];
        if (code >= 0 && code < items.size() && !items[code].isEmpty())
            return items[code];
    }
    return QString::number(code);
}

// A float the instrument sent, as the decimal it stands for (10.7f as 10.7, not 10.699999809).
double Decimal(float value)
{
    // The shortest text that still identifies the float is written and read back as a double.
    // Going through text is what removes the binary tail: 10.7f becomes "10.7" and then the double
    // nearest 10.7. Both calls ignore the locale, and the end pointer marks the length, so no
    // terminator is needed.
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
    double decimal = value;
    std::from_chars(shortest, written.ptr, decimal);
    return decimal;
}

// The calibration results hold std::string, so Qt text is converted here, with blanks at either
// end dropped.
std::string Utf8(const QString& text)
{
    return text.trimmed().toStdString();
}

} // namespace

TKalibrace::TKalibrace(SettingsStore& store, QWidget* parent) : QDialog(parent), store(store)
{
    ui.setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    for (QLabel* label : {ui.lb_typ, ui.lb_verze, ui.lb_adresa, ui.lb_senzor, ui.lb_rozsah, ui.lb_tecka,
                          ui.lb_kompenzace, ui.lb_posun})
        label->setTextFormat(Qt::PlainText); // the instrument's texts are shown as they are
    // The call without a column sets every section, so it must come before the two columns that
    // size to their contents; the other way round it would override them.
    ui.tw_body->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    for (const int column : {UColumn, VerdictColumn})
        ui.tw_body->horizontalHeader()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    ui.tw_body->verticalHeader()->setVisible(false);

    const QString none;
    ui.ed_etalon->setText(store.ReadString(Key(K::kKalibrace), Key(K::kEtalon), none));
    ui.ed_vyrobni->setText(store.ReadString(Key(K::kKalibrace), Key(K::kVyrobni), none));
    ui.ed_certifikat->setText(store.ReadString(Key(K::kKalibrace), Key(K::kListEtalonu), none));
    // The defaults of the library's rules, in the user's number form.
    const C::Tolerance tolerance;
    // Default-constructed rules supply the fallback values, so a default changed in the
    // calibration library reaches the fields here as well, unless a stored text takes precedence.
    const C::StabilityRule rule;
    ui.ed_nejistota->setText(store.ReadString(Key(K::kKalibrace), Key(K::kNejistota), FormatGeneral(0)));
    ui.ed_tolProcent->setText(
        store.ReadString(Key(K::kKalibrace), Key(K::kTolProcent), FormatGeneral(tolerance.percentOfRange)));
    ui.ed_tolJednotky->setText(
        store.ReadString(Key(K::kKalibrace), Key(K::kTolJednotky), FormatGeneral(tolerance.units)));
    ui.ed_pasmo->setText(store.ReadString(Key(K::kKalibrace), Key(K::kPasmo), FormatGeneral(rule.band)));
    ui.ed_okno->setText(store.ReadString(Key(K::kKalibrace), Key(K::kOkno), QString::number(rule.window)));
    ui.ed_misto->setText(store.ReadString(Key(K::kProtokol), Key(K::kMisto), none));
    ui.ed_technik->setText(store.ReadString(Key(K::kProtokol), Key(K::kTechnik), none));

    connect(ui.tl_nacist, &QPushButton::clicked, this, Guarded([this] { tl_nacistClick(); }));
    connect(ui.tl_zacit, &QPushButton::clicked, this, Guarded([this] { tl_zacitClick(); }));
    connect(ui.tl_merit, &QPushButton::clicked, this, Guarded([this] { tl_meritClick(); }));
    connect(ui.tl_opakovat, &QPushButton::clicked, this, Guarded([this] { tl_opakovatClick(); }));
    connect(ui.tl_preskocit, &QPushButton::clicked, this, Guarded([this] { tl_preskocitClick(); }));
    connect(ui.tl_zapsat, &QPushButton::clicked, this, Guarded([this] { tl_zapsatClick(); }));
    connect(ui.tl_list, &QPushButton::clicked, this, Guarded([this] { tl_listClick(); }));
    connect(ui.tl_tisk, &QPushButton::clicked, this, Guarded([this] { tl_tiskClick(); }));
    connect(ui.tl_zavrit, &QPushButton::clicked, this, &QDialog::reject);
    // No job is running yet. This step only keeps the action buttons disabled until showEvent
    // calls tl_nacistClick, which it does directly and not through the disabled button.
    SetStep(Step::ReadingInstrument);
}

// The instrument is read once the window is shown, so that the window stands while it answers.
void TKalibrace::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window, and must not start a read. A window shown again with its instrument already known
    // keeps that data.
    if (!event->spontaneous() && !instrument && !lineBusy)
        tl_nacistClick();
}

// A window closed while a job is out drops its answer (the line answers no window that is gone) and
// starts nothing more: the ticket changes, and the pending reading's timer dies with the window.
void TKalibrace::done(int result)
{
    ++ticket;
    SaveTypedFields();
    QDialog::done(result);
}

void TKalibrace::Say(const QString& text)
{
    ui.lb_stav->setText(text);
}

QString TKalibrace::Number(double value, int extraDecimals) const
{
    // Rounds to the instrument's decimals plus the extra ones: with 1 decimal and 1 extra, 12.346
    // becomes 1235 / 100 = 12.35. Rounding first also exposes a negative zero: -0.04 at 1 decimal
    // rounds to -0, which the next line replaces by 0 so that no "-0.0" is shown.
    const double rounded = std::round(value * std::pow(10.0, conditions.scale.decimals + extraDecimals)) /
                           std::pow(10.0, conditions.scale.decimals + extraDecimals);
    return QLocale().toString(rounded == 0 ? 0.0 : rounded, 'f', conditions.scale.decimals + extraDecimals);
}

// The one place where step changes and the buttons follow it. It also looks at instrument,
// current, points, found and adjustment, so callers must update those before calling; a proposal
// stored after SetStep(Step::Proposed) would leave the write button disabled.
void TKalibrace::SetStep(Step next)
{
    step = next;
    const bool known = instrument && instrument->answered;
    const bool measuring = next == Step::Measuring;
    const bool busy = measuring || next == Step::Writing || next == Step::ReadingInstrument;
    ui.tl_nacist->setEnabled(!busy);
    ui.tl_zacit->setEnabled(known && !busy);
    ui.tl_merit->setEnabled(next == Step::AwaitReference);
    ui.tl_preskocit->setEnabled(next == Step::AwaitReference || measuring);
    // Before measuring, repeating means going back one point, so the first point has nothing to
    // repeat. While measuring it restarts the present point, which the first point allows too.
    ui.tl_opakovat->setEnabled((next == Step::AwaitReference && current > 0) || measuring ||
                               ((next == Step::Proposed || next == Step::Done) && !points.empty()));
    // Writing is offered only for a proposal that an offset can fulfil and that changes something;
    // a correction of 0 would write back the value already held.
    ui.tl_zapsat->setEnabled(next == Step::Proposed && adjustment && adjustment->offsetSuffices &&
                             adjustment->correction != 0);
    const bool anyFound =
        std::any_of(found.begin(), found.end(), [](const auto& p) { return p.has_value(); });
    ui.tl_list->setEnabled((next == Step::Proposed || next == Step::Done) && anyFound);
    ui.tl_tisk->setEnabled(ui.tl_list->isEnabled());
    // TakeSettings copies these fields when the check starts, so they are locked while a run is
    // going on. Editing them after the run changes nothing in its results until a new check
    // begins.
    for (QLineEdit* field : {ui.ed_tolProcent, ui.ed_tolJednotky, ui.ed_body, ui.ed_pasmo, ui.ed_okno})
        field->setEnabled(!busy && next != Step::AwaitReference);
}

// ---- the instrument ----

void TKalibrace::tl_nacistClick()
{
    if (lineBusy)
        return;
    lineBusy = true;
    // Taking a new ticket makes the answer of any older action stale. The callback keeps its own
    // copy and compares it with the member when the answer arrives.
    const std::uint64_t mine = ++ticket;
    SetStep(Step::ReadingInstrument);
    Say(QStringLiteral("Čtení údajů přístroje..."));
    busLine->Post(
        this,
        [](LineContext& line) {
            // The exchanges run in a fixed order with a pause between them, and the first one left
            // unanswered ends the job with answered false. The values are copied out of the
            // protocol into a plain struct, so the callback depends on nothing that later jobs may
            // change there.
            DeviceProtocol& protocol = line.protocol;
            Instrument read;
            read.answered = protocol.ReadTable(2);
            if (!read.answered)
                return read;
            std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenReads);
            read.answered = protocol.ReadTable(3);
            if (!read.answered)
                return read;
            std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenReads);
            read.answered = protocol.ReadDeviceType();
            if (!read.answered)
                return read;
            std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenTexts);
            read.answered = protocol.ReadDeviceVersion();
            read.type = InstrumentText(protocol.deviceTypeText);
            read.version = InstrumentText(protocol.deviceVersionText);
            read.address = protocol.GetDeviceAddress();
            read.rangeStart = protocol.rangeStart;
            read.rangeEnd = protocol.rangeEnd;
            read.offset = protocol.offset;
            read.sensorType = protocol.sensorType;
            read.compensation = protocol.compensation;
            read.decimalPoint = protocol.decimalPoint;
            return read;
        },
        [this, mine](const Instrument& read) {
            // The line is released before the ticket is checked. If a stale answer returned first,
            // lineBusy would stay true and no further job of this window could start.
            lineBusy = false;
            if (mine != ticket)
                return;
            ShowInstrument(read);
        });
}

// Takes over a complete reading, or forgets the instrument altogether when the reading failed at
// some exchange, so that later steps never work with half the data.
void TKalibrace::ShowInstrument(const Instrument& read)
{
    if (!read.answered) {
        instrument.reset();
        for (QLabel* label : {ui.lb_typ, ui.lb_verze, ui.lb_adresa, ui.lb_senzor, ui.lb_rozsah, ui.lb_tecka,
                              ui.lb_kompenzace, ui.lb_posun})
            label->setText(QStringLiteral("?"));
        SetStep(Step::NoInstrument);
        Say(QStringLiteral(
            "Přístroj neodpovídá. Zkontrolujte připojení a port a stiskněte „Načíst přístroj“."));
        return;
    }
    // Must be taken before instrument is assigned. Test points are proposed for the first
    // instrument read or an empty field; a repeated successful read keeps what the user typed. A
    // failed read clears instrument, so the next good one counts as first again.
    const bool first = !instrument;
    instrument = read;
    // The scale sets how many decimals Number shows and the limits for the test points. Decimals
    // are capped at 3, so a higher decimalPoint code still gives 3.
    conditions.scale = {read.rangeStart, read.rangeEnd, std::min<int>(read.decimalPoint, 3)};
    ui.lb_typ->setText(read.type);
    ui.lb_verze->setText(read.version);
    ui.lb_adresa->setText(QString::number(read.address));
    ui.lb_senzor->setText(Entry(ParamFile::SensorType, read.sensorType));
    ui.lb_rozsah->setText(
        QStringLiteral("%1 až %2").arg(FormatValue(read.rangeStart), FormatValue(read.rangeEnd)));
    ui.lb_tecka->setText(Entry(ParamFile::DecimalPoint, read.decimalPoint));
    ui.lb_kompenzace->setText(Entry(ParamFile::Compensation, read.compensation));
    ui.lb_posun->setText(FormatValue(read.offset));
    if (first || ui.ed_body->text().trimmed().isEmpty()) {
        QStringList texts;
        for (const double point : C::DefaultPoints(conditions.scale))
            texts << Number(point);
        ui.ed_body->setText(texts.join(QStringLiteral("; ")));
    }
    SetStep(Step::Ready);
    Say(QStringLiteral("Vyplňte etalon, podmínky a zkušební body a stiskněte „Začít kontrolu“."));
}

// ---- the check ----

bool TKalibrace::TakeSettings()
{
    const auto number = [this](QLineEdit* field, const QString& name, double low,
                               double high) -> std::optional<double> {
        const std::optional<double> value = ParseFloat(field->text());
        if (!value || *value < low || *value > high) {
            Say(QStringLiteral("%1: „%2“ není číslo od %3 do %4.")
                    .arg(name, field->text(), FormatGeneral(low), FormatGeneral(high)));
            field->setFocus();
            return std::nullopt;
        }
        return value;
    };
    const auto u = number(ui.ed_nejistota, QStringLiteral("Nejistota etalonu"), 0, 1e6);
    if (!u)
        return false;
    // The temperature is optional and only checked here; Results parses the field again when it
    // needs the value.
    if (!ui.ed_teplota->text().trimmed().isEmpty() &&
        !number(ui.ed_teplota, QStringLiteral("Teplota"), -50, 100))
        return false;
    const auto percent = number(ui.ed_tolProcent, QStringLiteral("Tolerance v % rozsahu"), 0, 100);
    if (!percent)
        return false;
    const auto units = number(ui.ed_tolJednotky, QStringLiteral("Tolerance v jednotkách"), 0, 1e6);
    if (!units)
        return false;
    const auto band = number(ui.ed_pasmo, QStringLiteral("Pásmo ustálení"), 0, 1e6);
    if (!band)
        return false;
    const std::optional<int> window = ParseInteger(ui.ed_okno->text());
    // A spread needs at least two readings, hence the lower limit of 2.
    if (!window || *window < 2 || *window > kMostWindow) {
        Say(QStringLiteral("Okno ustálení: „%1“ není celé číslo od 2 do %2.")
                .arg(ui.ed_okno->text())
                .arg(kMostWindow));
        ui.ed_okno->setFocus();
        return false;
    }
    std::vector<double> typed;
    // A range may run downwards, with its start above its end, so the limits are sorted before the
    // points are compared with them.
    const double low = std::min(conditions.scale.start, conditions.scale.end);
    const double high = std::max(conditions.scale.start, conditions.scale.end);
    // Points are separated by semicolons because a comma can be the decimal sign. Empty parts are
    // skipped, so "0; 50; 100;" gives three points. Order and duplicates stay as typed, which
    // allows the same value to be measured on the way up and down.
    for (const QString& text : ui.ed_body->text().split(u';', Qt::SkipEmptyParts)) {
        const std::optional<double> point = ParseFloat(text);
        if (!point || *point < low || *point > high) {
            Say(QStringLiteral("Zkušební bod „%1“ není číslo v rozsahu přístroje (%2 až %3).")
                    .arg(text.trimmed(), FormatGeneral(low), FormatGeneral(high)));
            ui.ed_body->setFocus();
            return false;
        }
        typed.push_back(*point);
    }
    if (typed.empty() || static_cast<int>(typed.size()) > kMostPoints) {
        Say(QStringLiteral("Zadejte 1 až %1 zkušebních bodů oddělených středníkem.").arg(kMostPoints));
        ui.ed_body->setFocus();
        return false;
    }
    conditions.tolerance = {*percent, *units};
    conditions.referenceExpanded = *u;
    conditions.referenceCoverage = C::kCoverage;
    // The reading limit grows with the window so that a long window still has room to settle: a
    // window of 20 gives max(60, 40) = 60 readings, a window of 50 gives max(60, 100) = 100.
    stability = {*band, *window, std::max(kReadingLimit, 2 * *window)};
    points = typed;
    return true;
}

// Starts a check from nothing: both runs, the proposal and the certificate number of the previous
// check are dropped, so the new check gets its own number at its first save.
void TKalibrace::tl_zacitClick()
{
    if (!instrument || !TakeSettings())
        return;
    SaveTypedFields();
    ++ticket;
    asLeft = false;
    // found gets one empty slot for each point, and the index is shared with points and the table
    // rows. ShowPoints reads these slots, so the resizing has to come first.
    found.assign(points.size(), std::nullopt);
    left.clear();
    adjustment.reset();
    offsetAfter.reset();
    // Kept apart from instrument->offset, which changes once a new offset is written; the
    // certificate needs the value from before the adjustment.
    offsetFound = Decimal(instrument->offset);
    number.clear();
    // The date is fixed at the start, so a check running past midnight, or a certificate saved on
    // a later day, still carries the day the check began.
    checkedDate = QDate::currentDate().toString(Qt::ISODate);
    current = 0;
    ShowPoints();
    AskForPoint();
}

// Needs current to be a valid index, because it reads points[current]. Dropping the watch discards
// the readings collected so far, so each measuring of a point begins with an empty window.
void TKalibrace::AskForPoint()
{
    watch.reset();
    SetStep(Step::AwaitReference);
    ui.tw_body->setCurrentCell(current, 0);
    Say(QStringLiteral("%1, bod %2 z %3: přiveďte z etalonu hodnotu %4 a stiskněte „Měřit bod“.")
            .arg(asLeft ? QStringLiteral("Stav po seřízení") : QStringLiteral("Stav při převzetí"))
            .arg(current + 1)
            .arg(points.size())
            .arg(Number(points[current])));
    ui.lb_cteni->clear();
}

void TKalibrace::tl_meritClick()
{
    if (step != Step::AwaitReference)
        return;
    // The new ticket drops a reading still on its way from an earlier attempt, which may belong to
    // another reference value. If that job still holds the line, ReadNext returns at once and the
    // job's callback starts the first reading of this attempt.
    ++ticket;
    watch.emplace(stability);
    silentReads = 0;
    SetStep(Step::Measuring);
    Say(QStringLiteral("Bod %1 (%2): měří se, dokud se údaj neustálí (rozptyl nejvýše %3 v %4 čteních).")
            .arg(current + 1)
            .arg(Number(points[current]), QLocale().toString(stability.band))
            .arg(stability.window));
    ReadNext();
}

void TKalibrace::ReadNext()
{
    if (lineBusy)
        return; // the answer under way carries the measuring on
    lineBusy = true;
    // Uses the present ticket without raising it, because all readings of one point belong to the
    // same action.
    const std::uint64_t mine = ticket;
    busLine->Post(
        this,
        [](LineContext& line) {
            Reading reading;
            reading.answered = line.protocol.ReadMeasurement();
            reading.value = line.protocol.measuredValue;
            return reading;
        },
        [this, mine](const Reading& reading) {
            lineBusy = false;
            if (mine != ticket || step != Step::Measuring) {
                // Superseded while on the line: a new measuring that waited for the line starts now.
                if (step == Step::Measuring)
                    ReadNext();
                return;
            }
            TakeReading(reading);
        });
}

// Handles one answer in one of three ways: schedule another reading, record the point, or give the
// point up and return to AwaitReference with current unchanged, so the same point can be measured
// again or skipped.
void TKalibrace::TakeReading(const Reading& reading)
{
    const std::uint64_t mine = ticket;
    const auto again = [this, mine] {
        // The ticket is compared again when the timer fires, since the user may have skipped or
        // repeated the point during the pause. Without this check an old timer would add a second
        // chain of readings to the new measuring.
        QTimer::singleShot(readPeriodMs, this, [this, mine] {
            if (mine == ticket && step == Step::Measuring)
                ReadNext();
        });
    };
    if (!reading.answered) {
        // With kSilentReads at 3, two missing answers in a row are tolerated and the third gives
        // the point up. Any answer sets the count back to 0, and silent reads never enter the
        // watch.
        if (++silentReads < kSilentReads) {
            again();
            return;
        }
        SetStep(Step::AwaitReference);
        Say(QStringLiteral("Přístroj neodpovídá: bod %1 nebyl zaznamenán. Zkontrolujte připojení a bod "
                           "změřte znovu, nebo jej přeskočte.")
                .arg(current + 1));
        return;
    }
    silentReads = 0;
    // The watch gets the decimal value, so float tails do not enter the mean and spread. The
    // summary covers the watch's window, not every reading taken, and the same summary is
    // displayed and, once stable, recorded.
    const C::Settling settling = watch->Add(Decimal(reading.value));
    const C::Readings now = C::Summarize(watch->Window());
    ui.lb_cteni->setText(
        QStringLiteral("Čtení %1 z nejvýše %2: údaj %3, rozptyl posledních %4: %5 (pásmo %6)")
            .arg(watch->Count())
            .arg(stability.limit)
            .arg(Number(reading.value))
            .arg(watch->Window().size())
            .arg(Number(now.spread), QLocale().toString(stability.band)));
    switch (settling) {
    case C::Settling::Waiting:
        again();
        return;
    case C::Settling::Stable:
        RecordPoint(now);
        return;
    case C::Settling::NotSettled:
        SetStep(Step::AwaitReference);
        Say(QStringLiteral(
                "Údaj se neustálil ani po %1 čteních (rozptyl %2 přesahuje pásmo %3): bod %4 nebyl "
                "zaznamenán. Zkontrolujte etalon a bod změřte znovu, nebo jej přeskočte.")
                .arg(watch->Count())
                .arg(Number(now.spread), QLocale().toString(stability.band))
                .arg(current + 1));
        return;
    }
}

// Stores the settled readings with the nominal value of the point in the slot of the present run,
// replacing an earlier result if the point was repeated.
void TKalibrace::RecordPoint(const C::Readings& readings)
{
    (asLeft ? left : found)[current] = C::Point{points[current], readings};
    ShowRow(current);
    NextPoint();
}

void TKalibrace::NextPoint()
{
    // Leaving a point makes its outstanding reading or timer stale. After the last point current
    // equals points.size(), so it must be set again before points[current] is used;
    // tl_opakovatClick and the start of each run do so.
    ++ticket;
    if (++current < static_cast<int>(points.size())) {
        AskForPoint();
        return;
    }
    RunEnded();
}

// Skipping empties the slot, so a result recorded earlier for a repeated point is lost as well.
// Skipped points are left out of the evaluation and the certificate.
void TKalibrace::tl_preskocitClick()
{
    if (step != Step::AwaitReference && step != Step::Measuring)
        return;
    (asLeft ? left : found)[current].reset();
    ShowRow(current);
    NextPoint();
}

// Before the point is measured: the previous point again. While measuring: this point from the start.
// After a run: its last point again.
void TKalibrace::tl_opakovatClick()
{
    // Results already recorded stay until their point is measured or skipped again. The run then
    // goes forward from there: two clicks while point 4 is awaited lead back to point 2, and
    // points 3 and 4 are asked for again.
    ++ticket;
    if (step == Step::AwaitReference && current > 0)
        --current;
    else if (step == Step::Proposed || step == Step::Done)
        current = static_cast<int>(points.size()) - 1;
    if (step == Step::Proposed && asLeft == false)
        adjustment.reset();
    AskForPoint();
}

// Leaves out the skipped points and keeps the order of the others, so an index into the result no
// longer matches points or the table rows.
static std::vector<C::Point> Measured(const std::vector<std::optional<C::Point>>& run)
{
    std::vector<C::Point> measured;
    for (const auto& point : run)
        if (point)
            measured.push_back(*point);
    return measured;
}

// Evaluates the finished run. Only the as-found run can lead to a proposal; an as-left run ends in
// Done whether it passes or not, so one check writes at most one new offset.
void TKalibrace::RunEnded()
{
    ui.lb_cteni->clear();
    const std::vector<C::Point> measured = Measured(asLeft ? left : found);
    if (measured.empty()) {
        SetStep(Step::Ready);
        Say(QStringLiteral("Nebyl zaznamenán žádný bod. Kontrolu začněte znovu."));
        return;
    }
    const bool passes = C::AllPass(measured, conditions);
    if (asLeft) {
        SetStep(Step::Done);
        Say(passes ? QStringLiteral("Stav po seřízení: všechny body vyhovují. Vystavte kalibrační list.")
                   : QStringLiteral("Stav po seřízení: některý bod nevyhovuje. Vystavte kalibrační list."));
        return;
    }
    // Stored before SetStep is called below, because SetStep decides from it whether the write
    // button is enabled.
    adjustment = C::ProposeAdjustment(measured, conditions);
    if (!adjustment->needed) {
        SetStep(Step::Done);
        Say(QStringLiteral("Všechny body vyhovují, seřízení není třeba. Vystavte kalibrační list."));
        return;
    }
    SetStep(Step::Proposed);
    if (!adjustment->offsetSuffices) {
        Say(QStringLiteral("Chyby nejsou posunem (sklon %1 % rozsahu): posunem je do tolerance nedostaneme, "
                           "přístroj potřebuje servis. Vystavte kalibrační list se stavem při převzetí.")
                .arg(QLocale().toString(adjustment->slopePercent, 'f', 2)));
        return;
    }
    // The correction is a change, not the new value: an offset of 0.5 with a correction of -0.3
    // gives 0.2 to write. It is shown with one decimal more than the instrument displays.
    const double proposed = instrument->offset + adjustment->correction;
    ui.tl_zapsat->setText(QStringLiteral("Zapsat posu&n %1").arg(Number(proposed, 1)));
    Say(QStringLiteral("Některé body nevyhovují. Navržený posun %1 (dosud %2, změna %3) chyby vystředí; "
                       "zapište jej tlačítkem „Zapsat posun“ a body se změří znovu.")
            .arg(Number(proposed, 1), Number(instrument->offset, 1), Number(adjustment->correction, 1)));
}

// ---- the new offset ----

// Table 2 is read fresh, its offset changed and the table written as the parameter dialog writes it;
// then it is read back, and the check goes on only when the instrument holds the offset proposed.
void TKalibrace::tl_zapsatClick()
{
    if (step != Step::Proposed || !adjustment || !adjustment->offsetSuffices || lineBusy)
        return;
    // Rounded to float here because the instrument's offset is a float and the value read back is
    // compared for exact equality; a double would often differ in its last digits.
    const auto proposed = static_cast<float>(instrument->offset + adjustment->correction);
    lineBusy = true;
    const std::uint64_t mine = ++ticket;
    SetStep(Step::Writing);
    Say(QStringLiteral("Zapisuje se posun %1...").arg(FormatValue(proposed)));
    busLine->Post(
        this,
        [proposed](LineContext& line) {
            DeviceProtocol& protocol = line.protocol;
            Written written;
            // The table is written as a whole, so a fresh read first keeps its other values as the
            // instrument holds them now, not as they were when the window read them.
            written.read = protocol.ReadTable(2);
            if (!written.read)
                return written;
            std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenReads);
            protocol.offset = proposed; // table 2 as read, with the new offset
            written.written = protocol.WriteTable(2);
            if (!written.written)
                return written;
            std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenWrites);
            written.readBack = protocol.ReadTable(2);
            written.offset = protocol.offset;
            return written;
        },
        [this, mine, proposed](const Written& written) {
            lineBusy = false;
            if (mine != ticket)
                return;
            if (!written.read || !written.written || !written.readBack || written.offset != proposed) {
                // After a failure instrument->offset and the proposal are both unchanged, so
                // another click computes and writes the same value and the correction is not added
                // twice.
                SetStep(Step::Proposed);
                Say(!written.read ? QStringLiteral("Přístroj neodpovídá: posun nebyl zapsán.")
                    : !written.written
                        ? QStringLiteral("Přístroj zápis posunu nepotvrdil: posun nebyl zapsán.")
                    : !written.readBack
                        ? QStringLiteral("Zapsaný posun se nepodařilo přečíst zpět: ověřte jej "
                                         "v parametrech přístroje a zápis opakujte.")
                        : QStringLiteral("Přístroj drží posun %1 místo %2: zápis opakujte.")
                              .arg(FormatValue(written.offset), FormatValue(proposed)));
                return;
            }
            offsetAfter = Decimal(written.offset);
            // From here on the old proposal must not be applied again, as its correction is
            // already contained in this offset. The step cannot return to Proposed before a new
            // check, which clears the proposal.
            instrument->offset = written.offset;
            ui.lb_posun->setText(FormatValue(written.offset));
            ui.tl_zapsat->setText(QStringLiteral("Zapsat posu&n"));
            // asLeft and the empty slots of left have to be set before ShowPoints, since ShowRow
            // chooses the run by asLeft and indexes it by row.
            asLeft = true;
            left.assign(points.size(), std::nullopt);
            current = 0;
            ShowPoints();
            AskForPoint();
        });
}

// ---- the table of points ----

void TKalibrace::ShowPoints()
{
    ui.tw_body->setRowCount(static_cast<int>(points.size()));
    for (int row = 0; row < static_cast<int>(points.size()); ++row)
        ShowRow(row);
}

// Draws one row from the run in progress. Dashes are set first, so a point that is unmeasured or
// was just skipped shows no values from an earlier result.
void TKalibrace::ShowRow(int row)
{
    const auto cell = [this, row](int column, const QString& text) {
        auto* item = new QTableWidgetItem(text);
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        // The table takes ownership of the item and deletes the one it replaces, so rows can be
        // redrawn as often as needed.
        ui.tw_body->setItem(row, column, item);
    };
    const std::optional<C::Point>& point = (asLeft ? left : found)[row];
    cell(RefColumn, Number(points[row]));
    cell(StateColumn, asLeft ? QStringLiteral("po") : QStringLiteral("před"));
    for (int column = ShownColumn; column <= VerdictColumn; ++column)
        cell(column, QStringLiteral("–"));
    if (!point)
        return;
    const C::Judged judged = C::Judge(*point, conditions);
    cell(ShownColumn, Number(point->readings.mean, 1));
    cell(SpreadColumn, Number(point->readings.spread));
    cell(ErrorColumn, Number(judged.error, 1));
    // The value and its number of decimals come together from the rounding rule for uncertainties,
    // so this column does not follow the instrument's decimals as the others do.
    const C::Stated u = C::StateUncertainty(judged.uncertainty.expanded);
    cell(UColumn, QLocale().toString(u.value, 'f', u.decimals));
    cell(TolColumn, Number(judged.tolerance, 1));
    cell(VerdictColumn, judged.passes ? QStringLiteral("vyhovuje") : QStringLiteral("nevyhovuje"));
}

// ---- the certificate ----

C::Results TKalibrace::Results() const
{
    C::Results r;
    r.number = Utf8(number);
    r.date = Utf8(checkedDate);
    r.place = Utf8(ui.ed_misto->text());
    r.technician = Utf8(ui.ed_technik->text());
    if (instrument) {
        r.instrumentType = Utf8(instrument->type);
        r.instrumentVersion = Utf8(instrument->version);
        r.address = instrument->address;
        r.sensor = Utf8(Entry(ParamFile::SensorType, instrument->sensorType));
        r.compensation = Utf8(Entry(ParamFile::Compensation, instrument->compensation));
    }
    r.offsetBefore = offsetFound;
    r.offsetAfter = offsetAfter;
    r.referenceName = Utf8(ui.ed_etalon->text());
    r.referenceSerial = Utf8(ui.ed_vyrobni->text());
    r.referenceCertificate = Utf8(ui.ed_certifikat->text());
    if (const auto temperature = ParseFloat(ui.ed_teplota->text()))
        r.temperature = *temperature;
    r.conditions = conditions;
    r.stability = stability;
    r.asFound = Measured(found);
    r.asLeft = Measured(left);
    return r;
}

void TKalibrace::tl_listClick()
{
    // The number is drawn once for each check and stored in the settings before the file dialog
    // opens. A cancelled dialog therefore keeps its number, and the next click uses it again. The
    // year is that of the check, so the 17th certificate of a check made in 2025 is 17/2025.
    if (number.isEmpty()) {
        const int next = store.ReadInteger(Key(K::kKalibrace), Key(K::kCislo), 0) + 1;
        store.WriteInteger(Key(K::kKalibrace), Key(K::kCislo), next);
        number = QStringLiteral("%1/%2").arg(next).arg(QDate::fromString(checkedDate, Qt::ISODate).year());
    }
    SaveDialogRequest request;
    request.title = QStringLiteral("Kalibrační list");
    // The slash of the number would act as a folder separator, so 17/2025 becomes 17-2025 in the
    // file name. The replacement works on a copy, because replace changes the string it is called
    // on.
    request.fileName =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(QStringLiteral("kalibracni-list-%1.pdf").arg(QString(number).replace(u'/', u'-')));
    request.filter = QStringLiteral("Kalibrační list (*.pdf)");
    request.defaultSuffix = QStringLiteral("pdf");
    request.confirmOverwrite = true;
    const QString fileName = AskSaveFileName(request);
    if (fileName.isEmpty())
        return;
    // Built once, so that the results file and the certificate hold the same data even though the
    // fields can still be edited.
    const C::Results results = Results();
    WriteResultsFile(ResultsFileFor(fileName), results);
    WriteCertificatePdf(fileName, results);
    Say(QStringLiteral("Kalibrační list č. %1 je uložen v %2, výsledky v %3.")
            .arg(number, QDir::toNativeSeparators(fileName),
                 QDir::toNativeSeparators(ResultsFileFor(fileName))));
}

void TKalibrace::tl_tiskClick()
{
    if (number.isEmpty()) {
        Say(QStringLiteral("Nejprve uložte kalibrační list: tím dostane své číslo."));
        return;
    }
    // The printer lives on the heap because open() returns before the user has answered. QDialog
    // emits accepted before finished, so the certificate is painted before the printer is deleted;
    // on cancel only finished matters.
    auto* printer = new QPrinter(QPrinter::HighResolution);
    printer->setPageSize(QPageSize(QPageSize::A4));
    printer->setDocName(QStringLiteral("Kalibrační list č. %1").arg(number));
    auto* dialog = new QPrintDialog(printer, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [printer](int) { delete printer; });
    connect(dialog, &QDialog::accepted, this,
            Guarded([this, printer] { PaintCertificate(*printer, Results()); }));
    dialog->open();
}

// Stores the texts as typed, unchecked, under the same keys the constructor reads; a field added
// in one place needs the other too. Temperature and test points are not kept: the first is typed
// for each check, the second are proposed from the instrument's range.
void TKalibrace::SaveTypedFields()
{
    const auto keep = [this](const char* section, const char* key, const QLineEdit* field) {
        store.WriteString(Key(section), Key(key), field->text());
    };
    keep(K::kKalibrace, K::kEtalon, ui.ed_etalon);
    keep(K::kKalibrace, K::kVyrobni, ui.ed_vyrobni);
    keep(K::kKalibrace, K::kListEtalonu, ui.ed_certifikat);
    keep(K::kKalibrace, K::kNejistota, ui.ed_nejistota);
    keep(K::kKalibrace, K::kTolProcent, ui.ed_tolProcent);
    keep(K::kKalibrace, K::kTolJednotky, ui.ed_tolJednotky);
    keep(K::kKalibrace, K::kPasmo, ui.ed_pasmo);
    keep(K::kKalibrace, K::kOkno, ui.ed_okno);
    keep(K::kProtokol, K::kMisto, ui.ed_misto);
    keep(K::kProtokol, K::kTechnik, ui.ed_technik);
}
