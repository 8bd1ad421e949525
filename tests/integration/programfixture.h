#pragma once

// The whole program as start-up creates it, with a throw-away settings store and a stopped clock;
// message boxes are recorded and answered by the test, and a dialog is shown as its menu item shows
// it, with the test acting while it is open.

#include <QMessageBox>
#include <QStringList>
#include <QTemporaryDir>
#include <QTime>
#include <functional>
#include <memory>
#include <vector>

#include "messages.h"
#include "simulator.h"

class QAction;
class QDialog;

class ProgramFixture
{
public:
    // Call from the test's init() and cleanup().
    void Init();
    void Cleanup();

    QString StorePath() const;
    void Store(const QString& section, const QString& key, const QString& value);
    QString Stored(const QString& section, const QString& key) const;

    // A veltor-sim with these options whose device the store names as COMn; nothing on failure.
    std::unique_ptr<Simulator> StartSimulator(int com, const QStringList& options);
    // Instruments at every address in [first, last], as veltor-sim options.
    static QStringList Addresses(int first, int last);

    // Creates the windows and shows the main window.
    bool StartProgram();

    // The next second of the clock and the measurement cycle's tick for it.
    void Tick();

    // Triggers the menu item; while its dialog is open (shown, not yet closed) runs `whileOpen`.
    // A dialog still open afterwards is closed by its close box. Returns the dialog's result.
    int OpenFromMenu(QAction* item, const std::function<void(QDialog&)>& whileOpen);

    // The messages shown so far; the buttons given answer those with this caption.
    std::vector<MessageRequest> messages;
    void Answer(const QString& caption, QMessageBox::StandardButton button);

    // Every write to the store since the program started, as "SECTION/key=value".
    QStringList storeWrites;

private:
    QTemporaryDir configDir;
    QTime now;
    QString answeredCaption;
    QMessageBox::StandardButton answer = QMessageBox::Ok;
};
