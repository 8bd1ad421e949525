#pragma once

// Every message box, save dialog and modal window of the program goes through one function each,
// so that a test can answer it and nothing modal is left waiting.

#include <QMessageBox>
#include <QString>
#include <functional>

class QDialog;

struct MessageRequest {
    QString text;
    QString caption;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// A message box owned by no window; returns the button pressed.
QMessageBox::StandardButton ShowMessage(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

struct SaveDialogRequest {
    QString title;
    QString fileName; // proposed, with its folder
    QString filter;   // Qt form, e.g. "Textový soubor (*.txt)"
    QString defaultSuffix;
    bool confirmOverwrite = false;
};

// The chosen file name, or an empty text when the user cancelled.
QString AskSaveFileName(const SaveDialogRequest& request);

struct OpenDialogRequest {
    QString title;
    QString folder; // where the dialog starts
    QString filter; // Qt form, e.g. "Parametry přístroje (*.par)"
};

// The chosen existing file, or an empty text when the user cancelled.
QString AskOpenFileName(const OpenDialogRequest& request);

// Shows a dialog modally and returns its result (QDialog::Accepted, QDialog::Rejected, ...). For
// dialogs that do not use the line: it waits in a message loop of its own.
int ShowModal(QDialog& dialog);

// Shows a dialog modal to the whole program and returns at once; finished(result) runs once, on the
// window thread, when it closes. For dialogs whose work goes on in the line's answers: nothing waits
// in a message loop of its own. (QDialog::open() would make a dialog without a parent modal to no
// window.)
void OpenModal(QDialog& dialog, std::function<void(int result)> finished = {});

// While the program ends by a signal nobody answers a message: each goes to the log instead, as if
// answered with its default button.
void SendMessagesToLog();

// Handlers for tests; an empty function puts the real window back.
using MessageHandler = std::function<QMessageBox::StandardButton(const MessageRequest&)>;
void SetMessageHandler(MessageHandler handler);
using SaveDialogHandler = std::function<QString(const SaveDialogRequest&)>;
void SetSaveDialogHandler(SaveDialogHandler handler);
using OpenDialogHandler = std::function<QString(const OpenDialogRequest&)>;
void SetOpenDialogHandler(OpenDialogHandler handler);
using ModalHandler = std::function<int(QDialog&)>;
void SetModalHandler(ModalHandler handler);
