// The communication monitor opened from the menu of the whole program, with veltor-sim on the
// real serial port: the cycle's telegrams listed and told, each fault of the simulator shown as
// its mark, pause, clear, copy and save, the last 10 000 entries kept, and nothing traced once it
// is closed.

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "deviceprotocol.h"
#include "hlmodul.h"
#include "monitor.h"
#include "port.h"
#include "programwindows.h"

namespace
{

// While this is null, CaptureFrameLog passes everything on to the previous handler.
QStringList* frameLog = nullptr;
QtMessageHandler previousHandler = nullptr;

// Qt takes a plain function as message handler, with no room for captured state, so the log and
// the previous handler are file-level variables.
void CaptureFrameLog(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (frameLog != nullptr && context.category != nullptr &&
        QLatin1String(context.category) == QLatin1String("rk35e.protocol"))
        frameLog->append(text);
    else if (previousHandler != nullptr)
        previousHandler(type, context, text);
}

} // namespace

class MonitorTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ProgramWindows> program;
    std::unique_ptr<Simulator> sim;
    QTemporaryDir filesDir;

    // Opens the monitor last, so the telegrams exchanged during start-up are not in its list and
    // the tests can count entries from zero.
    bool StartWithMonitor()
    {
        sim = program->StartSimulator(1, {QStringLiteral("--set"), QStringLiteral("value=42")});
        if (!sim || !program->Start())
            return false;
        veltor->ui.mn_monitor->trigger();
        return veltor->monitor && veltor->monitor->isVisible();
    }

    static QStringList Entries()
    {
        // One string per entry; the empty piece after a final line break is dropped, so the size
        // can be compared with EntryCount().
        return veltor->monitor->Text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    // Qt Test runs this before each test function and each data row, so neither entries nor a
    // simulator fault carry over from one to the next.
    void init()
    {
        QVERIFY(filesDir.isValid());
        program = std::make_unique<ProgramWindows>(
            ProgramWindows::Options{.cycleRunning = true, .keepStartMessages = true});
    }

    void cleanup()
    {
        // The program goes before the simulator, so its windows are destroyed while the device
        // they talk to still exists.
        program.reset();
        sim.reset();
        // pauseClearCopySave installs a handler that refers to a local path. Dropping it here also
        // covers a test that returned early on a failed check.
        SetSaveDialogHandler(nullptr);
    }

    // One tick of the cycle: its request, then what each read brought, marked as the fault makes it.
    void faultShowsAsItsMark_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("told"); // every entry after the request, in order
        // The length 04 counts DA, SA, FC and the code 03; the checksum is the sum of those four,
        // 00 + 00 + 6C + 03 = 6F.
        const QString request =
            QStringLiteral("→ 68 04 04 68 00 00 6C 03 6F 16 | SD2 DA 0 SA 0 FC 6C: měřená hodnota");
        const QString timeOut = QStringLiteral("← -- | !! bez odpovědi");
        // The four bytes 42 28 00 00 are the float 42, high byte first, and the data bytes add up
        // to the checksum: 08 + 42 + 28 = 72.
        QTest::newRow("none") << "checksum=off"
                              << QStringList{
                                     request,
                                     "← 68 08 08 68 00 00 08 42 28 00 00 00 72 16 | SD2 DA 0 SA 0 FC 08: "
                                     "hodnota 42, relé 1 vyp, relé 2 vyp"};
        // The checksum arrives as 73 instead of 72. The request is not repeated here: one more
        // read follows, and it runs out of time.
        QTest::newRow("bad checksum") << "checksum"
                                      << QStringList{request,
                                                     "← 68 08 08 68 00 00 08 42 28 00 00 00 73 16 | !! "
                                                     "chybný kontrolní součet | SD2 DA 0 SA 0 FC 08",
                                                     timeOut};
        // The last two bytes, checksum and end mark, are cut off, leaving 12 of 14. This time the
        // request is sent again, so the list has two pairs.
        QTest::newRow("short")
            << "short"
            << QStringList{request,
                           "← 68 08 08 68 00 00 08 42 28 00 00 00 | !! krátká odpověď, 12 z 14 B | "
                           "SD2 DA 0 SA 0 FC 08",
                           request,
                           "← 68 08 08 68 00 00 08 42 28 00 00 00 | !! krátká odpověď, 12 z 14 B | "
                           "SD2 DA 0 SA 0 FC 08"};
        QTest::newRow("silent") << "silent" << QStringList{request, timeOut, request, timeOut};
        // Two extra bytes in front push the reply along: the 14-byte read takes 00 FF and the
        // first 12 bytes of the frame, and the remaining 72 16 turn up as a short reply of their
        // own.
        QTest::newRow("stray bytes")
            << "stray"
            << QStringList{request, "← 00 FF 68 08 08 68 00 00 08 42 28 00 00 00 | !! chybný počáteční znak",
                           "← 72 16 | !! krátká odpověď, 2 z 14 B"};
    }

    void faultShowsAsItsMark()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, told);
        QVERIFY(StartWithMonitor());
        // Applied only once the program is up, so start-up itself talks to a healthy instrument.
        QVERIFY(sim->Apply(QStringLiteral("all:") + fault));
        program->Tick();

        // The time of an entry differs from run to run, so its form is checked and then cut off
        // before the texts are compared.
        const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
        QStringList entries = Entries();
        for (QString& entry : entries) {
            QVERIFY2(time.match(entry).hasMatch(), qPrintable(entry));
            entry.remove(time);
        }
        QCOMPARE(entries, told);
        QCOMPARE(veltor->monitor->EntryCount(), told.size());
    }

    void pauseClearCopySave()
    {
        QVERIFY(StartWithMonitor());
        Tmonitor& monitor = *veltor->monitor;
        program->Tick();
        // One undisturbed tick gives two entries, the request and its reply.
        QCOMPARE(monitor.EntryCount(), 2);

        monitor.ui.tl_pauza->click();
        program->Tick();
        QCOMPARE(monitor.EntryCount(), 2);
        monitor.ui.tl_pauza->click();
        // Resuming adds a single entry that counts the request and reply missed during the pause.
        QCOMPARE(Entries().last(), QStringLiteral("… pozastaveno, vynechané telegramy: 2"));
        program->Tick();
        // Two from the first tick, one pause mark and two from this tick: 2 + 1 + 2 = 5.
        QCOMPARE(monitor.EntryCount(), 5);
        QVERIFY2(Entries().last().contains(QLatin1String("hodnota 42")), qPrintable(Entries().last()));

        monitor.ui.tl_kopirovat->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), monitor.Text());

        const QString path = filesDir.filePath(QStringLiteral("monitor.txt"));
        SetSaveDialogHandler([&path](const SaveDialogRequest&) { return path; });
        monitor.ui.tl_ulozit->click();
        QFile saved(path);
        // Opened without the text flag, so the line ends are seen exactly as they were written.
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        QCOMPARE(bytes.count("\r\n"), 5);
        QCOMPARE(QString::fromUtf8(bytes).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts), Entries());

        monitor.ui.tl_smazat->click();
        QCOMPARE(monitor.EntryCount(), 0);
        QVERIFY(program->messages.empty());
    }

    void keepsTheLastEntries()
    {
        QVERIFY(StartWithMonitor());
        Tmonitor& monitor = *veltor->monitor;
        const int extra = 5;
        // Each record carries its own number in two bytes, high byte first, which shows which ones
        // were dropped. With 10 000 kept, the numbers run from 0 to 10004 and the oldest five, 0
        // to 4, must be gone, so the list starts at 00 05.
        for (int i = 0; i < Tmonitor::kKeptEntries + extra; ++i) {
            const std::uint8_t bytes[] = {std::uint8_t(i >> 8), std::uint8_t(i)};
            monitor.Record(true, bytes, sizeof bytes);
        }
        QCOMPARE(monitor.EntryCount(), Tmonitor::kKeptEntries);
        const QStringList entries = Entries();
        QVERIFY2(entries.first().contains(QStringLiteral("→ 00 05 |")), qPrintable(entries.first()));
        QVERIFY2(entries.last().contains(QStringLiteral("→ 27 14 |")), qPrintable(entries.last())); // 10004
    }

    // Closed, the monitor takes nothing, and the telegram layer has nothing to call.
    void closedMonitorIsNotReached()
    {
        QVERIFY(StartWithMonitor());
        QVERIFY(LineProtocol::FrameTraceInstalled());
        program->Tick();
        veltor->monitor->ui.tl_zavrit->click();
        QVERIFY(!veltor->monitor->isVisible());
        QVERIFY(!LineProtocol::FrameTraceInstalled());
        program->Tick();
        // Still the two entries of the first tick. The closed window is only hidden, so its list
        // can be read here and continues after reopening.
        QCOMPARE(veltor->monitor->EntryCount(), 2);

        veltor->ui.mn_monitor->trigger(); // open again: the list is kept and goes on
        program->Tick();
        QCOMPARE(veltor->monitor->EntryCount(), 4);
    }

    // The frame dump and the monitor take the same frames, each whether or not the other listens.
    void frameDumpBesideTheMonitor()
    {
        QStringList log;
        frameLog = &log;
        previousHandler = qInstallMessageHandler(CaptureFrameLog);
        // Set up before the first check, because a failing QVERIFY returns from the function at
        // once and would leave frameLog pointing at the destroyed local list.
        const auto restore = qScopeGuard([] {
            QLoggingCategory::setFilterRules(QString());
            qInstallMessageHandler(previousHandler);
            frameLog = nullptr;
        });
        QVERIFY(StartWithMonitor());
        // Switched on after start-up, so the log begins with the tick below, one line for each of
        // its two frames.
        QLoggingCategory::setFilterRules(QStringLiteral("rk35e.protocol.debug=true"));
        program->Tick();
        QCOMPARE(log.size(), 2);
        QCOMPARE(veltor->monitor->EntryCount(), 2);

        // With the monitor closed only the dump grows, from 2 to 4 lines.
        veltor->monitor->close();
        program->Tick();
        QCOMPARE(log.size(), 4);
        QCOMPARE(veltor->monitor->EntryCount(), 2);

        veltor->ui.mn_monitor->trigger();
        // The reverse case: the dump is off and stays at 4 lines, while the reopened monitor goes
        // from 2 to 4 entries.
        QLoggingCategory::setFilterRules(QString());
        program->Tick();
        QCOMPARE(log.size(), 4);
        QCOMPARE(veltor->monitor->EntryCount(), 4);
    }
};

QTEST_MAIN(MonitorTest)

#include "tst_monitor.moc"
