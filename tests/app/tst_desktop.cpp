// The program as its users meet it: the Release build on a real X server under a window manager,
// with settings files that have mistakes in them. A fault that a sanitizer build hides (memory
// freed and used again) shows here as a crash.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdlib>

#include "settingsstore.h"
#include "xsession.h"

class DesktopTest : public QObject
{
    Q_OBJECT

private:
    XSession session;
    QTemporaryDir configDir;
    QTemporaryDir dataDir;
    QProcess program;
    int ptyMaster = -1;

    QString StorePath() const { return configDir.filePath(QStringLiteral("OrvVeltor02.INI")); }

    void StartProgram()
    {
        QProcessEnvironment environment = session.Environment();
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataDir.path());
        environment.insert(QStringLiteral("LSAN_OPTIONS"),
                           QStringLiteral("suppressions=" RK35E_LSAN_SUPPRESSIONS));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(RK35E_PROGRAM), {});
        QVERIFY(program.waitForStarted(10000));
    }

    // Lines of a text file, or none when it cannot be read.
    static QStringList FileLines(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    }

    QString MainWindow() const
    {
        const QStringList windows = session.Windows(QStringLiteral("Veltor 02"));
        return windows.isEmpty() ? QString() : windows.first();
    }

    // Closes the program through its menu, as a user would: "Soubor", "Konec". A record that
    // asks for a file name is not saved.
    void CloseByMenu(const QString& window)
    {
        QVERIFY(session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}));
        QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("alt+s")}));
        QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("k")}));
        QDeadlineTimer deadline(30000);
        while (program.state() == QProcess::Running && !deadline.hasExpired()) {
            for (const QString& dialog : session.Windows(QStringLiteral("Uložit jako"))) {
                session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
                session.Run({QStringLiteral("key"), QStringLiteral("Escape")});
            }
            program.waitForFinished(200);
        }
        QCOMPARE(program.state(), QProcess::NotRunning);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
    }

private slots:
    void initTestCase()
    {
        const QString missing = XSession::Missing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("needs ") + missing));
        QString error;
        QVERIFY2(session.Start(&error), qPrintable(error));
        ptyMaster = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(ptyMaster >= 0);
        QVERIFY(grantpt(ptyMaster) == 0 && unlockpt(ptyMaster) == 0);
    }

    void cleanupTestCase()
    {
        if (ptyMaster >= 0)
            close(ptyMaster);
    }

    void init()
    {
        QVERIFY(configDir.isValid());
        QFile::remove(StorePath());
        // COM1 is a pseudo-terminal that nobody answers on, as a line without an instrument: the
        // port opens, so start-up has nothing to report.
        SettingsStore(StorePath())
            .WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                         QString::fromLatin1(ptsname(ptyMaster)));
    }

    void cleanup()
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }

    // A desktop logout, a service manager's stop or Ctrl+C in the terminal ends the program by a
    // signal. It ends as "Konec" does, without asking: the settings are saved and their lock
    // released; a record bound to a file is saved to it; a record bound to no file is kept in the
    // data folder, and the next start says where.
    void endBySignal_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("bound");
        QTest::newRow("SIGTERM, record bound to no file") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP, record bound to no file") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, record bound to a file") << int(SIGTERM) << true;
        QTest::newRow("SIGINT, record bound to a file") << int(SIGINT) << true;
    }

    void endBySignal()
    {
        QFETCH(int, signal);
        QFETCH(bool, bound);
        QVERIFY(dataDir.isValid());
        QDir keptFolder(dataDir.filePath(QStringLiteral("RK-35e")));
        QVERIFY(keptFolder.removeRecursively());
        const QString recordPath = dataDir.filePath(QStringLiteral("mereni.txt"));
        QFile::remove(recordPath);
        // A value line every second; nobody answers on COM1, so demo values come.
        SettingsStore(StorePath()).WriteInteger(QStringLiteral("TIME"), QStringLiteral("Rychlost"), 1);
        StartProgram();
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow().isEmpty(), 30000);
        const QString window = MainWindow();

        int linesSavedByHand = 0;
        if (bound) {
            QVERIFY(session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}));
            QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("alt+s")}));
            QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("a")}));
            QTRY_VERIFY_WITH_TIMEOUT(!session.Windows(QStringLiteral("Uložit jako")).isEmpty(), 20000);
            const QString dialog = session.Windows(QStringLiteral("Uložit jako")).first();
            QVERIFY(session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog}));
            QVERIFY(session.Run({QStringLiteral("type"), recordPath}));
            QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("Return")}));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(recordPath), 20000);
            linesSavedByHand = static_cast<int>(FileLines(recordPath).size());
        }
        // A few more value lines than the hand-made save holds.
        QTest::qWait(3500);
        QVERIFY(::kill(static_cast<pid_t>(program.processId()), signal) == 0);
        QVERIFY(program.waitForFinished(20000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        QVERIFY2(!QFileInfo::exists(StorePath() + QStringLiteral(".lock")), "the settings' lock was left");
        const QString kept = SettingsStore(StorePath())
                                 .ReadString(QStringLiteral("ZAZNAM"), QStringLiteral("KOPIE"), QString());
        QVERIFY2(
            SettingsStore(StorePath()).ReadInteger(QStringLiteral("DESKTOP"), QStringLiteral("Width"), 0) > 0,
            "the settings were not saved");
        const QStringList copies = keptFolder.entryList(QDir::Files);
        if (bound) {
            // Header line and the value lines up to the signal, more than the save by hand held.
            const int lines = static_cast<int>(FileLines(recordPath).size());
            QVERIFY2(lines >= linesSavedByHand + 2,
                     qPrintable(QStringLiteral("%1 lines at the signal, %2 at the save by hand")
                                    .arg(lines)
                                    .arg(linesSavedByHand)));
            QVERIFY2(copies.isEmpty(), "a copy was kept of a record that was saved");
            QVERIFY(kept.isEmpty());
            return;
        }
        QCOMPARE(copies.size(), 1);
        const QString copy = keptFolder.filePath(copies.first());
        QCOMPARE(kept, copy);
        QVERIFY2(FileLines(copy).size() >= 3, "the kept record lacks its value lines");

        // The next start names the copy once.
        StartProgram();
        QTRY_VERIFY_WITH_TIMEOUT(!session.Windows(QStringLiteral("Uložení záznamu")).isEmpty(), 30000);
        const QString box = session.Windows(QStringLiteral("Uložení záznamu")).first();
        QVERIFY(session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box}));
        QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(session.Windows(QStringLiteral("Uložení záznamu")).isEmpty(), 10000);
        CloseByMenu(MainWindow());
        QCOMPARE(SettingsStore(StorePath())
                     .ReadString(QStringLiteral("ZAZNAM"), QStringLiteral("KOPIE"), QStringLiteral("-")),
                 QString());
    }

    // A graph range that is no number used to raise while the window was being shown; the box
    // that reported it ran its own event loop inside the showing, and pressing OK crashed the
    // program. Such a text now counts as missing.
    // A technician starts the program with the adapter pulled: the port's message is answered
    // while the measurement cycle would run, and the program goes on without a port.
    void portThatDoesNotOpen()
    {
        SettingsStore(StorePath())
            .WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                         dataDir.filePath(QStringLiteral("ttyUSB9")));
        StartProgram();
        QTRY_VERIFY_WITH_TIMEOUT(!session.Windows(QStringLiteral("RK-35e")).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow().isEmpty(), 30000);
        // Seconds go by with the message open: ticks of the cycle come and go meanwhile.
        QTest::qWait(2500);
        QCOMPARE(program.state(), QProcess::Running);
        const QString box = session.Windows(QStringLiteral("RK-35e")).first();
        QVERIFY(session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box}));
        QVERIFY(session.Run({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_VERIFY_WITH_TIMEOUT(session.Windows(QStringLiteral("RK-35e")).isEmpty(), 10000);
        QTest::qWait(1500);
        QCOMPARE(program.state(), QProcess::Running);
        CloseByMenu(MainWindow());
    }

    void rangeThatIsNoNumber_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("letters") << "MIN" << QByteArray("abc");
        QTest::newRow("empty") << "MIN" << QByteArray("");
        QTest::newRow("hexadecimal") << "MAX" << QByteArray("0x10");
        QTest::newRow("minus infinity") << "MIN" << QByteArray("-inf");
        QTest::newRow("binary junk") << "MAX" << QByteArray("\x01\xff\x7f\x80", 4);
    }

    void rangeThatIsNoNumber()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, text);
        {
            QFile store(StorePath());
            QVERIFY(store.open(QIODevice::Append));
            store.write("[ROZSAH]\n" + key.toLatin1() + "=" + text + "\n");
        }
        StartProgram();

        // Answer whatever error box comes, as the user would (before the main window shows, or
        // after), and see the program go on.
        bool boxShown = false;
        QString window;
        QDeadlineTimer deadline(60000);
        QDeadlineTimer settled(QDeadlineTimer::Forever);
        while (!deadline.hasExpired() && !settled.hasExpired() && program.state() == QProcess::Running) {
            for (const QString& box : session.Windows(QStringLiteral("RK-35e"))) {
                boxShown = true;
                session.Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), box});
                session.Run({QStringLiteral("key"), QStringLiteral("Return")});
            }
            if (window.isEmpty()) {
                window = MainWindow();
                if (!window.isEmpty())
                    settled.setRemainingTime(3000);
            }
            program.waitForFinished(100);
        }
        QVERIFY2(!window.isEmpty() || program.state() != QProcess::Running, "the main window did not show");
        QVERIFY2(program.state() == QProcess::Running, "the program ended after its start-up");
        QVERIFY2(!boxShown, "an error box came at start-up");
        CloseByMenu(window);

        // The text was taken as missing, so it is not written back: the default stands.
        SettingsStore store(StorePath());
        QCOMPARE(store.ReadString(QStringLiteral("ROZSAH"), key, QString()),
                 key == QLatin1String("MIN") ? QStringLiteral("0") : QStringLiteral("200"));
    }

    // Under a window manager the stored placement is the window's outer bounds, its frame included,
    // both as it is read at start-up and as it is written at closing.
    void placementIsTheOuterBounds()
    {
        {
            SettingsStore store(StorePath());
            store.WriteInteger(QStringLiteral("DESKTOP"), QStringLiteral("Left"), 50);
            store.WriteInteger(QStringLiteral("DESKTOP"), QStringLiteral("Top"), 40);
            store.WriteInteger(QStringLiteral("DESKTOP"), QStringLiteral("Width"), 700);
            store.WriteInteger(QStringLiteral("DESKTOP"), QStringLiteral("Height"), 500);
        }
        StartProgram();
        QTRY_VERIFY_WITH_TIMEOUT(!MainWindow().isEmpty(), 30000);
        const QString window = MainWindow();
        int x = 0, y = 0, width = 0, height = 0;
        QTRY_VERIFY_WITH_TIMEOUT(session.FrameGeometry(window, &x, &y, &width, &height) &&
                                     QSize(width, height) == QSize(700, 500),
                                 10000);
        // twm puts the frame's border just outside the place asked for.
        QVERIFY2(std::abs(x - 50) <= 2 && std::abs(y - 40) <= 2,
                 qPrintable(QStringLiteral("frame at %1, %2").arg(x).arg(y)));
        CloseByMenu(window);
        SettingsStore store(StorePath());
        QCOMPARE(QRect(store.ReadInteger(QStringLiteral("DESKTOP"), QStringLiteral("Left"), 0),
                       store.ReadInteger(QStringLiteral("DESKTOP"), QStringLiteral("Top"), 0),
                       store.ReadInteger(QStringLiteral("DESKTOP"), QStringLiteral("Width"), 0),
                       store.ReadInteger(QStringLiteral("DESKTOP"), QStringLiteral("Height"), 0)),
                 QRect(50, 40, 700, 500));
    }
};

QTEST_GUILESS_MAIN(DesktopTest)

#include "tst_desktop.moc"
