#include "hlmodul.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "clock.h"
#include "controls.h"
#include "fittexts.h"
#include "grafrozsah.h"
#include "kalibrace.h"
#include "messages.h"
#include "monitor.h"
#include "numberformat.h"
#include "parametrysoubor.h"
#include "parametryveltor02.h"
#include "port.h"
#include "prehledsbernice.h"
#include "programline.h"
#include "prohlizec.h"
#include "settingskeys.h"
#include "uladani2.h"

Q_LOGGING_CATEGORY(lcCycle, "rk35e.app.cycle", QtWarningMsg)

Tveltor* veltor = nullptr;

namespace
{

constexpr QPoint kDesignPosition(191, 106);
constexpr QSize kDesignSize(553, 446);
// The smallest window the design allows; a stored size below it is taken as no stored size.
constexpr QSize kSmallestSize(136, 39);
// Positions beyond what window systems keep (X11 holds them in 16 bits) are on no screen.
constexpr int kFarthestPosition = 32767;
// How much of the top of a window its title bar takes, for telling whether a stored position can
// still be reached with the mouse.
constexpr int kTitleBarHeight = 20;
// How long after the window is first shown the window manager may take to frame it.
constexpr int kFrameWaitMs = 3000;
constexpr int kTimerInterval = 200; // ms; the seconds gate makes it once a second

const QColor clSilver(192, 192, 192);
const QColor clLime(0, 255, 0);
const QColor clRed(255, 0, 0);
const QColor clYellow(255, 255, 0);

// After this many reads in a row without an answer, the instrument is asked only every
// kRetryAfterSilence: a read without an answer holds the window for about a second. Where a try
// holds it longer (slow rates), the pause grows so that tries never take more than kTryShare.
constexpr int kFailuresBeforeBackOff = 3;
constexpr int kRetryAfterSilence = 10; // s
constexpr double kTryShare = 0.15;
constexpr int kSecondsADay = 24 * 60 * 60;

// Values that demo mode appends to the history when it comes on: steps, a wave twice, steps again
// and a slow rise by tenths.
constexpr std::array<float, 25> kDemoWave = {10, 11, 12, 13, 14, 20, 20, 20, 21, 22, 23, 24, 25,
                                             26, 25, 28, 26, 28, 26, 30, 25, 30, 25, 30, 25};

constexpr std::array<float, 240> MakeDemoCurve()
{
    std::array<float, 240> curve{};
    std::size_t i = 0;
    const auto repeat = [&](int count, float value) {
        for (int k = 0; k < count; ++k)
            curve.at(i++) = value;
    };
    const auto append = [&](const auto& values) {
        for (const float value : values)
            curve.at(i++) = value;
    };
    for (const float level : {0, 5, 10, 15, 20, 25})
        repeat(10, level); // 0-59
    for (int k = 0; k < 20; ++k)
        append(std::array<float, 2>{22, 23}); // 60-99
    append(std::array<float, 5>{10, 15, 30, 31, 32});
    append(kDemoWave); // 105-129
    append(std::array<float, 5>{29, 28, 30, 31, 32});
    append(kDemoWave); // 135-159
    for (const float level : {10, 20, 30, 40})
        repeat(10, level); // 160-199
    repeat(20, 20);        // 200-219
    for (int tenth = 1; tenth <= 10; ++tenth)
        repeat(2, static_cast<float>(200 + tenth) / 10.0f); // 220-239: 20.1 to 21.0, the nearest floats
    return curve;
}

constexpr std::array<float, 240> kDemoCurve = MakeDemoCurve();

// A checkable QAction flips its own mark before its handler runs; the handlers here set the mark.
template <class Handler> void ConnectManualCheck(QAction* action, Handler handler)
{
    QObject::connect(action, &QAction::triggered, action, Guarded([action, handler] {
                         action->setChecked(!action->isChecked());
                         handler();
                     }));
}

// A stored end of the graph range, or its default when the text is no number the graph can scale to.
QString ReadRangeText(const SettingsStore& store, const char* key, const char* defaultText)
{
    const QString text = store.ReadString(SettingsKeys::kRozsah, key, QString::fromLatin1(defaultText));
    const std::optional<double> value = ParseFloat(text);
    if (!value || !std::isfinite(static_cast<float>(*value)))
        return QString::fromLatin1(defaultText);
    return text;
}

bool TitleBarOnAScreen(const QRect& titleBar)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(), [&titleBar](const QScreen* screen) {
        return screen->geometry().intersects(titleBar);
    });
}

} // namespace

Tveltor::Tveltor(QWidget* parent) : QMainWindow(parent), anchors(kDesignSize)
{
    ui.setupUi(this);
    move(kDesignPosition);
    resize(kDesignSize);

    QFont demoFont = ui.lb_demo->font();
    demoFont.setPixelSize(13);
    ui.lb_demo->setFont(demoFont);
    ui.lb_demo->hide();
    SetPanelColor(ui.Panel1, clSilver);
    // Texts fitted before the anchors take the controls' places, in one pass: the indicator with
    // the wider of its captions (fitting only ever widens).
    const QString stopped = ui.Panel1->text();
    const int indicatorRight = ui.Panel1->geometry().right();
    const QFontMetrics indicatorFont(ui.Panel1->font());
    const QString running = QStringLiteral("Spuštěno");
    const QString silent = QStringLiteral("Bez odezvy");
    ui.Panel1->setText(indicatorFont.horizontalAdvance(running) > indicatorFont.horizontalAdvance(silent)
                           ? running
                           : silent);
    FitTexts(this);
    ui.Panel1->setText(stopped);
    // A wider indicator grows to the left, into the gap beside the relay panels: the record list
    // begins right of it.
    ui.Panel1->move(ui.Panel1->x() - (ui.Panel1->geometry().right() - indicatorRight), ui.Panel1->y());

    anchors.Add(ui.pa_paleta, AnchorLeft | AnchorTop | AnchorRight);
    anchors.Add(ui.ListBox1, AnchorLeft | AnchorTop | AnchorRight);
    anchors.Add(ui.pa_graf, AnchorLeft | AnchorTop | AnchorRight | AnchorBottom);
    anchors.Add(ui.lb_min, AnchorLeft | AnchorBottom);
    anchors.Add(ui.lb_demo, AnchorLeft | AnchorRight | AnchorBottom);
    anchors.Add(ui.lb_cas, AnchorRight | AnchorBottom);
    ui.pa_graf->installEventFilter(this);

    Timer1.setObjectName(QStringLiteral("Timer1"));
    Timer1.setInterval(kTimerInterval);
    connect(&Timer1, &QTimer::timeout, this, Guarded([this] { Timer1Timer(); }));

    connect(ui.Exit1, &QAction::triggered, this, Guarded([this] { Exit1Click(); }));
    connect(ui.ComLinka, &QAction::triggered, this, Guarded([this] { ComLinkaClick(); }));
    connect(ui.Spustitcasovac1, &QAction::triggered, this, Guarded([this] { Spustitcasovac1Click(); }));
    connect(ui.Zastavitasova1, &QAction::triggered, this, Guarded([this] { Zastavitasova1Click(); }));
    connect(ui.CetnostZapisu1, &QAction::triggered, this, Guarded([this] { CetnostZapisu1Click(); }));
    connect(ui.mn_graf, &QAction::triggered, this, Guarded([this] { mn_grafClick(); }));
    ConnectManualCheck(ui.mn_demo, [this] { mn_demoClick(); });
    connect(ui.mn_parametry, &QAction::triggered, this, Guarded([this] { mn_parametryClick(); }));
    connect(ui.mn_ulozitParametry, &QAction::triggered, this, Guarded([this] { mn_ulozitParametryClick(); }));
    connect(ui.mn_nahratParametry, &QAction::triggered, this, Guarded([this] { mn_nahratParametryClick(); }));
    connect(ui.mn_porovnat, &QAction::triggered, this, Guarded([this] { mn_porovnatClick(); }));
    connect(ui.mn_kalibrace, &QAction::triggered, this, Guarded([this] { mn_kalibraceClick(); }));
    connect(ui.mn_prehled, &QAction::triggered, this, Guarded([this] { mn_prehledClick(); }));
    connect(ui.mn_about, &QAction::triggered, this, Guarded([this] { mn_aboutClick(); }));
    connect(ui.mn_ident, &QAction::triggered, this, Guarded([this] { mn_identClick(); }));
    connect(ui.mn_monitor, &QAction::triggered, this, Guarded([this] { mn_monitorClick(); }));
    connect(ui.mn_otevritZaznam, &QAction::triggered, this, Guarded([this] { mn_otevritZaznamClick(); }));
    connect(ui.mn_protokol, &QAction::triggered, this, Guarded([this] { mn_protokolClick(); }));
    ConnectRecord();
    ConnectPalette();

    FormCreate();
}

Tveltor::~Tveltor() = default;

void Tveltor::FormCreate()
{
    namespace K = SettingsKeys;
    settingsStore = std::make_unique<SettingsStore>();
    SettingsStore& store = *settingsStore;

    // The placement is stored as the window's outer bounds, frame included. A position that leaves
    // no part of the title bar on any screen (the screens changed since, or the store was edited)
    // would leave the window where nobody can reach it, and a size below the design's smallest is no
    // window to work in: either is taken as no stored placement.
    const int left =
        std::clamp(store.ReadInteger(K::kDesktop, K::kLeft, x()), -kFarthestPosition, kFarthestPosition);
    const int top =
        std::clamp(store.ReadInteger(K::kDesktop, K::kTop, y()), -kFarthestPosition, kFarthestPosition);
    const int height = store.ReadInteger(K::kDesktop, K::kHeight, this->height());
    QSize outer(store.ReadInteger(K::kDesktop, K::kWidth, width()), height);
    if (outer.width() < kSmallestSize.width() || outer.height() < kSmallestSize.height())
        outer = kDesignSize;
    // No larger than all screens together: a width of millions would make a graph bitmap of gigabytes.
    outer = outer.boundedTo(screen()->virtualSize().expandedTo(kDesignSize));
    QPoint place(left, top);
    if (!TitleBarOnAScreen(QRect(place, QSize(outer.width(), kTitleBarHeight))))
        place = QGuiApplication::primaryScreen()->geometry().topLeft() + kDesignPosition;
    move(place);
    resize(outer); // the inner size, until the window manager tells the frame's
    pendingOuterBounds = QRect(place, outer);

    // A range or grid text that does not convert (letters, or a number written under another
    // decimal separator) counts as missing: every redraw would fail on it, the first one while the
    // window is being shown. It is not written back either.
    ui.lb_min->setText(ReadRangeText(store, K::kMin, K::kMinDefault));
    ui.lb_max->setText(ReadRangeText(store, K::kMax, K::kMaxDefault));
    gridStep = static_cast<float>(ParseFloat(store.ReadString(K::kRozsah, K::kGrid, K::kGridDefault))
                                      .value_or(*ParseFloat(K::kGridDefault)));
    const int timeUnit = store.ReadInteger(K::kRozsah, K::kGraphTime, K::kGraphTimeDefault);
    SetTag(ui.lb_cas, timeUnit);
    ui.lb_cas->setText(timeUnit != 0 ? QStringLiteral("hodiny") : QStringLiteral("minuty"));

    demoValue = 0;
    autoDemoArmed = 1;

    history = std::make_unique<Tudaj>();
    for (int i = 0; i < 3; ++i)
        history->Append(demoValue);

    barvyChange();
    Timer1.start();
}

void Tveltor::SetIndicator(const QColor& color, const QString& caption)
{
    SetPanelColor(ui.Panel1, color);
    ui.Panel1->setText(caption);
}

// While the instrument is away, every second for the first tries, then once every 10 s, so that
// the window answers the user nine seconds in ten.
bool Tveltor::ReadDue(const QTime& time) const
{
    if (failedReads < kFailuresBeforeBackOff || !lastTry.isValid())
        return true;
    const int elapsed = ((lastTry.secsTo(time) % kSecondsADay) + kSecondsADay) % kSecondsADay;
    return elapsed >= retryAfter;
}

// Values and relay states from an instrument that has stopped answering are greyed: they are the
// last ones it sent, not the present ones.
void Tveltor::ShowValuesCurrent(bool current)
{
    for (QWidget* panel : {ui.PanelAdcon, ui.PanelOut1, ui.PanelOut2})
        panel->setEnabled(current);
}

void Tveltor::Timer1Timer()
{
    // The read of a tick is on the line: the ticks wait for its answer, as they once waited for the
    // exchange, and the first one after it takes the second it comes in.
    if (lineJobs > 0)
        return;
    const QTime time = LocalTime();
    const auto second = static_cast<std::uint16_t>(time.second());
    if (second == lastSecond)
        return;
    lastSecond = second;

    if (ui.mn_demo->isChecked()) {
        SetIndicator(clLime, QStringLiteral("Spuštěno"));
        demoValue += 1.0f;
        ui.PanelAdcon->setText(FormatValue(demoValue));
        ui.PanelAdcon->setEnabled(true); // the relays keep what they last showed
        if (demoValue > 55.0f)
            demoValue = 50.0f;
        AddSample(demoValue);
        return;
    }
    if (!ReadDue(time))
        return;

    ++lineJobs;
    busLine->Post(
        this,
        [](LineContext& line) {
            QElapsedTimer held;
            held.start();
            Reading reading;
            reading.answered = line.protocol.ReadMeasurement();
            reading.value = line.protocol.measuredValue;
            reading.status = line.protocol.outputStatus;
            reading.heldMs = held.elapsed();
            return reading;
        },
        [this, time](const Reading& reading) {
            --lineJobs;
            ShowReading(reading, time);
        });
}

// The answer of a tick's read: the display, then the graph and the record, in that order.
void Tveltor::ShowReading(const Reading& reading, const QTime& time)
{
    if (reading.answered) {
        const float value = reading.value;
        const std::uint8_t status = reading.status;
        qCDebug(lcCycle) << "measured" << value << "status" << status;
        SetIndicator(clLime, QStringLiteral("Spuštěno"));
        ui.PanelAdcon->setText(FormatValue(value));
        ui.PanelOut1->setText((status & 0x01) != 0 ? QStringLiteral("Zap") : QStringLiteral("Vyp"));
        ui.PanelOut2->setText((status & 0x02) != 0 ? QStringLiteral("Zap") : QStringLiteral("Vyp"));
        ShowValuesCurrent(true);
        autoDemoArmed = 0;
        failedReads = 0;
        AddSample(value);
    } else if (autoDemoArmed != 0) {
        // Nothing has answered since start: demo mode shows what the program does.
        qCDebug(lcCycle) << "no answer: demo mode comes on";
        SetIndicator(clLime, QStringLiteral("Spuštěno"));
        autoDemoArmed = 0;
        mn_demoClick();
        pa_grafResize();
    } else {
        // The instrument has answered in this run: an outage records nothing and invents nothing.
        // The pause before the next try is measured by the time the try held the line.
        ++failedReads;
        lastTry = time;
        retryAfter =
            std::max(kRetryAfterSilence,
                     static_cast<int>(std::ceil(static_cast<double>(reading.heldMs) / 1000.0 / kTryShare)));
        qCDebug(lcCycle) << "no answer" << failedReads << "in a row, held" << reading.heldMs << "ms";
        SetIndicator(clYellow, QStringLiteral("Bez odezvy"));
        ShowValuesCurrent(false);
    }
}

// The link check of the line, its answer handed to `answered` on the window thread. The cycle's
// ticks wait for it, as for a read.
void Tveltor::CheckLinkThen(std::function<void(bool)> answered)
{
    ++lineJobs;
    busLine->Post(
        this, [](LineContext& line) { return bool(line.protocol.CheckLink()); },
        [this, answered = std::move(answered)](bool answers) {
            --lineJobs;
            answered(answers);
        });
}

void Tveltor::mn_demoClick()
{
    if (!ui.mn_demo->isChecked()) {
        ui.mn_demo->setChecked(true);
        ui.lb_demo->show();
        for (const float value : kDemoCurve)
            history->Append(value);
        pa_grafResize();
        Timer1.start();
    } else {
        ui.mn_demo->setChecked(false);
        ui.lb_demo->hide();
        CheckLinkThen([this](bool answers) {
            if (answers)
                failedReads = 0;
            else
                Zastavitasova1Click();
        });
    }
}

void Tveltor::Spustitcasovac1Click()
{
    CheckLinkThen([this](bool answers) {
        if (answers) {
            failedReads = 0;
            Timer1.start();
            SetIndicator(clLime, QStringLiteral("Spuštěno"));
        } else {
            ShowMessage(QStringLiteral("Nebylo navázáno spojení"), QStringLiteral("Komunikace"),
                        QMessageBox::Critical, QMessageBox::Ok);
        }
    });
}

void Tveltor::Zastavitasova1Click()
{
    Timer1.stop();
    SetIndicator(clRed, QStringLiteral("Stop"));
}

// The port, recording-rate and parameter dialogs and the technician's tools have the bus to
// themselves: the cycle waits while one of them holds it, and goes on as it was once the last hold
// is dropped.
std::shared_ptr<void> Tveltor::HoldCycle()
{
    if (cycleHolds++ == 0) {
        cycleRanBeforeHold = Timer1.isActive();
        Timer1.stop();
    }
    // Dropped on the window thread; a hold that the line drops as it closes keeps the cycle still.
    return std::shared_ptr<void>(static_cast<void*>(nullptr), [self = QPointer<Tveltor>(this)](void*) {
        if (QThread::currentThread() != QCoreApplication::instance()->thread() || self.isNull())
            return;
        if (--self->cycleHolds == 0 && !self->endedBySignal) {
            if (self->cycleRanBeforeHold)
                self->Timer1.start();
            else
                self->Timer1.stop();
        }
    });
}

// A dialog that works in the line's answers opens modal and returns at once; the cycle waits until
// it closes. Chosen again while it is open, it comes to the front.
void Tveltor::ShowPaused(QDialog* dialog, std::function<void(int result)> finished)
{
    if (dialog->isVisible()) {
        dialog->raise();
        dialog->activateWindow();
        return;
    }
    OpenModal(*dialog, [hold = HoldCycle(), finished = std::move(finished)](int result) {
        if (finished)
            finished(result);
    });
}

void Tveltor::ComLinkaClick()
{
    ShowPaused(port, [this](int) {
        failedReads = 0; // another port or address is tried at once
    });
}
void Tveltor::CetnostZapisu1Click()
{
    // The recording rate does not use the line.
    const std::shared_ptr<void> hold = HoldCycle();
    ShowModal(*ukladani);
}
void Tveltor::mn_parametryClick()
{
    ShowPaused(FormParametry);
}

void Tveltor::mn_ulozitParametryClick()
{
    SaveParametersToFile(this, HoldCycle());
}
void Tveltor::mn_nahratParametryClick()
{
    RestoreParametersFromFile(this, HoldCycle());
}
void Tveltor::mn_porovnatClick()
{
    CompareParametersWithFile(this, HoldCycle());
}
// The check has the bus to itself while its window is open, and the cycle goes on as it was after.
// The window is shown with open(), not exec(): its exchanges are jobs on the line and their answers
// carry it on, so no event loop of its own runs inside this handler.
void Tveltor::mn_kalibraceClick()
{
    if (kalibrace) {
        kalibrace->raise();
        kalibrace->activateWindow();
        return;
    }
    const bool wasRunning = Timer1.isActive();
    Timer1.stop();
    kalibrace = new TKalibrace(*settingsStore, this);
    kalibrace->setAttribute(Qt::WA_DeleteOnClose);
    connect(kalibrace, &QDialog::finished, this, [this, wasRunning] {
        if (wasRunning)
            Timer1.start();
    });
    kalibrace->open();
}
void Tveltor::mn_prehledClick()
{
    auto* overview = new TPrehledSbernice;
    overview->setAttribute(Qt::WA_DeleteOnClose);
    ShowPaused(overview, [this, overview](int) {
        if (overview->instrumentChosen)
            failedReads = 0; // the instrument chosen is asked at once, not after the old one's pause
    });
}

void Tveltor::mn_aboutClick()
{
    ShowModal(*AboutBox);
}
void Tveltor::mn_identClick()
{
    if (about_ident->isVisible()) {
        about_ident->raise();
        return;
    }
    OpenModal(*about_ident);
}

void Tveltor::mn_monitorClick()
{
    // Not modal: the cycle and every other window go on while it lists their telegrams.
    if (!monitor) {
        monitor = std::make_unique<Tmonitor>();
        FitTexts(monitor.get());
    }
    monitor->show();
    monitor->raise();
    monitor->activateWindow();
}

// The record viewer is a window of its own; it reaches the instrument only through these calls,
// which hold the cycle while they use the bus.
TProhlizec* Tveltor::OpenViewer()
{
    ViewerContext context;
    context.store = settingsStore.get();
    context.naming = FormParametry->Naming();
    // One job reads the instrument; the cycle waits for it, whether or not the viewer is still open.
    context.readInstrument = [this](ViewerContext::InstrumentAnswer answer) {
        ReadInstrumentParameters(this, [hold = HoldCycle(), answer = std::move(answer)](
                                           const std::optional<ParamFile::Contents>& contents, int address) {
            answer(contents, QString::number(address));
        });
    };
    auto* viewer = new TProhlizec(std::move(context));
    viewer->show();
    return viewer;
}
void Tveltor::mn_otevritZaznamClick()
{
    OpenViewer()->mn_otevritClick();
}
void Tveltor::mn_protokolClick()
{
    TProhlizec* viewer = OpenViewer();
    viewer->mn_otevritClick();
    if (!viewer->plot->Series().empty())
        viewer->mn_protokolClick();
}

void Tveltor::SaveSettings()
{
    namespace K = SettingsKeys;
    SettingsStore& store = *settingsStore;
    // Outer bounds, frame included.
    const QRect bounds = frameGeometry();
    store.WriteInteger(K::kDesktop, K::kTop, bounds.y());
    store.WriteInteger(K::kDesktop, K::kLeft, bounds.x());
    store.WriteInteger(K::kDesktop, K::kHeight, bounds.height());
    store.WriteInteger(K::kDesktop, K::kWidth, bounds.width());
    store.WriteString(K::kRozsah, K::kMin, ui.lb_min->text());
    store.WriteString(K::kRozsah, K::kMax, ui.lb_max->text());
    store.WriteString(K::kRozsah, K::kGrid, FormatGeneral(gridStep));
    store.WriteInteger(K::kRozsah, K::kGraphTime, Tag(ui.lb_cas));
}

// A store that refuses the write must not keep the window open: the error is shown, closing goes on.
bool Tveltor::SaveSettingsShowingErrors()
{
    bool saved = false;
    RunGuarded([this, &saved] {
        SaveSettings();
        saved = true;
    });
    return saved;
}

void Tveltor::Exit1Click()
{
    // The same refusal would come again at closing; it is shown once.
    settingsRefusedAtExit = !SaveSettingsShowingErrors();
    close();
}

void Tveltor::FormClose()
{
    // Each error is shown before the save dialog that may follow it.
    const ErrorsShownAtOnce atOnce;
    if (!settingsRefusedAtExit)
        SaveSettingsShowingErrors();
    SaveRecordAtClosing();
}

// A session that ends or a service manager that stops the program waits for no answer: nothing is
// asked, the settings and the record are saved as closing saves them, and the program ends.
void Tveltor::EndBySignal()
{
    endedBySignal = true;
    Timer1.stop();
    SendMessagesToLog();
    // First every dialog closes, as its close box would close it: a job on the line (a restore of
    // parameters, say) sends no further exchange and tells what it did.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog != nullptr && dialog->isVisible())
            dialog->reject();
    }
    try {
        SaveSettings();
    } catch (const std::exception& error) {
        qWarning("the settings were not saved: %s", error.what());
    }
    SaveRecordAtSignal();
    // The program ends once the line has answered every job; every message loop ends then, a modal
    // dialog's too.
    if (busLine == nullptr) {
        QCoreApplication::exit(0);
        return;
    }
    busLine->WhenIdle(this, [] { QCoreApplication::exit(0); });
}

void Tveltor::closeEvent(QCloseEvent* event)
{
    event->accept();
    if (endedBySignal)
        return;
    FormClose();
    QuitOnceErrorsAreShown();
}

bool Tveltor::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    switch (event->type()) {
    case QEvent::Show:
        if (!frameWait.isValid())
            frameWait.start();
        [[fallthrough]];
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::WindowActivate:
        TakeOuterSize();
        break;
    default:
        break;
    }
    return handled;
}

// Once the window manager has framed the window, it is placed again so that its outer bounds are
// the ones stored, and the controls are laid out for the inner size that a window of the designed
// outer size has. Without a frame (or without a window manager) outer and inner are the same.
void Tveltor::TakeOuterSize()
{
    if (!pendingOuterBounds || !isVisible() || !frameWait.isValid())
        return;
    const QSize frame = frameGeometry().size() - size();
    if (frame.width() > 0 || frame.height() > 0) {
        const QRect outer = *pendingOuterBounds;
        pendingOuterBounds.reset();
        anchors.SetDesignSize(kDesignSize - frame);
        move(outer.topLeft());
        resize((outer.size() - frame).expandedTo(QSize(1, 1)));
        anchors.Apply(size());
    } else if (frameWait.hasExpired(kFrameWaitMs)) {
        pendingOuterBounds.reset();
    }
}

void Tveltor::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    anchors.Apply(size());
}

bool Tveltor::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui.pa_graf && event->type() == QEvent::Resize) {
        QRect client = ui.pa_graf->contentsRect();
        client.setSize(client.size().expandedTo(QSize(0, 0)));
        ui.im_graf->setGeometry(client);
        RunGuarded([this] { pa_grafResize(); });
    }
    return QMainWindow::eventFilter(watched, event);
}
