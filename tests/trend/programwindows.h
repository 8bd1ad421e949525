#pragma once

// The program's windows as start-up creates them, offscreen, over a settings store of their own
// with no instrument on COM1. The clock is the test's; message boxes and save dialogs are
// answered by the test from queues of answers, and what they were asked is kept.

#include <QDate>
#include <QDialog>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>
#include <deque>
#include <functional>
#include <vector>

#include "clock.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "messages.h"
#include "settingsstore.h"
#include "startup.h"

class ProgramWindows
{
public:
    QTemporaryDir configDir;
    QTime now{10, 15, 0};
    QDate today{2026, 12, 13};

    std::vector<MessageRequest> messages;
    std::deque<QMessageBox::StandardButton> messageAnswers; // Ok when empty
    std::vector<SaveDialogRequest> saveDialogs;
    std::deque<QString> saveAnswers; // cancelled when empty
    std::function<int(QDialog&)> modal = [](QDialog&) { return int(QDialog::Rejected); };

    ProgramWindows()
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        Store().WriteString("DEVICES", "COM1", configDir.filePath(QStringLiteral("no-port")));
        SetLocalTimeSource([this] { return now; });
        SetLocalDateSource([this] { return today; });
        SetMessageHandler([this](const MessageRequest& request) {
            messages.push_back(request);
            if (messageAnswers.empty())
                return QMessageBox::Ok;
            const QMessageBox::StandardButton answer = messageAnswers.front();
            messageAnswers.pop_front();
            return answer;
        });
        SetSaveDialogHandler([this](const SaveDialogRequest& request) {
            saveDialogs.push_back(request);
            if (saveAnswers.empty())
                return QString();
            const QString answer = saveAnswers.front();
            saveAnswers.pop_front();
            return answer;
        });
        SetModalHandler([this](QDialog& dialog) { return modal(dialog); });
        DeviceProtocol::ResetState();
    }

    ~ProgramWindows()
    {
        DestroyWindows();
        SetLocalTimeSource(nullptr);
        SetLocalDateSource(nullptr);
        SetMessageHandler(nullptr);
        SetSaveDialogHandler(nullptr);
        SetModalHandler(nullptr);
    }

    ProgramWindows(const ProgramWindows&) = delete;
    ProgramWindows& operator=(const ProgramWindows&) = delete;

    QString StorePath() const { return configDir.filePath(QStringLiteral("OrvVeltor02.INI")); }
    SettingsStore Store() const { return SettingsStore(StorePath()); }

    // Creates the windows and shows the main one; the cycle's timer is left to the test.
    void Start()
    {
        CreateWindows();
        veltor->Timer1.stop();
        veltor->show();
        messages.clear();
    }
};
