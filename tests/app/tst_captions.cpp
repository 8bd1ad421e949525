// The program on a real X server: the captions the window system shows are the windows' own texts,
// with nothing added. COM1 is a pseudo-terminal, so that start-up shows no error box; no
// instrument answers on it.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "settingsstore.h"

class CaptionsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir configDir;
    QProcess server;
    QProcess program;
    int ptyMaster = -1;
    QString display;

    // The names of all windows of the display, as the window system shows them.
    QString WindowNames() const
    {
        QProcess tree;
        tree.start(QStringLiteral("xwininfo"),
                   {QStringLiteral("-display"), display, QStringLiteral("-root"), QStringLiteral("-tree")});
        tree.waitForFinished(10000);
        return QString::fromUtf8(tree.readAllStandardOutput());
    }

private slots:
    void init()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
            QSKIP("needs Xvfb and xwininfo");
        QVERIFY(configDir.isValid());

        // Xvfb picks a free display and writes its number once it takes clients.
        server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                              QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QVERIFY(server.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(server.canReadLine() || server.state() != QProcess::Running, 30000);
        display = QLatin1Char(':') + QString::fromLatin1(server.readLine().trimmed());
        QVERIFY2(display.size() > 1, "Xvfb gave no display");

        ptyMaster = posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(ptyMaster >= 0);
        QVERIFY(grantpt(ptyMaster) == 0 && unlockpt(ptyMaster) == 0);
        SettingsStore(configDir.filePath(QStringLiteral("OrvVeltor02.INI")))
            .WriteString(QStringLiteral("DEVICES"), QStringLiteral("COM1"),
                         QString::fromLatin1(ptsname(ptyMaster)));
    }

    void cleanup()
    {
        for (QProcess* process : {&program, &server}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(10000);
            }
        }
        if (ptyMaster >= 0)
            close(ptyMaster);
        ptyMaster = -1;
    }

    void mainWindowCaption()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir.path());
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(RK35E_PROGRAM), {});
        QVERIFY(program.waitForStarted(10000));

        QTRY_VERIFY_WITH_TIMEOUT(WindowNames().contains(QStringLiteral("\"Veltor 02")), 30000);
        const QString names = WindowNames();
        QVERIFY2(names.contains(QStringLiteral("\"Veltor 02\"")), qPrintable(names));
    }
};

QTEST_GUILESS_MAIN(CaptionsTest)

#include "tst_captions.moc"
