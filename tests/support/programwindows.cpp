/*
 * Runs the program's windows inside a test, with the clock, the date, message boxes, save dialogs
 * and modal dialogs answered by the test. The constructor installs these replacements and a
 * settings directory of its own; Start then creates the windows, and the destructor removes the
 * windows first and the replacements after them. StartSimulator enters a simulated device in the
 * same settings. The waiting methods run the event loop until the bus line or the cycle has
 * nothing left to do.
 */
#include "programwindows.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include "clock.h"
#include "hlmodul.h"
#include "startup.h"

ProgramWindows::ProgramWindows(const Options& options) : options(options)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    // Numbers are then written with a decimal point whatever the machine's own locale is.
    QLocale::setDefault(QLocale::c());
    // Nothing here creates a device at this path, so COM1 leads nowhere until StartSimulator(1)
    // overwrites the entry.
    Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"), configDir.filePath(QStringLiteral("no-port")));
    SetLocalTimeSource([this] { return now; });
    SetLocalDateSource([this] { return today; });
    SetMessageHandler([this](const MessageRequest& request) {
        messages.push_back(request);
        // Queued answers are used first, one for each message; after them the standing answer for
        // the caption applies, and without one the message gets Ok.
        if (!messageAnswers.empty()) {
            const QMessageBox::StandardButton answer = messageAnswers.front();
            messageAnswers.pop_front();
            return answer;
        }
        const auto standing = standingAnswers.find(request.caption);
        return standing != standingAnswers.end() ? standing->second : QMessageBox::Ok;
    });
    SetSaveDialogHandler([this](const SaveDialogRequest& request) {
        saveDialogs.push_back(request);
        // An empty name is what a cancelled save dialog returns.
        if (saveAnswers.empty())
            return QString();
        const QString answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    });
    SetModalHandler([this](QDialog& dialog) { return modal(dialog); });
}

ProgramWindows::~ProgramWindows()
{
    // A dialog a failed test left open closes (a window of its own, it is no member of start-up's).
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog != nullptr && dialog->isVisible())
            dialog->reject();
    }
    // Objects given to deleteLater would otherwise wait for an event loop; they go now, before the
    // windows are destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    DestroyWindows();
    // The handlers hold this object, so they must not outlive it. They are removed after the
    // windows, which may still call them while they close.
    SetLocalTimeSource(nullptr);
    SetLocalDateSource(nullptr);
    SetMessageHandler(nullptr);
    SetSaveDialogHandler(nullptr);
    SetModalHandler(nullptr);
}

QString ProgramWindows::StorePath() const
{
    return configDir.filePath(QStringLiteral("OrvVeltor02.INI"));
}

SettingsStore ProgramWindows::Store() const
{
    return SettingsStore(StorePath());
}

void ProgramWindows::Store(const QString& section, const QString& key, const QString& value) const
{
    Store().WriteString(section, key, value);
}

QString ProgramWindows::Stored(const QString& section, const QString& key) const
{
    return Store().ReadString(section, key, QStringLiteral("(none)"));
}

void ProgramWindows::Tick()
{
    // Only now moves on; today stays as it is. The timer's handler is called directly, so a test
    // need not wait a real second.
    now = now.addSecs(1);
    veltor->Timer1Timer();
    WaitForCycle();
}

bool ProgramWindows::WaitForLine()
{
    // False means the line was still busy after kLinePatienceMs.
    return QTest::qWaitFor([] { return busLine->Outstanding() == 0; }, kLinePatienceMs);
}

bool ProgramWindows::WaitForCycle()
{
    return QTest::qWaitFor([] { return veltor->LineJobs() == 0; }, kLinePatienceMs);
}

std::unique_ptr<Simulator> ProgramWindows::StartSimulator(int com, const QStringList& simOptions) const
{
    auto sim = std::make_unique<Simulator>(simOptions);
    if (sim->DevicePath().isEmpty()) {
        qWarning() << "veltor-sim did not come up:" << sim->Errors();
        return nullptr;
    }
    // Written only once the simulator is up: com 3 sets the key COM3. The caller owns the
    // simulator returned.
    Store(QStringLiteral("DEVICES"), QStringLiteral("COM%1").arg(com), sim->DevicePath());
    return sim;
}

// Both ends are included: 5 and 7 give three --address options. If first is above last, the list
// is empty.
QStringList ProgramWindows::Addresses(int first, int last)
{
    QStringList simOptions;
    for (int address = first; address <= last; ++address)
        simOptions << QStringLiteral("--address") << QString::number(address);
    return simOptions;
}

bool ProgramWindows::Start()
{
    CreateWindows();
    // Stopped before the first wait, since that wait runs the event loop and the timer could fire
    // in it. Cycles then run when Tick asks for them.
    if (!options.cycleRunning)
        veltor->Timer1.stop();
    WaitForLine(); // the port opened
    // Installed after the windows were created, so storeWrites leaves out what they stored while
    // being created.
    veltor->settingsStore->SetWriteObserver(
        [this](const QString& section, const QString& key, const QString& value) {
            storeWrites << section + u'/' + key + u'=' + value;
        });
    bool shown = true;
    if (options.show) {
        veltor->show();
        shown = QTest::qWaitForWindowExposed(veltor);
    }
    if (!options.keepStartMessages)
        messages.clear();
    return shown;
}

QDialog* ProgramWindows::ModalDialog()
{
    return qobject_cast<QDialog*>(QApplication::activeModalWidget());
}

int ProgramWindows::OpenFromMenu(QAction* item, const std::function<void(QDialog&)>& whileOpen)
{
    // The dialog may open at once or only after the instrument has answered. The wait therefore
    // ends when a dialog is there or when the line has nothing outstanding; with no dialog the
    // result is -1.
    item->trigger();
    (void)QTest::qWaitFor([] { return ModalDialog() != nullptr || busLine->Outstanding() == 0; },
                          kLinePatienceMs);
    // whileOpen may close the dialog and so delete it; the guarded pointer then becomes null
    // instead of dangling.
    const QPointer<QDialog> dialog = ModalDialog();
    if (dialog.isNull())
        return -1;
    int result = -1;
    // The result is caught as the dialog finishes, because afterwards the dialog may no longer
    // exist to be asked.
    const QMetaObject::Connection taken =
        QObject::connect(dialog, &QDialog::finished, dialog, [&result](int finished) { result = finished; });
    // The connection writes to a local variable, so it has to end with this call even if the
    // dialog lives on.
    const auto forget = qScopeGuard([&taken] { QObject::disconnect(taken); });
    // What the dialog does once it is shown (a read of the instrument, say) is posted first.
    QCoreApplication::sendPostedEvents();
    whileOpen(*dialog);
    if (!dialog.isNull() && dialog->isVisible())
        dialog->close();
    return result;
}

int ProgramWindows::CloseInsideLoop(bool byExitItem)
{
    // Deferred until exec is running, because a request to quit made before that has no effect.
    QTimer::singleShot(0, veltor, [byExitItem] {
        if (byExitItem)
            veltor->ui.Exit1->trigger();
        else
            veltor->close();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // If the program has not ended after 30 seconds, the loop is left with 1, so a test fails
    // instead of hanging.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(30000);
    return QCoreApplication::exec();
}
