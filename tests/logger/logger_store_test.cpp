// The sample store on a real SQLite file, and the retention as the running logger applies it.

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

#include "loggerrig.h"
#include "samplestore.h"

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
// when it ends. The commit ends once the writer is seen waiting for it: its thread has gone to sleep
// again and again (the store waits for a lock a millisecond at a time) without having written.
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
    SampleStore writer(path);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto busy = retention.DeleteOldestIfFree(now - 7 * kDay, 2);
    EXPECT_TRUE(busy.lockBusy);
    EXPECT_TRUE(busy.byBus.empty());

    // A sample's commit waits for the lock rather than failing, and gets it once it is free.
    std::atomic<pid_t> writerThread = 0;
    std::atomic<bool> inserted = false, threw = false;
    std::thread writes([&] {
        writerThread = ::gettid();
        Sample sample = Make(now, "b", 7, 2.0f, SampleState::Measured);
        try {
            writer.Insert(sample);
        } catch (const Logger::StoreError&) {
            threw = true;
        }
        inserted = true;
    });
    const auto sleeps = [&] {
        QFile status(QStringLiteral("/proc/self/task/%1/status").arg(writerThread.load()));
        if (!status.open(QIODevice::ReadOnly))
            return -1L;
        const QRegularExpressionMatch match = QRegularExpression("\\nvoluntary_ctxt_switches:\\s*(\\d+)")
                                                  .match(QString::fromLatin1(status.readAll()));
        return match.hasMatch() ? match.captured(1).toLong() : -1L;
    };
    ASSERT_TRUE(WaitFor([&] { return writerThread != 0; }, 10000));
    const long sleptBefore = sleeps();
    const bool waiting = WaitFor([&] { return inserted || sleeps() >= sleptBefore + 3; }, 10000);
    EXPECT_FALSE(inserted) << "written while another commit held the lock";
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    writes.join();
    sqlite3_close(other);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(threw);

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
    const auto deliveredInFile = [&] {
        std::vector<std::int64_t> ids;
        for (const StoredSample& sample : ReadDatabase(database))
            if (sample.delivered)
                ids.push_back(sample.id);
        return ids;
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
        EXPECT_EQ(deliveredInFile(), (std::vector<std::int64_t>{first[0].id, first[1].id}));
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
    constexpr int kRecent = 60000; // recent samples, none older than the retention: about 3 MB
    {
        SampleStore store(database.toStdString());
    }
    FillRows(database,
             "INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state, delivered) "
             "VALUES (?, 'line', 5, 21.5, 0, 0, 'measured', 1)",
             kRecent,
             [&](sqlite3_stmt* insert, std::int64_t i) { sqlite3_bind_int64(insert, 1, now - kDay + i); });
    const std::int64_t before = UsedBytes(database);
    ASSERT_GT(before, 2 * 1024 * 1024);
    LoggerProcess logger(
        {"--config", ConfigOnMissingLine(folder, database, "max_size_mb=2", "5:A"), "--bus", "line"});
    ASSERT_TRUE(logger.Start());
    ASSERT_TRUE(logger.WaitForLog("databáze: dosáhla max_size_mb (2), smazáno ", 60000))
        << logger.Log().toStdString();
    EXPECT_TRUE(logger.Log().contains(
        QRegularExpression("smazáno \\d+ nejstarších vzorků, nejdelší zápis \\d+ ms\n")))
        << logger.Log().toStdString();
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
}
