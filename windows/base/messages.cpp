/*
 * Puts the program's questions to the user, each through one function. Where a handler is set,
 * ShowMessage, the two file dialogs and ShowModal return its answer and open no window; OpenModal
 * consults none and always shows the dialog. The handlers and the log switch are plain globals of
 * this file, without a lock.
 */
#include "messages.h"

#include <QDialog>
#include <QFileDialog>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMessages, "rk35e.messages", QtWarningMsg)

namespace
{
MessageHandler messageHandler;
SaveDialogHandler saveDialogHandler;
OpenDialogHandler openDialogHandler;
ModalHandler modalHandler;
bool messagesToLog = false;
} // namespace

QMessageBox::StandardButton ShowMessage(const QString& text, const QString& caption, QMessageBox::Icon icon,
                                        QMessageBox::StandardButtons buttons)
{
    // The handler comes before the log switch, so it still answers after SendMessagesToLog.
    if (messageHandler)
        return messageHandler(MessageRequest{text, caption, icon, buttons});
    if (messagesToLog) {
        qCWarning(lcMessages).noquote() << caption + QStringLiteral(": ") + text;
        // A box offering Ok is answered Ok; any other, Yes and No for example, is answered No.
        return buttons.testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
    }
    QMessageBox box(icon, caption, text, buttons);
    // Without this, text that looks like markup would be rendered as rich text.
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString AskSaveFileName(const SaveDialogRequest& request)
{
    if (saveDialogHandler)
        return saveDialogHandler(request);
    QFileDialog dialog(nullptr, request.title, request.fileName, request.filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(request.defaultSuffix);
    // The option is a negative, hence the inversion: with confirmOverwrite left false, an existing
    // file's name is returned unasked.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !request.confirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString AskOpenFileName(const OpenDialogRequest& request)
{
    if (openDialogHandler)
        return openDialogHandler(request);
    QFileDialog dialog(nullptr, request.title, request.folder, request.filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

int ShowModal(QDialog& dialog)
{
    if (modalHandler)
        return modalHandler(dialog);
    return dialog.exec();
}

void OpenModal(QDialog& dialog, std::function<void(int result)> finished)
{
    // Single-shot, so a dialog opened again does not also run the handler of its earlier showing.
    // An empty function is not connected, since calling it would throw.
    if (finished)
        QObject::connect(&dialog, &QDialog::finished, &dialog, std::move(finished), Qt::SingleShotConnection);
    // Must precede show(): modality set on a visible window has no effect until it is hidden and
    // shown again.
    dialog.setWindowModality(Qt::ApplicationModal);
    // Clears the result of an earlier showing, which exec() would do itself but show() does not.
    dialog.setResult(0);
    dialog.show();
}

void SendMessagesToLog()
{
    messagesToLog = true;
}

void SetMessageHandler(MessageHandler handler)
{
    messageHandler = std::move(handler);
}
void SetSaveDialogHandler(SaveDialogHandler handler)
{
    saveDialogHandler = std::move(handler);
}
void SetOpenDialogHandler(OpenDialogHandler handler)
{
    openDialogHandler = std::move(handler);
}
void SetModalHandler(ModalHandler handler)
{
    modalHandler = std::move(handler);
}
