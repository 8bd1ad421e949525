// Start-up, the main window and its measurement cycle, driven offscreen with a stepped clock, a
// scripted line, answered message boxes and modal windows that return at once.

#include <QAction>
#include <QDialog>
#include <QLocale>
#include <QLockFile>
#include <QMenuBar>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "controls.h"
#include "deviceprotocol.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "lineport.h"
#include "parametryveltor02.h"
#include "port.h"
#include "programwindows.h"
#include "settingsstore.h"
#include "startup.h"
#include "uladani2.h"

namespace
{

// Counts how deep the application is in handling events of one type.
class EventDepth : public QObject
{
public:
    EventDepth(QEvent::Type type, int& depth) : type(type), depth(depth) { qApp->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != type)
            return false;
        // The filter runs before the receiver: the event is delivered again from here, with every
        // filter of the receiver, and counted while that lasts.
        if (std::find(resending.begin(), resending.end(), event) != resending.end())
            return false;
        resending.push_back(event);
        ++depth;
        QCoreApplication::sendEvent(watched, event);
        --depth;
        resending.pop_back();
        return true;
    }

private:
    QEvent::Type type;
    int& depth;
    std::vector<QEvent*> resending;
};

const QColor kSilver(192, 192, 192), kLime(0, 255, 0), kRed(255, 0, 0);

// An instrument on the line: it acknowledges the link check and answers every measurement request
// with the value and relay status it is given.
class ScriptedInstrument : public LinePort
{
public:
    float value = 0;
    std::uint8_t status = 0;

    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        bytesWritten = count;
        pending.clear();
        if (count > 0 && buffer[0] == 0x10) {
            pending = {0x10, 0x00, 0x00, 0x00, 0x00, 0x16}; // short positive acknowledgement
        } else if (count > 7 && buffer[0] == 0x68 && buffer[7] == 3) {
            std::uint32_t bits;
            std::memcpy(&bits, &value, 4);
            pending = {0x68,
                       0x08,
                       0x08,
                       0x68,
                       buffer[5],
                       buffer[4],
                       0x08,
                       std::uint8_t(bits >> 24),
                       std::uint8_t(bits >> 16),
                       std::uint8_t(bits >> 8),
                       std::uint8_t(bits),
                       status};
            std::uint8_t sum = 0;
            for (std::size_t i = 4; i < pending.size(); ++i)
                sum += pending[i];
            pending.push_back(sum);
            pending.push_back(0x16);
        }
        return true;
    }

    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        bytesRead = 0;
        while (bytesRead < std::uint32_t(count) && !pending.empty()) {
            buffer[bytesRead++] = pending.front();
            pending.pop_front();
        }
        return true;
    }

private:
    std::deque<std::uint8_t> pending;
};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::vector<QDialog*> shown;
    std::vector<bool> timerWhileShown;

    // The windows as at start-up, the cycle running; what the port window had to say about its
    // port is left aside.
    void Start() { QVERIFY(program->Start()); }

    // The placement of the current test row, into the store.
    void StoreFetchedPlacement()
    {
        QFETCH(int, left);
        QFETCH(int, top);
        QFETCH(int, width);
        QFETCH(int, height);
        SettingsStore store = program->Store();
        store.WriteInteger("DESKTOP", "Left", left);
        store.WriteInteger("DESKTOP", "Top", top);
        store.WriteInteger("DESKTOP", "Width", width);
        store.WriteInteger("DESKTOP", "Height", height);
    }

    // One tick of the cycle at the given time of day.
    void TickAt(int h, int m, int s)
    {
        program->now = QTime(h, m, s);
        veltor->Timer1Timer();
        QVERIFY(ProgramWindows::WaitForCycle());
    }

    std::vector<float> History() const
    {
        return {veltor->history->samples.begin(), veltor->history->samples.end()};
    }

private slots:
    void init()
    {
        program = std::make_unique<ProgramWindows>(ProgramWindows::Options{.cycleRunning = true});
        shown.clear();
        timerWhileShown.clear();
        program->modal = [this](QDialog& dialog) {
            shown.push_back(&dialog);
            timerWhileShown.push_back(veltor->Timer1.isActive());
            return int(QDialog::Rejected);
        };
    }

    void cleanup() { program.reset(); }

    // A window too narrow for its menus shows the menu bar's button for the rest, with the style's
    // own picture on it (the program makes that picture only when the button first needs it).
    void menuBarButtonForMenusThatDoNotFit()
    {
        Start();
        QMenuBar* bar = veltor->menuBar();
        auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_menubar_ext_button"));
        QVERIFY(more != nullptr);
        QVERIFY(!more->isVisible());
        veltor->resize(120, veltor->height());
        QTRY_VERIFY(more->isVisible());
        const auto* program = qobject_cast<QProxyStyle*>(qApp->style());
        const std::unique_ptr<QStyle> reference(
            QStyleFactory::create((program != nullptr ? program->baseStyle() : qApp->style())->name()));
        QVERIFY(reference != nullptr);
        const QImage expected =
            reference->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton).pixmap(16, 16).toImage();
        QVERIFY(!expected.isNull());
        QCOMPARE(more->icon().pixmap(16, 16).toImage(), expected);
        // Drawn on the button as the button draws any icon.
        QVERIFY(!more->grab().toImage().isNull());
    }

    void startupWithEmptyStore()
    {
        Start();
        QCOMPARE(veltor->frameGeometry(), QRect(191, 106, 553, 446)); // outer bounds, frame included
        QCOMPARE(veltor->windowTitle(), QStringLiteral("Veltor 02"));
        QCOMPARE(veltor->ui.lb_min->text(), QStringLiteral("0"));
        QCOMPARE(veltor->ui.lb_max->text(), QStringLiteral("200"));
        QCOMPARE(veltor->gridStep, 10.0f);
        QCOMPARE(Tag(veltor->ui.lb_cas), 0);
        QCOMPARE(veltor->ui.lb_cas->text(), QStringLiteral("minuty"));
        QCOMPARE(History(), (std::vector<float>{0, 0, 0}));
        QCOMPARE(veltor->history->sampleCount, 3);
        QVERIFY(veltor->Timer1.isActive());
        QCOMPARE(veltor->Timer1.interval(), 200);
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop"));
        QCOMPARE(PanelColor(veltor->ui.Panel1), kSilver);
        QVERIFY(!veltor->ui.lb_demo->isVisible());
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QCOMPARE(veltor->ui.im_graf->size(), QSize(528, 239));

        // The six other windows, hidden until a menu command shows them.
        const std::vector<std::tuple<QWidget*, const char*, const char*, QString, QSize>> windows = {
            {port, "Tport", "port", "Komunikační port", {537, 321}},
            {ukladani, "Tukladani", "ukladani", "Ukládání naměřené hodnoty", {348, 181}},
            {FormParametry, "TFormParametry", "FormParametry", "Parametry Veltor 02", {441, 337}},
            {AboutBox, "TAboutBox", "AboutBox", "O aplikaci", {364, 289}},
            {about_ident, "Tabout_ident", "about_ident", "About", {482, 250}},
            {rozsah, "Trozsah", "rozsah", "Nastavení rozsahu grafu", {291, 280}},
        };
        for (const auto& [window, className, name, caption, size] : windows) {
            QVERIFY(window != nullptr);
            QCOMPARE(window->metaObject()->className(), className);
            QCOMPARE(window->objectName(), QString::fromLatin1(name));
            QCOMPARE(window->windowTitle(), caption);
            QCOMPARE(window->size(), size);
            QVERIFY(!window->isVisible());
        }
    }

    void startupReadsTheStore_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("grid");
        QTest::addColumn<float>("gridStep");
        QTest::newRow("comma under Czech") << "cs_CZ"
                                           << "12,5" << 12.5f;
        QTest::newRow("point under Czech is missing") << "cs_CZ"
                                                      << "12.5" << 10.0f;
        QTest::newRow("point under C") << "C"
                                       << "12.5" << 12.5f;
        QTest::newRow("no number") << "C"
                                   << "abc" << 10.0f;
        QTest::newRow("empty") << "C"
                               << "" << 10.0f;
    }

    void startupReadsTheStore()
    {
        QFETCH(QString, locale);
        QFETCH(QString, grid);
        QFETCH(float, gridStep);
        QLocale::setDefault(QLocale(locale));
        {
            SettingsStore store = program->Store();
            store.WriteInteger("desktop", "LEFT", 700); // mostly off the screen: applied as stored
            store.WriteInteger("DESKTOP", "Top", 550);
            store.WriteInteger("DESKTOP", "Height", 500);
            store.WriteString("DESKTOP", "Width", "wide"); // no number: the current width
            store.WriteString("ROZSAH", "MIN", "-5");
            store.WriteString("ROZSAH", "MAX", "50");
            store.WriteString("ROZSAH", "GRID", grid);
            store.WriteInteger("ROZSAH", "TIME", 2);
        }
        Start();
        QCOMPARE(veltor->frameGeometry(), QRect(700, 550, 553, 500));
        QCOMPARE(veltor->ui.lb_min->text(), QStringLiteral("-5"));
        QCOMPARE(veltor->ui.lb_max->text(), QStringLiteral("50"));
        QCOMPARE(veltor->gridStep, gridStep);
        QCOMPARE(Tag(veltor->ui.lb_cas), 2);
        QCOMPARE(veltor->ui.lb_cas->text(), QStringLiteral("hodiny"));
        // What follows the store in the creation is all there.
        QCOMPARE(veltor->history->sampleCount, 3);
        QVERIFY(veltor->Timer1.isActive());
    }

    // A placement typed into the store by hand: the window can still be seen, its geometry holds
    // (the sanitizers watch its sums), and its graph bitmap stays the size the screens can show.
    void storedPlacementOutsideWhatAWindowCanHave_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("millions wide") << 191 << 106 << 100000000 << 446;
        QTest::newRow("millions high") << 191 << 106 << 553 << 100000000;
        QTest::newRow("negative size") << 191 << 106 << -500 << -500;
        QTest::newRow("zero size") << 191 << 106 << 0 << 0;
        QTest::newRow("ends of the integers")
            << std::numeric_limits<int>::max() << std::numeric_limits<int>::min() << 553 << 446;
    }

    void storedPlacementOutsideWhatAWindowCanHave()
    {
        StoreFetchedPlacement();
        Start(); // the window is exposed
        const QRect frame = veltor->frameGeometry();
        QVERIFY(frame.right() > frame.left() && frame.bottom() > frame.top());
        const QSize screens = veltor->screen()->virtualSize().expandedTo(QSize(553, 446));
        QVERIFY2(veltor->width() <= screens.width() && veltor->height() <= screens.height(),
                 qPrintable(QStringLiteral("%1 x %2").arg(veltor->width()).arg(veltor->height())));
        QVERIFY(veltor->ui.im_graf->Bitmap().width() <= screens.width());
        QVERIFY(veltor->ui.im_graf->Bitmap().height() <= screens.height());
        veltor->AddSample(10);
        QCOMPARE(veltor->history->sampleCount, 4);
    }

    // A stored placement the window could not be worked with in: no part of its title bar on a
    // screen, or smaller than the design allows. It is taken as no stored placement.
    void storedPlacementOutOfReach_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QRect>("bounds");
        const QRect design(191, 106, 553, 446);
        QTest::newRow("far right") << 99999 << 106 << 553 << 446 << design;
        QTest::newRow("far left") << -2000 << 106 << 553 << 446 << design;
        QTest::newRow("above the screen") << 191 << -300 << 553 << 446 << design;
        QTest::newRow("below the screen") << 191 << 5000 << 553 << 446 << design;
        QTest::newRow("ends of the integers")
            << std::numeric_limits<int>::max() << std::numeric_limits<int>::min() << 553 << 446 << design;
        QTest::newRow("too narrow") << 50 << 60 << 100 << 446 << QRect(50, 60, 553, 446);
        QTest::newRow("too low") << 50 << 60 << 553 << 20 << QRect(50, 60, 553, 446);
        QTest::newRow("title bar just on the screen")
            << 790 << 590 << 553 << 446 << QRect(790, 590, 553, 446);
        QTest::newRow("partly off the screen") << 700 << 300 << 553 << 446 << QRect(700, 300, 553, 446);
    }

    void storedPlacementOutOfReach()
    {
        StoreFetchedPlacement();
        QFETCH(QRect, bounds);
        Start();
        QCOMPARE(veltor->frameGeometry(), bounds);
        // What closing stores is that placement, not the one out of reach.
        QVERIFY(veltor->close());
        SettingsStore store = program->Store();
        QCOMPARE(store.ReadInteger("DESKTOP", "Left", 0), bounds.x());
        QCOMPARE(store.ReadInteger("DESKTOP", "Width", 0), bounds.width());
    }

    void secondsGate()
    {
        Start();
        veltor->ui.mn_demo->setChecked(true);
        TickAt(10, 0, 0); // the seconds field starts at 0: nothing new
        QCOMPARE(veltor->history->sampleCount, 3);
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop"));

        TickAt(10, 0, 5);
        QCOMPARE(veltor->history->sampleCount, 4);
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
        QCOMPARE(PanelColor(veltor->ui.Panel1), kLime);

        program->now = QTime(10, 0, 5, 600); // same second, later tick
        veltor->Timer1Timer();
        QCOMPARE(veltor->history->sampleCount, 4);

        TickAt(10, 1, 5); // exactly one minute on: the same seconds field
        QCOMPARE(veltor->history->sampleCount, 4);

        TickAt(10, 1, 6);
        QCOMPARE(veltor->history->sampleCount, 5);
        QCOMPARE(veltor->lastSecond, 6);
    }

    void noInstrumentSwitchesDemoOnOnce()
    {
        Start();
        TickAt(10, 0, 1);
        QVERIFY(veltor->ui.mn_demo->isChecked());
        QVERIFY(veltor->ui.lb_demo->isVisible());
        QCOMPARE(veltor->autoDemoArmed, 0);
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("000"));
        const std::vector<float> history = History();
        QCOMPARE(history.size(), std::size_t(243));
        QCOMPARE(veltor->history->sampleCount, 243);
        const float* demo = history.data() + 3;
        QCOMPARE(std::vector<float>(history.begin(), history.begin() + 3), (std::vector<float>{0, 0, 0}));
        QCOMPARE(demo[0], 0.0f);
        QCOMPARE(demo[10], 5.0f);
        QCOMPARE(demo[59], 25.0f);
        QCOMPARE(demo[60], 22.0f);
        QCOMPARE(demo[99], 23.0f);
        QCOMPARE(std::vector<float>(demo + 100, demo + 105), (std::vector<float>{10, 15, 30, 31, 32}));
        QCOMPARE(demo[105 + 15], 28.0f);
        QCOMPARE(std::vector<float>(demo + 105, demo + 130), std::vector<float>(demo + 135, demo + 160));
        QCOMPARE(std::vector<float>(demo + 130, demo + 135), (std::vector<float>{29, 28, 30, 31, 32}));
        QCOMPARE(demo[169], 10.0f);
        QCOMPARE(demo[199], 40.0f);
        QCOMPARE(demo[219], 20.0f);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(demo[220 + i], float(201 + i / 2) / 10.0f);

        // From the next second the ramp counts; the record of demo mode is not armed again.
        TickAt(10, 0, 2);
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("1.00"));
        QCOMPARE(History().back(), 1.0f);
    }

    void demoRampWrapsAfter55()
    {
        QLocale::setDefault(QLocale(QStringLiteral("cs_CZ")));
        Start();
        veltor->mn_demoClick();
        QVERIFY(ProgramWindows::WaitForCycle());
        QStringList shownTexts;
        std::vector<float> recorded;
        for (int s = 1; s <= 61; ++s) {
            TickAt(10, s / 60, s % 60);
            shownTexts << veltor->ui.PanelAdcon->text();
            recorded.push_back(History().back());
        }
        QCOMPARE(shownTexts.first(), QStringLiteral("1,00"));
        QCOMPARE(shownTexts.at(54), QStringLiteral("55,00"));
        QCOMPARE(shownTexts.at(55), QStringLiteral("56,00"));
        QCOMPARE(shownTexts.at(56), QStringLiteral("51,00"));
        QCOMPARE(recorded.at(54), 55.0f);
        QCOMPARE(recorded.at(55), 50.0f); // 56 shown, 50 recorded
        QCOMPARE(recorded.at(56), 51.0f);
        QCOMPARE(recorded.at(60), 55.0f);
        QCOMPARE(shownTexts.at(60), QStringLiteral("55,00"));

        // Switching demo mode off and on keeps the ramp where it stood.
        veltor->ui.mn_demo->trigger(); // off: no instrument, so the cycle stops
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(!veltor->Timer1.isActive());
        veltor->ui.mn_demo->trigger(); // on again, and the cycle runs
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(veltor->ui.mn_demo->isChecked());
        QVERIFY(veltor->Timer1.isActive());
        TickAt(11, 0, 30);
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("56,00"));
    }

    void stopStartAndDemoSwitch()
    {
        Start();
        veltor->ui.Zastavitasova1->trigger();
        QVERIFY(!veltor->Timer1.isActive());
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop"));
        QCOMPARE(PanelColor(veltor->ui.Panel1), kRed);

        // No instrument: the start only tells so.
        veltor->ui.Spustitcasovac1->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, QStringLiteral("Nebylo navázáno spojení"));
        QCOMPARE(program->messages[0].caption, QStringLiteral("Komunikace"));
        QCOMPARE(program->messages[0].icon, QMessageBox::Critical);
        QCOMPARE(program->messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!veltor->Timer1.isActive());
        QCOMPARE(PanelColor(veltor->ui.Panel1), kRed);

        // Demo mode switched on while stopped starts the cycle; the indicator waits for a tick.
        veltor->ui.mn_demo->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(veltor->Timer1.isActive());
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop"));
        QCOMPARE(veltor->history->sampleCount, 243);

        // With an instrument on the line the start succeeds and demo mode goes off with the cycle on.
        ScriptedInstrument instrument;
        LineProtocol::InstallLine(&instrument);
        veltor->ui.Zastavitasova1->trigger();
        veltor->ui.Spustitcasovac1->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QCOMPARE(program->messages.size(), std::size_t(1));
        QVERIFY(veltor->Timer1.isActive());
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
        QCOMPARE(PanelColor(veltor->ui.Panel1), kLime);
        veltor->ui.mn_demo->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(!veltor->ui.lb_demo->isVisible());
        QVERIFY(veltor->Timer1.isActive());
    }

    void liveValuesAndRelays_data()
    {
        QTest::addColumn<float>("value");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("relay1");
        QTest::addColumn<QString>("relay2");
        QTest::newRow("both off") << 23.456f << 0 << "23.46"
                                  << "Vyp"
                                  << "Vyp";
        QTest::newRow("relay 1") << 1234.567f << 1 << "1234.60"
                                 << "Zap"
                                 << "Vyp";
        QTest::newRow("relay 2") << -7.0f << 2 << "-7.00"
                                 << "Vyp"
                                 << "Zap";
        QTest::newRow("both, other bits ignored") << 250000.0f << 0xFF << "2.5E5"
                                                  << "Zap"
                                                  << "Zap";
    }

    void liveValuesAndRelays()
    {
        QFETCH(float, value);
        QFETCH(int, status);
        QFETCH(QString, shown);
        QFETCH(QString, relay1);
        QFETCH(QString, relay2);
        Start();
        // In place of the line the port window opened.
        ScriptedInstrument instrument;
        instrument.value = value;
        instrument.status = std::uint8_t(status);
        LineProtocol::InstallLine(&instrument);
        TickAt(10, 0, 1);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QCOMPARE(veltor->ui.PanelAdcon->text(), shown);
        QCOMPARE(veltor->ui.PanelOut1->text(), relay1);
        QCOMPARE(veltor->ui.PanelOut2->text(), relay2);
        QCOMPARE(History(), (std::vector<float>{0, 0, 0, value}));

        // The instrument falls silent after it has answered: no demo mode and no sample; the
        // panels keep their last texts, greyed, and the indicator says so.
        LineProtocol::InstallNoLine();
        TickAt(10, 0, 2);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QCOMPARE(veltor->ui.PanelOut1->text(), relay1);
        QVERIFY(!veltor->ui.PanelOut1->isEnabled());
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Bez odezvy"));
        QCOMPARE(History(), (std::vector<float>{0, 0, 0, value}));
    }

    void laterFailuresLeaveTheDisplay()
    {
        Start();
        TickAt(10, 0, 1);       // first failure: demo on
        veltor->mn_demoClick(); // off again; no instrument, so the cycle stops
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(!veltor->Timer1.isActive());
        QCOMPARE(PanelColor(veltor->ui.Panel1), kRed);
        const int count = veltor->history->sampleCount;
        TickAt(10, 0, 2); // a tick that still comes: the read fails, nothing changes
        QCOMPARE(veltor->history->sampleCount, count);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QCOMPARE(veltor->ui.PanelOut1->text(), QString());
    }

    void dialogsPauseTheCycle_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("pauses");
        QTest::newRow("port") << "ComLinka"
                              << "port" << true;
        QTest::newRow("recording rate") << "CetnostZapisu1"
                                        << "ukladani" << true;
        QTest::newRow("parameters") << "mn_parametry"
                                    << "FormParametry" << true;
        QTest::newRow("graph range") << "mn_graf"
                                     << "rozsah" << false;
        QTest::newRow("about") << "mn_about"
                               << "AboutBox" << false;
        QTest::newRow("identification") << "mn_ident"
                                        << "about_ident" << false;
    }

    void dialogsPauseTheCycle()
    {
        QFETCH(QString, item);
        QFETCH(QString, dialog);
        QFETCH(bool, pauses);
        Start();
        auto* action = veltor->findChild<QAction*>(item);
        QVERIFY(action != nullptr);
        for (const bool running : {true, false}) {
            running ? veltor->Timer1.start() : veltor->Timer1.stop();
            shown.clear();
            timerWhileShown.clear();
            action->trigger();
            // A dialog that works in the line's answers is open now, modal, without a loop of its own.
            if (QDialog* open = ProgramWindows::ModalDialog()) {
                shown.push_back(open);
                timerWhileShown.push_back(veltor->Timer1.isActive());
                open->reject();
                QVERIFY(ProgramWindows::WaitForLine());
            }
            QCOMPARE(shown.size(), std::size_t(1));
            QCOMPARE(shown[0]->objectName(), dialog);
            QCOMPARE(bool(timerWhileShown[0]), running && !pauses);
            QCOMPARE(veltor->Timer1.isActive(), running); // restored afterwards
        }
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop")); // the indicator is not touched
    }

    void closingWritesTheSettingsInOrder()
    {
        QLocale::setDefault(QLocale(QStringLiteral("cs_CZ")));
        Start();
        veltor->move(50, 60);
        veltor->resize(600 - (veltor->frameGeometry().width() - veltor->width()),
                       480 - (veltor->frameGeometry().height() - veltor->height())); // 600 x 480 outside
        veltor->ui.lb_min->setText(QStringLiteral("-10"));
        veltor->ui.lb_max->setText(QStringLiteral("90"));
        veltor->gridStep = 2.5f;
        SetTag(veltor->ui.lb_cas, 1);
        QStringList writes;
        veltor->settingsStore->SetWriteObserver(
            [&](const QString& section, const QString& key, const QString& value) {
                writes << section + "/" + key + "=" + value;
            });
        QVERIFY(veltor->close());
        const QStringList expected = {"DESKTOP/Top=60",    "DESKTOP/Left=50", "DESKTOP/Height=480",
                                      "DESKTOP/Width=600", "ROZSAH/MIN=-10",  "ROZSAH/MAX=90",
                                      "ROZSAH/GRID=2,5",   "ROZSAH/TIME=1"};
        QCOMPARE(writes, expected);
        QVERIFY(program->messages.empty());

        // The next run starts where this one ended.
        DestroyWindows();
        Start();
        QCOMPARE(veltor->frameGeometry(), QRect(50, 60, 600, 480));
        QCOMPARE(veltor->gridStep, 2.5f);
        QCOMPARE(veltor->ui.lb_cas->text(), QStringLiteral("hodiny"));
    }

    void exitSavesThenCloses()
    {
        Start();
        QStringList keys;
        veltor->settingsStore->SetWriteObserver(
            [&](const QString&, const QString& key, const QString&) { keys << key; });
        veltor->ui.Exit1->trigger();
        QVERIFY(!veltor->isVisible());
        const QStringList once = {"Top", "Left", "Height", "Width", "MIN", "MAX", "GRID", "TIME"};
        QCOMPARE(keys, once + once); // by "Konec", and again as the window closes
    }

    void refusedStoreStillCloses_data()
    {
        QTest::addColumn<bool>("byExitItem");
        QTest::addColumn<bool>("lockHeld");
        QTest::newRow("close box") << false << false;
        QTest::newRow("Konec") << true << false;
        QTest::newRow("close box, store locked by a running program") << false << true;
        QTest::newRow("Konec, store locked by a running program") << true << true;
    }

    void refusedStoreStillCloses()
    {
        QFETCH(bool, byExitItem);
        QFETCH(bool, lockHeld);
        // The configuration folder is a file: no store can be written there, not even by root.
        // Or the store's lock file is held by a running program (this one) for good.
        const QString blocker = program->configDir.filePath(QStringLiteral("blocker"));
        QString store = program->StorePath();
        QLockFile lock(store + QStringLiteral(".lock"));
        if (lockHeld) {
            QVERIFY(lock.tryLock(0));
        } else {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
            store = blocker + "/OrvVeltor02.INI";
        }
        Start();
        QCOMPARE(veltor->history->sampleCount, 3);
        QVERIFY(veltor->Timer1.isActive());

        // Closing ends the message loop although the settings cannot be saved; the error is shown once.
        QCOMPARE(ProgramWindows::CloseInsideLoop(byExitItem), 0);
        QVERIFY(!veltor->isVisible());
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, "Nastavení nelze zapsat do souboru " + store + ".");
        QCOMPARE(program->messages[0].caption, QStringLiteral("RK-35e"));
        QCOMPARE(program->messages[0].icon, QMessageBox::Critical);
        QCOMPARE(program->messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void exceptionDisplay_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("full stop added") << "Port COM3 nelze otevřít"
                                         << "Port COM3 nelze otevřít.";
        QTest::newRow("full stop kept") << "Hotovo."
                                        << "Hotovo.";
        QTest::newRow("ends in a space") << "Chyba "
                                         << "Chyba ";
        QTest::newRow("reason on a second line")
            << "Sériový port COM1 nelze otevřít\nZařízení /dev/ttyUSB0 používá jiný program."
            << "Sériový port COM1 nelze otevřít.\nZařízení /dev/ttyUSB0 používá jiný program.";
        QTest::newRow("first line ends in a full stop") << "Hotovo.\nDalší řádek"
                                                        << "Hotovo.\nDalší řádek";
    }

    void exceptionDisplay()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        // Raised inside an event handler, past every guard of the windows.
        class Thrower : public QObject
        {
        public:
            QString text;
            bool event(QEvent* event) override
            {
                if (event->type() == QEvent::User)
                    throw std::runtime_error(text.toStdString());
                return QObject::event(event);
            }
        } thrower;
        thrower.text = message;
        QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
        QCoreApplication::sendPostedEvents(&thrower);
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, shown);
        QCOMPARE(program->messages[0].caption, QStringLiteral("RK-35e"));
        QCOMPARE(program->messages[0].icon, QMessageBox::Critical);

        // The program goes on: the next event is handled.
        bool handled = false;
        QTimer::singleShot(0, &thrower, [&] { handled = true; });
        QTRY_VERIFY_WITH_TIMEOUT(handled, 10000);
    }

    // Errors that come while an error box is open are shown one after the other once it closes,
    // in the order they came; one that is open or waiting already is not shown twice.
    void errorsDuringAnOpenBoxWait()
    {
        class Thrower : public QObject
        {
        public:
            bool event(QEvent* event) override
            {
                if (event->type() == QEvent::User)
                    throw std::runtime_error(objectName().toStdString());
                return QObject::event(event);
            }
        } thrower;
        const auto raise = [&thrower](const char* text) {
            thrower.setObjectName(QString::fromUtf8(text));
            QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
            QCoreApplication::sendPostedEvents(&thrower);
        };
        QStringList shown;
        SetMessageHandler([&](const MessageRequest& request) {
            shown.append(request.text);
            if (shown.size() == 1) {
                raise("Port COM3 nelze otevřít");
                raise("Chyba zápisu");
                raise("Port COM3 nelze otevřít");
                raise("Chyba zápisu");
                raise("Chyba čtení");
            }
            return QMessageBox::Ok;
        });
        raise("Port COM3 nelze otevřít");
        SetMessageHandler(nullptr);
        QCOMPARE(shown, (QStringList{"Port COM3 nelze otevřít.", "Chyba zápisu.", "Chyba čtení."}));
    }

    void rangeTextThatIsNoNumberIsReportedAtEachSample()
    {
        Start();
        veltor->ui.mn_demo->setChecked(true);
        veltor->ui.lb_max->setText(QStringLiteral("abc"));
        // The graph is laid out again; the error is shown once that is done, never inside it.
        int resizing = 0;
        std::vector<int> resizingWhenShown;
        EventDepth depth(QEvent::Resize, resizing);
        SetMessageHandler([&](const MessageRequest& request) {
            program->messages.push_back(request);
            resizingWhenShown.push_back(resizing);
            return QMessageBox::Ok;
        });
        veltor->resize(600, 500);
        QTRY_COMPARE_WITH_TIMEOUT(program->messages.size(), std::size_t(1), 10000);
        QCOMPARE(program->messages[0].text, QStringLiteral("'abc' není platné číslo."));
        QCOMPARE(resizingWhenShown, std::vector<int>{0});

        // Through the timer, as the cycle runs: the sample is not taken, the cycle goes on.
        program->now = QTime(10, 0, 3);
        veltor->Timer1.setInterval(0);
        QTRY_COMPARE_WITH_TIMEOUT(program->messages.size(), std::size_t(2), 10000);
        QCOMPARE(veltor->history->sampleCount, 3);
        QVERIFY(veltor->Timer1.isActive());
    }
};

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    MainWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mainwindow.moc"
