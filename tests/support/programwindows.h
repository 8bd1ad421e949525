#pragma once

// The program's windows as start-up creates them, offscreen, over a settings store of their own.
// The clock is the test's; message boxes, save dialogs and modal windows are answered by the
// test, and what they were asked is kept. Made in a test's init() and dropped in its cleanup().

#include <QDate>
#include <QDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "clock.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "messages.h"
#include "programline.h"
#include "settingsstore.h"
#include "simulator.h"
#include "startup.h"

class QAction;

// Runs job(LineContext&) on the program's line and waits, in the test, for its answer (a test may
// wait where the program never does); the result is a plain value.
template <class Job> auto RunOnLine(Job job)
{
    using Result = std::invoke_result_t<Job&, LineContext&>;
    auto answered = std::make_shared<bool>(false);
    if constexpr (std::is_void_v<Result>) {
        busLine->Post(busLine, std::move(job), [answered] { *answered = true; });
        if (!QTest::qWaitFor([answered] { return *answered; }, 30000))
            qWarning("the line did not answer within 30 s");
    } else {
        auto result = std::make_shared<Result>();
        busLine->Post(busLine, std::move(job), [answered, result](Result answer) {
            *result = std::move(answer);
            *answered = true;
        });
        if (!QTest::qWaitFor([answered] { return *answered; }, 30000))
            qWarning("the line did not answer within 30 s");
        return std::move(*result);
    }
}

// The telegram layer of the program's line as a test reaches it: each call runs on the line's
// worker thread, and the test waits for it while the window thread goes on with its events.
struct LineProtocol {
    template <class Job> static auto Run(Job job)
    {
        return RunOnLine([job](LineContext& line) mutable { return job(line.protocol); });
    }
    static bool CheckLink()
    {
        return Run([](DeviceProtocol& p) { return bool(p.CheckLink()); });
    }
    static bool ReadTable(int table)
    {
        return Run([table](DeviceProtocol& p) { return bool(p.ReadTable(table)); });
    }
    static bool WriteTable(int table)
    {
        return Run([table](DeviceProtocol& p) { return bool(p.WriteTable(table)); });
    }
    static std::uint8_t GetDeviceAddress()
    {
        return Run([](DeviceProtocol& p) { return p.GetDeviceAddress(); });
    }
    static std::uint8_t GetStationAddress()
    {
        return Run([](DeviceProtocol& p) { return p.GetStationAddress(); });
    }
    static void SetDeviceAddress(std::uint8_t address)
    {
        Run([address](DeviceProtocol& p) { p.SetDeviceAddress(address); });
    }
    static bool FrameTraceInstalled()
    {
        return Run([](DeviceProtocol& p) { return p.FrameTraceInstalled(); });
    }
    // The trace runs on the line's thread; what it keeps may be read once a later call has returned.
    static void SetFrameTrace(DeviceProtocol::FrameTrace trace)
    {
        Run([trace](DeviceProtocol& p) { p.SetFrameTrace(trace); });
    }
    // The line the layer talks through: a test's fake, or the program's serial port again (nullptr).
    static void InstallLine(LinePort* line)
    {
        RunOnLine([line](LineContext& context) {
            context.protocol.InstallLine(line != nullptr ? line : &context.serialPort);
        });
    }
    static void InstallNoLine()
    {
        Run([](DeviceProtocol& p) { p.InstallLine(nullptr); });
    }
    // The table cache as the line holds it now.
    static TableCache Cache()
    {
        return Run([](DeviceProtocol& p) { return TableCache(p); });
    }
};

class ProgramWindows
{
public:
    // What differs between the tests of the windows.
    struct Options {
        // The measurement cycle's timer keeps running after start-up; by default it is stopped and
        // the test calls the cycle's tick itself.
        bool cycleRunning = false;
        // What start-up had to say (the port window about its port) stays in `messages`.
        bool keepStartMessages = false;
        // Shows the main window; without it the windows are only created.
        bool show = true;
    };

    ProgramWindows() : ProgramWindows(Options{}) {}
    explicit ProgramWindows(const Options& options);
    ~ProgramWindows();
    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    // COM1 leads nowhere until the test names a device for it (StartSimulator), so that no
    // instrument answers whatever serial ports the machine has.
    QTemporaryDir configDir;
    QString StorePath() const;
    SettingsStore Store() const;
    void Store(const QString& section, const QString& key, const QString& value) const;
    QString Stored(const QString& section, const QString& key) const; // "(none)" when absent

    // The clock of the program; Tick() is the next second and the cycle's tick for it.
    QTime now{10, 15, 0};
    QDate today{2026, 12, 13};
    void Tick();
    // Until the cycle's jobs on the line (a read, a link check) are answered; false after 30 s.
    static bool WaitForCycle();
    // Until every job posted to the line has been answered; false after 30 s.
    static bool WaitForLine();
    static constexpr int kLinePatienceMs = 30000;

    // A veltor-sim with these options whose device the store names as COMn; nothing on failure.
    std::unique_ptr<Simulator> StartSimulator(int com, const QStringList& options) const;
    // Instruments at every address in [first, last], as veltor-sim options.
    static QStringList Addresses(int first, int last);

    // Creates the windows as the options say; false when the main window was not shown.
    bool Start();

    // Message boxes: answered from the queue, else by the standing answer for their caption, else Ok.
    std::vector<MessageRequest> messages;
    std::deque<QMessageBox::StandardButton> messageAnswers;
    void Answer(const QString& caption, QMessageBox::StandardButton button)
    {
        standingAnswers[caption] = button;
    }

    // Save dialogs: answered from the queue, cancelled when it is empty.
    std::vector<SaveDialogRequest> saveDialogs;
    std::deque<QString> saveAnswers;

    // Modal windows that wait in a loop of their own (those that do not use the line): rejected at
    // once unless the test puts in another answer.
    std::function<int(QDialog&)> modal = [](QDialog&) { return int(QDialog::Rejected); };
    // Triggers the menu item and waits for its modal dialog, which opens as the program opens it
    // (at once, or once the line has answered a read); while it is open runs `whileOpen`. A dialog
    // still open afterwards is closed by its close box. Returns the dialog's result, -1 when none
    // opened.
    int OpenFromMenu(QAction* item, const std::function<void(QDialog&)>& whileOpen);
    // The modal dialog open now, if any.
    static QDialog* ModalDialog();

    // Closes the main window from inside the message loop, by "Konec" or by the close box, and
    // returns the loop's exit status once it ends (1 when it has not ended within 30 s).
    static int CloseInsideLoop(bool byExitItem);

    // Every write to the store since start-up, as "SECTION/key=value".
    QStringList storeWrites;

private:
    Options options;
    std::map<QString, QMessageBox::StandardButton> standingAnswers;
};
