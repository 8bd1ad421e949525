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
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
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

constexpr int kBitsPerCharacter = 11; // start, 8 data, even parity, stop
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

// The program holding a lock file on the device. Both formats start with the holder's process id
// as text: the classic one is that number alone (often right-aligned in ten places), Qt's adds the
// program and host names on the lines after it. A lock whose process has ended holds nothing.
QString LockFileHolder(const QString& path)
{
    for (const QString& lockName : LockFilesFor(path)) {
        QFile lock(lockName);
        if (!lock.open(QIODevice::ReadOnly))
            continue;
        bool isNumber = false;
        const qint64 pid = lock.readLine(32).trimmed().toLongLong(&isNumber);
        if (const QString program = isNumber ? RunningProgram(pid) : QString(); !program.isEmpty())
            return program;
    }
    return {};
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// A program other than this one with the device open, locked or not. Only the processes this user
// may look into are seen (all of them for root).
QString OpenedBy(const struct stat& device)
{
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& process : processes) {
        bool isNumber = false;
        const qint64 pid = process.toLongLong(&isNumber);
        if (!isNumber || pid == self)
            continue;
        const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(pid);
        for (const QString& fd :
             QDir(fdFolder).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            struct stat opened {
            };
            if (::stat(QString(fdFolder + QLatin1Char('/') + fd).toLocal8Bit().constData(), &opened) == 0 &&
                SameFile(opened, device))
                return RunningProgram(pid);
        }
    }
    return {};
}

enum class Holding { Locks, LocksOrOpen };

// Whoever holds the device by lock file or flock(), and with LocksOrOpen also by just having it
// open (asked only of a terminal: /dev/null, say, is open everywhere); empty for nobody.
QString DeviceHolder(const QString& path, Holding holding = Holding::LocksOrOpen)
{
    if (const QString holder = LockFileHolder(path); !holder.isEmpty())
        return holder;
    struct stat device {
    };
    if (::stat(RealDevice(path).toLocal8Bit().constData(), &device) != 0)
        return {};
    if (const QString holder = FlockHolder(device); !holder.isEmpty())
        return holder;
    return holding == Holding::LocksOrOpen ? OpenedBy(device) : QString();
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
        const QString holder = DeviceHolder(path);
        if (!holder.isEmpty())
            return HeldBy(path, holder);
        // A program killed without closing leaves a pseudo-terminal in exclusive mode.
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
    // Qt's own lock takes only its own format for a live one, and under the name it is given.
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
    if (struct stat device{}; ::fstat(port->handle(), &device) == 0) {
        if (const QString holder = OpenedBy(device); !holder.isEmpty())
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
    const auto started = steady_clock::now();
    const auto from = SlowLine() ? std::max(started, requestOnWireUntil) : started;
    const auto totalDeadline = from + TotalTimeout(count);
    // The first byte is due as at a fast rate, with one character's time for it to arrive: a silent
    // instrument on a slow line costs about half a second, not the time N characters would take.
    const auto firstByteDeadline = std::min(
        totalDeadline, from + kTotalTimeoutConstant +
                           kTotalTimeoutPerByte * std::max<std::int32_t>(count, 0) + PerByteAllowance());
    const auto gap = IntervalTimeout();
    steady_clock::time_point lastByte;

    while (bytesRead < static_cast<std::uint32_t>(std::max(count, 0))) {
        const qint64 got = port->read(reinterpret_cast<char*>(buffer) + bytesRead, count - bytesRead);
        if (got > 0) {
            bytesRead += static_cast<std::uint32_t>(got);
            lastByte = steady_clock::now();
            continue;
        }
        const auto deadline = bytesRead > 0 ? std::min(totalDeadline, lastByte + gap) : firstByteDeadline;
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= 0ms)
            break;
        // Sleeps in poll() on the descriptor until a byte comes or the time is up.
        port->clearError();
        if (!port->waitForReadyRead(static_cast<int>(std::min<qint64>(left.count(), INT_MAX))) &&
            port->error() != QSerialPort::TimeoutError && LineLost())
            return false;
    }
    qCDebug(lcSerial) << "read" << bytesRead << "of" << count;
    return true;
}

bool SerialPort::WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten)
{
    bytesWritten = 0;
    if (!IsOpen() && !Reopen())
        return false;
    PurgeInput();
    PurgeOutput();
    if (count <= 0)
        return true;

    port->clearError();
    if (port->write(reinterpret_cast<const char*>(buffer), count) != count) {
        LineLost();
        return false;
    }
    const auto wireTime = CharacterTime() * count;
    const auto deadline = steady_clock::now() + kWriteAllowance + 2 * wireTime;
    while (port->bytesToWrite() > 0) {
        const auto left = ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= 0ms ||
            (!port->waitForBytesWritten(static_cast<int>(std::min<qint64>(left.count(), INT_MAX))) &&
             port->error() != QSerialPort::TimeoutError)) {
            bytesWritten = static_cast<std::uint32_t>(count - port->bytesToWrite());
            LineLost();
            return false;
        }
    }
    bytesWritten = static_cast<std::uint32_t>(count);
    requestOnWireUntil = steady_clock::now() + wireTime;
    return true;
}
