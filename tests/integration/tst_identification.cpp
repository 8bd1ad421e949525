// The identification window against veltor-sim through the real serial driver on a
// pseudo-terminal: design texts until the first read of the run, the instrument's texts after it,
// and those texts kept when the instrument is gone again.

#include <QLocale>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "about_ident.h"
#include "deviceprotocol.h"
#include "hlmodul.h"
#include "messages.h"
#include "port.h"
#include "settingsstore.h"
#include "simulator.h"
#include "startup.h"

class IdentificationTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir configDir;

    // Opens the window from the menu, as the user does; the texts it shows then.
    QStringList Identify()
    {
        QStringList shown;
        SetModalHandler([&shown](QDialog& dialog) {
            dialog.show();
            shown << about_ident->ui.lb_zarizeni->text() << about_ident->ui.lb_verze->text();
            dialog.hide();
            return int(QDialog::Accepted);
        });
        veltor->ui.mn_ident->trigger();
        return shown;
    }

private slots:
    void init()
    {
        QVERIFY(configDir.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        QLocale::setDefault(QLocale::c());
        SetMessageHandler([](const MessageRequest&) { return QMessageBox::Ok; });
        DeviceProtocol::ResetState();
    }

    void cleanup()
    {
        DestroyWindows();
        SetMessageHandler(nullptr);
        SetModalHandler(nullptr);
    }

    void designTextsThenTheInstrumentsKept()
    {
        Simulator sim({});
        QVERIFY2(!sim.DevicePath().isEmpty(), qPrintable(sim.Errors()));
        SettingsStore(configDir.filePath(QStringLiteral("OrvVeltor02.INI")))
            .WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"), sim.DevicePath());
        CreateWindows();
        veltor->Timer1.stop();
        QVERIFY(port->serialPort.IsOpen());
        QVERIFY(about_ident->ui.lb_zarizeni->textFormat() == Qt::PlainText);
        QVERIFY(about_ident->ui.lb_verze->textFormat() == Qt::PlainText);

        const QStringList design = {QStringLiteral("Typ zařízení - neidentifikováno"),
                                    QStringLiteral("Verze zařízení - neidentifikováno")};
        sim.ToggleMute(); // the bus is silent: no instrument answers
        QCOMPARE(Identify(), design);

        sim.ToggleMute();
        const QStringList instrument = {QStringLiteral("Veltor 02"), QStringLiteral("1.07")};
        QCOMPARE(Identify(), instrument);

        QVERIFY(sim.Kill()); // the adapter is pulled
        QCOMPARE(Identify(), instrument);
    }
};

QTEST_MAIN(IdentificationTest)

#include "tst_identification.moc"
