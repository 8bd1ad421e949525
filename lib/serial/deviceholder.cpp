#include "deviceholder.h"

#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace
{

// "name (PID n)" for a running process other than this one; empty when it has ended.
QString RunningProgram(qint64 pid)
{
    if (pid <= 0)
        return {};
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    const QString program = QString::fromLocal8Bit(comm.readAll().trimmed());
    return program.isEmpty() ? QString() : QStringLiteral("%1 (PID %2)").arg(program).arg(pid);
}

// The lock file names that serial programs give a device: its path below /dev with '/' as '_'
// (/dev/ttyUSB0: LCK..ttyUSB0, /dev/pts/3: LCK..pts_3), for the path as configured and for the
// device a link such as /dev/serial/by-id/... stands for.
QStringList LockFilesFor(const QString& path)
{
    QStringList names;
    for (QString device : {path, QFileInfo(path).canonicalFilePath()}) {
        if (device.isEmpty())
            continue;
        if (device.startsWith(QLatin1String("/dev/")))
            device.remove(0, 5);
        device.replace(QLatin1Char('/'), QLatin1Char('_'));
        for (const char* folder : {"/var/lock", "/run/lock"}) {
            const QString name = QString::fromLatin1(folder) + QStringLiteral("/LCK..") + device;
            if (!names.contains(name))
                names << name;
        }
    }
    return names;
}

// What a lock file says of its holder. Three formats are in use: the process id as text alone
// (often right-aligned in ten places), the same with the program and host names on the lines after
// it (Qt's), and the process id as a binary int of four bytes. Text never holds a NUL byte, and a
// process id below 2^24 always does as an int, so the two cannot be taken for one another.
struct LockFileContents {
    qint64 pid = 0;  // 0: not a lock file that can be read
    QString program; // the holder's program where the format carries it
};

LockFileContents ReadLockFile(const QByteArray& bytes)
{
    if (bytes.size() == qsizetype(sizeof(std::int32_t)) && bytes.contains('\0')) {
        std::int32_t pid = 0;
        std::memcpy(&pid, bytes.constData(), sizeof pid);
        return {pid, {}};
    }
    const QList<QByteArray> lines = bytes.split('\n');
    bool isNumber = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&isNumber);
    if (!isNumber)
        return {};
    return {pid, QFileInfo(QString::fromLocal8Bit(lines.value(1).trimmed())).fileName()};
}

// Whether a running process is the program a lock file names: by the file its executable was
// started from, by its argument zero or by its kernel name (cut to 15 characters). Where none of
// them can be read, it is taken to be that program.
bool RunsProgram(qint64 pid, const QString& program)
{
    const QString folder = QStringLiteral("/proc/%1/").arg(pid);
    bool known = false;
    const auto matches = [&](const QString& name, qsizetype length = -1) {
        known = known || !name.isEmpty();
        return !name.isEmpty() && name == program.left(length);
    };
    if (QString exe = QFile::symLinkTarget(folder + QStringLiteral("exe"));
        matches(QFileInfo(exe.remove(QStringLiteral(" (deleted)"))).fileName()))
        return true;
    if (QFile cmdline(folder + QStringLiteral("cmdline"));
        cmdline.open(QIODevice::ReadOnly) &&
        matches(QFileInfo(QString::fromLocal8Bit(cmdline.read(4096).split('\0').value(0))).fileName()))
        return true;
    if (QFile comm(folder + QStringLiteral("comm"));
        comm.open(QIODevice::ReadOnly) && matches(QString::fromLocal8Bit(comm.readAll().trimmed()), 15))
        return true;
    return !known;
}

// The program holding a lock file on the device. A lock whose process has ended holds nothing,
// nor one whose process id now belongs to another program than the one it names: such a stale
// lock is removed here, as Qt's own lock cannot read two of the three formats. A lock whose process
// lives is never taken away, however old it is.
QString LockFileHolder(const QString& path)
{
    for (const QString& lockName : LockFilesFor(path)) {
        QFile lock(lockName);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        const LockFileContents contents = ReadLockFile(lock.read(4096));
        lock.close();
        if (contents.pid <= 0)
            continue;
        const QString program = RunningProgram(contents.pid);
        if (!program.isEmpty() && (contents.program.isEmpty() || RunsProgram(contents.pid, contents.program)))
            return program;
        qCDebug(lcSerial) << "stale lock" << lockName << "of" << contents.pid << contents.program << "now"
                          << program;
        QFile::remove(lockName);
    }
    return {};
}

// The program holding flock() on the device, from the kernel's table of locks; lines read
// "1: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF", the device as major:minor:inode in hex, decimal.
QString FlockHolder(const struct stat& device)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    const QString node = QStringLiteral("%1:%2:%3")
                             .arg(major(device.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(device.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(device.st_ino);
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields[1] == "FLOCK" && QString::fromLatin1(fields[5]) == node) {
            if (const QString program = RunningProgram(fields[4].toLongLong()); !program.isEmpty())
                return program;
        }
    }
    return {};
}

// The terminal device an open file stands for, or 0 for anything else.
dev_t TerminalDevice(const struct stat& file)
{
    return S_ISCHR(file.st_mode) ? file.st_rdev : 0;
}

// The rights of the device node that decide who may open it.
constexpr const char* kAccessList = "system.posix_acl_access";
struct DeviceNode {
    struct stat node {
    };
    bool accessList = false; // rights beyond the mode
};

// Whether a process of the given /proc/PID/status text may open the node for reading or writing.
bool CouldOpen(const char* status, const DeviceNode& device)
{
    const mode_t mode = device.node.st_mode;
    if ((mode & (S_IROTH | S_IWOTH)) != 0)
        return true;
    const auto field = [status](const char* name) -> const char* {
        const std::size_t length = std::strlen(name);
        for (const char* line = status; line != nullptr && *line != '\0';) {
            if (std::strncmp(line, name, length) == 0)
                return line + length;
            line = std::strchr(line, '\n');
            if (line != nullptr)
                ++line;
        }
        return nullptr;
    };
    // Whether one of the numbers on a line ("Uid:\t1000\t1000\t1000\t1000") is `id`; a line
    // that is not there (a status file cut short) counts as a match.
    const auto lists = [&field](const char* name, unsigned long id) {
        const char* values = field(name);
        if (values == nullptr)
            return true;
        for (;;) {
            while (*values == ' ' || *values == '\t')
                ++values;
            if (*values < '0' || *values > '9')
                return false;
            char* end = nullptr;
            if (std::strtoul(values, &end, 10) == id)
                return true;
            values = end;
        }
    };
    if (lists("Uid:", 0))
        return true;
    // CAP_DAC_OVERRIDE (1) and CAP_DAC_READ_SEARCH (2), in effect or to be taken up.
    for (const char* capabilities : {"CapEff:", "CapPrm:"}) {
        const char* bits = field(capabilities);
        if (bits == nullptr || (std::strtoull(bits, nullptr, 16) & 0x6) != 0)
            return true;
    }
    if ((mode & (S_IRUSR | S_IWUSR)) != 0 && lists("Uid:", device.node.st_uid))
        return true;
    return (mode & (S_IRGRP | S_IWGRP)) != 0 &&
           (lists("Gid:", device.node.st_gid) || lists("Groups:", device.node.st_gid));
}

// Who else has a device open, from the open files of the processes `scope` names: the program's
// name, or empty for nobody; `unseen` tells whether some process could not be looked into (those of
// other users, unless this one is root). The folders are read without Qt's file information, with
// one stat() an entry; kernel threads have no open files, and a folder that cannot be opened is
// counted as unseen without looking further.
struct OpenedByResult {
    QString holder;
    bool unseen = false;
};

OpenedByResult OpenedBy(const DeviceNode& device, Scope scope)
{
    OpenedByResult result;
    const dev_t terminal = TerminalDevice(device.node);
    if (terminal == 0)
        return result;
    if (device.accessList)
        scope = Scope::Everyone;
    const pid_t self = ::getpid();
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        result.unseen = true;
        return result;
    }
    const int procFd = ::dirfd(processes);
    while (const dirent* process = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        char name[32];
        std::snprintf(name, sizeof name, "%ld", pid);
        // The folder of a process belongs to its effective user (to root for one that may not be
        // looked into): root's and the owner's processes need no further reading.
        struct stat owner {
        };
        const bool mayOpen = scope == Scope::Everyone || (device.node.st_mode & (S_IROTH | S_IWOTH)) != 0 ||
                             (::fstatat(procFd, name, &owner, 0) == 0 &&
                              (owner.st_uid == 0 || (owner.st_uid == device.node.st_uid &&
                                                     (device.node.st_mode & (S_IRUSR | S_IWUSR)) != 0)));
        if (!mayOpen) {
            std::snprintf(name, sizeof name, "%ld/status", pid);
            const int statusFd = ::openat(procFd, name, O_RDONLY | O_CLOEXEC);
            if (statusFd >= 0) { // one that cannot be read is looked into all the same
                char status[4096];
                const ssize_t length = ::read(statusFd, status, sizeof status - 1);
                ::close(statusFd);
                if (length <= 0)
                    continue; // gone meanwhile
                status[length] = '\0';
                if (!CouldOpen(status, device))
                    continue;
            }
        }
        std::snprintf(name, sizeof name, "%ld/fd", pid);
        const int folder = ::openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) {
            // Gone meanwhile, or another user's process.
            result.unseen = result.unseen || errno == EACCES || errno == EPERM;
            continue;
        }
        DIR* files = ::fdopendir(folder);
        if (files == nullptr) {
            ::close(folder);
            continue;
        }
        bool holds = false;
        while (const dirent* file = ::readdir(files)) {
            if (file->d_name[0] == '.')
                continue;
            struct stat opened {
            };
            if (::fstatat(folder, file->d_name, &opened, 0) == 0 && TerminalDevice(opened) == terminal) {
                holds = true;
                break;
            }
        }
        ::closedir(files);
        if (holds) {
            result.holder = RunningProgram(pid);
            if (!result.holder.isEmpty())
                break;
        }
    }
    ::closedir(processes);
    return result;
}

} // namespace
#endif

QString RealDevice(const QString& path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
}

#ifdef Q_OS_UNIX
QString DeviceHolder(const QString& path, Holding holding, Scope scope, bool* unseen)
{
    if (const QString holder = LockFileHolder(path); !holder.isEmpty())
        return holder;
    DeviceNode device;
    const QByteArray real = RealDevice(path).toLocal8Bit();
    if (::stat(real.constData(), &device.node) != 0)
        return {};
    if (const QString holder = FlockHolder(device.node); !holder.isEmpty())
        return holder;
    if (holding == Holding::Locks)
        return {};
    device.accessList = ::getxattr(real.constData(), kAccessList, nullptr, 0) > 0;
    const OpenedByResult opened = OpenedBy(device, scope);
    if (unseen != nullptr)
        *unseen = opened.unseen;
    return opened.holder;
}

QString HeldBy(const QString& path, const QString& holder)
{
    return holder.isEmpty() ? QStringLiteral("Zařízení %1 používá jiný program.").arg(path)
                            : QStringLiteral("Zařízení %1 používá program %2.").arg(path, holder);
}

QString OpenerOf(int descriptor)
{
    DeviceNode device;
    if (::fstat(descriptor, &device.node) != 0)
        return {};
    device.accessList = ::fgetxattr(descriptor, kAccessList, nullptr, 0) > 0;
    return OpenedBy(device, Scope::CouldOpen).holder;
}
#endif

QString RefusalReason([[maybe_unused]] const QString& path, [[maybe_unused]] bool lockRefused)
{
#ifdef Q_OS_UNIX
    if (path.isEmpty())
        return {};
    const QString gone =
        QStringLiteral("Zařízení %1 není k dispozici: bylo odpojeno nebo neexistuje.").arg(path);
    struct stat node {
    };
    if (::stat(path.toLocal8Bit().constData(), &node) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return gone; // also a /dev/serial/by-id link left by an adapter that was pulled out

    const int fd =
        ::open(RealDevice(path).toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        // The device opens: what refused it was the lock file of another program.
        return lockRefused ? HeldBy(path, DeviceHolder(path)) : QString();
    }
    switch (errno) {
    case EACCES:
    case EPERM:
        return QStringLiteral("Ke zařízení %1 nemáte přístup: přidejte se do skupiny dialout "
                              "(sudo usermod -aG dialout $USER) a znovu se přihlaste.")
            .arg(path);
    case EBUSY: { // held in exclusive mode
        bool unseen = false;
        // Every process is looked into: the answer may advise unplugging the device.
        const QString holder = DeviceHolder(path, Holding::LocksOrOpen, Scope::Everyone, &unseen);
        if (!holder.isEmpty())
            return HeldBy(path, holder);
        // The processes of other users cannot be looked into (root's among them): one of them may
        // hold the device, and unplugging it would cut that program off.
        if (unseen)
            return QStringLiteral("Zařízení %1 je ve výhradním režimu a žádný program tohoto uživatele ho "
                                  "nepoužívá. Může ho používat program jiného uživatele, kterého tento "
                                  "program nevidí.")
                .arg(path);
        // Every process seen and none holds it: a program killed without closing leaves a
        // pseudo-terminal in exclusive mode.
        return QStringLiteral(
                   "Zařízení %1 je ve výhradním režimu, ale žádný program ho nepoužívá: zůstalo tak "
                   "po násilně ukončeném programu. Odpojte a znovu připojte zařízení.")
            .arg(path);
    }
    case ENOENT:
    case ENXIO:
    case ENODEV:
        return gone;
    default:
        return {};
    }
#else
    return {};
#endif
}
