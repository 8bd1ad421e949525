#include "startup.h"

#include <QApplication>
#include <QEvent>
#include <QLocale>
#include <QTimer>
#include <functional>
#include <utility>

#include "about.h"
#include "about_ident.h"
#include "application.h"
#include "controls.h"
#include "endsignals.h"
#include "fittexts.h"
#include "grafrozsah.h"
#include "hlmodul.h"
#include "messages.h"
#include "parametryveltor02.h"
#include "port.h"
#include "programline.h"
#include "uladani2.h"

namespace
{

// The windows after the main window; the port is opened or left for later. The program's line
// comes first: every dialog reaches the bus through it.
void CreateDialogs(bool openStoredPort)
{
    busLine = new BusLine;
    busLine->SetErrorMessageSink([](const QString& text, const QString& caption) {
        ShowMessage(text, caption, QMessageBox::Critical);
    });
    busLine->SetFailureSink([](const std::exception_ptr& failure) {
        RunGuarded([&failure] { std::rethrow_exception(failure); });
    });
    port = new Tport(*veltor->settingsStore, nullptr, openStoredPort);
    ukladani = new Tukladani(*veltor->settingsStore);
    ukladani->clearRecord = [] { veltor->mn_novyClick(); };
    ukladani->saveRecordAs = [] { veltor->UlozitJakoClick(); };
    ukladani->recordHasFile = [] { return veltor->ui.mn_novy->isChecked(); };
    FormParametry = new TFormParametry;
    AboutBox = new TAboutBox;
    about_ident = new Tabout_ident;
    rozsah = new Trozsah;
    rozsah->shownRange = [] {
        return GraphRangeShown{veltor->ui.lb_max->text(), veltor->ui.lb_min->text(), Tag(veltor->ui.lb_cas),
                               veltor->gridStep};
    };
    // The dialogs were laid out for one font; the main window fits its own texts.
    for (QWidget* window :
         std::initializer_list<QWidget*>{port, ukladani, FormParametry, AboutBox, about_ident, rozsah})
        FitTexts(window);
}

// Runs `then` once, from the message loop, after the window's first frame has been painted.
class AfterFirstFrame : public QObject
{
public:
    AfterFirstFrame(QWidget* window, std::function<void()> then) : QObject(window), then(std::move(then))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && then) {
            // The paint is still going on: what follows waits for the next turn of the loop.
            QTimer::singleShot(0, parent(), std::exchange(then, nullptr));
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> then;
};

} // namespace

void CreateWindows()
{
    veltor = new Tveltor;
    CreateDialogs(true);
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
    delete busLine;
    busLine = nullptr;
}

int RunProgram()
{
    // Only now: the command line's refusals stay in the language of its --help.
    LoadQtTranslation();
    QLocale::setDefault(QLocale::system());
    RunGuarded([] {
        // The main window is painted first. The measurement cycle waits for the dialogs and the
        // port: a message of a port that does not open comes with every window there, and the
        // first reading is never taken before the port had its chance to open.
        veltor = new Tveltor;
        veltor->Timer1.stop();
        CatchEndSignals([](int) {
            if (veltor != nullptr)
                veltor->EndBySignal();
        });
        new AfterFirstFrame(veltor, [] {
            RunGuarded([] {
                CreateDialogs(false);
                port->OpenStoredPort();
            });
            veltor->Timer1.start();
            veltor->TellKeptRecord();
        });
        veltor->show();
        QApplication::exec();
        ReleaseEndSignals();
    });
    DestroyWindows();
    return 0;
}
