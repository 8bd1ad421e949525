#include "simulator.h"

#include <QDeadlineTimer>
#include <QFile>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr int kPatienceMs = 10000; // generous: sanitizer builds on a busy machine
}

Simulator::Simulator(const QStringList& options)
{
    process.setProgram(QStringLiteral(VELTOR_SIM));
    process.setArguments(options);
    process.start();
    if (!process.waitForStarted(kPatienceMs))
        return;
    const QDeadlineTimer deadline(kPatienceMs);
    while (!process.canReadLine() && process.waitForReadyRead(int(deadline.remainingTime()))) {
    }
    if (process.canReadLine())
        devicePath = QString::fromLocal8Bit(process.readLine()).trimmed();
}

void EndProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(kPatienceMs)) {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(kPatienceMs);
    }
}

Simulator::~Simulator()
{
    EndProcess(process);
    if (reserved >= 0)
        ::close(reserved);
}

QString Simulator::Errors()
{
    return QString::fromLocal8Bit(process.readAllStandardError());
}

bool Simulator::Apply(const QString& settings)
{
    const QByteArray line = settings.toUtf8() + '\n';
    if (process.write(line) != line.size())
        return false;
    return process.bytesToWrite() == 0 || process.waitForBytesWritten(kPatienceMs);
}

// The signal is pending in the simulator before this returns, and a process takes its pending
// signals before it next reads the terminal.
void Simulator::ToggleMute()
{
    ::kill(pid_t(process.processId()), SIGUSR1);
}

bool Simulator::Kill()
{
    if (process.state() == QProcess::NotRunning)
        return false;
    // A pseudo-terminal's number is free again only when both of its sides are closed. A port in
    // exclusive mode refuses this open to anybody but root.
    if (reserved < 0 && !devicePath.isEmpty())
        reserved =
            ::open(QFile::encodeName(devicePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::kill(pid_t(process.processId()), SIGKILL);
    return process.waitForFinished(kPatienceMs);
}
