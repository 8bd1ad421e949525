#include "serialport.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>
#include <climits>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#endif

#include "deviceholder.h"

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
    lineSettings.oneStopBit = true;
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
        Fail(Step::Open, RefusalReason(path, port->error() == QSerialPort::PermissionError));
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
    if (const QString holder = OpenerOf(port->handle()); !holder.isEmpty())
        Fail(Step::Open, HeldBy(path, holder));
#endif
#if defined(Q_OS_UNIX) && defined(TIOCEXCL)
    // The kernel's exclusive mode keeps out raw opens by other users too.
    ::ioctl(port->handle(), TIOCEXCL);
#endif

    // Queue sizes: the input queue of this side; the kernel keeps its own.
    port->setReadBufferSize(kInputQueueSize);
    if (Refuses(QuietStep::QueueSizes))
        Fail(Step::QueueSizes);

    // The time-outs are this class's own (IntervalTimeout, TotalTimeout); nothing to hand over.
    if (Refuses(QuietStep::TimeOuts))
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
