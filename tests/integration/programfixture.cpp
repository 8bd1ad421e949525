/*
 * Runs the whole program inside a test with its surroundings replaced: settings live in a
 * temporary directory, the time is a member that Init sets and Tick advances, and message boxes
 * and dialogs go to handlers instead of the user. Init has to come first, because it prepares the
 * settings path that StartSimulator and Store write to and StartProgram then creates the windows
 * on top of it. The installed callbacks hold `this`, so Cleanup must run while the fixture is
 * still alive.
 */
#include "programfixture.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialog>
#include <QFile>
#include <QLocale>
#include <QTest>

#include "clock.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "settingsstore.h"
#include "startup.h"

void ProgramFixture::Init()
{
    QVERIFY(configDir.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QFile::remove(StorePath());
    QLocale::setDefault(QLocale::c());
    // The clock stands still: the measurement cycle never does work of its own in these tests.
    now = QTime(10, 0, 0);
    SetLocalTimeSource([this] { return now; });
    messages.clear();
    storeWrites.clear();
    answeredCaption.clear();
    SetMessageHandler([this](const MessageRequest& request) {
        messages.push_back(request);
        return request.caption == answeredCaption ? answer : QMessageBox::Ok;
    });
    SetModalHandler([](QDialog&) { return int(QDialog::Rejected); });
    DeviceProtocol::ResetState();
}

void ProgramFixture::Cleanup()
{
    // The windows go while the handlers are still installed, so a message raised during their
    // destruction is recorded rather than shown.
    DestroyWindows();
    SetLocalTimeSource(nullptr);
    SetMessageHandler(nullptr);
    SetModalHandler(nullptr);
}

QString ProgramFixture::StorePath() const
{
    return configDir.filePath(QStringLiteral("OrvVeltor02.INI"));
}

void ProgramFixture::Store(const QString& section, const QString& key, const QString& value)
{
    SettingsStore(StorePath()).WriteString(section, key, value);
}

QString ProgramFixture::Stored(const QString& section, const QString& key) const
{
    // The fallback text lets a test tell a missing key from one stored with an empty value.
    return SettingsStore(StorePath()).ReadString(section, key, QStringLiteral("(none)"));
}

std::unique_ptr<Simulator> ProgramFixture::StartSimulator(int com, const QStringList& options)
{
    auto sim = std::make_unique<Simulator>(options);
    if (sim->DevicePath().isEmpty()) {
        qWarning() << "veltor-sim did not come up:" << sim->Errors();
        return nullptr;
    }
    Store(QStringLiteral("DEVICES"), QStringLiteral("COM%1").arg(com), sim->DevicePath());
    return sim;
}

QStringList ProgramFixture::Addresses(int first, int last)
{
    QStringList options;
    for (int address = first; address <= last; ++address)
        options << QStringLiteral("--address") << QString::number(address);
    return options;
}

bool ProgramFixture::StartProgram()
{
    CreateWindows();
    // Installed after CreateWindows, so writes made while the windows are being created do not
    // appear in storeWrites.
    veltor->settingsStore->SetWriteObserver(
        [this](const QString& section, const QString& key, const QString& value) {
            storeWrites << section + u'/' + key + u'=' + value;
        });
    veltor->show();
    return QTest::qWaitForWindowExposed(veltor);
}

void ProgramFixture::Tick()
{
    now = now.addSecs(1);
    veltor->Timer1Timer();
}

int ProgramFixture::OpenFromMenu(QAction* item, const std::function<void(QDialog&)>& whileOpen)
{
    // Stays -1 when triggering the item brings no dialog to the modal handler.
    int result = -1;
    SetModalHandler([&](QDialog& dialog) {
        dialog.show();
        // What the dialog does once it is shown (a read of the instrument, say), as its own event
        // loop would do it first.
        QCoreApplication::sendPostedEvents();
        whileOpen(dialog);
        if (dialog.isVisible())
            dialog.close();
        result = dialog.result();
        return result;
    });
    item->trigger();
    // The handler above refers to this call's locals, so it must not stay installed after the
    // return.
    SetModalHandler([](QDialog&) { return int(QDialog::Rejected); });
    return result;
}

void ProgramFixture::Answer(const QString& caption, QMessageBox::StandardButton button)
{
    answeredCaption = caption;
    answer = button;
}
