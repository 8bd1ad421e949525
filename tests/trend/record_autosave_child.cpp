// A program that records without end and saves automatically, for the kill test: the real
// windows over a store of its own, a record of a given number of lines bound to a file through
// the automatic-saving box, then samples at a rate of 601 seconds, so that every 601st sample
// adds a line and saves the whole record. Line i reads "<i> ; 10:00:00". Prints "ready" after
// the first save.
//
//   record_autosave_child FILE LINES

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>

#include "clock.h"
#include "hlmodul.h"
#include "messages.h"
#include "settingsstore.h"
#include "startup.h"
#include "uladani2.h"

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: record_autosave_child FILE LINES\n");
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[1]);
    const int lines = QString::fromLatin1(argv[2]).toInt();

    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    {
        SettingsStore store(config.filePath(QStringLiteral("OrvVeltor02.INI")));
        store.WriteString("DEVICES", "COM1", config.filePath(QStringLiteral("no-port")));
        store.WriteInteger("TIME", "Rychlost", 601); // a line with every automatic save
        store.WriteInteger("TIME", "Jednotky", 0);
    }
    SetLocalTimeSource([] { return QTime(10, 0, 0); });
    SetMessageHandler([](const MessageRequest& request) {
        if (request.text == QStringLiteral("Chceš vymazat naměřená data?"))
            return QMessageBox::No;                                      // keep the record, save it as
        std::fprintf(stderr, "message: %s\n", qPrintable(request.text)); // the port's, at start-up
        return QMessageBox::Ok;
    });
    SetSaveDialogHandler([path](const SaveDialogRequest&) { return path; });
    CreateWindows();
    veltor->Timer1.stop();

    for (int i = 0; i < lines; ++i)
        veltor->ui.ListBox1->Add(QString::number(i) + QStringLiteral(" ; 10:00:00"));
    ukladani->ui.CheckZapis->setChecked(true);
    if (!ukladani->ui.CheckZapis->isChecked())
        return 4;
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        veltor->ui.PanelAdcon->setText(QString::number(veltor->ui.ListBox1->Count()));
        veltor->ListBox1Enter();
    }
}
