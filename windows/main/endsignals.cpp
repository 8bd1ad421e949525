/*
 * Carries end signals from the asynchronous signal handler into the Qt message loop. OnEndSignal
 * writes the signal's number into a socket pair, the notifier wakes the loop, and TakeSignals
 * restores the default actions before it calls the stored handler.
 */
#include "endsignals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcEndSignals, "rk35e.signals", QtWarningMsg)

namespace
{

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

int signalPipe[2] = {-1, -1}; // the handler writes the signal's number, the message loop reads it
std::unique_ptr<QSocketNotifier> notifier;
std::function<void(int)> onSignal;

void OnEndSignal(int signal)
{
    // Only write() is called here because little else is allowed in a signal handler; errno is put
    // back so that the interrupted code does not see a changed value.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

void TakeSignals()
{
    unsigned char numbers[16];
    const ssize_t got = ::read(signalPipe[0], numbers, sizeof numbers);
    if (got <= 0)
        return;
    // One ending is enough, whatever came: the first signal decides.
    ReleaseEndSignals();
    qCWarning(lcEndSignals) << "ending on signal" << numbers[0];
    if (onSignal)
        onSignal(numbers[0]);
}

} // namespace

void CatchEndSignals(std::function<void(int signal)> handler)
{
    onSignal = std::move(handler);
    if (signalPipe[0] < 0) {
        // Non-blocking, so a full buffer cannot hang the signal handler nor an empty one the
        // message loop. The pair is made once; a later call only replaces the handler.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
            qCWarning(lcEndSignals) << "no channel for signals; they end the program at once";
            return;
        }
        notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [] { TakeSignals(); });
    }
    struct sigaction action {
    };
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kEndSignals)
        ::sigaction(signal, &action, nullptr);
}

void ReleaseEndSignals()
{
    for (const int signal : kEndSignals)
        std::signal(signal, SIG_DFL);
}
