/*
 * Records terminal settings by putting its own tcsetattr ahead of the C library's. The settings
 * are copied into a map under the path the descriptor resolves to. For() looks up the canonical
 * path, so a link finds its device too. One mutex guards the map.
 */
#include "driverrequests.h"

#include <QFileInfo>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace
{

std::mutex& Lock()
{
    // Created on first use, so a tcsetattr call during static initialisation already finds it.
    static std::mutex lock;
    return lock;
}

std::map<std::string, std::vector<termios>>& Requests()
{
    static std::map<std::string, std::vector<termios>> requests;
    return requests;
}

std::string PathOf(int fd)
{
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

} // namespace

// Stands in front of the C library's tcsetattr for the whole test program: the request is noted,
// then handed on unchanged.
extern "C" int tcsetattr(int fd, int optionalActions, const termios* settings)
{
    using Next = int (*)(int, int, const termios*);
    static const auto next = reinterpret_cast<Next>(::dlsym(RTLD_NEXT, "tcsetattr"));
    // Noted before the outcome is known, so refused requests count too; a null pointer is only
    // passed on.
    if (settings != nullptr) {
        const std::lock_guard guard(Lock());
        Requests()[PathOf(fd)].push_back(*settings);
    }
    return next(fd, optionalActions, settings);
}

namespace DriverRequests
{

void Clear()
{
    const std::lock_guard guard(Lock());
    Requests().clear();
}

std::vector<termios> For(const QString& devicePath)
{
    const std::string path = QFileInfo(devicePath).canonicalFilePath().toStdString();
    const std::lock_guard guard(Lock());
    const auto found = Requests().find(path);
    return found == Requests().end() ? std::vector<termios>() : found->second;
}

} // namespace DriverRequests
