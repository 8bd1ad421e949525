// The program's command line, run as the real program: --help (listing every option) and --version
// answered without a window system, refusals with status 2, and --settings taking the place of the
// user's store.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "settingsstore.h"
#include "version.h"

namespace
{

struct Run {
    int status = -1;
    QString out;
    QString err;
};

// A pseudo-terminal whose device the program is given as COM1; the test reads what it sends.
class Pty
{
public:
    Pty() : master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
            close(master);
            master = -1;
        }
    }
    ~Pty()
    {
        if (master >= 0)
            close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool IsValid() const { return master >= 0; }
    QString DevicePath() const { return QString::fromLatin1(ptsname(master)); }

    // Everything received so far.
    const QByteArray& Received()
    {
        char buffer[256];
        for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
        return received;
    }

private:
    int master;
    QByteArray received;
};

void StoreAddresses(const QString& iniPath, const QString& device, int deviceAddress, int stationAddress)
{
    SettingsStore store(iniPath);
    store.WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"), device);
    store.WriteInteger(QStringLiteral("PORT"), QStringLiteral("COM"), 1);
    store.WriteInteger(QStringLiteral("ADRESA"), QStringLiteral("DA"), deviceAddress);
    store.WriteInteger(QStringLiteral("ADRESA"), QStringLiteral("SA"), stationAddress);
}

} // namespace

class CommandLineTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home; // the user's own configuration folder for every run
    QTemporaryDir runtime;
    QProcess program;

    QProcessEnvironment Environment(const QString& platform) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (platform.isEmpty())
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        else
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
        // Qt warns on the error output when the session has no runtime folder.
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        return environment;
    }

    // Runs the program to its end; a program that does not end within the time fails the test.
    Run RunToEnd(const QStringList& arguments, const QString& platform)
    {
        program.setProcessEnvironment(Environment(platform));
        program.start(QStringLiteral(RK35E_PROGRAM), arguments);
        Run run;
        if (!program.waitForStarted(10000) || !program.waitForFinished(60000))
            return run;
        run.status = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        run.out = QString::fromLocal8Bit(program.readAllStandardOutput());
        run.err = QString::fromLocal8Bit(program.readAllStandardError());
        return run;
    }

private slots:
    void initTestCase() { QVERIFY(home.isValid() && runtime.isValid()); }

    void cleanup()
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }

    void answered_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("expected");
        // A platform that does not exist: the answer must come before any window system is needed.
        const QString none = QStringLiteral("no-such-platform");
        const QString version = QStringLiteral("RK-35e " RK35E_VERSION "\n");
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << none << version;
        QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << none << version;
        QTest::newRow("version after --settings")
            << QStringList{QStringLiteral("--settings"), QStringLiteral("x.ini"), QStringLiteral("--version")}
            << none << version;
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << none << QString();
        QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << none << QString();
        // The report's options are the program's own: help is help beside them too.
        QTest::newRow("--help after --report")
            << QStringList{QStringLiteral("--report"), QStringLiteral("x.csv"), QStringLiteral("--help")}
            << none << QString();
        // The window system's own options are taken by the application, not refused.
        QTest::newRow("-platform offscreen --version")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"),
                           QStringLiteral("--version")}
            << QString() << version;
    }

    void answered()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, platform);
        QFETCH(QString, expected);
        const Run run = RunToEnd(arguments, platform);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QCOMPARE(run.err, QString());
        if (!expected.isEmpty()) {
            QCOMPARE(run.out, expected);
        } else {
            QVERIFY2(run.out.startsWith(QStringLiteral("Usage: rk35e [options]\n")), qPrintable(run.out));
            for (const char* option :
                 {"-h, --help", "-v, --version", "--settings <FILE>", "--report <RECORD>", "--out <FILE>",
                  "--instrument <BUS:ADDRESS>", "--from <TIME>", "--to <TIME>", "--parameters <FILE>",
                  "--alarm1 <V>", "--hysteresis1 <V>", "--alarm2 <V>", "--hysteresis2 <V>", "--place <TEXT>",
                  "--technician <TEXT>", "--certificate <RESULTS>"})
                QVERIFY2(run.out.contains(QLatin1String(option)), option);
        }
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unknown long option")
            << QStringList{QStringLiteral("--bogus")} << QStringLiteral("neznámý přepínač \"bogus\"");
        QTest::newRow("unknown short option")
            << QStringList{QStringLiteral("-x")} << QStringLiteral("neznámý přepínač \"x\"");
        QTest::newRow("unknown option after a good one")
            << QStringList{QStringLiteral("--settings"), QStringLiteral("a.ini"), QStringLiteral("--sett")}
            << QStringLiteral("neznámý přepínač \"sett\"");
        QTest::newRow("--settings without its file")
            << QStringList{QStringLiteral("--settings")}
            << QStringLiteral("za přepínačem --settings chybí hodnota");
        QTest::newRow("an argument that is no option")
            << QStringList{QStringLiteral("COM1")} << QStringLiteral("nečekaný argument \"COM1\"");
        // A refusal wins over --help: the user learns what was wrong first.
        QTest::newRow("unknown option with --help")
            << QStringList{QStringLiteral("--help"), QStringLiteral("--bogus")}
            << QStringLiteral("neznámý přepínač \"bogus\"");
    }

    void refused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const Run run = RunToEnd(arguments, QStringLiteral("offscreen"));
        QCOMPARE(run.status, 2);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.err, QStringLiteral("rk35e: %1\nPřepínače vypíše 'rk35e --help'.\n").arg(reason));
    }

    // The program opens the port and addresses of the file named on the command line; the user's
    // own store names another device, which must stay silent.
    void settingsFile_data()
    {
        QTest::addColumn<bool>("relative");
        QTest::newRow("absolute path") << false;
        QTest::newRow("path relative to the working folder") << true;
    }

    void settingsFile()
    {
        QFETCH(bool, relative);
        Pty chosen;
        Pty users;
        QVERIFY(chosen.IsValid() && users.IsValid());
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString file = work.filePath(QStringLiteral("station 7.ini"));
        StoreAddresses(file, chosen.DevicePath(), 21, 3);
        StoreAddresses(home.filePath(QStringLiteral("OrvVeltor02.INI")), users.DevicePath(), 9, 0);

        program.setProcessEnvironment(Environment(QStringLiteral("offscreen")));
        program.setWorkingDirectory(work.path());
        program.start(QStringLiteral(RK35E_PROGRAM),
                      {QStringLiteral("--settings"), relative ? QStringLiteral("station 7.ini") : file});
        QVERIFY(program.waitForStarted(10000));

        // The first measurement request: 68 04 04 68 DA SA 6C 03 FCS 16.
        QTRY_VERIFY_WITH_TIMEOUT(chosen.Received().size() >= 10 || program.state() != QProcess::Running,
                                 30000);
        const QByteArray request = chosen.Received();
        QVERIFY2(request.size() >= 10, qPrintable(program.readAllStandardError()));
        QCOMPARE(quint8(request[4]), quint8(21));
        QCOMPARE(quint8(request[5]), quint8(3));
        QCOMPARE(quint8(request[7]), quint8(3));
        QCOMPARE(users.Received(), QByteArray());
    }

    // A named pipe given as the settings file: the program runs its cycle with the defaults
    // instead of waiting before any window for someone to write into the pipe.
    void settingsFileThatIsAPipe()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString pipe = work.filePath(QStringLiteral("f.ini"));
        QVERIFY(mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
        QProcessEnvironment environment = Environment(QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("rk35e.app.cycle.debug=true"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(work.path());
        program.start(QStringLiteral(RK35E_PROGRAM), {QStringLiteral("--settings"), pipe});
        QVERIFY(program.waitForStarted(10000));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += program.readAllStandardError()).contains("rk35e.app.cycle: no answer") ||
                program.state() != QProcess::Running,
            30000);
        QVERIFY2(program.state() == QProcess::Running, err.constData());
        QVERIFY2(err.contains("is not a regular file"), err.constData());
        QVERIFY(QFileInfo(pipe).isFile() == false && QFileInfo::exists(pipe));
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)

#include "tst_commandline.moc"
