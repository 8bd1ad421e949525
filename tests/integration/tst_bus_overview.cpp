// The bus overview from the "Nastavení" menu against veltor-sim serving instruments at 0, 35 and
// 126, each measuring a value pinned so that its relays take known states (both alarms switch on
// above their limits, 50 and 100).

#include <QAction>
#include <QDialog>
#include <QtTest>
#include <memory>

#include "deviceprotocol.h"
#include "hlmodul.h"
#include "port.h"
#include "prehledsbernice.h"
#include "programwindows.h"

namespace
{

// A full scan: 125 silent addresses at about half a second each.
constexpr int kScanTimeoutMs = 200'000;

QStringList Rows(const TPrehledSbernice& window)
{
    QStringList rows;
    const QTableWidget& table = *window.ui.str_pristroje;
    for (int r = 0; r < table.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table.columnCount(); ++c)
            cells << table.item(r, c)->text();
        rows << cells.join(u'|');
    }
    return rows;
}

} // namespace

class BusOverviewTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;

private slots:
    void init()
    {
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
    }
    void cleanup()
    {
        program.reset();
        sim.reset();
    }

    void listsEveryInstrumentAndChoosesOne()
    {
        sim = program->StartSimulator(
            1, ProgramWindows::Addresses(0, 0) + ProgramWindows::Addresses(35, 35) +
                   ProgramWindows::Addresses(126, 126) +
                   QStringList{QStringLiteral("--set"), QStringLiteral("0:value=42.5"),
                               QStringLiteral("--set"), QStringLiteral("35:value=75"),
                               QStringLiteral("--set"), QStringLiteral("126:value=150")});
        QVERIFY(sim);
        QVERIFY(program->Start());
        QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(0));

        const int result = program->OpenFromMenu(veltor->ui.mn_prehled, [&](QDialog& dialog) {
            auto* window = qobject_cast<TPrehledSbernice*>(&dialog);
            QVERIFY(window != nullptr);
            QVERIFY(window->Scanning());
            QVERIFY(window->ui.tl_prerusit->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(!window->Scanning(), kScanTimeoutMs);
            QCOMPARE(window->ui.pb_prubeh->value(), window->ui.pb_prubeh->maximum());
            QCOMPARE(Rows(*window), (QStringList{QStringLiteral("0|Veltor 02|1.07|42.50|Vyp|Vyp"),
                                                 QStringLiteral("35|Veltor 02|1.07|75.00|Zap|Vyp"),
                                                 QStringLiteral("126|Veltor 02|1.07|150.00|Zap|Zap")}));
            // The scan leaves the chosen instrument as it was.
            QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(0));

            QTableWidget& table = *window->ui.str_pristroje;
            const QRect row = table.visualItemRect(table.item(1, 2));
            // The press of a double click is the second one: the first selects the row.
            QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, row.center());
            QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, row.center());
            QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(35));
            QCOMPARE(port->ui.cb_da->currentText(), QStringLiteral("35"));
            QCOMPARE(program->Stored(QStringLiteral("ADRESA"), QStringLiteral("DA")), QStringLiteral("35"));

            // A new scan can be stopped; it keeps what it found so far.
            window->ui.tl_najit->click();
            QVERIFY(window->Scanning());
            QTRY_VERIFY_WITH_TIMEOUT(window->scan.NextAddress() > 1, 5000);
            window->ui.tl_prerusit->click();
            QVERIFY(!window->Scanning());
            QVERIFY(!window->ui.tl_prerusit->isEnabled());
            QCOMPARE(Rows(*window), QStringList{QStringLiteral("0|Veltor 02|1.07|42.50|Vyp|Vyp")});
            QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(35));
        });
        QCOMPARE(result, int(QDialog::Rejected));
        QVERIFY(program->messages.empty());
        // The measuring cycle now asks the instrument at 35.
        program->Tick();
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("75.00"));
    }

    // The measured instrument has gone silent and is asked only every 10 s; the one chosen in the
    // overview instead is asked at the next tick, not once the old one's pause is over.
    void chosenInstrumentIsReadAtOnce()
    {
        sim = program->StartSimulator(
            1, ProgramWindows::Addresses(0, 0) + ProgramWindows::Addresses(35, 35) +
                   QStringList{QStringLiteral("--set"), QStringLiteral("0:value=42.5"),
                               QStringLiteral("--set"), QStringLiteral("35:value=75")});
        QVERIFY(sim);
        QVERIFY(program->Start());
        program->Tick();
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("42.50"));
        QVERIFY(sim->Apply(QStringLiteral("0:silent")));
        for (int i = 0; i < 3; ++i)
            program->Tick();
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Bez odezvy"));

        program->OpenFromMenu(veltor->ui.mn_prehled, [&](QDialog& dialog) {
            auto* window = qobject_cast<TPrehledSbernice*>(&dialog);
            QVERIFY(window != nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(window->scan.NextAddress() > 35, kScanTimeoutMs);
            window->ui.tl_prerusit->click();
            QCOMPARE(Rows(*window), QStringList{QStringLiteral("35|Veltor 02|1.07|75.00|Zap|Vyp")});
            window->str_pristrojeDblClick(0);
            QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(35));
        });
        program->Tick();
        QCOMPARE(veltor->ui.Panel1->text(), QStringLiteral("Spuštěno"));
        QCOMPARE(veltor->ui.PanelAdcon->text(), QStringLiteral("75.00"));
        QVERIFY(veltor->ui.PanelAdcon->isEnabled());
    }
};

QTEST_MAIN(BusOverviewTest)
#include "tst_bus_overview.moc"
