// The identification window against veltor-sim through the real serial driver on a
// pseudo-terminal: design texts until the first read of the run, the instrument's texts after it,
// and those texts kept when the instrument is gone again.

#include <QtTest>
#include <memory>

#include "about_ident.h"
#include "hlmodul.h"
#include "port.h"
#include "programwindows.h"

class IdentificationTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;

    // Opens the window from the menu, as the user does; the texts it shows then.
    QStringList Identify()
    {
        QStringList shown;
        program->OpenFromMenu(veltor->ui.mn_ident, [&shown](QDialog&) {
            if (!ProgramWindows::WaitForLine()) // the labels change when the answer is in
                shown << QStringLiteral("(no answer within the patience)");
            shown << about_ident->ui.lb_zarizeni->text() << about_ident->ui.lb_verze->text();
        });
        return shown;
    }

private slots:
    void init() { program = std::make_unique<ProgramWindows>(ProgramWindows::Options{.show = false}); }

    void cleanup() { program.reset(); }

    void designTextsThenTheInstrumentsKept()
    {
        const std::unique_ptr<Simulator> sim = program->StartSimulator(1, {});
        QVERIFY(sim);
        QVERIFY(program->Start());
        QVERIFY(port->PortOpen());
        QVERIFY(about_ident->ui.lb_zarizeni->textFormat() == Qt::PlainText);
        QVERIFY(about_ident->ui.lb_verze->textFormat() == Qt::PlainText);

        const QStringList design = {QStringLiteral("Typ zařízení - neidentifikováno"),
                                    QStringLiteral("Verze zařízení - neidentifikováno")};
        sim->ToggleMute(); // the bus is silent: no instrument answers
        QCOMPARE(Identify(), design);

        sim->ToggleMute();
        const QStringList instrument = {QStringLiteral("Veltor 02"), QStringLiteral("1.07")};
        QCOMPARE(Identify(), instrument);

        QVERIFY(sim->Kill()); // the adapter is pulled
        QCOMPARE(Identify(), instrument);
    }
};

QTEST_MAIN(IdentificationTest)

#include "tst_identification.moc"
