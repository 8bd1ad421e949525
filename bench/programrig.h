#pragma once

// The program's windows for a benchmark, as start-up creates them (offscreen), over a throw-away
// settings store whose COM1 is a veltor-sim with the options given; the instrument's address is 5
// and the measurement cycle is stopped, as while a dialog of the program is open. Messages are
// counted and answered yes; save and open dialogs are answered with `saveAs`.

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "../tests/support/simulator.h"
#include "hlmodul.h"
#include "messages.h"
#include "port.h"
#include "settingsstore.h"
#include "startup.h"

class Program
{
public:
    explicit Program(const QStringList& simOptions) : sim(simOptions)
    {
        if (sim.DevicePath().isEmpty() || !configDir.isValid())
            return;
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        const QString store = configDir.filePath(QStringLiteral("OrvVeltor02.INI"));
        SettingsStore(store).WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"), sim.DevicePath());
        SettingsStore(store).WriteString(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        SetMessageHandler([this](const MessageRequest&) {
            ++messages;
            return QMessageBox::Yes;
        });
        SetSaveDialogHandler([this](const SaveDialogRequest&) { return saveAs; });
        SetOpenDialogHandler([this](const OpenDialogRequest&) { return saveAs; });
        CreateWindows();
        veltor->Timer1.stop();
        ready = port->PortOpen() && messages == 0;
    }
    ~Program()
    {
        DestroyWindows();
        SetMessageHandler(nullptr);
        SetSaveDialogHandler(nullptr);
        SetOpenDialogHandler(nullptr);
        SetModalHandler(nullptr);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    QString File(const QString& name) const { return configDir.filePath(name); }

    bool ready = false; // the port opened and nothing was said
    int messages = 0;
    QString saveAs;
    Simulator sim;

private:
    QTemporaryDir configDir;
};
