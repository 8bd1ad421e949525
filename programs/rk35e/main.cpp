#include <QApplication>
#include <QStringList>
#include <thread>

#ifdef RK35E_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "application.h"
#include "commandline.h"
#include "settingsstore.h"
#include "startup.h"
#include "version.h"

int main(int argc, char* argv[])
{
    QCoreApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
    QCoreApplication::setApplicationVersion(QStringLiteral(RK35E_VERSION));

    // --help and --version are answered before the window system is reached, so that they work
    // without a display (over ssh, in a build).
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (const CommandLine early = ReadCommandLine(arguments, false); early.exitStatus) {
        return *early.exitStatus;
    } else if (early.report || early.certificate) {
        // A report or a certificate opens no window and needs no display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication application(argc, argv);
        const CommandLine line = ReadCommandLine(QCoreApplication::arguments(), true);
        if (line.exitStatus)
            return *line.exitStatus;
        if (line.certificate)
            return RunCertificate(*line.certificate);
        return line.report ? RunReport(*line.report) : 0;
    }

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
