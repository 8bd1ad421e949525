// The program's windows as start-up creates them, with the port window's real serial port on the
// pseudo-terminal of a veltor-sim. The clock is stepped a second at a time and the cycle's timer
// handler called; message boxes and modal windows are answered by the test.

#include <QAction>
#include <QDialog>
#include <QElapsedTimer>
#include <QLocale>
#include <QLoggingCategory>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "controls.h"
#include "deviceprotocol.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "port.h"
#include "programwindows.h"
#include "serialport.h"
#include "startup.h"

using namespace std::chrono_literals;

namespace
{

const QColor kLime(0, 255, 0), kRed(255, 0, 0);

// Two reads of a 14-byte measurement reply on a silent line, 500 + 2 x 14 ms each.
constexpr auto kTwoReadTimeOuts = 1000ms;
// Far above any exchange of the cycle, however busy the machine: a tick that takes longer hangs.
constexpr auto kHang = 10s;

// Frames that the telegram layer traced under "rk35e.protocol".
QStringList* traceLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void CaptureTrace(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (traceLines != nullptr && context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("rk35e.protocol"))
        traceLines->append(text);
    else if (previousHandler != nullptr)
        previousHandler(type, context, text);
}

// Collects the frames traced into the given list while it lives.
class TraceCapture
{
public:
    explicit TraceCapture(QStringList& lines)
    {
        traceLines = &lines;
        previousHandler = qInstallMessageHandler(CaptureTrace);
    }
    ~TraceCapture()
    {
        qInstallMessageHandler(previousHandler);
        traceLines = nullptr;
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
};

} // namespace

// Whether the line's port is open, asked of the line itself.
bool LineOpen()
{
    return RunOnLine([](LineContext& line) { return line.serialPort.IsOpen(); });
}

class ProgramWithSimTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;

    // A simulator whose device the store names as COM1.
    bool StartSimulator(const QStringList& options)
    {
        sim = program->StartSimulator(1, options);
        return sim != nullptr;
    }

    // The next second's tick; returns how long it held the window.
    std::chrono::milliseconds Tick()
    {
        QElapsedTimer held;
        held.start();
        program->Tick();
        return std::chrono::milliseconds(held.elapsed());
    }

    std::vector<float> History() const
    {
        return {veltor->history->samples.begin(), veltor->history->samples.end()};
    }

    // The simulator measures simValue from now on; the next tick shows and records as given.
    struct LiveStep {
        const char* simValue;
        float sample;
        const char* shown;
        QStringList relays;
    };
    void TickMeasuring(const LiveStep& step)
    {
        QVERIFY(sim->Apply(QStringLiteral("all:value=") + step.simValue));
        const std::size_t samples = veltor->history->samples.size();
        Tick();
        QCOMPARE(Shown(), QString::fromLatin1(step.shown));
        QCOMPARE(Relays(), step.relays);
        QCOMPARE(veltor->history->samples.size(), samples + 1);
        QCOMPARE(veltor->history->samples.back(), step.sample);
    }

    QString Shown() const { return veltor->ui.PanelAdcon->text(); }
    QStringList Relays() const { return {veltor->ui.PanelOut1->text(), veltor->ui.PanelOut2->text()}; }

    void CheckMessage(const QString& text, const QString& caption)
    {
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(program->messages[0].text, text);
        QCOMPARE(program->messages[0].caption, caption);
        QCOMPARE(program->messages[0].icon, QMessageBox::Critical);
        QCOMPARE(program->messages[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    // Takes the instrument away as the row names it: "muted" (the bus falls silent, the port
    // stays open) or "killed" (the device disappears).
    bool TakeAway(const QString& how)
    {
        if (how == QLatin1String("muted"))
            sim->ToggleMute();
        else if (how == QLatin1String("killed"))
            return sim->Kill();
        return true;
    }

private slots:
    void init()
    {
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
        program->now = QTime(10, 0, 0);
    }

    void cleanup()
    {
        DestroyWindows();
        program.reset();
        sim.reset();
        QLoggingCategory::setFilterRules(QString());
    }

    // Factory alarms 50 and 100, both outputs on above their limit: the relays follow the value.
    void liveValuesAndRelays()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        QVERIFY(program->Start());
        QVERIFY(LineOpen());
        QCOMPARE(port->DevicePath(), sim->DevicePath());
        QVERIFY(
            RunOnLine([](LineContext& line) { return line.protocol.InstalledLine() == &line.serialPort; }));

        const LiveStep steps[] = {
            {"150", 150.0f, "150.00", {"Zap", "Zap"}},
            {"75", 75.0f, "75.00", {"Zap", "Vyp"}},
            {"30", 30.0f, "30.00", {"Vyp", "Vyp"}},
            {"120.5", 120.5f, "120.50", {"Zap", "Zap"}},
        };
        for (const LiveStep& step : steps) {
            TickMeasuring(step);
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
        QCOMPARE(PanelColor(veltor->ui.Panel1), kLime);
        QVERIFY(program->messages.empty());
    }

    void framesAreTracedOnlyWhenAskedFor()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        QVERIFY(program->Start());
        QStringList lines;
        const TraceCapture capture(lines);

        Tick();
        QCOMPARE(Shown(), QStringLiteral("150.00"));
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join(u'\n')));

        QLoggingCategory::setFilterRules(QStringLiteral("rk35e.protocol.debug=true"));
        Tick();
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("tx 68 04 04 68 00 00 6c 03 6f 16")); // measured value, DA 0
        QVERIFY2(lines[1].startsWith(QLatin1String("rx 68 08 08 68 ")), qPrintable(lines[1]));
        QCOMPARE(lines[1].split(u' ').size(), 1 + 14);
    }

    void portSettingsAtStart_data()
    {
        QTest::addColumn<QStringList>("store"); // section, key, value, ...
        QTest::addColumn<QString>("simAddress");
        QTest::addColumn<int>("daEntry");
        QTest::addColumn<int>("saEntry");
        QTest::addColumn<int>("deviceAddress");
        QTest::addColumn<int>("stationAddress");
        QTest::addColumn<int>("rateEntry");
        QTest::addColumn<int>("rate");

        QTest::newRow("nothing stored") << QStringList{} << "0" << 0 << 0 << 0 << 0 << 6 << 9600;
        QTest::newRow("stored addresses and rate")
            << QStringList{"ADRESA", "DA", "5", "ADRESA", "SA", "3", "PORT", "BAUDRATE", "19200"} << "5" << 5
            << 3 << 5 << 3 << 7 << 19200;
        // A device address the list does not offer counts as none stored, as a rate does (its low
        // 8 bits could be the broadcast address); a station address gives its low 8 bits.
        QTest::newRow("addresses beyond the lists")
            << QStringList{"ADRESA", "DA", "261", "ADRESA", "SA", "300"} << "0" << 0 << -1 << 0 << 44 << 6
            << 9600;
        // A rate the list does not offer counts as none stored: 1 bit/s once held the window minutes.
        QTest::newRow("rate not offered")
            << QStringList{"PORT", "BAUDRATE", "14400"} << "0" << 0 << 0 << 0 << 0 << 6 << 9600;
        QTest::newRow("rate of 1 bit/s")
            << QStringList{"PORT", "BAUDRATE", "1"} << "0" << 0 << 0 << 0 << 0 << 6 << 9600;
    }

    // The stored port settings reach the lists, the telegram layer and the port; the instrument
    // at the stored address answers.
    void portSettingsAtStart()
    {
        QFETCH(QStringList, store);
        QFETCH(QString, simAddress);
        QFETCH(int, daEntry);
        QFETCH(int, saEntry);
        QFETCH(int, deviceAddress);
        QFETCH(int, stationAddress);
        QFETCH(int, rateEntry);
        QFETCH(int, rate);
        QVERIFY(StartSimulator(
            {QStringLiteral("--address"), simAddress, QStringLiteral("--set"), QStringLiteral("value=42")}));
        for (qsizetype i = 0; i + 2 < store.size(); i += 3)
            program->Store(store[i], store[i + 1], store[i + 2]);
        QVERIFY(program->Start());

        QCOMPARE(port->ui.cb_com->currentIndex(), 1);
        QCOMPARE(port->ui.cb_da->currentIndex(), daEntry);
        QCOMPARE(port->ui.cb_sa->currentIndex(), saEntry);
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), deviceAddress);
        QCOMPARE(int(LineProtocol::GetStationAddress()), stationAddress);
        QCOMPARE(port->ui.cb_baudrate->count(), 14);
        QCOMPARE(port->ui.cb_baudrate->currentIndex(), rateEntry);
        QCOMPARE(port->baudRate, rate);
        QCOMPARE(port->LineRate(), rate);
        QVERIFY(LineOpen());
        QVERIFY(program->messages.empty());
        // The opened port is the reference that "Storno" returns to.
        QCOMPARE(port->savedPortNumber, 1);
        QCOMPARE(port->savedBaudRate, rate);
        QCOMPARE(port->savedDeviceAddress, port->selectedDeviceAddress);
        QCOMPARE(port->savedStationAddress, port->selectedStationAddress);

        Tick();
        QCOMPARE(Shown(), QStringLiteral("42.00"));
        QVERIFY(!veltor->ui.mn_demo->isChecked());
    }

    void portThatCannotOpen_data()
    {
        QTest::addColumn<bool>("heldElsewhere");
        QTest::newRow("no such device") << false;
        QTest::newRow("device held by another program") << true;
    }

    // The message is shown as the exception display shows it; start-up goes on with no port and
    // without a reference snapshot, and the first tick's failed read starts demo mode.
    void portThatCannotOpen()
    {
        QFETCH(bool, heldElsewhere);
        if (heldElsewhere)
            QVERIFY(StartSimulator({}));
        const QString device =
            heldElsewhere ? sim->DevicePath() : program->configDir.filePath(QStringLiteral("ttyNone"));
        SerialPort holder([device](int) { return device; });
        if (heldElsewhere)
            holder.OpenPort(3);
        program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM3"), device);
        program->Store(QStringLiteral("PORT"), QStringLiteral("COM"), QStringLiteral("3"));
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        QVERIFY(program->Start());

        // The reason follows on a second line: the device is gone, or held by this very program.
        QFile comm(QStringLiteral("/proc/self/comm"));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        const QString reason =
            heldElsewhere
                ? QStringLiteral("Zařízení %1 používá program %2 (PID %3).")
                      .arg(device, QString::fromLocal8Bit(comm.readAll().trimmed()))
                      .arg(QCoreApplication::applicationPid())
                : QStringLiteral("Zařízení %1 není k dispozici: bylo odpojeno nebo neexistuje.").arg(device);
        CheckMessage(QStringLiteral("Sériový port COM3 nelze otevřít.\n") + reason, QStringLiteral("RK-35e"));
        QCOMPARE(port->portNumber, 0);
        QCOMPARE(port->ui.cb_com->currentIndex(), 0);
        QVERIFY(!LineOpen());
        QCOMPARE(port->selectedDeviceAddress, 5);
        QCOMPARE(port->savedDeviceAddress, 0);
        QCOMPARE(port->savedBaudRate, 0);
        QVERIFY(rozsah != nullptr); // the windows after the port window were created
        QVERIFY(veltor->Timer1.isActive());

        Tick();
        QVERIFY(veltor->ui.mn_demo->isChecked());
        QCOMPARE(program->messages.size(), std::size_t(1));
    }

    // The simulator falls silent from the start: the first tick's read fails after its time-outs
    // and switches demo mode on; the ticks after it count the demo ramp.
    void automaticDemoWhenSilent()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("silent")}));
        QVERIFY(program->Start());
        QVERIFY(LineOpen());

        const auto held = Tick();
        QVERIFY2(held >= kTwoReadTimeOuts, qPrintable(QString::number(held.count())));
        QVERIFY2(held < kHang, qPrintable(QString::number(held.count())));
        QVERIFY(veltor->ui.mn_demo->isChecked());
        QVERIFY(veltor->ui.lb_demo->isVisible());
        QCOMPARE(veltor->autoDemoArmed, 0);
        std::vector<float> history = History();
        QCOMPARE(history.size(), std::size_t(3 + 240));
        QCOMPARE(veltor->history->sampleCount, 243);
        QCOMPARE((std::vector<float>(history.begin(), history.begin() + 4)),
                 (std::vector<float>{0, 0, 0, 0}));
        QCOMPARE(history[3 + 100], 10.0f);
        QCOMPARE(history.back(), 21.0f);
        QCOMPARE(Relays(), (QStringList{"", ""}));

        for (const float value : {1.0f, 2.0f, 3.0f}) {
            QVERIFY(Tick() < kHang);
            QCOMPARE(Shown(), QString::number(value, 'f', 2));
            history.push_back(value);
        }
        QCOMPARE(History(), history);
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
        QVERIFY(program->messages.empty());
    }

    void lateReplyCaughtBySecondRead_data()
    {
        QTest::addColumn<QString>("late"); // the simulator's setting
        QTest::addColumn<QStringList>("reads");
        const QString nothing = QStringLiteral("rx");
        QTest::newRow("late instrument")
            << "late" << QStringList{nothing, QStringLiteral("rx 68 08 08 68 00 00 08 42 96 00 00 01 e1 16")};
        QTest::newRow("reply dropped at the repeat") << "late=off" << QStringList{nothing, nothing};
    }

    // The instrument answers 750 ms after a request: after the first read has given up (500 ms +
    // 2 ms a byte for the 14 bytes) and within the second read that follows the re-send. A late
    // instrument's reply to the first request is caught by that read and shown; one that drops
    // its reply when the request is repeated leaves both reads empty, and demo mode comes on.
    void lateReplyCaughtBySecondRead()
    {
        QFETCH(QString, late);
        QFETCH(QStringList, reads);
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=75"), QStringLiteral("--set"),
                                QStringLiteral("delay=750"), QStringLiteral("--set"), late}));
        QVERIFY(program->Start());
        QStringList lines;
        const TraceCapture capture(lines);
        QLoggingCategory::setFilterRules(QStringLiteral("rk35e.protocol.debug=true"));

        Tick();
        const QString request = QStringLiteral("tx 68 04 04 68 00 00 6c 03 6f 16");
        for (QString& line : lines)
            line = line.trimmed();
        QCOMPARE(lines, (QStringList{request, reads[0], request, reads[1]}));
        const bool used = reads[1] != reads[0];
        QCOMPARE(veltor->ui.mn_demo->isChecked(), !used);
        if (used) {
            QCOMPARE(Shown(), QStringLiteral("75.00"));
            QCOMPARE(Relays(), (QStringList{"Zap", "Vyp"}));
            QCOMPARE(History().back(), 75.0f);
        }
        QVERIFY(program->messages.empty());
    }

    void startingTheCycleChecksTheLink_data()
    {
        QTest::addColumn<QString>("instrument");
        QTest::addColumn<bool>("starts");
        QTest::newRow("present") << "present" << true;
        QTest::newRow("bus muted") << "muted" << false;
        QTest::newRow("simulator killed") << "killed" << false;
    }

    void startingTheCycleChecksTheLink()
    {
        QFETCH(QString, instrument);
        QFETCH(bool, starts);
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        QVERIFY(program->Start());
        veltor->ui.Zastavitasova1->trigger();
        QVERIFY(!veltor->Timer1.isActive());
        QVERIFY(TakeAway(instrument));

        veltor->ui.Spustitcasovac1->trigger();

        QVERIFY(ProgramWindows::WaitForCycle());
        if (starts) {
            QVERIFY(program->messages.empty());
            QVERIFY(veltor->Timer1.isActive());
            QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
            QCOMPARE(PanelColor(veltor->ui.Panel1), kLime);
        } else {
            CheckMessage(QStringLiteral("Nebylo navázáno spojení"), QStringLiteral("Komunikace"));
            QVERIFY(!veltor->Timer1.isActive());
            QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Stop"));
            QCOMPARE(PanelColor(veltor->ui.Panel1), kRed);
        }
    }

    void leavingDemoMode_data()
    {
        QTest::addColumn<QString>("instrument");
        QTest::addColumn<bool>("wasRunning");
        QTest::addColumn<bool>("running");
        QTest::newRow("present, cycle running") << "present" << true << true;
        QTest::newRow("present, cycle stopped") << "present" << false << false;
        QTest::newRow("bus muted") << "muted" << true << false;
        QTest::newRow("simulator killed") << "killed" << true << false;
    }

    // Leaving demo mode checks the link: with the instrument there the timer stays as it was,
    // without it the cycle stops on "Stop". No message either way.
    void leavingDemoMode()
    {
        QFETCH(QString, instrument);
        QFETCH(bool, wasRunning);
        QFETCH(bool, running);
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        QVERIFY(program->Start());
        veltor->ui.mn_demo->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(veltor->ui.mn_demo->isChecked());
        Tick();
        QCOMPARE(Shown(), QStringLiteral("1.00"));
        if (!wasRunning)
            veltor->ui.Zastavitasova1->trigger();
        const QString indicator = veltor->ui.Panel1->text();
        QVERIFY(TakeAway(instrument));

        veltor->ui.mn_demo->trigger();

        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(!veltor->ui.lb_demo->isVisible());
        QCOMPARE(veltor->Timer1.isActive(), running);
        QCOMPARE(veltor->ui.Panel1->text(), running || !wasRunning ? indicator : QStringLiteral("Stop"));
        if (!running)
            QCOMPARE(PanelColor(veltor->ui.Panel1), kRed);
        QVERIFY(program->messages.empty());
        if (running) {
            Tick();
            QCOMPARE(Shown(), QStringLiteral("150.00"));
        }
    }

    // A pulled adapter in the middle of a run: every later read fails quietly and at once, the
    // panels and the history stay as they were, and the window's own timer goes on.
    void simulatorKilledMidRun()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        QVERIFY(program->Start());
        // Use up the one automatic switch to demo mode on a muted bus, then go back to live.
        sim->ToggleMute();
        Tick();
        QVERIFY(veltor->ui.mn_demo->isChecked());
        sim->ToggleMute();
        veltor->ui.mn_demo->trigger();
        QVERIFY(ProgramWindows::WaitForCycle());
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(veltor->Timer1.isActive());
        Tick();
        QCOMPARE(Shown(), QStringLiteral("150.00"));
        QCOMPARE(Relays(), (QStringList{"Zap", "Zap"}));
        const std::vector<float> history = History();

        QVERIFY(sim->Kill());
        for (int tick = 0; tick < 3; ++tick) {
            const auto held = Tick();
            QVERIFY2(held < kHang, qPrintable(QString::number(held.count())));
        }
        // Ticks of the window's own timer, through the event loop.
        for (int tick = 0; tick < 2; ++tick) {
            program->now = program->now.addSecs(1);
            QTRY_COMPARE_WITH_TIMEOUT(int(veltor->lastSecond), program->now.second(),
                                      int(kHang.count() * 1000));
        }
        QVERIFY(!LineOpen());
        QCOMPARE(Shown(), QStringLiteral("150.00"));
        QCOMPARE(Relays(), (QStringList{"Zap", "Zap"}));
        QCOMPARE(History(), history);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(veltor->Timer1.isActive());
        QVERIFY(program->messages.empty());
    }

    // While a tick's read waits on a silent instrument, the window thread goes on with its events:
    // one posted after the tick is handled before the read's answer is shown. A tick that comes in
    // the meantime sends no second read.
    void windowAnswersWhileTheReadWaits()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=42")}));
        QVERIFY(program->Start());
        veltor->Timer1.stop(); // the ticks are the test's
        Tick();
        QCOMPARE(Shown(), QStringLiteral("42.00"));
        int requests = 0;
        LineProtocol::SetFrameTrace([&requests](bool transmitted, const std::uint8_t*, std::size_t) {
            requests += transmitted ? 1 : 0;
        });
        QVERIFY(sim->Apply(QStringLiteral("silent")));

        QString indicatorMeanwhile;
        QTimer::singleShot(0, veltor, [&] {
            indicatorMeanwhile = veltor->ui.Panel1->text();
            program->now = program->now.addSecs(1);
            veltor->Timer1Timer(); // the next second's tick, while the read is out
        });
        program->now = program->now.addSecs(1);
        veltor->Timer1Timer();
        QTRY_COMPARE_WITH_TIMEOUT(veltor->ui.Panel1->text(), QStringLiteral("Bez odezvy"), 10000);
        QCOMPARE(indicatorMeanwhile, QStringLiteral("Spuštěno"));
        QVERIFY(ProgramWindows::WaitForCycle());
        QCOMPARE(veltor->failedReads, 1);
        QCOMPARE(LineProtocol::Run([](DeviceProtocol&) { return 0; }), 0); // every job before it has ended
        QCOMPARE(requests, 2); // the request and its re-send, of one read
    }

    // An instrument that falls silent after it has answered: no demo values, nothing recorded while
    // it is away, the window says so, and the first answer after it resumes the record. Tries go
    // out every second three times, then once in ten seconds (a try holds the window a second).
    void outageNeitherInventsNorRecords_data()
    {
        QTest::addColumn<QString>("rate");
        QTest::addColumn<int>("pause"); // at least, in seconds between tries
        QTest::newRow("9600 bit/s") << "9600" << 10;
        // A try holds the window over 3 s at 110 bit/s: the pause grows to keep the window free.
        QTest::newRow("110 bit/s") << "110" << 20;
    }

    void outageNeitherInventsNorRecords()
    {
        QFETCH(QString, rate);
        QFETCH(int, pause);
        program->Store(QStringLiteral("PORT"), QStringLiteral("BAUDRATE"), rate);
        program->Store(QStringLiteral("TIME"), QStringLiteral("Rychlost"),
                       QStringLiteral("1")); // a line a sample
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=42")}));
        QVERIFY(program->Start());
        QStringList lines;
        const TraceCapture capture(lines);
        QLoggingCategory::setFilterRules(QStringLiteral("rk35e.protocol.debug=true"));
        const auto requestsOfTick = [&] {
            lines.clear();
            Tick();
            return int(std::count_if(lines.begin(), lines.end(), [](const QString& line) {
                return line.startsWith(QLatin1String("tx"));
            }));
        };
        const auto current = [] {
            return veltor->ui.PanelAdcon->isEnabled() && veltor->ui.PanelOut1->isEnabled() &&
                   veltor->ui.PanelOut2->isEnabled();
        };

        for (int tick = 0; tick < 3; ++tick)
            QCOMPARE(requestsOfTick(), 1);
        QCOMPARE(Shown(), QStringLiteral("42.00"));

        QVERIFY(sim->Apply(QStringLiteral("silent")));
        QList<int> requests;
        for (int tick = 0; tick < 5; ++tick) {
            requests << requestsOfTick();
            QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Bez odezvy"));
            QCOMPARE(PanelColor(veltor->ui.Panel1), QColor(255, 255, 0));
            QVERIFY(!current());
            QVERIFY(!veltor->ui.mn_demo->isChecked());
        }
        QVERIFY(sim->Apply(QStringLiteral("clear")));
        QVERIFY(sim->Apply(QStringLiteral("value=42")));
        while (requests.size() < 60 && veltor->ui.Panel1->text() != QStringLiteral("Spuštěno"))
            requests << requestsOfTick();
        // Two requests a failed try (a re-send); none between the tries once three failed, for ten
        // seconds at least (more where a try holds the window over 1.5 s).
        QVERIFY2(requests.size() >= 3 + pause && requests.size() < 60,
                 qPrintable(QDebug::toString(requests)));
        QCOMPARE(requests.mid(0, 3), (QList<int>{2, 2, 2}));
        QCOMPARE(requests.mid(3, requests.size() - 4), QList<int>(requests.size() - 4, 0));
        QCOMPARE(requests.back(), 1);
        QVERIFY(current());
        QCOMPARE(PanelColor(veltor->ui.Panel1), kLime);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(!veltor->ui.lb_demo->isVisible());

        QCOMPARE(History(), (std::vector<float>{0, 0, 0, 42, 42, 42, 42}));
        QStringList record;
        for (int row = 0; row < veltor->ui.ListBox1->Count(); ++row)
            record << veltor->ui.ListBox1->Item(row).left(16); // value ; hh:mm:ss
        const QString resumed =
            QStringLiteral("42.00 ; ") + program->now.toString(QStringLiteral("HH:mm:ss"));
        QCOMPARE(record, (QStringList{"42.00 ; 10:00:01", "42.00 ; 10:00:02", "42.00 ; 10:00:03", resumed}));
        QVERIFY(program->now >= QTime(10, 0, 6 + pause));
    }

    // The simulator is killed (an adapter pulled) and started again on the same link path: the
    // port opens again by itself at the next try, within 15 s, without a touch.
    void portComesBackByItself()
    {
        const QString link = program->configDir.filePath(QStringLiteral("usb-veltor"));
        sim = std::make_unique<Simulator>(
            QStringList{QStringLiteral("--link"), link, QStringLiteral("--set"), QStringLiteral("value=42")});
        QVERIFY(!sim->DevicePath().isEmpty());
        program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"), link);
        QVERIFY(program->Start());
        Tick();
        QCOMPARE(Shown(), QStringLiteral("42.00"));

        QVERIFY(sim->Kill());
        int seconds = 0;
        for (; seconds < 3; ++seconds)
            QVERIFY(Tick() < kHang);
        QVERIFY(!LineOpen());
        sim = std::make_unique<Simulator>(
            QStringList{QStringLiteral("--link"), link, QStringLiteral("--set"), QStringLiteral("value=43")});
        QVERIFY(!sim->DevicePath().isEmpty());
        while (seconds < 15 && Shown() != QLatin1String("43.00")) {
            QVERIFY(Tick() < kHang);
            ++seconds;
        }
        QCOMPARE(Shown(), QStringLiteral("43.00"));
        QVERIFY(LineOpen());
        QCOMPARE(RunOnLine([](LineContext& line) { return line.serialPort.DevicePath(); }), link);
        QCOMPARE(port->portNumber, 1);
        QVERIFY(!veltor->ui.mn_demo->isChecked());
        QVERIFY(program->messages.empty());
    }

    // A stored broadcast address is taken as none stored (address 0), as a rate outside the list
    // is. At the broadcast address, which draws no reply, a tick shows and records nothing: the
    // value of the last real reply is never taken for a new one.
    void broadcastAddressMakesNoValue()
    {
        QVERIFY(StartSimulator({QStringLiteral("--set"), QStringLiteral("value=150")}));
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("127"));
        QVERIFY(program->Start());
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), 0);
        QCOMPARE(port->ui.cb_da->currentText(), QStringLiteral("0"));
        TickMeasuring({"150", 150.0f, "150.00", {"Zap", "Zap"}});
        if (QTest::currentTestFailed())
            return;

        LineProtocol::SetDeviceAddress(DeviceProtocol::kBroadcastAddress);
        QVERIFY(sim->Apply(QStringLiteral("all:value=30")));
        const std::vector<float> history = History();
        const int lines = veltor->ui.ListBox1->Count();
        for (int tick = 0; tick < 3; ++tick) {
            Tick();
            QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Bez odezvy"));
            QVERIFY(!veltor->ui.PanelAdcon->isEnabled()); // the old value, greyed
            QCOMPARE(History(), history);
            QCOMPARE(veltor->ui.ListBox1->Count(), lines);
        }
        QVERIFY(!veltor->ui.mn_demo->isChecked());
    }
};

QTEST_MAIN(ProgramWithSimTest)
#include "tst_program_with_sim.moc"
