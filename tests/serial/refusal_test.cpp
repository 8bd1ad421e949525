// Why a port was refused: the message stays as it is on its first line, and a second line gives
// the reason where the system tells one. Each reason is produced for real: a device that is gone,
// a device held by another port or program, a device without permission (tried as another user
// when the tests run as root, since root is never refused).

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <vector>

#include "ptypeer.h"
#include "serialport.h"

namespace
{

const std::string kRefused = "Sériový port COM1 nelze otevřít";

std::string Message(const QString& device)
{
    SerialPort port([device](int) { return device; });
    try {
        port.OpenPort(1);
    } catch (const std::runtime_error& error) {
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.portNumber, 0);
        return error.what();
    }
    return "(opened)";
}

std::string Gone(const QString& device)
{
    return kRefused + "\nZařízení " + device.toStdString() +
           " není k dispozici: bylo odpojeno nebo neexistuje.";
}

std::string HeldBy(const QString& device, const std::string& program, qint64 pid)
{
    return kRefused + "\nZařízení " + device.toStdString() + " používá program " + program + " (PID " +
           std::to_string(pid) + ").";
}

std::string NoPermission(const QString& device)
{
    return kRefused + "\nKe zařízení " + device.toStdString() +
           " nemáte přístup: přidejte se do skupiny dialout (sudo usermod -aG dialout $USER) a znovu se "
           "přihlaste.";
}

std::string ThisProgram()
{
    QFile comm(QStringLiteral("/proc/self/comm"));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed().toStdString() : std::string();
}

// What the test sets up for one case: a pseudo-terminal, a folder, perhaps a port holding the device.
struct Setting {
    PtyPeer peer;
    QTemporaryDir dir;
    std::unique_ptr<SerialPort> holder;

    PtyPeer gone;

    // A pseudo-terminal's device, gone with its master. Its number stays taken while the test
    // runs, so no program beside the test is given the same device meanwhile. On a busy machine
    // the kernel may remove the device node a moment after the master is closed: the test waits
    // until it is gone.
    QString GonePeer()
    {
        const QString path = gone.SlavePath();
        gone.Close();
        for (int wait = 0; wait < 200 && QFile::exists(path); ++wait)
            QThread::msleep(10);
        return path;
    }

    QString Link(const QString& target) // as /dev/serial/by-id names an adapter
    {
        const QString link = dir.filePath(QStringLiteral("usb-adapter-if00-port0"));
        QFile::link(target, link);
        return link;
    }
};

struct RefusalCase {
    const char* name;
    std::function<QString(Setting&)> device; // sets the case up, gives the device COM1 opens
    std::function<std::string(const QString&)> expected;
};

class Refusal : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(Refusal, FirstLineAsAlwaysAndTheReasonBelow)
{
    Setting setting;
    ASSERT_TRUE(setting.dir.isValid());
    const QString device = GetParam().device(setting);
    EXPECT_EQ(Message(device), GetParam().expected(device));
}

INSTANTIATE_TEST_SUITE_P(
    InThisProcess, Refusal,
    ::testing::Values(
        RefusalCase{"PseudoTerminalClosed", [](Setting& s) { return s.GonePeer(); }, Gone},
        RefusalCase{"LinkLeftByAPulledAdapter", [](Setting& s) { return s.Link(s.GonePeer()); }, Gone},
        RefusalCase{"NeverThere", [](Setting& s) { return s.dir.filePath(QStringLiteral("ttyUSB7")); }, Gone},
        RefusalCase{"HeldByAnotherPortOfThisProgram",
                    [](Setting& s) {
                        const QString device = s.peer.SlavePath();
                        s.holder = std::make_unique<SerialPort>([device](int) { return device; });
                        s.holder->OpenPort(1);
                        return device;
                    },
                    [](const QString& device) { return HeldBy(device, ThisProgram(), getpid()); }},
        // Where the system gives no reason, the message stands alone.
        RefusalCase{"NoDeviceForThePort", [](Setting&) { return QString(); },
                    [](const QString&) { return kRefused; }},
        RefusalCase{"AFolder", [](Setting& s) { return s.dir.path(); },
                    [](const QString&) { return kRefused; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe program, holding COM1 open on the device until the test closes its input.
class Holder
{
public:
    explicit Holder(const QString& device)
    {
        process.start(QStringLiteral(PORTPROBE), {QStringLiteral("--hold"), device});
        process.waitForStarted(10000);
        while (!process.canReadLine() && process.state() == QProcess::Running)
            process.waitForReadyRead(1000);
        opened = process.readLine().trimmed() == "opened";
    }
    ~Holder()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool opened = false;
    qint64 Pid() const { return process.processId(); }

private:
    QProcess process;
};

TEST(RefusalByAnotherProgram, NamesTheProgramFromItsLockFile)
{
    PtyPeer peer;
    const Holder holder(peer.SlavePath());
    ASSERT_TRUE(holder.opened);
    EXPECT_EQ(Message(peer.SlavePath()), HeldBy(peer.SlavePath(), "portprobe", holder.Pid()));
}

// The other program locked the device's own name; this one opens it through a link. Root too is
// refused: the lock is looked for under the device the link stands for.
TEST(RefusalByAnotherProgram, NamesTheProgramThatLockedTheDeviceALinkStandsFor)
{
    PtyPeer peer;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("by-id-link"));
    ASSERT_TRUE(QFile::link(peer.SlavePath(), link));
    const Holder holder(peer.SlavePath());
    ASSERT_TRUE(holder.opened);
    EXPECT_EQ(Message(link), HeldBy(link, "portprobe", holder.Pid()));
}

// A program of another kind holding the device while it runs: by a lock file in the classic format
// (its process id alone, right-aligned in ten places), in Qt's or as a binary int, by flock(), or by
// just having it open. The device is a link to a pseudo-terminal, as a /dev/serial/by-id name is.
enum class Hold { ClassicLockFile, QtLockFile, BinaryLockFile, Flock, OpenWithoutLock };

struct OtherProgram {
    QProcess process;
    QString lockFile;

    QByteArray lockContents;

    // `aged`: the lock file was written three minutes ago, as by a program that has held the
    // device for long; `lockedAs`: the program Qt's format names.
    OtherProgram(Hold hold, const QString& device, bool aged = false, const QString& lockedAs = "sleep")
    {
        const QString locked = QStringLiteral("locked");
        switch (hold) {
        case Hold::ClassicLockFile:
        case Hold::QtLockFile:
        case Hold::BinaryLockFile:
            process.start(QStringLiteral("sleep"), {QStringLiteral("60")});
            break;
        case Hold::Flock: // prints once it holds the lock, lets it go when its input closes
            process.start(QStringLiteral("flock"),
                          {QStringLiteral("--close"), device, QStringLiteral("sh"), QStringLiteral("-c"),
                           QStringLiteral("echo locked; read line")});
            endsWithItsInput = true;
            break;
        case Hold::OpenWithoutLock: // the device is open before the program runs
            process.setStandardInputFile(device);
            process.start(QStringLiteral("sh"),
                          {QStringLiteral("-c"), QStringLiteral("echo locked; exec sleep 60")});
            break;
        }
        process.waitForStarted(10000);
        if (hold == Hold::Flock || hold == Hold::OpenWithoutLock) {
            while (!process.canReadLine() && process.state() == QProcess::Running)
                process.waitForReadyRead(1000);
            process.readLine();
        }
        if (hold == Hold::ClassicLockFile || hold == Hold::QtLockFile || hold == Hold::BinaryLockFile) {
            lockFile = QStringLiteral("/run/lock/LCK..") + QString(device).remove(0, 5).replace(u'/', u'_');
            const std::int32_t pid = std::int32_t(Pid());
            switch (hold) {
            case Hold::ClassicLockFile:
                lockContents = QString::asprintf("%10d\n", pid).toLatin1();
                break;
            case Hold::QtLockFile:
                lockContents = QStringLiteral("%1\n%2\n%3\n")
                                   .arg(pid)
                                   .arg(lockedAs, QSysInfo::machineHostName())
                                   .toLatin1();
                break;
            default:
                lockContents = QByteArray(reinterpret_cast<const char*>(&pid), sizeof pid);
                break;
            }
            QFile lock(lockFile);
            if (lock.open(QIODevice::WriteOnly)) {
                lock.write(lockContents);
                if (aged)
                    lock.setFileTime(QDateTime::currentDateTime().addSecs(-180),
                                     QFileDevice::FileModificationTime);
            }
        }
    }
    ~OtherProgram()
    {
        if (!lockFile.isEmpty())
            QFile::remove(lockFile);
        End();
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    qint64 Pid() const { return process.processId(); }
    void End()
    {
        if (endsWithItsInput) {
            process.closeWriteChannel();
            process.waitForFinished(10000);
        }
        process.kill();
        process.waitForFinished(10000);
    }
    bool endsWithItsInput = false;
    // flock(1) holds the lock itself; the shell became sleep.
    std::string Name(Hold hold) const { return hold == Hold::Flock ? "flock" : "sleep"; }
};

struct HoldCase {
    const char* name;
    Hold hold;
    bool aged = false;
};

QByteArray Contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

class RefusalByAProgramOfAnotherKind : public ::testing::TestWithParam<HoldCase>
{
};

TEST_P(RefusalByAProgramOfAnotherKind, NamesItWhileItRunsAndOpensWhenItHasEnded)
{
    PtyPeer peer;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-adapter-if00-port0"));
    ASSERT_TRUE(QFile::link(peer.SlavePath(), link));
    const Hold hold = GetParam().hold;
    auto holder = std::make_unique<OtherProgram>(hold, peer.SlavePath(), GetParam().aged);
    ASSERT_EQ(holder->process.state(), QProcess::Running);
    const qint64 pid = holder->Pid();
    EXPECT_EQ(Message(link), HeldBy(link, holder->Name(hold), pid));
    // A live holder's lock file is left as it is, however old.
    if (!holder->lockFile.isEmpty())
        EXPECT_EQ(Contents(holder->lockFile), holder->lockContents);

    // A lock file left by a program that has ended holds nothing.
    holder->End();
    EXPECT_EQ(Message(link), "(opened)");
}

INSTANTIATE_TEST_SUITE_P(Holding, RefusalByAProgramOfAnotherKind,
                         ::testing::Values(HoldCase{"ClassicLockFile", Hold::ClassicLockFile},
                                           HoldCase{"QtLockFile", Hold::QtLockFile},
                                           HoldCase{"BinaryLockFile", Hold::BinaryLockFile},
                                           HoldCase{"OldClassicLockFile", Hold::ClassicLockFile, true},
                                           HoldCase{"OldQtLockFile", Hold::QtLockFile, true},
                                           HoldCase{"OldBinaryLockFile", Hold::BinaryLockFile, true},
                                           HoldCase{"Flock", Hold::Flock},
                                           HoldCase{"OpenWithoutLock", Hold::OpenWithoutLock}),
                         [](const auto& info) { return std::string(info.param.name); });

// A program holding the device open without any lock, running as an ordinary user whose rights
// reach the device by owning it, by its group (the user's main one or a further one) or by the
// mode for everybody. Only the open files of processes that could open the device are read: each
// of these is still found. Root starts it, so the case is skipped for an ordinary user.
enum class Right { Owner, MainGroup, FurtherGroup, Everybody };

class RefusalByAnOrdinaryUsersProgram : public ::testing::TestWithParam<Right>
{
};

TEST_P(RefusalByAnOrdinaryUsersProgram, FindsItByWhatLetsItOpenTheDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start a program as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "there is no user nobody to hold the device as";
    PtyPeer peer;
    const QString device = peer.SlavePath();
    const QByteArray node = device.toLocal8Bit();
    struct stat before {
    };
    ASSERT_EQ(::stat(node.constData(), &before), 0);
    const uid_t uid = nobody->pw_uid;
    gid_t gid = nobody->pw_gid;
    ASSERT_NE(before.st_gid, gid) << "the device's group must not be the user's own";
    std::vector<gid_t> groups;
    switch (GetParam()) {
    case Right::Owner:
        ASSERT_EQ(::chown(node.constData(), uid, gid_t(-1)), 0);
        ASSERT_EQ(::chmod(node.constData(), 0600), 0);
        break;
    case Right::MainGroup:
        gid = before.st_gid;
        ASSERT_EQ(::chmod(node.constData(), 0660), 0);
        break;
    case Right::FurtherGroup:
        groups.push_back(before.st_gid);
        ASSERT_EQ(::chmod(node.constData(), 0660), 0);
        break;
    case Right::Everybody:
        ASSERT_EQ(::chmod(node.constData(), 0666), 0);
        break;
    }

    QProcess holder;
    holder.setChildProcessModifier([uid, gid, groups] {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(125);
    });
    // The device is opened by the user's own program, with the user's rights.
    holder.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("exec 3<>\"$0\" && echo opened && exec sleep 60"), device});
    ASSERT_TRUE(holder.waitForStarted(10000));
    while (!holder.canReadLine() && holder.state() == QProcess::Running)
        holder.waitForReadyRead(1000);
    ASSERT_EQ(holder.readLine().trimmed(), "opened") << holder.readAllStandardError().toStdString();

    EXPECT_EQ(Message(device), HeldBy(device, "sleep", holder.processId()));
    holder.kill();
    holder.waitForFinished(10000);
}

INSTANTIATE_TEST_SUITE_P(AsNobody, RefusalByAnOrdinaryUsersProgram,
                         ::testing::Values(Right::Owner, Right::MainGroup, Right::FurtherGroup,
                                           Right::Everybody),
                         [](const auto& info) {
                             switch (info.param) {
                             case Right::Owner:
                                 return "Owner";
                             case Right::MainGroup:
                                 return "MainGroup";
                             case Right::FurtherGroup:
                                 return "FurtherGroup";
                             case Right::Everybody:
                                 return "Everybody";
                             }
                             return "";
                         });

// A lock in Qt's format names its program: when its process id now belongs to another program (the
// holder ended and the number was given again), the lock holds nothing.
TEST(RefusalByAnotherProgram, NotByALockWhoseProcessIdNowBelongsToAnotherProgram)
{
    PtyPeer peer;
    const OtherProgram other(Hold::QtLockFile, peer.SlavePath(), false, QStringLiteral("minicom"));
    ASSERT_EQ(other.process.state(), QProcess::Running);
    EXPECT_EQ(Message(peer.SlavePath()), "(opened)");
}

// Tools that keep to flock() see the open port as taken.
TEST(RefusalOfAnotherProgram, AnOpenPortIsFlockedAgainstOtherTools)
{
    PtyPeer peer;
    const QString device = peer.SlavePath();
    SerialPort port([device](int) { return device; });
    ASSERT_NO_THROW(port.OpenPort(1));
    QProcess tool;
    tool.start(QStringLiteral("flock"), {QStringLiteral("--nonblock"), device, QStringLiteral("true")});
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 1);
    port.ClosePort();
    tool.start(QStringLiteral("flock"), {QStringLiteral("--nonblock"), device, QStringLiteral("true")});
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 0);
}

// The probe as the user "nobody" can start it: the build folder may lie where nobody cannot enter
// (a checkout under /root or in a folder of mktemp -d), so as root it runs from a copy in a folder
// of its own that everybody may reach.
QString Probe()
{
    if (geteuid() != 0)
        return QStringLiteral(PORTPROBE);
    static const QString copy = [] {
        static QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("portprobe"));
        if (!QFile::copy(QStringLiteral(PORTPROBE), path) ||
            ::chmod(folder.path().toLocal8Bit().constData(), 0755) != 0 ||
            ::chmod(path.toLocal8Bit().constData(), 0755) != 0)
            return QStringLiteral(PORTPROBE);
        return path;
    }();
    return copy;
}

// Runs the probe as the user "nobody" when the tests run as root, who is never refused by the
// kernel; false when there is no such user.
bool AsAnOrdinaryUser(QProcess& probe)
{
    if (geteuid() != 0)
        return true;
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    probe.setChildProcessModifier([uid, gid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(125);
    });
    return true;
}

// A device in the kernel's exclusive mode that no process of this user holds: left so by a program
// killed with its port open, or held by root without any lock. An ordinary user cannot look into
// root's processes, so it cannot know which it is: the reason says so, and does not advise
// unplugging the device, which would cut the other program off. (As root the tests run the probe as
// the user "nobody"; root itself is never refused by exclusive mode.)
enum class Exclusive { LeftByAKilledProgram, HeldByRoot };

class RefusalInExclusiveMode : public ::testing::TestWithParam<Exclusive>
{
};

TEST_P(RefusalInExclusiveMode, SaysAnotherUsersProgramMayHoldIt)
{
    PtyPeer peer;
    const QString device = peer.SlavePath();
    ASSERT_EQ(::chmod(device.toLocal8Bit().constData(), 0666), 0);
    int rootHold = -1;
    struct Release {
        int& fd;
        ~Release()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } release{rootHold};
    if (GetParam() == Exclusive::HeldByRoot) {
        if (geteuid() != 0)
            GTEST_SKIP() << "only root can hold the device as root";
        rootHold = ::open(device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(rootHold, 0);
        ASSERT_EQ(::ioctl(rootHold, TIOCEXCL), 0);
    } else {
        QProcess holder;
        if (!AsAnOrdinaryUser(holder))
            GTEST_SKIP() << "running as root and there is no user nobody to hold the device as";
        holder.start(Probe(), {QStringLiteral("--hold"), device});
        ASSERT_TRUE(holder.waitForStarted(10000))
            << Probe().toStdString() << ": " << holder.errorString().toStdString();
        while (!holder.canReadLine() && holder.state() == QProcess::Running)
            holder.waitForReadyRead(1000);
        ASSERT_EQ(holder.readLine().trimmed(), "opened") << holder.readAllStandardOutput().toStdString();
        holder.kill(); // SIGKILL: no close, no clean-up
        ASSERT_TRUE(holder.waitForFinished(10000));
    }

    QProcess probe;
    if (!AsAnOrdinaryUser(probe))
        GTEST_SKIP() << "running as root and there is no user nobody to try the device as";
    probe.start(Probe(), {device});
    ASSERT_TRUE(probe.waitForFinished(30000))
        << Probe().toStdString() << ": " << probe.errorString().toStdString();
    ASSERT_NE(probe.exitCode(), 125) << "could not become the user nobody";
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(),
              kRefused + "\nZařízení " + device.toStdString() +
                  " je ve výhradním režimu a žádný program tohoto uživatele ho nepoužívá. Může ho používat "
                  "program jiného uživatele, kterého tento program nevidí.")
        << probe.readAllStandardError().toStdString();
}

INSTANTIATE_TEST_SUITE_P(OnThisMachine, RefusalInExclusiveMode,
                         ::testing::Values(Exclusive::LeftByAKilledProgram, Exclusive::HeldByRoot),
                         [](const auto& info) {
                             return info.param == Exclusive::HeldByRoot ? "HeldByRoot"
                                                                        : "LeftByAKilledProgram";
                         });

// A device without permission for the user: a pseudo-terminal or a plain file with every permission
// taken away, or a device in a folder the user may not enter. Root is never refused, so as root the
// probe runs as the user "nobody".
enum class Closed { PseudoTerminal, PlainFile, Folder };

class RefusalWithoutPermission : public ::testing::TestWithParam<Closed>
{
};

TEST_P(RefusalWithoutPermission, NamesTheDeviceAndTheDialoutGroup)
{
    PtyPeer peer;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString device = peer.SlavePath();
    QString closed = device;
    if (GetParam() != Closed::PseudoTerminal) {
        device = dir.filePath(QStringLiteral("ttyS9"));
        closed = GetParam() == Closed::PlainFile ? device : dir.path();
        QFile file(device);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(::chmod(closed.toLocal8Bit().constData(), 0), 0);
    struct Reopen { // so that the folder can be removed again
        QString path;
        ~Reopen() { ::chmod(path.toLocal8Bit().constData(), 0700); }
    } reopen{dir.path()};

    QProcess probe;
    if (!AsAnOrdinaryUser(probe))
        GTEST_SKIP() << "running as root and there is no user nobody to try the device as";
    // The folder of a plain file must let nobody reach it, unless it is what is closed.
    if (GetParam() == Closed::PlainFile) {
        ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    }
    probe.start(Probe(), {device});
    ASSERT_TRUE(probe.waitForFinished(30000))
        << Probe().toStdString() << ": " << probe.errorString().toStdString();
    ASSERT_NE(probe.exitCode(), 125) << "could not become the user nobody";
    EXPECT_EQ(probe.exitCode(), 1);
    EXPECT_EQ(probe.readAllStandardOutput().toStdString(), NoPermission(device))
        << probe.readAllStandardError().toStdString();
}

INSTANTIATE_TEST_SUITE_P(OnThisMachine, RefusalWithoutPermission,
                         ::testing::Values(Closed::PseudoTerminal, Closed::PlainFile, Closed::Folder),
                         [](const auto& info) {
                             switch (info.param) {
                             case Closed::PseudoTerminal:
                                 return "PseudoTerminal";
                             case Closed::PlainFile:
                                 return "PlainFile";
                             case Closed::Folder:
                                 return "DeviceInAFolderClosedToTheUser";
                             }
                             return "";
                         });

} // namespace
