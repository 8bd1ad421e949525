/*
 * Owns the life of the windows, from creation through the message loop to deletion. The windows
 * are globals, deleted in reverse order of creation, so the main window goes last.
 */
#include "startup.h"

#include <QApplication>
#include <QLocale>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "deviceprotocol.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "messages.h"
#include "parametryveltor02.h"
#include "port.h"
#include "uladani2.h"

void CreateWindows()
{
    // Installed before the first window, so that a protocol error raised during creation already
    // has a message box to go to.
    DeviceProtocol::SetErrorMessageSink([](const std::string& text, const std::string& caption) {
        ShowMessage(QString::fromStdString(text), QString::fromStdString(caption), QMessageBox::Critical);
    });
    veltor = new Tveltor;
    port = new Tport;
    ukladani = new Tukladani;
    FormParametry = new TFormParametry;
    AboutBox = new TAboutBox;
    about_ident = new Tabout_ident;
    rozsah = new Trozsah;
}

void DestroyWindows()
{
    delete rozsah;
    rozsah = nullptr;
    delete about_ident;
    about_ident = nullptr;
    delete AboutBox;
    AboutBox = nullptr;
    delete FormParametry;
    FormParametry = nullptr;
    delete ukladani;
    ukladani = nullptr;
    delete port;
    port = nullptr;
    delete veltor;
    veltor = nullptr;
    // Cleared only after the windows are gone, so errors during their destruction can still be
    // shown.
    DeviceProtocol::SetErrorMessageSink(nullptr);
}

int RunProgram()
{
    // Must precede window creation: number formatting and parsing read this default.
    QLocale::setDefault(QLocale::system());
    RunGuarded([] {
        CreateWindows();
        veltor->show();
        QApplication::exec();
    });
    DestroyWindows();
    return 0;
}
