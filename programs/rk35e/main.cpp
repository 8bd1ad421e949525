#include <QStringList>

#include "application.h"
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
    if (const CommandLine early = ReadCommandLine(arguments, false); early.exitStatus)
        return *early.exitStatus;

    // The application takes the window system's own options (-platform, -style, ...) out of the
    // arguments; what is left must be ours.
    Application application(argc, argv);
    const CommandLine line = ReadCommandLine(QCoreApplication::arguments(), true);
    if (line.exitStatus)
        return *line.exitStatus;
    if (!line.settingsFile.isEmpty())
        SettingsStore::SetUserStoreFile(line.settingsFile);
    return RunProgram();
}
