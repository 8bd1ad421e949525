// Windows whose work is on the line, closed and opened again while their job waits on a silent
// veltor-sim instrument, through the real serial driver: nothing waits for the line in the window
// thread, so each window is open (and can be closed) while its job is out, an answer for a window
// that is gone goes nowhere, a reopened dialog does what it was opened for, and an end by a signal
// during a restore of parameters stops at the next exchange and tells what was written. Run under
// AddressSanitizer, a window used after it was freed ends the test.

#include <QAction>
#include <QMenuBar>
#include <QPointer>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <memory>
#include <unistd.h>

#include "about_ident.h"
#include "endsignals.h"
#include "hlmodul.h"
#include "parametrysoubor.h"
#include "parametryveltor02.h"
#include "port.h"
#include "prehledsbernice.h"
#include "programwindows.h"
#include "prohlizec.h"

namespace
{

// The windows that post jobs, each opened as the user opens it.
enum class Window { Viewer, Parameters, Port, Overview, Identification, Restore };

QAction* MenuItem(QWidget* window, const QString& text)
{
    for (QAction* action : window->findChildren<QAction*>())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

class WindowsCloseTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;
    QTemporaryDir folder;
    QString saved;
    // Requests on the wire, by the line's trace (on the worker).
    std::atomic<int> tableWrites{0};
    std::atomic<int> tableReads{0};
    std::atomic<int> acknowledgements{0};
    std::function<void()> onAcknowledgement; // on the worker, after each acknowledged write

    bool Start()
    {
        sim = program->StartSimulator(1, {QStringLiteral("--address"), QStringLiteral("5")});
        if (!sim)
            return false;
        program->Store(QStringLiteral("ADRESA"), QStringLiteral("DA"), QStringLiteral("5"));
        if (!program->Start())
            return false;
        LineProtocol::SetFrameTrace([this](bool transmitted, const std::uint8_t* bytes, std::size_t count) {
            if (transmitted && count > 9 && bytes[0] == 0x68 && bytes[7] == 2)
                ++tableWrites;
            if (transmitted && count > 9 && bytes[0] == 0x68 && bytes[6] == 0x6C && bytes[7] == 1)
                ++tableReads;
            if (!transmitted && count >= 6 && bytes[0] == 0x10 && bytes[3] == 0x00) {
                ++acknowledgements;
                if (onAcknowledgement)
                    onAcknowledgement();
            }
        });
        saved = folder.filePath(QStringLiteral("pristroj.par"));
        SetSaveDialogHandler([this](const SaveDialogRequest&) { return saved; });
        SetOpenDialogHandler([this](const OpenDialogRequest&) { return saved; });
        return true;
    }

    // Opens the window and starts its job; returns the window.
    QPointer<QWidget> Open(Window which)
    {
        switch (which) {
        case Window::Viewer: {
            TProhlizec* viewer = veltor->OpenViewer();
            MenuItem(viewer, QStringLiteral("Meze z přístroje"))->trigger();
            return viewer;
        }
        case Window::Parameters:
            veltor->ui.mn_parametry->trigger();
            break;
        case Window::Port:
            // The cycle's read is out first: the dialog shows at once all the same.
            program->now = program->now.addSecs(1);
            veltor->Timer1Timer();
            veltor->ui.ComLinka->trigger();
            break;
        case Window::Overview: {
            veltor->ui.mn_prehled->trigger();
            auto* overview = qobject_cast<TPrehledSbernice*>(ProgramWindows::ModalDialog());
            // The first probe goes out at the scan's first tick.
            if (overview == nullptr ||
                !QTest::qWaitFor([overview] { return overview->scan.Probing(); }, 5000))
                return nullptr;
            return overview;
        }
        case Window::Identification:
            veltor->ui.mn_ident->trigger();
            break;
        case Window::Restore: {
            veltor->ui.mn_nahratParametry->trigger();
            if (!QTest::qWaitFor([] { return ProgramWindows::ModalDialog() != nullptr; }, 30000))
                return nullptr;
            auto* window = qobject_cast<TParametrySoubor*>(ProgramWindows::ModalDialog());
            sim->ToggleMute(); // silent from the write on
            program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
            window->ui.tl_zapsat->click();
            return window;
        }
        }
        QCoreApplication::sendPostedEvents(); // what the dialog does once it is shown
        return ProgramWindows::ModalDialog();
    }

private slots:
    void init()
    {
        QVERIFY(folder.isValid());
        program = std::make_unique<ProgramWindows>();
        tableWrites = tableReads = acknowledgements = 0;
        onAcknowledgement = nullptr;
    }

    void cleanup()
    {
        program.reset();
        SetSaveDialogHandler(nullptr);
        SetOpenDialogHandler(nullptr);
        sim.reset();
    }

    void closedWhileItsJobWaits_data()
    {
        QTest::addColumn<Window>("window");
        QTest::addColumn<bool>("deleted");         // the window goes with closing
        QTest::addColumn<QStringList>("messages"); // what is said once the job has answered
        QTest::newRow("viewer, limits from the instrument") << Window::Viewer << true << QStringList{};
        QTest::newRow("parameter dialog") << Window::Parameters << false << QStringList{};
        QTest::newRow("port dialog") << Window::Port << false << QStringList{};
        QTest::newRow("bus overview") << Window::Overview << true << QStringList{};
        QTest::newRow("identification") << Window::Identification << false << QStringList{};
        QTest::newRow("restore of parameters")
            << Window::Restore << true
            << QStringList{QStringLiteral("Zapsat parametry ze souboru do přístroje?"),
                           QStringLiteral("Zápis parametrů do přístroje byl přerušen.\nNezapsala se žádná "
                                          "tabulka.\nNezapsány jsou tabulky: 10, 2, 3.")};
    }

    // The window is open while its job waits on the silent instrument, closes at once, and is
    // never reached by the job's answer; the cycle goes on as before, and a job of several
    // exchanges sends no further one.
    void closedWhileItsJobWaits()
    {
        QFETCH(Window, window);
        QFETCH(bool, deleted);
        QFETCH(QStringList, messages);
        QVERIFY(Start());
        veltor->Timer1.start();
        if (window == Window::Restore) {
            veltor->ui.mn_ulozitParametry->trigger();
            QVERIFY(ProgramWindows::WaitForLine());
            QVERIFY(QFile::exists(saved));
        } else {
            // A page of two tables: the second is never asked once the dialog has closed.
            FormParametry->ui.TabNotebook->setCurrentIndex(TFormParametry::SensorPage);
            QVERIFY(ProgramWindows::WaitForLine());
            sim->ToggleMute();
        }
        program->messages.clear();
        const int readsBefore = tableReads;

        const QPointer<QWidget> shown = Open(window);
        QVERIFY(!shown.isNull());
        QVERIFY(shown->isVisible());
        QVERIFY2(busLine->Outstanding() > 0, "the job is out while the window is open");
        if (window != Window::Viewer && window != Window::Identification)
            QVERIFY(!veltor->Timer1.isActive()); // the cycle waits for the dialog
        // A job of several exchanges is closed while its first one waits on the wire (the line may
        // still be busy with the cycle's read when the window opens).
        if (window == Window::Parameters)
            QTRY_VERIFY_WITH_TIMEOUT(tableReads > readsBefore, 30000);
        if (window == Window::Restore)
            QTRY_VERIFY_WITH_TIMEOUT(tableWrites > 0, 30000);
        shown->close();
        QVERIFY(!shown.isNull() && !shown->isVisible());
        QVERIFY(busLine->Outstanding() > 0);

        QVERIFY(ProgramWindows::WaitForLine());
        if (deleted)
            QTRY_VERIFY(shown.isNull());
        QStringList told;
        for (const MessageRequest& message : program->messages)
            told << message.text;
        QCOMPARE(told, messages);
        QVERIFY(veltor->Timer1.isActive());
        if (window == Window::Parameters) // table 2's read and its re-send, no read of table 3
            QCOMPARE(tableReads - readsBefore, 2);
        if (window == Window::Restore) // the first table's write and its re-send, nothing after
            QCOMPARE(tableWrites.load(), 2);
    }

    void reopenedAtOnce_data()
    {
        QTest::addColumn<Window>("window");
        QTest::newRow("parameter dialog") << Window::Parameters;
        QTest::newRow("port dialog") << Window::Port;
        QTest::newRow("identification") << Window::Identification;
        QTest::newRow("bus overview") << Window::Overview;
    }

    // Closed while its job waits and chosen again at once, the dialog opens and does what opening
    // does, once the old job is answered: the second choice is not lost.
    void reopenedAtOnce()
    {
        QFETCH(Window, window);
        QVERIFY(Start());
        QVERIFY(sim->Apply(QStringLiteral("5:silent"))); // in order with the requests, unlike a mute
        QPointer<QWidget> first = Open(window);
        QVERIFY(!first.isNull());
        QVERIFY(busLine->Outstanding() > 0);
        first->close();
        QVERIFY(sim->Apply(QStringLiteral("5:clear"))); // the instrument answers the second opening
        const QPointer<QWidget> second = Open(window);
        QVERIFY(!second.isNull());
        QVERIFY(second->isVisible());
        // The overview's scan keeps the line busy to its end; the others are done once answered.
        if (window != Window::Overview)
            QVERIFY(ProgramWindows::WaitForLine());
        switch (window) {
        case Window::Parameters:
            QCOMPARE(FormParametry->ui.EditAla1->text(), QStringLiteral("50.00"));
            QVERIFY(FormParametry->ui.ButtonZapis->isEnabled());
            break;
        case Window::Port:
            QCOMPARE(port->ui.cb_da->currentIndex(), 5);
            QVERIFY(port->ui.cb_com->isEnabled());
            QCOMPARE(port->savedDeviceAddress, 5);
            break;
        case Window::Identification:
            QCOMPARE(about_ident->ui.lb_zarizeni->text(), QStringLiteral("Veltor 02"));
            break;
        case Window::Overview: {
            auto* overview = qobject_cast<TPrehledSbernice*>(second.data());
            QVERIFY(overview != nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(overview->scan.NextAddress() > 5, 60000);
            QCOMPARE(overview->ui.str_pristroje->rowCount(), 1);
            break;
        }
        default:
            break;
        }
        second->close();
        QVERIFY(ProgramWindows::WaitForLine());
        QVERIFY(program->messages.empty());
    }

    // SIGTERM while a restore writes its tables: the write stops at the next exchange, reads
    // nothing back, and says which tables the instrument confirmed; the program then ends.
    void endSignalDuringARestore()
    {
        QVERIFY(Start());
        veltor->ui.mn_ulozitParametry->trigger();
        QVERIFY(ProgramWindows::WaitForLine());
        QVERIFY(sim->Apply(QStringLiteral("5:alarm1=75")));
        CatchEndSignals([](int) { veltor->EndBySignal(); });
        const auto release = qScopeGuard([] { ReleaseEndSignals(); });
        veltor->ui.mn_nahratParametry->trigger();
        QVERIFY(QTest::qWaitFor([] { return ProgramWindows::ModalDialog() != nullptr; }, 30000));
        auto* window = qobject_cast<TParametrySoubor*>(ProgramWindows::ModalDialog());
        QVERIFY(window != nullptr);
        program->Answer(QStringLiteral("ZÁPIS"), QMessageBox::Yes);
        program->messages.clear();
        const int readsBefore = tableReads;
        // The signal comes as the instrument confirms the first table.
        onAcknowledgement = [sent = std::make_shared<std::atomic<bool>>(false)] {
            if (!sent->exchange(true) && ::kill(::getpid(), SIGTERM) != 0)
                qFatal("SIGTERM not sent");
        };
        window->ui.tl_zapsat->click();
        QVERIFY(ProgramWindows::WaitForLine());
        onAcknowledgement = nullptr;

        QCOMPARE(acknowledgements.load(), 1);
        QCOMPARE(tableWrites.load(), 1);
        QCOMPARE(tableReads.load(), readsBefore);           // nothing read back
        QCOMPARE(program->messages.size(), std::size_t(2)); // the question, then what was written
        QCOMPARE(program->messages.back().text,
                 QStringLiteral("Zápis parametrů do přístroje byl přerušen.\nZapsány jsou tabulky: 10.\n"
                                "Nezapsány jsou tabulky: 2, 3."));
        QVERIFY(LineProtocol::ReadTable(10));
        QCOMPARE(LineProtocol::Cache().alarm1, 50.0f); // table 10 from the file is in the instrument
    }
};

QTEST_MAIN(WindowsCloseTest)
#include "tst_windows_close.moc"
