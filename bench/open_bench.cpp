// Opening a serial port (COM1 on a pseudo-terminal), as the program does at start-up and whenever
// the port is chosen: the checks for another holder (lock files, flock, the open files of the
// processes that could open the device) come with it.
//
//   OpenFloor: the bare open and close of the same device, the floor of the figures below.
//   OpenPort/files:0: opening and closing COM1 on an ordinary machine.
//   OpenPort/files:10000/root:0: the same with one more process holding 10,000 open files, running
//     as the user nobody as a database server runs as its own user (when the bench runs as root;
//     otherwise as the bench's own user, whose processes can open the device and are read).
//   OpenPort/files:10000/root:1: the same process running as root, whose open files are read: the
//     cost that is left for a process that could open the device.
//
// Each reports the wall time of one open and close in milliseconds.

#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "serialport.h"

namespace
{

class Pty
{
public:
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        path = QString::fromLocal8Bit(::ptsname(master));
    }
    ~Pty() { ::close(master); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    QString path;

private:
    int master = -1;
};

// A process that holds `files` open files (/dev/null) until it is ended; as the user nobody where
// the bench runs as root, unless `asRoot`.
class FileHoarder
{
public:
    FileHoarder(int files, bool asRoot)
    {
        if (files == 0)
            return;
        const passwd* nobody = ::getpwnam("nobody");
        const bool drop = !asRoot && ::geteuid() == 0;
        if (drop && nobody == nullptr)
            throw std::runtime_error("no user nobody");
        const uid_t uid = drop ? nobody->pw_uid : 0;
        const gid_t gid = drop ? nobody->pw_gid : 0;
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            const rlimit limit{rlim_t(files + 64), rlim_t(files + 64)};
            ::setrlimit(RLIMIT_NOFILE, &limit);
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(125);
            int opened = 0;
            while (opened < files && ::open("/dev/null", O_RDONLY) >= 0)
                ++opened;
            const char answer = opened == files ? 'y' : 'n';
            (void)::write(ready[1], &answer, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char answer = 'n';
        (void)::read(ready[0], &answer, 1);
        ::close(ready[0]);
        if (answer != 'y')
            throw std::runtime_error("the helper could not open its files");
    }
    ~FileHoarder()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    FileHoarder(const FileHoarder&) = delete;
    FileHoarder& operator=(const FileHoarder&) = delete;

private:
    pid_t pid = -1;
};

void OpenFloor(benchmark::State& state)
{
    const Pty pty;
    const QByteArray path = pty.path.toLocal8Bit();
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("the device does not open");
            break;
        }
        ::close(fd);
    }
}
BENCHMARK(OpenFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

void OpenPort(benchmark::State& state)
{
    std::unique_ptr<FileHoarder> hoarder;
    try {
        hoarder = std::make_unique<FileHoarder>(int(state.range(0)), state.range(1) != 0);
    } catch (const std::runtime_error& error) {
        state.SkipWithError(error.what());
        return;
    }
    const Pty pty;
    SerialPort port([&](int) { return pty.path; });
    for (auto _ : state) {
        try {
            port.OpenPort(1);
        } catch (const std::runtime_error& error) {
            state.SkipWithError(error.what());
            break;
        }
        port.ClosePort();
    }
}
BENCHMARK(OpenPort)
    ->ArgNames({"files", "root"})
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
