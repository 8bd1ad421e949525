/*
 * Builds the application object first, because RunProgram creates and destroys widgets inside its
 * lifetime.
 */
#include "application.h"
#include "startup.h"
#include "version.h"

int main(int argc, char* argv[])
{
    Application application(argc, argv);
    Application::setApplicationVersion(QStringLiteral(RK35E_VERSION));
    return RunProgram();
}
