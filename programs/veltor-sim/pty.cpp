#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace
{

[[noreturn]] void Fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

Pty::Pty()
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        Fail("posix_openpt");
    try {
        if (grantpt(master) != 0)
            Fail("grantpt");
        if (unlockpt(master) != 0)
            Fail("unlockpt");
        char name[256];
        if (ptsname_r(master, name, sizeof name) != 0)
            Fail("ptsname_r");
        slavePath = name;

        // The settings belong to the slave side: raw, so that no reply is echoed back as a
        // request. A pseudo-terminal carries no parity; the kernel keeps it at 8 bits, none.
        termios tio{};
        if (tcgetattr(master, &tio) != 0)
            Fail("tcgetattr");
        cfmakeraw(&tio);
        tio.c_cflag |= CREAD | CLOCAL;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        cfsetispeed(&tio, B9600);
        cfsetospeed(&tio, B9600);
        if (tcsetattr(master, TCSANOW, &tio) != 0)
            Fail("tcsetattr");

        const int flags = fcntl(master, F_GETFL);
        if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
            Fail("fcntl");
    } catch (...) {
        close(master);
        throw;
    }
}

Pty::~Pty()
{
    close(master);
}
