#include <QApplication>
#include <QStringList>
#include <thread>

#ifdef RK35E_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "application.h"
#include "kalibracnilist.h"
#include "protokol.h"
#include "settingsstore.h"
#include "startup.h"
#include "version.h"

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QStringLiteral(RK35E_VERSION));

    // A report from the command line opens no window and needs no display.
    if (AsksForReport(argc, argv)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        return RunReportCommand(QCoreApplication::arguments());
    }

    // So is a certificate printed again from its results file.
    if (AsksForCertificate(argc, argv)) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        return RunCertificateCommand(QCoreApplication::arguments());
    }

    // --help and --version are answered before the window system is reached, so that they work
    // without a display (over ssh, in a build).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const CommandLine early = ReadCommandLine(arguments, false); early.exitStatus)
        return *early.exitStatus;

        // The application takes the window system's own options (-platform, -style, ...) out of the
        // arguments; what is left must be ours. Meanwhile the font configuration (milliseconds of files
        // to read, which the first window waits for) is read on the side.
#ifdef RK35E_FONTCONFIG
    std::thread fonts([] { FcInit(); });
#endif
    Application application(argc, argv);
#ifdef RK35E_FONTCONFIG
    fonts.join();
#endif
    const CommandLine line = ReadCommandLine(QCoreApplication::arguments(), true);
    if (line.exitStatus)
        return *line.exitStatus;
    if (!line.settingsFile.isEmpty())
        SettingsStore::SetUserStoreFile(line.settingsFile);
    return RunProgram();
}
