// The settings store on real INI files: defaults, the integer rules, letter case, values as text,
// whole-file replacement and refused writes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "settingsstore.h"

namespace
{

class SettingsStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString Path() const { return dir.filePath(QStringLiteral("OrvVeltor02.INI")); }

    void WriteFile(const QByteArray& content)
    {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QByteArray ReadFile() const
    {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
};

TEST_F(SettingsStoreTest, MissingFileSectionOrKeyGivesTheDefaults)
{
    SettingsStore store(Path());
    EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 191), 191);
    EXPECT_EQ(store.ReadString("ROZSAH", "MAX", "200"), "200");

    WriteFile("[ROZSAH]\nMIN=5\n");
    SettingsStore filled(Path());
    EXPECT_EQ(filled.ReadString("ROZSAH", "MAX", "200"), "200"); // key missing
    EXPECT_EQ(filled.ReadInteger("PORT", "COM", 1), 1);          // section missing
}

TEST_F(SettingsStoreTest, WritesAreTextOnDiskAtOnceAndReadBackByAnotherStore)
{
    SettingsStore writer(Path());
    writer.WriteInteger("DESKTOP", "Left", -12);
    // On disk before anything else happens, as decimal text.
    EXPECT_TRUE(ReadFile().contains("[DESKTOP]\nLeft=-12\n")) << ReadFile().constData();

    writer.WriteString("ROZSAH", "GRID", "12,5");
    writer.WriteString("ROZSAH", "MIN", "");
    SettingsStore reader(Path());
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Left", 0), -12);
    EXPECT_EQ(reader.ReadString("DESKTOP", "Left", "x"), "-12");
    EXPECT_EQ(reader.ReadString("ROZSAH", "GRID", "10"), "12,5");
    EXPECT_EQ(reader.ReadString("ROZSAH", "MIN", "0"), ""); // an empty text stays empty
}

TEST_F(SettingsStoreTest, SectionsAndKeysMatchWithoutRegardToCase)
{
    WriteFile("[desktop]\nleft=17\n");
    SettingsStore store(Path());
    EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 0), 17);
    EXPECT_EQ(store.ReadInteger("Desktop", "LEFT", 0), 17);

    // A write finds the stored spelling instead of adding a second key.
    store.WriteInteger("DESKTOP", "LEFT", 5);
    const QByteArray content = ReadFile();
    EXPECT_EQ(content.count("eft="), 1) << content.constData();
    EXPECT_TRUE(content.contains("[desktop]\nleft=5\n")) << content.constData();
    EXPECT_EQ(SettingsStore(Path()).ReadInteger("desktop", "left", 0), 5);
}

// Every write replaces the file through a new one, so an interrupted write leaves the old file whole.
TEST_F(SettingsStoreTest, WriteReplacesTheWholeFile)
{
    SettingsStore store(Path());
    store.WriteInteger("DESKTOP", "Left", 1);
    struct stat before {
    };
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &before), 0);
    store.WriteInteger("DESKTOP", "Top", 2);
    struct stat after {
    };
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"OrvVeltor02.INI"});
}

struct IntegerCase {
    QByteArray stored; // the value as it stands in the file, NUL bytes included
    int expected;      // with default 99
};
void PrintTo(const IntegerCase& c, std::ostream* os)
{
    *os << '"' << c.stored.toPercentEncoding(" @()").constData() << '"';
}

class IntegerRulesTest : public SettingsStoreTest, public ::testing::WithParamInterface<IntegerCase>
{
};

TEST_P(IntegerRulesTest, ReadsDecimalIntegersOrTheDefault)
{
    WriteFile("[PORT]\nBAUDRATE=" + GetParam().stored + "\n");
    EXPECT_EQ(SettingsStore(Path()).ReadInteger("PORT", "BAUDRATE", 99), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IntegerRulesTest,
    ::testing::Values(IntegerCase{"19200", 19200}, IntegerCase{"-5", -5}, IntegerCase{" 42 ", 42},
                      IntegerCase{"", 99}, IntegerCase{"abc", 99}, IntegerCase{"12abc", 99},
                      IntegerCase{"1.5", 99}, IntegerCase{"12,5", 99}, // read by QSettings as a list
                      IntegerCase{"99999999999", 99}, IntegerCase{"@ByteArray(12)", 99}, // no text
                      // A NUL byte inside, before or after the digits: no whole integer.
                      IntegerCase{QByteArray("12\0"
                                             "34",
                                             5),
                                  99},
                      IntegerCase{QByteArray("12\0", 3), 99},
                      IntegerCase{QByteArray("\0"
                                             "12",
                                             3),
                                  99}));

TEST_F(SettingsStoreTest, CommaSeparatedTextIsOneText)
{
    WriteFile("[ROZSAH]\nGRID=12,5\nMIN=@ByteArray(0)\n");
    SettingsStore store(Path());
    EXPECT_EQ(store.ReadString("ROZSAH", "GRID", "10"), "12,5");
    EXPECT_EQ(store.ReadString("ROZSAH", "MIN", "0"), "0"); // binary data is taken as missing
}

// A folder that cannot be made refuses the write even for root, who passes every permission check.
TEST_F(SettingsStoreTest, RefusedWriteRaisesAndReadsStillGiveDefaults)
{
    const QString blocker = dir.filePath("file");
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString path = blocker + "/OrvVeltor02.INI";
    SettingsStore store(path);
    EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 191), 191);
    try {
        store.WriteInteger("DESKTOP", "Left", 5);
        FAIL() << "the write was not refused";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()), "Nastavení nelze zapsat do souboru " + path);
    }
    EXPECT_THROW(store.WriteString("ROZSAH", "MIN", "0"), std::runtime_error);

    // Once the folder can be made, the next write succeeds.
    ASSERT_TRUE(QFile::remove(blocker));
    store.WriteInteger("DESKTOP", "Top", 7);
    EXPECT_EQ(SettingsStore(path).ReadInteger("DESKTOP", "Top", 0), 7);
}

// Something other than a regular file under the store's name (a named pipe given as the settings
// file, a folder) is never opened: reading a pipe would wait for a writer for ever. Reads give the
// defaults, writes are refused with the store's message, and what is there stays as it was. Once a
// file stands there, writes go to it.
class NotARegularFileTest : public SettingsStoreTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(NotARegularFileTest, DefaultsAndRefusedWrites)
{
    const QByteArray path = QFile::encodeName(Path());
    const bool pipe = QByteArray(GetParam()) == "pipe";
    ASSERT_TRUE(pipe ? mkfifo(path.constData(), 0600) == 0 : QDir().mkdir(Path()));

    // Whoever opens the pipe to read is let go at once, and counted.
    std::atomic<bool> done = false;
    std::atomic<int> readersSeen = 0;
    std::thread writer([&] {
        while (pipe && !done) {
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                ++readersSeen;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    {
        SettingsStore store(Path());
        EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 191), 191);
        EXPECT_EQ(store.ReadString("ROZSAH", "MAX", "200"), "200");
        try {
            store.WriteInteger("DESKTOP", "Left", 5);
            ADD_FAILURE() << "the write was not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), "Nastavení nelze zapsat do souboru " + Path());
        }
        EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 191), 191);
        done = true;
        writer.join();
        EXPECT_EQ(readersSeen, 0);
        struct stat info {
        };
        ASSERT_EQ(stat(path.constData(), &info), 0);
        EXPECT_EQ(info.st_mode & S_IFMT, pipe ? S_IFIFO : S_IFDIR);

        ASSERT_TRUE(pipe ? QFile::remove(Path()) : QDir().rmdir(Path()));
        WriteFile("[DESKTOP]\nTop=3\n");
        store.WriteInteger("DESKTOP", "Left", 5);
    }
    SettingsStore reader(Path());
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Top", 0), 3);
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Left", 0), 5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotARegularFileTest, ::testing::Values("pipe", "folder"),
                         [](const auto& info) { return std::string(info.param); });

// The store's temporary files are Qt's, named as a user's copies may be named: a write touches no
// file beside the store, however old.
TEST_F(SettingsStoreTest, WriteLeavesTheFilesBesideTheStoreAlone)
{
    const auto make = [this](const QString& name, qint64 ageSecs) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSecs),
                                     QFileDevice::FileModificationTime));
    };
    const QStringList beside = {"OrvVeltor02.INI.AbCdEf", "OrvVeltor02.INI.GhIjKl", "OrvVeltor02.INI.backup",
                                "OrvVeltor02.INI.bak", "Other.INI.MnOpQr"};
    for (const QString& name : beside)
        make(name, 3600 * 24 * 30);
    SettingsStore store(Path());
    store.WriteInteger("DESKTOP", "Left", 5);
    QStringList expected = beside + QStringList{"OrvVeltor02.INI"};
    expected.sort();
    QStringList found = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    found.sort();
    EXPECT_EQ(found, expected);
    EXPECT_EQ(SettingsStore(Path()).ReadInteger("DESKTOP", "Left", 0), 5);
}

// A file with a damaged line (edited by hand, say) is still written: the write replaces it whole
// and is no refusal, although the line could not be read.
class DamagedFileTest : public SettingsStoreTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(DamagedFileTest, WriteGoesThroughWithoutAnError)
{
    WriteFile(GetParam());
    SettingsStore store(Path());
    EXPECT_NO_THROW(store.WriteInteger("DESKTOP", "Top", 7));
    EXPECT_NO_THROW(store.WriteString("ROZSAH", "MIN", "-5"));
    SettingsStore reader(Path());
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Top", 0), 7) << ReadFile().constData();
    EXPECT_EQ(reader.ReadString("ROZSAH", "MIN", "0"), "-5");
    EXPECT_EQ(reader.ReadString("ROZSAH", "MAX", "200"), "50"); // the sound lines are kept
}

INSTANTIATE_TEST_SUITE_P(Lines, DamagedFileTest,
                         ::testing::Values("[ROZSAH]\nMAX=50\n[DESKTOP\nLeft=5\n", // unclosed section
                                           "[ROZSAH]\nMAX=50\n[DESKTOP]\nLeft\n",  // no "="
                                           "[ROZSAH]\nMAX=50\n\xff\xfe\n"));       // stray bytes

// A folder that refuses new files: its mode does for a user, the immutable attribute for root.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString& path) : path(path)
    {
        QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        if (Writable())
            immutable = QProcess::execute("chattr", {"+i", path}) == 0;
    }
    ~ReadOnlyFolder()
    {
        if (immutable)
            QProcess::execute("chattr", {"-i", path});
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    bool Writable() const
    {
        QFile probe(QDir(path).filePath("probe"));
        const bool created = probe.open(QIODevice::WriteOnly);
        if (created)
            probe.remove();
        return created;
    }

private:
    QString path;
    bool immutable = false;
};

TEST_F(SettingsStoreTest, DamagedFileThatCannotBeReplacedStillRefusesTheWrite)
{
    WriteFile("[DESKTOP\nLeft=5\n");
    SettingsStore store(Path());
    ReadOnlyFolder folder(dir.path());
    if (folder.Writable())
        GTEST_SKIP() << "no way to make a folder refuse writes here";
    EXPECT_THROW(store.WriteInteger("DESKTOP", "Top", 7), std::runtime_error);
    EXPECT_FALSE(ReadFile().contains("Top"));
}

// The lock file that every writer of the store takes around its write, as it can be found: left
// behind by a program that no longer runs, or held by one that does.
class StoreLockTest : public SettingsStoreTest
{
protected:
    QString LockPath() const { return Path() + ".lock"; }

    void WriteLockFile(const QByteArray& content)
    {
        QFile file(LockPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // Far below the 30 s after which a lock file counts as stale by its age alone, far above the
    // second or two that the store may wait: a write that takes longer has waited for the age.
    static constexpr qint64 kPromptMs = 10000;
};

// A lock record naming a process that has ended, written as a running copy writes its own.
QByteArray EndedProcessLock()
{
    QProcess ended;
    ended.start("true", {});
    if (!ended.waitForStarted())
        return {};
    const qint64 pid = ended.processId();
    ended.waitForFinished();
    return QByteArray::number(pid) + "\nrk35e\n" + QSysInfo::machineHostName().toUtf8() + "\n" +
           QSysInfo::machineUniqueId() + "\n" + QSysInfo::bootUniqueId() + "\n";
}

struct LeftLockCase {
    const char* name;
    QByteArray (*content)();
};
void PrintTo(const LeftLockCase& c, std::ostream* os)
{
    *os << c.name;
}

class LeftLockTest : public StoreLockTest, public ::testing::WithParamInterface<LeftLockCase>
{
};

// A program killed between making the lock file and writing its record leaves it empty; one killed
// while it held the lock leaves its record. Neither holds a later write up, and the write is made.
TEST_P(LeftLockTest, NeitherHoldsTheWriteUpNorStopsIt)
{
    WriteFile("[DESKTOP]\nLeft=1\n");
    const QByteArray content = GetParam().content();
    WriteLockFile(content);
    QElapsedTimer waited;
    waited.start();
    {
        SettingsStore store(Path());
        EXPECT_EQ(store.ReadInteger("DESKTOP", "Left", 191), 1);
        EXPECT_NO_THROW(store.WriteInteger("DESKTOP", "Left", 5));
        EXPECT_NO_THROW(store.WriteInteger("DESKTOP", "Top", 7));
    }
    EXPECT_LT(waited.elapsed(), kPromptMs) << "lock file: " << content.toPercentEncoding().constData();
    SettingsStore reader(Path());
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Left", 0), 5);
    EXPECT_EQ(reader.ReadInteger("DESKTOP", "Top", 0), 7);
    EXPECT_FALSE(QFile::exists(LockPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LeftLockTest,
    ::testing::Values(LeftLockCase{"empty", [] { return QByteArray(); }},
                      LeftLockCase{"no lock record", [] { return QByteArray("\xff\xfe\n\n"); }},
                      LeftLockCase{"record of an ended process", EndedProcessLock}),
    [](const auto& info) { return QString::fromLatin1(info.param.name).replace(' ', '_').toStdString(); });

// The holder of the lock: a second process, or this one.
class LockHolder
{
public:
    LockHolder(const QString& where, const QString& lockPath)
    {
        if (where == "another process") {
            process = std::make_unique<QProcess>();
            process->start(LOCKHOLDER, {lockPath});
            const QDeadlineTimer deadline(10000);
            while (!process->canReadLine() && process->waitForReadyRead(int(deadline.remainingTime()))) {
            }
            held = process->canReadLine() && process->readLine() == "locked\n";
        } else {
            lock = std::make_unique<QLockFile>(lockPath);
            held = lock->tryLock(0);
        }
    }
    ~LockHolder() { Release(); }
    bool Held() const { return held; }
    void Release()
    {
        if (process) {
            process->closeWriteChannel();
            process->waitForFinished();
            process.reset();
        }
        lock.reset();
    }

private:
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QLockFile> lock;
    bool held = false;
};

class HeldLockTest : public StoreLockTest, public ::testing::WithParamInterface<const char*>
{
};

// A lock held by a running program is respected: the write waits a while, then is refused as any
// refused write, and leaves nothing behind that would wait for the lock when the store goes.
TEST_P(HeldLockTest, WriteWaitsABoundedTimeThenIsRefused)
{
    WriteFile("[DESKTOP]\nLeft=1\n");
    LockHolder holder(GetParam(), LockPath());
    ASSERT_TRUE(holder.Held());
    QElapsedTimer waited;
    waited.start();
    {
        SettingsStore store(Path());
        try {
            store.WriteInteger("DESKTOP", "Left", 5);
            ADD_FAILURE() << "the write was not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), "Nastavení nelze zapsat do souboru " + Path());
        }
    }
    EXPECT_LT(waited.elapsed(), kPromptMs);
    EXPECT_EQ(ReadFile(), "[DESKTOP]\nLeft=1\n");
    EXPECT_TRUE(QFile::exists(LockPath())); // still the holder's

    holder.Release();
    SettingsStore store(Path());
    store.WriteInteger("DESKTOP", "Left", 5);
    EXPECT_EQ(SettingsStore(Path()).ReadInteger("DESKTOP", "Left", 0), 5);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldLockTest, ::testing::Values("another process", "this process"),
                         [](const auto& info) {
                             return QString::fromLatin1(info.param).replace(' ', '_').toStdString();
                         });

TEST_F(SettingsStoreTest, WriteObserverSeesWritesInOrder)
{
    SettingsStore store(Path());
    QStringList seen;
    store.SetWriteObserver([&](const QString& section, const QString& key, const QString& value) {
        seen << section + "/" + key + "=" + value;
    });
    store.WriteInteger("DESKTOP", "Top", 1);
    store.WriteString("ROZSAH", "MIN", "-3");
    EXPECT_EQ(seen, (QStringList{"DESKTOP/Top=1", "ROZSAH/MIN=-3"}));
}

} // namespace
