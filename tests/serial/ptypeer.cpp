#include "ptypeer.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

// termios2 reports any rate, the custom ones included; it cannot share a unit with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

using namespace std::chrono;

PtyPeer::PtyPeer()
{
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slavePath = QString::fromLocal8Bit(::ptsname(master));
}

PtyPeer::~PtyPeer()
{
    Close();
    if (reserved >= 0)
        ::close(reserved);
}

// A pseudo-terminal's number is free again only when both of its sides are closed. A port in
// exclusive mode refuses this open to anybody but root; the number is then held by the port only
// until it notices the hang-up.
void PtyPeer::Close()
{
    if (master < 0)
        return;
    if (reserved < 0)
        reserved = ::open(slavePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::close(master);
    master = -1;
}

void PtyPeer::Write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(master, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("pseudo-terminal write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string PtyPeer::Read(std::size_t n, milliseconds timeout)
{
    std::string got;
    const auto deadline = steady_clock::now() + timeout;
    while (got.size() < n) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[512];
        const ssize_t r = ::read(master, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(r));
    }
    return got;
}

long PtyPeer::SlaveSpeed() const
{
    // On the master, the terminal ioctls answer for the slave.
    termios2 settings{};
    if (::ioctl(master, TCGETS2, &settings) != 0)
        return -1;
    return static_cast<long>(settings.c_ospeed);
}
