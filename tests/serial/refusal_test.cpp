// Why a port was refused: the message stays as it is on its first line, and a second line gives
// the reason where the system tells one. Each reason is produced for real: a device that is gone,
// a device held by another port or program, a device without permission (tried as another user
// when the tests run as root, since root is never refused).

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>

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
        RefusalCase{"PseudoTerminalClosed",
                    [](Setting& s) {
                        s.peer.Close(); // its device node goes with it
                        return s.peer.SlavePath();
                    },
                    Gone},
        RefusalCase{"LinkLeftByAPulledAdapter",
                    [](Setting& s) {
                        const QString link = s.Link(s.peer.SlavePath());
                        s.peer.Close();
                        return link;
                    },
                    Gone},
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

// The other program locked the device's own name; this one opens it through a link.
TEST(RefusalByAnotherProgram, NamesTheProgramThatLockedTheDeviceALinkStandsFor)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a device held in exclusive mode, so nothing is refused";
    PtyPeer peer;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("by-id-link"));
    ASSERT_TRUE(QFile::link(peer.SlavePath(), link));
    const Holder holder(peer.SlavePath());
    ASSERT_TRUE(holder.opened);
    EXPECT_EQ(Message(link), HeldBy(link, "portprobe", holder.Pid()));
}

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
    QString program = QStringLiteral(PORTPROBE);
    // The build folder may lie where nobody cannot enter (a checkout under /root): the probe runs
    // from a copy in a folder of its own that everybody may reach.
    QTemporaryDir probeDir;
    if (geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "running as root and there is no user nobody to try the device as";
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        // The folder of a plain file must let nobody reach it, unless it is what is closed.
        if (GetParam() == Closed::PlainFile) {
            ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
        }
        ASSERT_TRUE(probeDir.isValid());
        program = probeDir.filePath(QStringLiteral("portprobe"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(PORTPROBE), program));
        ASSERT_EQ(::chmod(probeDir.path().toLocal8Bit().constData(), 0755), 0);
        ASSERT_EQ(::chmod(program.toLocal8Bit().constData(), 0755), 0);
        probe.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(125);
        });
    }
    probe.start(program, {device});
    ASSERT_TRUE(probe.waitForFinished(30000)) << program.toStdString() << ": " << probe.errorString().toStdString();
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
