// The sample store on a real SQLite file, and the retention as the running logger applies it.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>
#include <tuple>

#include "loggerrig.h"
#include "samplestore.h"
#include "simulator.h"

namespace
{

using Logger::Sample;
using Logger::SampleState;
using Logger::SampleStore;

constexpr std::int64_t kDay = 24 * 3600 * 1000;

Sample Make(std::int64_t timeMs, const char* bus, int address, std::optional<float> value, SampleState state)
{
    Sample sample;
    sample.timeMs = timeMs;
    sample.bus = bus;
    sample.address = address;
    sample.value = value;
    sample.state = state;
    sample.relay1 = value.has_value();
    return sample;
}

TEST(SampleStore, UndeliveredOfItsBusOldestFirstAndRetentionCountsTheUndelivered)
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/samples.db";
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    {
        SampleStore store(path.toStdString());
        std::vector<Sample> samples = {
            Make(now - 9 * kDay, "a", 5, 1.5f, SampleState::Measured),        // old, delivered below
            Make(now - 8 * kDay, "a", 5, std::nullopt, SampleState::NoReply), // old, never delivered
            Make(now - 8 * kDay, "b", 7, 2.25f, SampleState::Measured), // old, other bus, never delivered
            Make(now - 1000, "a", 5, std::nullopt, SampleState::BadReply),
            Make(now - 500, "b", 7, 3.0f, SampleState::Measured),
            Make(now, "a", 6, -0.125f, SampleState::Measured),
        };
        for (Sample& sample : samples)
            store.Insert(sample);
        store.MarkDelivered({samples[0].id});
        const auto waiting = store.Undelivered("a", 0, 10);
        ASSERT_EQ(waiting.size(), 3u);
        EXPECT_EQ(waiting[0].id, samples[1].id);
        EXPECT_FALSE(waiting[0].value.has_value());
        EXPECT_EQ(waiting[1].state, SampleState::BadReply);
        EXPECT_EQ(waiting[2].value, -0.125f);
        EXPECT_EQ(waiting[2].address, 6);
        EXPECT_EQ(store.Undelivered("a", samples[1].id, 1).front().id, samples[3].id);
        EXPECT_EQ(store.CountUndelivered("b"), 2);

        // A batch at a time, oldest first, counted by bus.
        auto removed = store.DeleteOldestIfFree(now - 7 * kDay, 2).byBus;
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed["a"].samples, 2);
        EXPECT_EQ(removed["a"].undelivered, 1);
        removed = store.DeleteOldestIfFree(now - 7 * kDay, 2).byBus;
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed["b"].samples, 1);
        EXPECT_EQ(removed["b"].undelivered, 1);
        EXPECT_TRUE(store.DeleteOldestIfFree(now - 7 * kDay, 2).byBus.empty());
    }
    // The write-ahead log is emptied after a retention run.
    {
        SampleStore store(path.toStdString());
        Sample sample = Make(now, "a", 5, 1.0f, SampleState::Measured);
        store.Insert(sample);
        ASSERT_GT(QFile(path + "-wal").size(), 0);
        EXPECT_TRUE(store.Checkpoint());
        EXPECT_EQ(QFile(path + "-wal").size(), 0);
    }
    // What is left, read with a connection of the test's own.
    const auto left = ReadDatabase(path);
    ASSERT_EQ(left.size(), 4u);
    for (const StoredSample& sample : left)
        EXPECT_GE(sample.timeMs, now - 1000);
}

// A logger configuration of bus "line" at a period of 0.1 s on a device that does not exist (each
// reading a gap), with more lines for its database section; the file's path.
QString ConfigOnMissingLine(const QTemporaryDir& folder, const QString& database,
                            const QString& databaseLines, const QString& instruments)
{
    QFile config(folder.path() + "/logger.ini");
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("[mqtt]\nport=%1\n[database]\npath=%2\n%3\n"
                                "[bus.line]\ndevice=%4/gone\nperiod=0.1\ninstruments=%5\n")
                     .arg(FreeLoopbackPort())
                     .arg(database, databaseLines, folder.path(), instruments)
                     .toUtf8());
    return config.fileName();
}

// A retention batch takes the write lock only while nobody holds it: with a commit of another bus
// process under way, it does nothing and says so at once; a writer behind that commit still gets in
// when it ends.
TEST(SampleStore, RetentionBatchNeverWaitsForTheWriteLock)
{
    QTemporaryDir folder;
    const std::string path = (folder.path() + "/samples.db").toStdString();
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    SampleStore retention(path);
    for (int i = 0; i < 3; ++i) {
        Sample sample = Make(now - 9 * kDay + i, "a", 5, 1.0f, SampleState::Measured);
        retention.Insert(sample);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread releases([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    const auto busy = retention.DeleteOldestIfFree(now - 7 * kDay, 2);
    EXPECT_TRUE(busy.lockBusy);
    EXPECT_TRUE(busy.byBus.empty());

    // A sample's commit waits for the lock rather than failing, and gets it once it is free.
    SampleStore writer(path);
    Sample sample = Make(now, "b", 7, 2.0f, SampleState::Measured);
    EXPECT_NO_THROW(writer.Insert(sample));
    releases.join();
    sqlite3_close(other);

    const auto done = retention.DeleteOldestIfFree(now - 7 * kDay, 2);
    EXPECT_FALSE(done.lockBusy);
    ASSERT_EQ(done.byBus.size(), 1u);
    EXPECT_EQ(done.byBus.at("a").samples, 2);
    EXPECT_EQ(ReadDatabase(QString::fromStdString(path)).size(), 2u);
}

// The running logger deletes what is older than its retention at start and says how many of those
// never reached the broker; a line it cannot open is said once, and so is a round of instruments
// longer than the period; the polling goes on with gaps.
TEST(SampleStore, LoggerDeletesOldSamplesAndSaysHowManyWereNeverDelivered)
{
    QTemporaryDir folder;
    const QString database = folder.path() + "/samples.db";
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    {
        SampleStore store(database.toStdString());
        for (const std::int64_t age : {10 * kDay, 4 * kDay, 3 * kDay}) {
            Sample sample = Make(now - age, "line", 5, 1.0f, SampleState::Measured);
            store.Insert(sample);
        }
    }
    LoggerProcess logger(
        {"--config", ConfigOnMissingLine(folder, database, "retention_days=5", "5:A, 6:B, 7:C, 8:D, 9:E"),
         "--bus", "line"});
    ASSERT_TRUE(logger.Start());
    ASSERT_TRUE(logger.WaitForLog(
        "smazáno 1 vzorků starších než 5 dní, z toho 1 nikdy nedoručených brokeru (po sběrnicích: line 1)",
        10000))
        << logger.Log().toStdString();
    // How long its longest commit kept the other bus processes from writing.
    EXPECT_TRUE(logger.Log().contains(QRegularExpression("line 1\\), nejdelší zápis \\d+ ms\n")))
        << logger.Log().toStdString();
    ASSERT_TRUE(logger.WaitForLog("linka " + folder.path() + "/gone nelze otevřít", 10000));
    // 5 x 24 characters of 11 bits at 9600 bit/s: 137 ms a round, more than the period.
    EXPECT_EQ(logger.Log().count("čas na lince za cyklus 137 ms přesahuje periodu 100 ms"), 1)
        << logger.Log().toStdString();
    ASSERT_TRUE(WaitFor([&] { return ReadDatabase(database).size() >= 2 + 3 * 5; }, 10000));
    ASSERT_TRUE(logger.Terminate(10000)) << logger.Log().toStdString();
    EXPECT_EQ(logger.Log().count("nelze otevřít"), 1) << logger.Log().toStdString();
    EXPECT_EQ(logger.Log().count("přesahuje periodu"), 1);
    const auto stored = ReadDatabase(database);
    for (std::size_t i = 2; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].state, "no reply");
        EXPECT_FALSE(stored[i].value.has_value());
        EXPECT_FALSE(stored[i].delivered);
    }
}

// Acknowledgements cost no transaction of their own: the marks go into the file with the next
// round's commit, and at the latest when the store closes, so that none is lost to a clean stop.
// What the file holds is read with a connection of its own.
TEST(SampleStore, DeliveredMarksReachTheFileWithTheNextCommitAndAtClosing)
{
    QTemporaryDir folder;
    const QString database = folder.path() + "/samples.db";
    // Address and time of each delivered sample.
    const auto deliveredInFile = [&] {
        std::vector<std::pair<int, std::int64_t>> delivered;
        for (const StoredSample& sample : ReadDatabase(database))
            if (sample.delivered)
                delivered.emplace_back(sample.address, sample.timeMs);
        return delivered;
    };
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    std::vector<Sample> first = {Make(now, "a", 5, 1.5f, SampleState::Measured),
                                 Make(now, "a", 6, 2.5f, SampleState::Measured)};
    {
        SampleStore store(database.toStdString());
        store.Insert(first);
        store.MarkDelivered({first[0].id});
        EXPECT_EQ(store.CountUndelivered("a"), 1); // the store itself never counts a mark twice
        store.MarkDelivered({first[1].id});
        std::vector<Sample> next = {Make(now + 1000, "a", 5, 1.75f, SampleState::Measured)};
        store.Insert(next);
        EXPECT_EQ(deliveredInFile(), (std::vector<std::pair<int, std::int64_t>>{{5, now}, {6, now}}));
        store.MarkDelivered({next[0].id});
    }
    EXPECT_EQ(deliveredInFile().size(), 3u);
}

// A database that cannot be opened at all (its path is a folder): each start ends with status 1,
// and the logger gives the bus up after a few tries and ends with 1 itself, rather than loop.
TEST(SampleStore, UnusableDatabaseEndsWithStatus1AfterAFewTries)
{
    QTemporaryDir folder;
    QFile config(folder.path() + "/logger.ini");
    config.open(QIODevice::WriteOnly);
    config.write(QStringLiteral("[mqtt]\nport=%1\n[database]\npath=%2\n[bus.line]\ndevice=%2/gone\n"
                                "instruments=5:A\n")
                     .arg(FreeLoopbackPort())
                     .arg(folder.path())
                     .toUtf8());
    config.close();
    LoggerProcess logger({"--config", config.fileName()});
    ASSERT_TRUE(logger.Start());
    EXPECT_EQ(logger.Wait(90000), 1) << logger.Log().toStdString();
    EXPECT_EQ(logger.Log().count("databázi nelze otevřít"), 5) << logger.Log().toStdString();
    EXPECT_TRUE(logger.Log().contains("vzdávám to")) << logger.Log().toStdString();
}

} // namespace

namespace
{

// Bytes the samples take in the file, read with a connection of the test's own.
std::int64_t UsedBytes(const QString& database)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT (SELECT page_count FROM pragma_page_count()) - "
                       "(SELECT freelist_count FROM pragma_freelist_count()), "
                       "(SELECT page_size FROM pragma_page_size())",
                       -1, &statement, nullptr);
    std::int64_t bytes = -1;
    if (sqlite3_step(statement) == SQLITE_ROW)
        bytes = sqlite3_column_int64(statement, 0) * sqlite3_column_int64(statement, 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return bytes;
}

} // namespace

// A database over max_size_mb is brought down to nine tenths of it, the oldest samples first, a
// short commit at a time, while the polling goes on; the log says how many went.
TEST(SampleStore, LoggerKeepsTheDatabaseUnderItsSizeBound)
{
    QTemporaryDir folder;
    const QString database = folder.path() + "/samples.db";
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    constexpr int kRecent = 120000; // recent samples, none older than the retention: about 3 MB
    {
        SampleStore store(database.toStdString());
    }
    // Every tenth never reached the broker.
    FillRows(database,
             "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered) "
             "VALUES (?, 'line', 5, 21.5, 0, 0, 'measured', ?)",
             kRecent, [&](sqlite3_stmt* insert, std::int64_t i) {
                 sqlite3_bind_int64(insert, 1, now - kDay + i);
                 sqlite3_bind_int(insert, 2, i % 10 != 0);
             });
    const std::int64_t before = UsedBytes(database);
    ASSERT_GT(before, 2 * 1024 * 1024);
    LoggerProcess logger(
        {"--config", ConfigOnMissingLine(folder, database, "max_size_mb=2", "5:A"), "--bus", "line"});
    ASSERT_TRUE(logger.Start());
    ASSERT_TRUE(logger.WaitForLog("databáze: dosáhla max_size_mb (2), smazáno ", 60000))
        << logger.Log().toStdString();
    const auto said =
        QRegularExpression("smazáno (\\d+) nejstarších vzorků, z toho (\\d+) nikdy nedoručených "
                           "brokeru \\(po sběrnicích: line \\d+\\), nejdelší zápis \\d+ ms\n")
            .match(logger.Log());
    ASSERT_TRUE(said.hasMatch()) << logger.Log().toStdString();
    // The polling went on meanwhile: gaps of the missing line keep coming after the deletion.
    const auto gaps = [&] {
        int count = 0;
        for (const StoredSample& sample : ReadDatabase(database))
            count += sample.state == "no reply";
        return count;
    };
    const int gapsAfter = gaps();
    ASSERT_TRUE(WaitFor([&] { return gaps() >= gapsAfter + 5; }, 30000));
    ASSERT_TRUE(logger.Terminate(10000)) << logger.Log().toStdString();
    EXPECT_LE(UsedBytes(database), 2 * 1024 * 1024 * 9 / 10 + 64 * 1024);
    // The oldest went, the newest stayed.
    const auto left = ReadDatabase(database);
    std::int64_t oldestKept = std::numeric_limits<std::int64_t>::max();
    int recentKept = 0;
    for (const StoredSample& sample : left)
        if (sample.state == "measured") {
            oldestKept = std::min(oldestKept, sample.timeMs);
            ++recentKept;
        }
    ASSERT_GT(recentKept, 0);
    EXPECT_LT(recentKept, kRecent);
    EXPECT_EQ(oldestKept, now - kDay + (kRecent - recentKept));
    // The log's counts are those of the rows that went: the oldest, every tenth of them undelivered.
    const int deleted = kRecent - recentKept;
    EXPECT_EQ(said.captured(1).toInt(), deleted);
    EXPECT_EQ(said.captured(2).toInt(), (deleted + 9) / 10);
}

namespace
{

// A small file system of the test's own: a tmpfs mounted over a folder, unmounted at the end.
// Mounting needs root (CAP_SYS_ADMIN); where it is refused the test is skipped and says why.
class SmallDisk
{
public:
    explicit SmallDisk(const QString& folder) : folder(folder) {}
    ~SmallDisk()
    {
        for (auto mount = mounts.rbegin(); mount != mounts.rend(); ++mount)
            QProcess::execute("umount", {"-l", *mount});
    }
    // Empty when mounted, otherwise what mount said.
    QString Mount(const QString& size)
    {
        return Run({"-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder}, folder);
    }
    // The file made read-only where it is, by a read-only bind mount of it over itself.
    QString MakeReadOnly(const QString& file)
    {
        QString why = Run({"--bind", file, file}, file);
        return why.isEmpty() ? Run({"-o", "remount,ro,bind", file}, QString()) : why;
    }
    // The file system filled to its last byte by a file of its own.
    bool Fill()
    {
        QFile filler(folder + "/filler");
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        // What is left is less than a block: filled byte by byte.
        while (filler.write("x", 1) == 1 && filler.flush()) {
        }
        return true;
    }

private:
    QString Run(const QStringList& arguments, const QString& mounted)
    {
        QProcess mount;
        mount.start("mount", arguments);
        if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit ||
            mount.exitCode() != 0)
            return "mount " + arguments.join(' ') + ": " + mount.errorString() + " " +
                   QString::fromLocal8Bit(mount.readAllStandardError()).trimmed();
        if (!mounted.isEmpty())
            mounts.push_back(mounted);
        return {};
    }

    QString folder;
    std::vector<QString> mounts;
};

#define MOUNT_OR_SKIP(what)                                                                                  \
    do {                                                                                                     \
        const QString why = (what);                                                                          \
        if (!why.isEmpty())                                                                                  \
            GTEST_SKIP() << "a tmpfs or bind mount cannot be made here (needs root): " << why.toStdString(); \
    } while (false)

// The simulator's replies so far, read from its frame dump (which it hands over once).
std::vector<float> SentValues(Simulator& sim, QString& dump)
{
    dump += sim.Errors();
    std::vector<float> values;
    for (const SimReply& reply : MeasurementReplies(dump))
        values.push_back(reply.value);
    return values;
}

std::vector<float> StoredValues(const QString& database)
{
    std::vector<float> values;
    for (const StoredSample& sample : ReadDatabase(database))
        if (sample.value)
            values.push_back(static_cast<float>(*sample.value));
    return values;
}

} // namespace

// Less free space than min_free_mb on a small tmpfs: the logger polls and stores nothing while it
// runs. At SIGTERM what it holds goes into the database while the file system still takes it (the
// reserve is there for that), and status 0; when the file system is full to the last byte, the log
// says how many samples were lost and the exit status is 3.
TEST(SampleStore, SigtermBelowMinFreeStoresWhatIsHeldOrSaysHowManyWereLost)
{
    struct Case {
        const char* what;
        bool fillTheDisk;
    };
    for (const Case& test : {Case{"room left below min_free_mb", false}, Case{"file system full", true}}) {
        SCOPED_TRACE(test.what);
        QTemporaryDir folder;
        ASSERT_TRUE(QDir(folder.path()).mkdir("disk"));
        SmallDisk disk(folder.path() + "/disk");
        MOUNT_OR_SKIP(disk.Mount("4m"));
        const QString database = folder.path() + "/disk/samples.db";
        Simulator sim({"--link", folder.path() + "/bus", "--verbose", "--address", "5"});
        ASSERT_FALSE(sim.DevicePath().isEmpty());
        QFile config(folder.path() + "/logger.ini");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("[mqtt]\nport=%1\n[database]\npath=%2\nmin_free_mb=64\n"
                                    "[bus.line]\ndevice=%3/bus\nperiod=0.2\ninstruments=5:A\n")
                         .arg(FreeLoopbackPort())
                         .arg(database, folder.path())
                         .toUtf8());
        config.close();
        LoggerProcess logger({"--config", config.fileName(), "--bus", "line"});
        ASSERT_TRUE(logger.Start());
        ASSERT_TRUE(logger.WaitForLog("méně než min_free_mb (64)", 20000)) << logger.Log().toStdString();
        QString dump;
        ASSERT_TRUE(WaitFor([&] { return SentValues(sim, dump).size() >= 10; }, 20000))
            << logger.Log().toStdString();
        EXPECT_TRUE(ReadDatabase(database).empty()) << "nothing is stored below min_free_mb while polling";
        if (test.fillTheDisk)
            ASSERT_TRUE(disk.Fill());

        ::kill(pid_t(logger.Pid()), SIGTERM);
        const int status = logger.Wait(20000);
        sim.Kill();
        const std::vector<float> sent = SentValues(sim, dump);
        const std::vector<float> stored = StoredValues(database);
        if (!test.fillTheDisk) {
            EXPECT_EQ(status, 0) << logger.Log().toStdString();
            // The last reply may have been cut off by SIGTERM between the wire and the database.
            EXPECT_LE(sent.size(), stored.size() + 1);
            EXPECT_TRUE(IsSubsequence(stored, sent));
            EXPECT_TRUE(logger.Log().contains(
                QStringLiteral("při ukončení uloženo %1 vzorků z paměti").arg(stored.size())))
                << logger.Log().toStdString();
        } else {
            EXPECT_EQ(status, 3) << logger.Log().toStdString();
            EXPECT_TRUE(stored.empty());
            const auto lost = QRegularExpression("ztraceno (\\d+) vzorků").match(logger.Log());
            ASSERT_TRUE(lost.hasMatch()) << logger.Log().toStdString();
            EXPECT_GE(lost.captured(1).toULongLong() + 1, sent.size()) << logger.Log().toStdString();
            EXPECT_LE(lost.captured(1).toULongLong(), sent.size()) << logger.Log().toStdString();
            EXPECT_TRUE(logger.Log().contains("full")) << "SQLite's own reason:\n"
                                                       << logger.Log().toStdString();
        }
    }
}

// A database file that became read-only: every write names SQLite's reason, the deletion of old
// samples too (its rollback must not replace the reason with its own success).
TEST(SampleStore, ReadOnlyDatabaseNamesTheRealError)
{
    QTemporaryDir folder;
    const QString database = folder.path() + "/samples.db";
    const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
    {
        SampleStore store(database.toStdString());
        Sample sample = Make(now - 10 * kDay, "a", 5, 1.5f, SampleState::Measured);
        store.Insert(sample);
    }
    SmallDisk disk(folder.path());
    MOUNT_OR_SKIP(disk.MakeReadOnly(database));
    SampleStore store(database.toStdString());
    const std::vector<std::function<void()>> writes = {
        [&] { store.DeleteOldestIfFree(now, 10); },
        [&] {
            Sample sample = Make(now, "a", 5, 2.5f, SampleState::Measured);
            store.Insert(sample);
        },
    };
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            writes[i]();
            ADD_FAILURE() << "a read-only database took a write";
        } catch (const Logger::StoreError& error) {
            // SQLite's text for SQLITE_READONLY.
            EXPECT_TRUE(QString(error.what()).contains("attempt to write a readonly database"))
                << error.what();
        }
    }
}

namespace
{

// The summaries of a file checked by a plain script of its own over the file's raw rows; its report.
QString CheckSummaries(const QString& database, int& exitCode)
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start("python3", {MINUTE_SUMMARIES_CHECK, database});
    if (!check.waitForFinished(120000))
        return "the check did not end";
    exitCode = check.exitCode();
    return QString::fromUtf8(check.readAll());
}

int MinutesChecked(const QString& report)
{
    const auto match = QRegularExpression("(\\d+) minutes checked, 0 faults").match(report);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The previous version's file, as it made it.
constexpr const char* kPreviousSchema =
    "CREATE TABLE samples (id INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL, "
    "bus TEXT NOT NULL, address INTEGER NOT NULL, value REAL, relay1 INTEGER NOT NULL, "
    "relay2 INTEGER NOT NULL, state TEXT NOT NULL CHECK (state IN ('measured', 'no reply', 'bad reply')), "
    "delivered INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX samples_undelivered ON samples (bus, id) WHERE delivered = 0;"
    "CREATE INDEX samples_time ON samples (time_ms);"
    "PRAGMA journal_mode=WAL;";

} // namespace

// The logger's minute summaries equal those a plain script computes from the raw rows: two
// instruments read once a second with a wandering step, silent stretches, a stop of the logger of a
// few minutes, relays switching, rounds committed together and one at a time, a second sample at
// the same millisecond, and the store closed and opened again in the middle of a minute.
TEST(SampleStore, MinuteSummariesEqualAPlainComputationFromTheRows)
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/samples.db";
    const std::int64_t start = 1790000000000 + 17123; // not on a minute
    std::uint32_t noise = 7;
    const auto random = [&noise](int range) {
        return int((noise = noise * 1103515245 + 12345) >> 16) % range;
    };
    std::int64_t t = start;
    const auto round = [&](int second) {
        std::vector<Sample> samples;
        for (const auto& [bus, address] : {std::pair("a", 5), std::pair("b", 9)}) {
            const bool silent = second % 97 > 90 || (address == 9 && second % 61 == 7);
            Sample sample = Make(
                t + (address == 9 ? 40 : 0), bus, address,
                silent ? std::nullopt : std::optional<float>(20.0f + float(random(1000)) / 8),
                silent ? (second % 2 ? SampleState::NoReply : SampleState::BadReply) : SampleState::Measured);
            sample.relay1 = (second / 13) % 2 == 0;
            sample.relay2 = random(5) == 0;
            samples.push_back(sample);
        }
        return samples;
    };
    {
        SampleStore store(path.toStdString(), false);
        for (int second = 0; second < 400; ++second) {
            auto samples = round(second);
            if (second % 3 == 0)
                store.Insert(samples);
            else
                for (Sample& sample : samples)
                    store.Insert(sample);
            if (second == 200) { // once more at the same millisecond
                Sample again = samples[0];
                store.Insert(again);
                EXPECT_EQ(again.timeMs, samples[0].timeMs + 1);
            }
            t += second % 50 == 49 ? 1900 : 950 + random(100);
        }
    }
    t += 4 * 60000; // the logger stopped
    for (int part = 0; part < 2; ++part) {
        SampleStore store(path.toStdString(), false);
        for (int second = 0; second < 150; ++second) {
            auto samples = round(second + 400 + part * 150);
            store.Insert(samples);
            t += 1000 + (part == 1 ? 1000 : 0); // a slower bus after the second start
        }
    }
    int exitCode = -1;
    const QString report = CheckSummaries(path, exitCode);
    EXPECT_EQ(exitCode, 0) << report.toStdString();
    EXPECT_GE(MinutesChecked(report), 2 * 15) << report.toStdString();
}

// A file of the previous version is rewritten into the present layout when the store opens it: every
// row kept (a second one of an instrument at the same millisecond a millisecond later), the
// undelivered still undelivered and in their order, the summaries made of all of it; a reader in
// the middle of the old table meanwhile reads it to its end.
TEST(SampleStore, PreviousVersionFileIsUpgradedWithoutLosingARow)
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/samples.db";
    const std::int64_t start = 1790000000000;
    struct Row {
        std::int64_t timeMs;
        std::string bus;
        int address;
        std::optional<double> value;
        int relay1, relay2;
        std::string state;
        bool delivered;
        bool operator<(const Row& o) const
        {
            return std::tie(bus, address, timeMs) < std::tie(o.bus, o.address, o.timeMs);
        }
    };
    std::vector<Row> rows;
    for (int i = 0; i < 3000; ++i)
        for (const auto& [bus, address] : {std::pair("a", 1), std::pair("a", 2), std::pair("b", 1)}) {
            const bool silent = i % 100 == 3;
            rows.push_back({start + i * 1000 + address, bus, address,
                            silent ? std::nullopt : std::optional<double>(i * 0.25 + address),
                            silent ? 0 : i / 7 % 2, silent ? 0 : i / 11 % 2,
                            silent ? (i % 200 == 3 ? "no reply" : "bad reply") : "measured", i < 2900});
        }
    rows.push_back({start + 500 * 1000 + 1, "a", 1, 7.5, 1, 0, "measured", false}); // a second at that ms
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kPreviousSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    for (const Row& row : rows) {
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, row.timeMs);
        sqlite3_bind_text(insert, 2, row.bus.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, row.address);
        if (row.value)
            sqlite3_bind_double(insert, 4, *row.value);
        else
            sqlite3_bind_null(insert, 4);
        sqlite3_bind_int(insert, 5, row.relay1);
        sqlite3_bind_int(insert, 6, row.relay2);
        sqlite3_bind_text(insert, 7, row.state.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 8, row.delivered);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    // A viewer half way through the old table.
    sqlite3_stmt* reader = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT time_ms FROM samples ORDER BY id", -1, &reader, nullptr),
              SQLITE_OK);
    std::size_t read = 0;
    for (; read < rows.size() / 2; ++read)
        ASSERT_EQ(sqlite3_step(reader), SQLITE_ROW);

    std::vector<std::int64_t> undeliveredTimes;
    {
        SampleStore store(path.toStdString(), false);
        for (const Sample& sample : store.Undelivered("a", 0, 100000))
            undeliveredTimes.push_back(sample.timeMs);
        EXPECT_EQ(store.CountUndelivered("b"), 100);
    }
    while (sqlite3_step(reader) == SQLITE_ROW)
        ++read;
    sqlite3_finalize(reader);
    EXPECT_EQ(read, rows.size());
    sqlite3_close(db);

    // The undelivered of bus a in the old order of their rows, the late one last.
    ASSERT_EQ(undeliveredTimes.size(), 201u);
    EXPECT_EQ(undeliveredTimes[0], start + 2900 * 1000 + 1);
    EXPECT_EQ(undeliveredTimes[1], start + 2900 * 1000 + 2);
    EXPECT_EQ(undeliveredTimes.back(), start + 500 * 1000 + 2);

    // Every row, read back from the new layout.
    std::stable_sort(rows.begin(), rows.end()); // the late twin stays after the first
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i].bus == rows[i - 1].bus && rows[i].address == rows[i - 1].address &&
            rows[i].timeMs <= rows[i - 1].timeMs)
            rows[i].timeMs = rows[i - 1].timeMs + 1;
    const std::vector<StoredSample> stored = ReadDatabase(path);
    ASSERT_EQ(stored.size(), rows.size());
    std::vector<Row> back;
    for (const StoredSample& s : stored)
        back.push_back(
            {s.timeMs, s.bus.toStdString(), s.address, s.value, 0, 0, s.state.toStdString(), s.delivered});
    std::sort(back.begin(), back.end());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].timeMs, rows[i].timeMs);
        EXPECT_EQ(back[i].bus, rows[i].bus);
        EXPECT_EQ(back[i].address, rows[i].address);
        EXPECT_EQ(back[i].value, rows[i].value);
        EXPECT_EQ(back[i].state, rows[i].state);
        EXPECT_EQ(back[i].delivered, rows[i].delivered);
        if (::testing::Test::HasFailure())
            break;
    }
    // The relays, by the file's own view of the previous columns.
    ASSERT_EQ(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* relays = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT sum(relay1), sum(relay2), (SELECT count(*) FROM sqlite_schema WHERE name = "
        "'samples' AND type = 'view'), (SELECT user_version FROM pragma_user_version) FROM samples",
        -1, &relays, nullptr);
    ASSERT_EQ(sqlite3_step(relays), SQLITE_ROW);
    int relay1 = 0, relay2 = 0;
    for (const Row& row : rows) {
        relay1 += row.relay1;
        relay2 += row.relay2;
    }
    EXPECT_EQ(sqlite3_column_int(relays, 0), relay1);
    EXPECT_EQ(sqlite3_column_int(relays, 1), relay2);
    EXPECT_EQ(sqlite3_column_int(relays, 2), 1);
    EXPECT_EQ(sqlite3_column_int(relays, 3), SampleStore::kSchemaVersion);
    sqlite3_finalize(relays);
    sqlite3_close(db);

    int exitCode = -1;
    const QString report = CheckSummaries(path, exitCode);
    EXPECT_EQ(exitCode, 0) << report.toStdString();
    EXPECT_GE(MinutesChecked(report), 3 * 49) << report.toStdString();
}

// The summaries are trimmed by their own age in the retention's batches, a batch's share for each
// instrument at a time, and the samples by theirs.
TEST(SampleStore, RetentionBatchesTrimTheSummariesByTheirOwnAge)
{
    QTemporaryDir folder;
    const QString path = folder.path() + "/samples.db";
    const std::int64_t start = 1790000000000 - 1790000000000 % 60000;
    SampleStore store(path.toStdString(), false);
    // Ten minutes of two instruments at 10 s: nine closed minutes each.
    for (std::int64_t t = start; t < start + 10 * 60000; t += 10000) {
        std::vector<Sample> round = {Make(t, "a", 1, 1.0f, SampleState::Measured),
                                     Make(t + 5, "a", 2, 2.0f, SampleState::Measured)};
        store.Insert(round);
    }
    const auto minutesLeft = [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*), min(minute) FROM minutes", -1, &count, nullptr);
        sqlite3_step(count);
        const std::pair<int, std::int64_t> left(sqlite3_column_int(count, 0), sqlite3_column_int64(count, 1));
        sqlite3_finalize(count);
        sqlite3_close(db);
        return left;
    };
    ASSERT_EQ(minutesLeft().first, 18);
    // Samples older than the first minute's end, summaries older than the fourth minute.
    auto deletion = store.DeleteOldestIfFree(start + 60000, 4, start + 3 * 60000);
    EXPECT_EQ(deletion.byBus["a"].samples, 4);
    EXPECT_EQ(deletion.summaries, 4); // two of each instrument in this batch
    deletion = store.DeleteOldestIfFree(start + 60000, 100, start + 3 * 60000);
    EXPECT_EQ(deletion.byBus["a"].samples, 8);
    EXPECT_EQ(deletion.summaries, 2);
    EXPECT_EQ(store.DeleteOldestIfFree(start + 60000, 100, start + 3 * 60000).summaries, 0);
    EXPECT_EQ(minutesLeft(), (std::pair<int, std::int64_t>(12, start / 60000 + 3)));
}
