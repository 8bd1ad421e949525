#include "serialport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcSerial, "rk35e.serial", QtWarningMsg)

using namespace std::chrono;
using namespace std::chrono_literals;

namespace
{

// The read time-outs of the instrument bus.
constexpr milliseconds kIntervalTimeout{100};      // once a byte has come, a gap this long ends the read
constexpr milliseconds kTotalTimeoutConstant{500}; // a read of N bytes ends at the latest ...
constexpr microseconds kTotalTimeoutPerByte{2ms};  // ... 500 ms + 2 ms per byte after it began
// Writes have no time-out of their own; this bound only keeps a stuck driver from holding the window.
constexpr milliseconds kWriteAllowance{1000};

// Time-outs never grow past those of the slowest rate offered, whatever rate is set.
constexpr qint64 kSlowestRate = kOfferedRates.front();
constexpr qint64 kInputQueueSize = 256;

QString PortName(int n)
{
    return QStringLiteral("COM%1").arg(n);
}

// Why QSerialPort refused to open a device that may still exist: a node that opens but is not a
// terminal cannot give its configuration; a terminal that opens refused the line settings.
enum class OpenRefusal { None, CannotOpen, NoConfiguration, SettingsRefused };

OpenRefusal ClassifyOpenFailure([[maybe_unused]] const QString& path, QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
    case QSerialPort::PermissionError: // also: another process holds the lock file
    case QSerialPort::OpenError:
    case QSerialPort::ResourceError:
        return OpenRefusal::CannotOpen;
    default:
        break;
    }
#ifdef Q_OS_UNIX
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenRefusal::CannotOpen;
    termios settings{};
    const bool terminal = ::tcgetattr(fd, &settings) == 0;
    ::close(fd);
    return terminal ? OpenRefusal::SettingsRefused : OpenRefusal::NoConfiguration;
#else
    return OpenRefusal::CannotOpen;
#endif
}

// A pseudo-terminal keeps no parity bit, and the C library reports the dropped bit as a refusal
// unless something else changed with it; so a terminal left raw by an earlier open refuses the
// very same settings. Clearing CLOCAL, which the open sets again, gives that open a change to make.
bool LoosenTerminal([[maybe_unused]] const QString& path)
{
#ifdef Q_OS_UNIX
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    termios settings{};
    bool loosened = ::tcgetattr(fd, &settings) == 0 && (settings.c_cflag & CLOCAL) != 0;
    if (loosened) {
        settings.c_cflag &= ~tcflag_t(CLOCAL);
        loosened = ::tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    ::close(fd);
    return loosened;
#else
    return false;
#endif
}

OpenRefusal OpenDevice(QSerialPort& port, const QString& path)
{
    port.setPortName(path);
    if (port.open(QIODevice::ReadWrite))
        return OpenRefusal::None;
    qCDebug(lcSerial) << "open refused:" << port.error() << port.errorString();
    const OpenRefusal refusal = ClassifyOpenFailure(path, port.error());
    if (refusal != OpenRefusal::SettingsRefused || !LoosenTerminal(path))
        return refusal;
    if (port.open(QIODevice::ReadWrite))
        return OpenRefusal::None;
    qCDebug(lcSerial) << "open refused again:" << port.error() << port.errorString();
    return ClassifyOpenFailure(path, port.error());
}

// The device a path stands for: a link such as /dev/serial/by-id/... resolved, so that every
// program that locks or opens it agrees on one name. A path that leads nowhere stays as it is.
QString RealDevice(const QString& path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? path : real;
}

#ifdef Q_OS_UNIX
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

// Which processes are looked into for a device that is open. The open files cost one stat() each,
// so with CouldOpen only the processes whose rights reach the device are read: root, a process
// with the capability to pass over permissions, the device's owner, a member of its group (by any
// of its real, effective, saved or file-system ids or its further groups) where the mode lets the
// group in, and everybody where it lets others in. A database server running as its own user with
// thousands of open files is passed over at the cost of one small read. A node with an access list
// gives rights the mode does not show, so then every process is read. The one holder that can be
// missed is a process that got the device from another (inherited it, or opened it before giving up
// its rights) and could not open it itself; Everyone reads every process, for an answer that must
// not miss even that one.
enum class Scope { CouldOpen, Everyone };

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

enum class Holding { Locks, LocksOrOpen };

// Whoever holds the device by lock file or flock(), and with LocksOrOpen also by just having it
// open (asked only of a terminal: /dev/null, say, is open everywhere, and only of the processes
// `scope` names); empty for nobody. `unseen`, where given, tells whether some process could not be
// looked into, so that nobody is not certain.
QString DeviceHolder(const QString& path, Holding holding = Holding::LocksOrOpen,
                     Scope scope = Scope::CouldOpen, bool* unseen = nullptr)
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
#endif

// Why the system refused to open the device, as one Czech sentence for the line below the message;
// empty where the system gives no reason.
QString RefusalReason([[maybe_unused]] const QString& path,
                      [[maybe_unused]] QSerialPort::SerialPortError error)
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
        return error == QSerialPort::PermissionError ? HeldBy(path, DeviceHolder(path)) : QString();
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

// Splits "ttyUSB10" into "ttyUSB" and 10 so that names order as a person reads them.
std::pair<QString, qint64> NaturalKey(const QString& name)
{
    qsizetype digits = name.size();
    while (digits > 0 && name.at(digits - 1).isDigit())
        --digits;
    bool ok = false;
    const qint64 number = name.mid(digits).toLongLong(&ok);
    return {name.left(digits), ok ? number : -1};
}

} // namespace

QStringList OrderSerialDevices(QList<SystemSerialDevice> devices)
{
    std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
        if (a.usb != b.usb)
            return a.usb;
        return NaturalKey(a.name) < NaturalKey(b.name);
    });
    QStringList paths;
    for (const auto& device : devices)
        paths << device.path;
    return paths;
}

QString SystemDeviceFor(int portNumber)
{
    if (portNumber < 1)
        return {};
#ifdef Q_OS_WIN
    return PortName(portNumber);
#else
    QList<SystemSerialDevice> devices;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        const QString name = info.portName();
        const bool usb = info.hasVendorIdentifier() || name.startsWith(QLatin1String("ttyUSB")) ||
                         name.startsWith(QLatin1String("ttyACM"));
        devices.append({info.systemLocation(), name, usb});
    }
    const QStringList paths = OrderSerialDevices(devices);
    return portNumber <= paths.size() ? paths.at(portNumber - 1) : QString();
#endif
}

SerialPort::SerialPort(DeviceResolver resolver) : resolver(std::move(resolver)), port(new QSerialPort)
{
    // The driver reports every clearing of its error and every wait that timed out as an error too;
    // those need nothing. A real error (the device gone) makes the descriptor readable for ever: the
    // port is closed from the event loop, so that an idle window does not spin on it. Only that one
    // is posted, and only once until it has been handled: a process that never runs its event loop
    // (the logger's bus process) would otherwise keep every notice, several a reading, for good.
    QObject::connect(
        port.get(), &QSerialPort::errorOccurred, port.get(),
        [this](QSerialPort::SerialPortError error) {
            if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || lineCheckPosted)
                return;
            lineCheckPosted = true;
            QMetaObject::invokeMethod(
                port.get(),
                [this] {
                    lineCheckPosted = false;
                    if (IsOpen())
                        LineLost();
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

SerialPort::~SerialPort() = default;

bool SerialPort::IsOpen() const
{
    return port->isOpen();
}

QString SerialPort::DevicePath() const
{
    return IsOpen() ? devicePath : QString();
}

// The steps of opening that can fail, each with its own message.
enum class SerialPort::Step { Open, QueueSizes, TimeOuts, ReadSettings, ApplySettings };

// Every failure leaves no port open and no port chosen; the message names the port as it was. A
// reason, where there is one, follows the message on a line of its own.
void SerialPort::Fail(Step step, const QString& reason)
{
    const QString name = PortName(portNumber);
    QString message;
    switch (step) {
    case Step::Open:
        message = QStringLiteral("Sériový port %1 nelze otevřít").arg(name);
        break;
    case Step::QueueSizes:
        message = QStringLiteral("Na %1 nelze otevřít vyrovnávací buffer").arg(name);
        break;
    case Step::TimeOuts:
        message = QStringLiteral("Na %1 nelze nastavit Timeout").arg(name);
        break;
    case Step::ReadSettings:
        message = QStringLiteral("Nelze získat konfiguraci na sériovém portu %1").arg(name);
        break;
    case Step::ApplySettings:
        message = QStringLiteral("Nepodařila se reinicializace portu %1").arg(name);
        break;
    }
    if (!reason.isEmpty())
        message += QLatin1Char('\n') + reason;
    ClosePort();
    portNumber = 0;
    qCDebug(lcSerial) << "failed:" << message;
    throw std::runtime_error(message.toStdString());
}

void SerialPort::CloseDevice()
{
    if (port->isOpen()) {
        qCDebug(lcSerial) << "closing" << devicePath;
        port->close();
    }
    devicePath.clear();
    requestOnWireUntil = {};
}

void SerialPort::ClosePort()
{
    CloseDevice();
    lostPath.clear();
}

void SerialPort::OpenPort(qint32 n)
{
    ClosePort();
    portNumber = n;
    const QString path = resolver ? resolver(n) : QString();
    qCDebug(lcSerial) << "opening" << PortName(n) << "as" << path << "at" << baudRate;
    OpenPath(path);
}

void SerialPort::OpenPath(const QString& path)
{
    // All line settings go in before open(): a pseudo-terminal takes even parity then, but refuses
    // a parity change on the open port.
    lineSettings.baudRate = baudRate;
    lineSettings.byteSize = 8;
    lineSettings.parityEven = true;
    lineSettings.parityCheck = true;
    lineSettings.oneStopBit = true;
    lineSettings.binary = true;
    const bool settingsTaken = ApplyLineSettings();
    port->setFlowControl(QSerialPort::NoFlowControl);

    if (path.isEmpty())
        Fail(Step::Open);
#ifdef Q_OS_UNIX
    // Qt's own lock reads only its own format, under the name it is given, and takes any lock
    // over half a minute old for a stale one; so every live holder is looked for here first.
    if (const QString holder = DeviceHolder(path, Holding::Locks); !holder.isEmpty())
        Fail(Step::Open, HeldBy(path, holder));
#endif
    switch (OpenDevice(*port, RealDevice(path))) {
    case OpenRefusal::None:
        break;
    case OpenRefusal::CannotOpen:
        Fail(Step::Open, RefusalReason(path, port->error()));
    case OpenRefusal::NoConfiguration:
        Fail(Step::ReadSettings);
    case OpenRefusal::SettingsRefused:
        Fail(Step::ApplySettings);
    }
    devicePath = path;
#ifdef Q_OS_UNIX
    // Programs that keep to flock() see this one, and this one sees them; a terminal that another
    // program has open without any lock is refused all the same.
    if (::flock(port->handle(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        Fail(Step::Open, HeldBy(path, DeviceHolder(path)));
    if (DeviceNode device; ::fstat(port->handle(), &device.node) == 0) {
        device.accessList = ::fgetxattr(port->handle(), kAccessList, nullptr, 0) > 0;
        if (const QString holder = OpenedBy(device, Scope::CouldOpen).holder; !holder.isEmpty())
            Fail(Step::Open, HeldBy(path, holder));
    }
#endif
#if defined(Q_OS_UNIX) && defined(TIOCEXCL)
    // The kernel's exclusive mode keeps out raw opens by other users too.
    ::ioctl(port->handle(), TIOCEXCL);
#endif

    // Queue sizes: the input queue of this side; the kernel keeps its own.
    port->setReadBufferSize(kInputQueueSize);
    if (injectedFaultForTests == InjectedFault::QueueSizes)
        Fail(Step::QueueSizes);

    // The time-outs are this class's own (IntervalTimeout, TotalTimeout); nothing to hand over.
    if (injectedFaultForTests == InjectedFault::TimeOuts)
        Fail(Step::TimeOuts);

#ifdef Q_OS_UNIX
    termios current{};
    if (::tcgetattr(port->handle(), &current) != 0)
        Fail(Step::ReadSettings);
#endif

    if (!settingsTaken)
        Fail(Step::ApplySettings);
    ReinitPort();
    PurgeOutput();
    PurgeInput();
}

// The device of a port that went away, tried again by the same path: a /dev/serial/by-id name
// finds the adapter whatever ttyUSB it comes back as. A failure leaves things as they were.
bool SerialPort::Reopen()
{
    if (lostPath.isEmpty())
        return false;
    const QString path = lostPath;
    const qint32 number = portNumber;
    try {
        OpenPath(path);
    } catch (const std::runtime_error& error) {
        qCDebug(lcSerial) << "not back yet:" << error.what();
        portNumber = number;
        lostPath = path;
        return false;
    }
    qCDebug(lcSerial) << "back:" << path;
    return true;
}

// Hands the driver each setting that differs from what the port holds; before open() that only
// records them for open() to apply.
bool SerialPort::ApplyLineSettings()
{
    bool ok = true;
    if (port->baudRate() != lineSettings.baudRate || lineSettings.baudRate <= 0)
        ok = port->setBaudRate(lineSettings.baudRate) && ok;

    if (lineSettings.byteSize < 5 || lineSettings.byteSize > 8)
        ok = false;
    else if (port->dataBits() != static_cast<QSerialPort::DataBits>(lineSettings.byteSize))
        ok = port->setDataBits(static_cast<QSerialPort::DataBits>(lineSettings.byteSize)) && ok;

    const auto parity = lineSettings.parityEven ? QSerialPort::EvenParity : QSerialPort::NoParity;
    if (port->parity() != parity)
        ok = port->setParity(parity) && ok;

    const auto stopBits = lineSettings.oneStopBit ? QSerialPort::OneStop : QSerialPort::TwoStop;
    if (port->stopBits() != stopBits)
        ok = port->setStopBits(stopBits) && ok;
    return ok;
}

void SerialPort::ReinitPort()
{
    lineSettings.abortOnError = true;
    if (!IsOpen() || !ApplyLineSettings()) {
        qCDebug(lcSerial) << "line settings refused:" << port->errorString();
        Fail(Step::ApplySettings);
    }
    qCDebug(lcSerial) << PortName(portNumber) << "at" << lineSettings.baudRate << "bit/s, gap"
                      << IntervalTimeout().count() << "ms";
}

void SerialPort::PurgeInput()
{
    // Drops this side's buffer and the kernel's queue alike.
    if (IsOpen())
        port->clear(QSerialPort::Input);
}

void SerialPort::PurgeOutput()
{
    if (IsOpen())
        port->clear(QSerialPort::Output);
}

microseconds SerialPort::CharacterTime() const
{
    const qint64 rate = std::max<qint64>(lineSettings.baudRate, kSlowestRate);
    return microseconds((kBitsPerCharacter * 1'000'000LL + rate - 1) / rate);
}

// A slow line: one character takes longer than the 2 ms a byte that a read allows (below 5500 bit/s).
bool SerialPort::SlowLine() const
{
    return CharacterTime() > kTotalTimeoutPerByte;
}

// On a slow line the allowances grow with the character time (at 110 bit/s a character takes
// 100 ms): per byte 1.5 characters, the gap 50 ms plus three characters, never below 100 ms.
// Elsewhere (9600 bit/s included) the nominal 2 ms and 100 ms stand.
microseconds SerialPort::PerByteAllowance() const
{
    return SlowLine() ? CharacterTime() * 3 / 2 : microseconds(kTotalTimeoutPerByte);
}

milliseconds SerialPort::IntervalTimeout() const
{
    return SlowLine() ? std::max(kIntervalTimeout, ceil<milliseconds>(50ms + CharacterTime() * 3))
                      : kIntervalTimeout;
}

milliseconds SerialPort::TotalTimeout(std::int32_t count) const
{
    return kTotalTimeoutConstant + ceil<milliseconds>(PerByteAllowance() * std::max<std::int32_t>(count, 0));
}

bool SerialPort::DeviceGone() const
{
    if (!IsOpen())
        return true;
#ifdef Q_OS_UNIX
    // A hung-up terminal (pulled adapter, closed pseudo-terminal master) refuses every ioctl.
    termios current{};
    return ::tcgetattr(port->handle(), &current) != 0;
#else
    return port->error() == QSerialPort::ResourceError;
#endif
}

// Closes a port whose device has gone, so that nothing waits on it; false when it is still there.
bool SerialPort::LineLost()
{
    if (!DeviceGone())
        return false;
    qCDebug(lcSerial) << "device gone:" << devicePath << port->errorString();
    const QString path = devicePath;
    CloseDevice();
    lostPath = path;
    return true;
}

bool SerialPort::ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead)
{
    bytesRead = 0;
    if (!IsOpen())
        return false;
    const auto wanted = static_cast<std::uint32_t>(std::max(count, 0));
    const auto started = steady_clock::now();
    const auto from = SlowLine() ? std::max(started, requestOnWireUntil) : started;
    ReadDeadlines deadlines;
    deadlines.total = from + TotalTimeout(count);
    // The first byte is due as at a fast rate, with one character's time for it to arrive: a silent
    // instrument on a slow line costs about half a second, not the time N characters would take.
    deadlines.firstByte = std::min(
        deadlines.total, from + kTotalTimeoutConstant +
                             kTotalTimeoutPerByte * std::max<std::int32_t>(count, 0) + PerByteAllowance());
    deadlines.gap = IntervalTimeout();

    // What the driver took in while an event loop ran comes first; it costs no system call.
    if (wanted > 0 && port->bytesAvailable() > 0) {
        const qint64 got = port->read(reinterpret_cast<char*>(buffer), wanted);
        if (got > 0) {
            bytesRead = static_cast<std::uint32_t>(got);
            deadlines.lastByte = steady_clock::now();
        }
    }
    const bool answered = ReadRest(buffer, wanted, bytesRead, deadlines);
    qCDebug(lcSerial) << "read" << bytesRead << "of" << count;
    return answered;
}

#ifdef Q_OS_UNIX

namespace
{

timespec ToTimespec(nanoseconds span)
{
    const auto whole = duration_cast<seconds>(span);
    return {static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

// Sleeps until the time on the monotonic clock that steady_clock reads.
void SleepUntil(steady_clock::time_point until)
{
    const timespec at = ToTimespec(until.time_since_epoch());
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

} // namespace

// Reads straight from the descriptor: one ppoll() sleeps until bytes come or the deadline in force
// passes (to the nanosecond, not rounded to a millisecond), and one read() takes all that has come.
//
// A reply arriving at the pace of the line would still wake the read once per character. So once a
// reply has begun, and where the rest of the read fits on the wire well inside the gap (every reply
// of known length at the usual rates), the read sleeps once for the time the rest takes on the wire
// and then takes it whole. If the rest has not all come by then, the reply has left the line's pace:
// the read goes on byte by byte, and the gap runs from the moment the late bytes were seen, so that
// no reply is ever cut short; a reply that stops during that one sleep is let go at most the sleep
// later. Where nothing came during the sleep the gap still runs from the byte before it, exactly.
bool SerialPort::ReadRest(std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t& bytesRead,
                          const ReadDeadlines& deadlines)
{
    const int fd = port->handle();
    auto lastByte = deadlines.lastByte;
    bool wholeRest = true;
    // What has come: the count of new bytes, 0 for none yet (the line is raw with VMIN 0, so a read
    // of nothing returns 0, as a hung-up terminal does), -1 for an error of the device.
    const auto take = [&]() -> ssize_t {
        const ssize_t got = ::read(fd, buffer + bytesRead, wanted - bytesRead);
        if (got > 0) {
            bytesRead += static_cast<std::uint32_t>(got);
            lastByte = steady_clock::now();
        }
        return got >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                   ? std::max<ssize_t>(got, 0)
                   : -1;
    };

    while (bytesRead < wanted) {
        const auto deadline =
            bytesRead > 0 ? std::min(deadlines.total, lastByte + deadlines.gap) : deadlines.firstByte;
        const auto now = steady_clock::now();
        if (now >= deadline)
            break;
        if (bytesRead > 0 && wholeRest) {
            wholeRest = false;
            const auto restOnWire = CharacterTime() * (wanted - bytesRead);
            if (restOnWire < deadlines.gap) {
                SleepUntil(std::min(deadline, lastByte + restOnWire));
                if (take() >= 0)
                    continue; // a hang-up meanwhile shows in the poll that follows
                if (LineLost())
                    return false;
                break;
            }
        }
        pollfd waiting{fd, POLLIN, 0};
        const timespec left = ToTimespec(deadline - now);
        const int ready = ::ppoll(&waiting, 1, &left, nullptr);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        if (ready > 0 && (waiting.revents & POLLIN) != 0 && take() > 0)
            continue;
        // Readable with nothing to read, or an error: the device gone, or a line error that left it
        // in place, which ends this reply as it stands.
        if (LineLost())
            return false;
        break;
    }
    return true;
}

#else

bool SerialPort::ReadRest(std::uint8_t* buffer, std::uint32_t wanted, std::uint32_t& bytesRead,
                          const ReadDeadlines& deadlines)
{
    auto lastByte = deadlines.lastByte;
    while (bytesRead < wanted) {
        const qint64 got = port->read(reinterpret_cast<char*>(buffer) + bytesRead, wanted - bytesRead);
        if (got > 0) {
            bytesRead += static_cast<std::uint32_t>(got);
            lastByte = steady_clock::now();
            continue;
        }
        const auto deadline =
            bytesRead > 0 ? std::min(deadlines.total, lastByte + deadlines.gap) : deadlines.firstByte;
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= 0ms)
            break;
        // Sleeps until a byte comes or the time is up.
        port->clearError();
        if (!port->waitForReadyRead(static_cast<int>(std::min<qint64>(left.count(), INT_MAX))) &&
            port->error() != QSerialPort::TimeoutError && LineLost())
            return false;
    }
    return true;
}

#endif

bool SerialPort::WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten)
{
    bytesWritten = 0;
    if (!IsOpen() && !Reopen())
        return false;
    // Late bytes of an earlier reply and anything unsent go, in one call for both directions.
    port->clear(QSerialPort::AllDirections);
    if (count <= 0)
        return true;

    const auto wireTime = CharacterTime() * count;
    const auto deadline = steady_clock::now() + kWriteAllowance + 2 * wireTime;
    const bool written = WriteAll(buffer, count, deadline, bytesWritten);
    if (!written) {
        LineLost();
        return false;
    }
    requestOnWireUntil = steady_clock::now() + wireTime;
    return true;
}

#ifdef Q_OS_UNIX

// The kernel takes a request whole into its output queue at once; poll() waits only where it is full.
bool SerialPort::WriteAll(const std::uint8_t* buffer, std::int32_t count, steady_clock::time_point deadline,
                          std::uint32_t& bytesWritten)
{
    const int fd = port->handle();
    while (bytesWritten < static_cast<std::uint32_t>(count)) {
        const ssize_t done = ::write(fd, buffer + bytesWritten, count - bytesWritten);
        if (done > 0) {
            bytesWritten += static_cast<std::uint32_t>(done);
            continue;
        }
        if (done < 0 && errno == EINTR)
            continue;
        if (done == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        const auto now = steady_clock::now();
        if (now >= deadline)
            return false;
        pollfd waiting{fd, POLLOUT, 0};
        const timespec left = ToTimespec(deadline - now);
        if (::ppoll(&waiting, 1, &left, nullptr) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

#else

bool SerialPort::WriteAll(const std::uint8_t* buffer, std::int32_t count, steady_clock::time_point deadline,
                          std::uint32_t& bytesWritten)
{
    port->clearError();
    if (port->write(reinterpret_cast<const char*>(buffer), count) != count)
        return false;
    while (port->bytesToWrite() > 0) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= 0ms ||
            (!port->waitForBytesWritten(static_cast<int>(std::min<qint64>(left.count(), INT_MAX))) &&
             port->error() != QSerialPort::TimeoutError)) {
            bytesWritten = static_cast<std::uint32_t>(count - port->bytesToWrite());
            return false;
        }
    }
    bytesWritten = static_cast<std::uint32_t>(count);
    return true;
}

#endif
