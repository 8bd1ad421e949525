// The port window as the user meets it: opened from the main window's menu, its lists choosing the
// real serial port on the pseudo-terminals of veltor-sim, "Storno" with its question, the values
// stored on closing, the device shown beside the port list, and the scan of the bus.

#include <QAction>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

#include "deviceprotocol.h"
#include "hlmodul.h"
#include "port.h"
#include "programwindows.h"

namespace
{

constexpr int kScanPatienceMs = 240'000; // a silent bus takes 128 x 512 ms; sanitizers, a busy machine
constexpr int kShortScanPatienceMs = 60'000;

// The user picks an entry: the list changes and its handler runs, and the line answers it.
void Choose(QComboBox* list, int entry)
{
    list->setCurrentIndex(entry);
    emit list->activated(entry);
    QVERIFY(ProgramWindows::WaitForLine());
}

// A refused port's message; the reason the system gave may follow on further lines.
QString FirstLine(const QString& text)
{
    return text.section(u'\n', 0, 0);
}

} // namespace

class PortDialogTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> simA; // COM1
    std::unique_ptr<Simulator> simB; // COM2

    int OpenPortDialog(const std::function<void(QDialog&)>& whileOpen)
    {
        // The dialog shows at once; its lists take the line's address once the answer is in.
        return program->OpenFromMenu(veltor->ui.ComLinka, [&whileOpen](QDialog& dialog) {
            QVERIFY(ProgramWindows::WaitForLine());
            whileOpen(dialog);
        });
    }

    QString Device() const { return port->DevicePath(); }

    // The enabled states of the scan's table: Editing or Scanning.
    void CheckScanning(bool scanning)
    {
        const Ui::Tport& ui = port->ui;
        for (QWidget* control : {static_cast<QWidget*>(ui.cb_com), static_cast<QWidget*>(ui.cb_baudrate),
                                 static_cast<QWidget*>(ui.cb_da), static_cast<QWidget*>(ui.cb_sa),
                                 static_cast<QWidget*>(ui.tl_ok), static_cast<QWidget*>(ui.tl_cancel)})
            QVERIFY2(control->isEnabled() == !scanning, qPrintable(control->objectName()));
        QVERIFY(ui.tl_najit->isEnabled());
        QCOMPARE(ui.tl_prerusit->isEnabled(), scanning);
        QVERIFY(!ui.str_tab->isEnabled());
        QCOMPARE(port->Timer1.isActive(), scanning);
    }

    // The grid as the scan left it: the addresses given show their numbers, `star` shows "*" (none
    // for -1), every other address cell a blank.
    void CheckGrid(const QList<int>& answered, int star)
    {
        for (int address = 0; address <= 127; ++address) {
            const QString expected = address == star              ? QStringLiteral("*")
                                     : answered.contains(address) ? QString::number(address)
                                                                  : QStringLiteral(" ");
            QVERIFY2(
                port->AddressCell(address) == expected,
                qPrintable(
                    QStringLiteral("address %1 shows \"%2\"").arg(address).arg(port->AddressCell(address))));
        }
    }

    // The scan's ticks are given by the test alone: its timer runs, as the dialog starts it, but
    // comes no more within a test.
    static void TicksByHand() { port->Timer1.setInterval(24 * 60 * 60 * 1000); }

    // One tick of the scan, and the answer of the probe it sent.
    static void ScanTick()
    {
        port->Timer1Timer();
        QTRY_VERIFY_WITH_TIMEOUT(!port->scan.Probing(), kShortScanPatienceMs);
    }

    QString Cell(int row, int column) const
    {
        const QTableWidgetItem* item = port->ui.str_tab->item(row, column);
        return item != nullptr ? item->text() : QString();
    }

private slots:
    void init()
    {
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
    }

    void cleanup()
    {
        program.reset();
        simA.reset();
        simB.reset();
    }

    // "žádný port" opens nothing, also when the store names a device under COM0.
    void portZeroOpensNothing()
    {
        simA = program->StartSimulator(0, {});
        QVERIFY(simA);
        program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"), simA->DevicePath());
        program->Store(QStringLiteral("PORT"), QStringLiteral("COM"), QStringLiteral("0"));
        QVERIFY(program->Start());
        QCOMPARE(program->messages.size(), std::size_t(1));
        QCOMPARE(FirstLine(program->messages[0].text), QStringLiteral("Sériový port COM0 nelze otevřít."));
        QVERIFY(!port->PortOpen());
        QCOMPARE(port->ui.cb_com->currentIndex(), 0);

        OpenPortDialog([&](QDialog&) {
            QCOMPARE(port->ui.lb_device->text(), QStringLiteral("Zařízení: žádné"));
            Choose(port->ui.cb_com, 0);
            QVERIFY(!port->PortOpen());
            QCOMPARE(port->portNumber, 0);
            // The same device as COM1 opens.
            Choose(port->ui.cb_com, 1);
            QCOMPARE(Device(), simA->DevicePath());
            QVERIFY(LineProtocol::CheckLink());
        });
        QCOMPARE(program->messages.size(), std::size_t(1));
    }

    // Each list takes effect the moment the user picks an entry; closing stores the four values in
    // their order.
    void choicesTakeEffectAtOnce()
    {
        simA = program->StartSimulator(1, {QStringLiteral("--address"), QStringLiteral("5")});
        simB = program->StartSimulator(2, {QStringLiteral("--address"), QStringLiteral("7")});
        QVERIFY(simA && simB);
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        QVERIFY(program->Start());
        QVERIFY(LineProtocol::CheckLink());

        const int result = OpenPortDialog([&](QDialog& dialog) {
            QVERIFY(!veltor->Timer1.isActive()); // the cycle waits while the dialog is open
            Choose(port->ui.cb_da, 7);
            QCOMPARE(int(LineProtocol::GetDeviceAddress()), 7);
            QVERIFY(!LineProtocol::CheckLink()); // nobody at 7 on COM1

            Choose(port->ui.cb_com, 2);
            QCOMPARE(port->portNumber, 2);
            QCOMPARE(Device(), simB->DevicePath());
            QVERIFY(port->ui.lb_device->toolTip().endsWith(simB->DevicePath()));
            QVERIFY(LineProtocol::CheckLink());

            Choose(port->ui.cb_baudrate, port->ui.cb_baudrate->findText(QStringLiteral("19200")));
            QCOMPARE(port->baudRate, 19200);
            QCOMPARE(port->LineRate(), 19200);
            QCOMPARE(Device(), simB->DevicePath());
            QVERIFY(LineProtocol::CheckLink());

            Choose(port->ui.cb_sa, 3);
            QCOMPARE(int(LineProtocol::GetStationAddress()), 3);
            std::vector<std::uint8_t> sent;
            LineProtocol::SetFrameTrace(
                [&sent](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
                    if (transmitted)
                        sent.assign(bytes, bytes + count);
                });
            QVERIFY(LineProtocol::CheckLink());
            LineProtocol::SetFrameTrace(nullptr);
            QCOMPARE(sent.at(2), std::uint8_t(3)); // SA in the request
            QVERIFY(program->storeWrites.isEmpty());
            port->ui.tl_ok->click();
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(program->storeWrites,
                 (QStringList{"ADRESA/SA=3", "ADRESA/DA=7", "PORT/BAUDRATE=19200", "PORT/COM=2"}));
        QVERIFY(veltor->Timer1.isActive());
        QVERIFY(program->messages.empty());
    }

    // A port that does not open, or a rate with no port, is shown by the exception display; the
    // dialog stays open on "žádný port" with no port open.
    void failedChoicesLeaveNoPort()
    {
        simA = program->StartSimulator(1, {});
        QVERIFY(simA);
        program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM3"),
                       QDir::temp().filePath("ttyNowhere"));
        QVERIFY(program->Start());
        OpenPortDialog([&](QDialog& dialog) {
            Choose(port->ui.cb_com, 3);
            QCOMPARE(program->messages.size(), std::size_t(1));
            QCOMPARE(FirstLine(program->messages[0].text),
                     QStringLiteral("Sériový port COM3 nelze otevřít."));
            QCOMPARE(program->messages[0].caption, QStringLiteral("RK-35e"));
            QVERIFY(dialog.isVisible());
            QVERIFY(!port->PortOpen());
            QCOMPARE(port->portNumber, 0);
            QCOMPARE(port->ui.cb_com->currentIndex(), 0);
            QCOMPARE(port->ui.lb_device->text(), QStringLiteral("Zařízení: žádné"));

            Choose(port->ui.cb_baudrate, port->ui.cb_baudrate->findText(QStringLiteral("38400")));
            QCOMPARE(program->messages.size(), std::size_t(2));
            QCOMPARE(FirstLine(program->messages[1].text),
                     QStringLiteral("Nepodařila se reinicializace portu COM0."));
            QCOMPARE(port->baudRate, 38400);
            QVERIFY(dialog.isVisible());

            // The rate kept is used by the next port that opens.
            Choose(port->ui.cb_com, 1);
            QCOMPARE(Device(), simA->DevicePath());
            QCOMPARE(port->LineRate(), 38400);
            QVERIFY(LineProtocol::CheckLink());
        });
        QCOMPARE(program->messages.size(), std::size_t(2));
    }

    void storno_data()
    {
        QTest::addColumn<QStringList>("store"); // section, key, value, ...
        QTest::addColumn<bool>("change");       // COM 2, 19200, DA 7, SA 3 chosen in the dialog
        QTest::addColumn<bool>("savedPortGone");
        QTest::addColumn<QString>("answer");    // to the question; "" when none may come
        QTest::addColumn<QStringList>("after"); // device (A, B, none), rate, DA, SA as the program holds them
        QTest::addColumn<QStringList>("stored"); // SA, DA, BAUDRATE, COM
        QTest::addColumn<QString>("error");      // shown by the exception display
        QTest::addColumn<bool>("answers");       // the instrument at the device address answers

        const QStringList da5 = {"ADRESA", "DA", "5"};
        QTest::newRow("without changes") << da5 << false << false << "" << QStringList{"A", "9600", "5", "0"}
                                         << QStringList{"0", "5", "9600", "1"} << "" << true;
        QTest::newRow("changes kept") << da5 << true << false << "No" << QStringList{"B", "19200", "7", "3"}
                                      << QStringList{"3", "7", "19200", "2"} << "" << true;
        QTest::newRow("changes undone") << da5 << true << false << "Yes" << QStringList{"A", "9600", "5", "0"}
                                        << QStringList{"0", "5", "9600", "1"} << "" << true;
        // A station address from a hand-edited store has no list entry; it comes back as it was,
        // not as the empty list's -1. A stored broadcast address is taken as none stored (0): it is
        // never the measured address.
        QTest::newRow("undone to addresses without entries")
            << QStringList{"ADRESA", "DA", "127", "ADRESA", "SA", "200"} << true << false << "Yes"
            << QStringList{"A", "9600", "0", "200"} << QStringList{"200", "0", "9600", "1"} << "" << false;
        QTest::newRow("saved port gone")
            << da5 << true << true << "Yes" << QStringList{"none", "19200", "7", "3"}
            << QStringList{"3", "7", "19200", "1"} << "Sériový port COM1 nelze otevřít." << false;
    }

    void storno()
    {
        QFETCH(QStringList, store);
        QFETCH(bool, change);
        QFETCH(bool, savedPortGone);
        QFETCH(QString, answer);
        QFETCH(QStringList, after);
        QFETCH(QStringList, stored);
        QFETCH(QString, error);
        QFETCH(bool, answers);
        simA = program->StartSimulator(1, {QStringLiteral("--address"), QStringLiteral("5")});
        simB = program->StartSimulator(2, {QStringLiteral("--address"), QStringLiteral("7")});
        QVERIFY(simA && simB);
        const QString deviceA = simA->DevicePath();
        const QString deviceB = simB->DevicePath();
        for (qsizetype i = 0; i + 2 < store.size(); i += 3)
            program->Store(store[i], store[i + 1], store[i + 2]);
        program->Answer(QStringLiteral("Dotaz"),
                        answer == QLatin1String("Yes") ? QMessageBox::Yes : QMessageBox::No);
        QVERIFY(program->Start());

        const int result = OpenPortDialog([&](QDialog& dialog) {
            if (change) {
                Choose(port->ui.cb_com, 2);
                Choose(port->ui.cb_baudrate, port->ui.cb_baudrate->findText(QStringLiteral("19200")));
                Choose(port->ui.cb_da, 7);
                Choose(port->ui.cb_sa, 3);
                QVERIFY(LineProtocol::CheckLink());
            }
            if (savedPortGone)
                QVERIFY(simA->Kill());
            port->ui.tl_cancel->click();
            QVERIFY(ProgramWindows::WaitForLine());
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(result, int(QDialog::Rejected));

        std::vector<MessageRequest> messages = program->messages;
        if (!answer.isEmpty()) {
            QVERIFY(!messages.empty());
            QCOMPARE(messages[0].text, QStringLiteral("Byly provedeny změny v nastavení.\n"
                                                      "Opravdu se chceš vrátit k původnímu nastavení?"));
            QCOMPARE(messages[0].caption, QStringLiteral("Dotaz"));
            QCOMPARE(messages[0].icon, QMessageBox::Question);
            QCOMPARE(messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
            messages.erase(messages.begin());
        }
        QCOMPARE(messages.size(), std::size_t(error.isEmpty() ? 0 : 1));
        if (!error.isEmpty())
            QCOMPARE(FirstLine(messages[0].text), error);

        const QString device = after[0] == QLatin1String("A")   ? deviceA
                               : after[0] == QLatin1String("B") ? deviceB
                                                                : QString();
        QCOMPARE(Device(), device);
        QCOMPARE(QString::number(port->baudRate), after[1]);
        if (!device.isEmpty())
            QCOMPARE(QString::number(port->LineRate()), after[1]);
        QCOMPARE(QString::number(LineProtocol::GetDeviceAddress()), after[2]);
        QCOMPARE(QString::number(port->selectedDeviceAddress), after[2]);
        QCOMPARE(port->ui.cb_da->currentText(), after[2].toInt() <= 126 ? after[2] : QString());
        QCOMPARE(QString::number(LineProtocol::GetStationAddress()), after[3]);
        QCOMPARE(QString::number(port->selectedStationAddress), after[3]);
        QCOMPARE(program->storeWrites, (QStringList{"ADRESA/SA=" + stored[0], "ADRESA/DA=" + stored[1],
                                                    "PORT/BAUDRATE=" + stored[2], "PORT/COM=" + stored[3]}));
        // What is kept is the reference from now on; a return that failed leaves the reference.
        if (error.isEmpty())
            QVERIFY(!port->SettingsChanged());
        QCOMPARE(LineProtocol::CheckLink(), answers);
    }

    void closingStoresWithoutQuestion_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        QTest::addColumn<bool>("asked");
        QTest::newRow("OK") << "ok" << int(QDialog::Accepted) << false;
        QTest::newRow("Enter") << "enter" << int(QDialog::Accepted) << false;
        QTest::newRow("close box") << "close" << int(QDialog::Rejected) << false;
        // Esc is "Storno": it asks; kept changes are stored all the same.
        QTest::newRow("Esc") << "esc" << int(QDialog::Rejected) << true;
    }

    // "žádný port" keeps the open port in use; closing stores port 1 and the dialog's port number
    // becomes 1 while the list still shows "žádný port".
    void closingStoresWithoutQuestion()
    {
        QFETCH(QString, how);
        QFETCH(int, result);
        QFETCH(bool, asked);
        simA = program->StartSimulator(1, {QStringLiteral("--address"), QStringLiteral("5")});
        QVERIFY(simA);
        program->Answer(QStringLiteral("Dotaz"), QMessageBox::No);
        QVERIFY(program->Start());

        const int closed = OpenPortDialog([&](QDialog& dialog) {
            Choose(port->ui.cb_com, 0);
            Choose(port->ui.cb_da, 5);
            QCOMPARE(port->portNumber, 0);
            QCOMPARE(Device(), simA->DevicePath());
            QVERIFY(LineProtocol::CheckLink());
            if (how == QLatin1String("ok"))
                port->ui.tl_ok->click();
            else if (how == QLatin1String("enter"))
                QTest::keyClick(&dialog, Qt::Key_Return);
            else if (how == QLatin1String("close"))
                dialog.close();
            else
                QTest::keyClick(&dialog, Qt::Key_Escape);
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(closed, result);
        QCOMPARE(program->messages.size(), std::size_t(asked ? 1 : 0));
        QCOMPARE(program->storeWrites,
                 (QStringList{"ADRESA/SA=0", "ADRESA/DA=5", "PORT/BAUDRATE=9600", "PORT/COM=1"}));
        QCOMPARE(program->Stored(QStringLiteral("PORT"), QStringLiteral("COM")), QStringLiteral("1"));
        QCOMPARE(port->portNumber, 1);
        QCOMPARE(port->ui.cb_com->currentIndex(), 0);
        QCOMPARE(Device(), simA->DevicePath());
        QVERIFY(LineProtocol::CheckLink());
    }

    void deviceShownBesideThePortList_data()
    {
        QTest::addColumn<bool>("stableName");   // the device has an entry in the by-id folder
        QTest::addColumn<bool>("storeNamesIt"); // the store names that entry rather than the device
        QTest::newRow("device with a stable name") << true << false;
        QTest::newRow("stable name in the store") << true << true;
        QTest::newRow("device without one") << false << false;
    }

    void deviceShownBesideThePortList()
    {
        QFETCH(bool, stableName);
        QFETCH(bool, storeNamesIt);
        QTemporaryDir byId;
        QVERIFY(byId.isValid());
        // A second adapter's entry, which must not be taken for this one.
        QVERIFY(QFile::link(QStringLiteral("/dev/null"),
                            byId.filePath(QStringLiteral("usb-Other_Adapter-if00"))));
        const QString link = byId.filePath(QStringLiteral("usb-Sim_Veltor-if00-port0"));
        QStringList options;
        if (stableName)
            options << QStringLiteral("--link") << link;
        simA = program->StartSimulator(1, options);
        QVERIFY(simA);
        if (storeNamesIt)
            program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"), link);
        QVERIFY(program->Start());
        port->serialByIdFolder = byId.path();
        const QString shown = stableName ? link : simA->DevicePath();

        OpenPortDialog([&](QDialog&) {
            QVERIFY(port->PortOpen());
            QCOMPARE(port->ui.lb_device->toolTip(), shown);
            const QString text = port->ui.lb_device->text();
            QVERIFY2(text.startsWith(QStringLiteral("Zařízení: ")) && text.endsWith(shown.right(12)),
                     qPrintable(text));
        });
        QCOMPARE(StableDeviceName(simA->DevicePath(), byId.path()), stableName ? link : simA->DevicePath());
    }

    // The real timer paces the scan; between its ticks the telegram layer talks to the chosen
    // instrument.
    void fullScanOfABus()
    {
        simA = program->StartSimulator(1, {QStringLiteral("--address"), QStringLiteral("1"),
                                           QStringLiteral("--address"), QStringLiteral("35")});
        QVERIFY(simA);
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("35"));
        QVERIFY(program->Start());

        OpenPortDialog([&](QDialog& dialog) {
            QCOMPARE(Cell(0, 0), QString());
            const QString digits = QStringLiteral("0123456789ABCDEF");
            for (int i = 0; i < 16; ++i)
                QCOMPARE(Cell(0, i + 1), QStringLiteral("x") + digits[i]);
            for (int i = 0; i < 8; ++i)
                QCOMPARE(Cell(i + 1, 0), digits[i] + QStringLiteral("x"));

            port->ui.tl_najit->click();
            CheckScanning(true);
            int strayAddress = -1;
            QElapsedTimer took;
            took.start();
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    if (LineProtocol::GetDeviceAddress() != 35)
                        strayAddress = LineProtocol::GetDeviceAddress();
                    return !port->Timer1.isActive();
                }(),
                kScanPatienceMs);
            qInfo() << "full scan took" << took.elapsed() << "ms";
            QCOMPARE(strayAddress, -1);
            CheckScanning(false);
            CheckGrid({1, 35}, 127);
            QCOMPARE(Cell(1, 2), QStringLiteral("1"));   // row 0x under x1
            QCOMPARE(Cell(3, 4), QStringLiteral("35"));  // row 2x under x3
            QCOMPARE(Cell(8, 16), QStringLiteral("*"));  // row 7x under xF
            QCOMPARE(port->ui.str_tab->currentRow(), 8); // the last address probed is highlighted
            QCOMPARE(port->ui.str_tab->currentColumn(), 16);
            QCOMPARE(port->selectedDeviceAddress, 35);
            QCOMPARE(port->ui.cb_da->currentIndex(), 35);
            QVERIFY(LineProtocol::CheckLink());
            QVERIFY(dialog.isVisible());
        });
        QVERIFY(program->messages.empty());
    }

    // "Přerušit" right after address 40 went unanswered; a new scan clears the grid and starts at
    // 0, also while one runs. The ticks are given by hand.
    void interruptedAndRestartedScan()
    {
        simA = program->StartSimulator(1, ProgramWindows::Addresses(0, 39));
        QVERIFY(simA);
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("3"));
        QVERIFY(program->Start());
        const auto tick = [] {
            ScanTick();
            QCOMPARE(int(LineProtocol::GetDeviceAddress()), 3);
        };

        OpenPortDialog([&](QDialog&) {
            TicksByHand();
            port->ui.tl_najit->click();
            for (int address = 0; address <= 40 && !QTest::currentTestFailed(); ++address)
                tick();
            port->ui.tl_prerusit->click();
            CheckScanning(false);
            QList<int> answered;
            for (int address = 0; address <= 39; ++address)
                answered << address;
            CheckGrid(answered, 40);
            QCOMPARE(Cell(3, 9), QStringLiteral("*")); // row 2x under x8
            QCOMPARE(port->scan.NextAddress(), 41);

            port->ui.tl_najit->click();
            CheckScanning(true);
            CheckGrid({}, -1);
            QCOMPARE(port->scan.NextAddress(), 0);
            tick();
            tick();
            CheckGrid({0, 1}, -1);
            port->ui.tl_najit->click(); // again while scanning
            CheckScanning(true);
            CheckGrid({}, -1);
            tick();
            CheckGrid({0}, -1);
            port->ui.tl_prerusit->click();
            CheckScanning(false);
        });
    }

    // While a probe waits on a silent address the dialog goes on with its events: "Přerušit",
    // clicked then, takes effect at the next exchange. The probe on the line still fills its cell,
    // and no further address is probed, also by the tick that came meanwhile.
    void interruptWhileAProbeWaits()
    {
        simA = program->StartSimulator(1, {QStringLiteral("--set"), QStringLiteral("silent")});
        QVERIFY(simA);
        QVERIFY(program->Start());
        int requests = 0;
        LineProtocol::SetFrameTrace([&requests](bool transmitted, const std::uint8_t*, std::size_t) {
            requests += transmitted ? 1 : 0;
        });
        OpenPortDialog([&](QDialog&) {
            TicksByHand();
            port->ui.tl_najit->click();
            QString cellMeanwhile;
            QTimer::singleShot(0, port, [&] {
                cellMeanwhile = port->AddressCell(0);
                port->Timer1Timer(); // a tick of the timer, kept while the probe is out
                port->ui.tl_prerusit->click();
            });
            port->Timer1Timer();
            QTRY_VERIFY_WITH_TIMEOUT(!port->scan.Probing(), kShortScanPatienceMs);
            QCOMPARE(cellMeanwhile, QStringLiteral(" "));
            CheckScanning(false);
            CheckGrid({}, 0);
            QCOMPARE(port->scan.NextAddress(), 1);
        });
        QCOMPARE(LineProtocol::GetDeviceAddress(), std::uint8_t(0)); // every job before it has ended
        QCOMPARE(requests, 1);                                       // the link check of address 0 alone
    }

    // Instrument 5 answers 700 ms late, after the probe of address 6 has gone out: its reply is no
    // answer from 6, and no instrument appears where there is none. The ticks are given by hand,
    // one right after the other.
    void lateReplyMakesNoPhantomInstrument()
    {
        simA = program->StartSimulator(1, ProgramWindows::Addresses(0, 5));
        QVERIFY(simA);
        QVERIFY(simA->Apply(QStringLiteral("5:delay=700")));
        QVERIFY(simA->Apply(QStringLiteral("5:late")));
        QVERIFY(program->Start());

        OpenPortDialog([&](QDialog&) {
            TicksByHand();
            port->ui.tl_najit->click();
            for (int address = 0; address <= 7 && !QTest::currentTestFailed(); ++address)
                ScanTick();
            port->ui.tl_prerusit->click();
            CheckGrid({0, 1, 2, 3, 4}, 7);
        });
        QVERIFY(program->messages.empty());
    }

    // With no port every probe fails at once: one "*" wanders along and stays on the last address.
    void scanWithNoPort()
    {
        program->Store(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                       QDir::temp().filePath("ttyNowhere"));
        QVERIFY(program->Start());
        QVERIFY(!port->PortOpen());
        OpenPortDialog([&](QDialog&) {
            TicksByHand();
            port->ui.tl_najit->click();
            for (int address = 0; address <= 127; ++address) {
                ScanTick();
                CheckGrid({}, address);
                if (QTest::currentTestFailed())
                    return;
                if (address < 127)
                    CheckScanning(true);
            }
            CheckScanning(false);
        });
        QCOMPARE(program->messages.size(), std::size_t(1)); // the port at start, nothing from the scan
    }

    // The close box hides the dialog during a scan; its timer goes on and ends the scan.
    void scanRunsOnWhenClosedByTheCloseBox()
    {
        simA = program->StartSimulator(1, ProgramWindows::Addresses(0, 126));
        QVERIFY(simA);
        QVERIFY(program->Start());
        OpenPortDialog([&](QDialog& dialog) {
            const int interval = port->Timer1.interval();
            TicksByHand();
            port->ui.tl_najit->click();
            for (int address = 0; address < 120; ++address)
                ScanTick();
            port->Timer1.setInterval(interval); // from here on the timer's own ticks
            dialog.close();
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(program->storeWrites,
                 (QStringList{"ADRESA/SA=0", "ADRESA/DA=0", "PORT/BAUDRATE=9600", "PORT/COM=1"}));
        QVERIFY(port->Timer1.isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!port->Timer1.isActive(), kShortScanPatienceMs);
        QList<int> answered;
        for (int address = 0; address <= 126; ++address)
            answered << address;
        CheckGrid(answered, 127);
        CheckScanning(false);
        QCOMPARE(int(LineProtocol::GetDeviceAddress()), 0);
    }
};

QTEST_MAIN(PortDialogTest)
#include "tst_port_dialog.moc"
