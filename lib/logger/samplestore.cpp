#include "samplestore.h"

#include <sqlite3.h>
#include <thread>

namespace Logger
{

namespace
{

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS samples (
    id        INTEGER PRIMARY KEY AUTOINCREMENT,
    time_ms   INTEGER NOT NULL,   -- UTC milliseconds since 1970, when the reply came
    bus       TEXT    NOT NULL,
    address   INTEGER NOT NULL,
    value     REAL,               -- NULL for a gap
    relay1    INTEGER NOT NULL,
    relay2    INTEGER NOT NULL,
    state     TEXT    NOT NULL CHECK (state IN ('measured', 'no reply', 'bad reply')),
    delivered INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS samples_undelivered ON samples (bus, id) WHERE delivered = 0;
CREATE INDEX IF NOT EXISTS samples_time ON samples (time_ms);
)";

// A second process on the same file waits this long for a write lock rather than failing.
constexpr int kBusyTimeoutMs = 5000;

// Delivered marks waiting beyond this many are written at once, without waiting for a commit.
constexpr std::size_t kMaxWaitingMarks = 4096;

// Resets a statement when its use ends: a statement left on a row holds its read transaction, and a
// later write on a snapshot that another process has moved past fails at once as busy.
class Use
{
public:
    explicit Use(sqlite3_stmt* statement) : statement(statement) { sqlite3_reset(statement); }
    ~Use() { sqlite3_reset(statement); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    sqlite3_stmt* statement;
};

} // namespace

SampleStore::SampleStore(const std::string& path, bool flushEachSample)
    : path(path), synchronous(flushEachSample ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"),
      lockWaitMs(kBusyTimeoutMs)
{
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        Fail("databázi nelze otevřít");
    sqlite3_busy_handler(db, &SampleStore::WaitForLock, this);
    Execute("PRAGMA journal_mode=WAL");
    // In WAL mode a commit survives a killed process either way; FULL also waits for the disk.
    Execute(synchronous);
    Execute(kSchema);
    insert = Prepare("INSERT INTO samples (time_ms, bus, address, value, relay1, relay2, state) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)");
    undelivered = Prepare("SELECT id, time_ms, address, value, relay1, relay2, state FROM samples "
                          "WHERE bus = ? AND delivered = 0 AND id > ? ORDER BY id LIMIT ?");
    markDelivered = Prepare("UPDATE samples SET delivered = 1 WHERE id = ?");
    countUndelivered = Prepare("SELECT count(*) FROM samples WHERE bus = ? AND delivered = 0");
    lastUndelivered = Prepare("SELECT coalesce(max(id), 0) FROM samples WHERE bus = ? AND delivered = 0");
}

SampleStore::~SampleStore()
{
    try {
        FlushMarks();
    } catch (const StoreError&) {
        // The samples go once more from the backlog of the next start.
    }
    for (sqlite3_stmt* statement : {insert, undelivered, markDelivered, countUndelivered, lastUndelivered})
        sqlite3_finalize(statement);
    sqlite3_close(db);
}

void SampleStore::Fail(const std::string& what)
{
    throw StoreError(path + ": " + what + " (" + (db ? sqlite3_errmsg(db) : "nedostatek paměti") + ")");
}

sqlite3_stmt* SampleStore::Prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        Fail("chyba databáze");
    return statement;
}

void SampleStore::Execute(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "";
        sqlite3_free(error);
        throw StoreError(path + ": chyba databáze (" + text + ")");
    }
}

void SampleStore::Insert(Sample& sample)
{
    const Use use(insert);
    sqlite3_bind_int64(insert, 1, sample.timeMs);
    sqlite3_bind_text(insert, 2, sample.bus.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, sample.address);
    if (sample.value)
        sqlite3_bind_double(insert, 4, *sample.value);
    else
        sqlite3_bind_null(insert, 4);
    sqlite3_bind_int(insert, 5, sample.relay1);
    sqlite3_bind_int(insert, 6, sample.relay2);
    sqlite3_bind_text(insert, 7, StateText(sample.state), -1, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE)
        Fail("vzorek nelze uložit");
    sample.id = sqlite3_last_insert_rowid(db);
}

void SampleStore::Insert(std::vector<Sample>& samples)
{
    if (samples.empty())
        return;
    Execute("BEGIN IMMEDIATE");
    try {
        for (Sample& sample : samples)
            Insert(sample);
        WriteMarks();
        Execute("COMMIT");
        deliveredMarks.clear();
    } catch (const StoreError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (Sample& sample : samples)
            sample.id = 0;
        throw;
    }
}

std::vector<Sample> SampleStore::Undelivered(const std::string& bus, std::int64_t afterId, int limit)
{
    FlushMarks();
    std::vector<Sample> samples;
    const Use use(undelivered);
    sqlite3_bind_text(undelivered, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(undelivered, 2, afterId);
    sqlite3_bind_int(undelivered, 3, limit);
    int step;
    while ((step = sqlite3_step(undelivered)) == SQLITE_ROW) {
        Sample sample;
        sample.id = sqlite3_column_int64(undelivered, 0);
        sample.timeMs = sqlite3_column_int64(undelivered, 1);
        sample.bus = bus;
        sample.address = sqlite3_column_int(undelivered, 2);
        if (sqlite3_column_type(undelivered, 3) != SQLITE_NULL)
            sample.value = static_cast<float>(sqlite3_column_double(undelivered, 3));
        sample.relay1 = sqlite3_column_int(undelivered, 4) != 0;
        sample.relay2 = sqlite3_column_int(undelivered, 5) != 0;
        const auto* state = reinterpret_cast<const char*>(sqlite3_column_text(undelivered, 6));
        sample.state = StateFromText(state ? state : "").value_or(SampleState::NoReply);
        samples.push_back(std::move(sample));
    }
    if (step != SQLITE_DONE)
        Fail("vzorky nelze číst");
    return samples;
}

void SampleStore::MarkDelivered(const std::vector<std::int64_t>& ids)
{
    deliveredMarks.insert(deliveredMarks.end(), ids.begin(), ids.end());
    if (deliveredMarks.size() > kMaxWaitingMarks)
        FlushMarks();
}

// The waiting marks, inside a transaction that the caller holds.
void SampleStore::WriteMarks()
{
    for (const std::int64_t id : deliveredMarks) {
        const Use use(markDelivered);
        sqlite3_bind_int64(markDelivered, 1, id);
        if (sqlite3_step(markDelivered) != SQLITE_DONE)
            Fail("doručení nelze zapsat");
    }
}

void SampleStore::FlushMarks()
{
    if (deliveredMarks.empty())
        return;
    // Marks alone wait for the next sample's commit to reach the disk rather than cost a flush.
    Execute("PRAGMA synchronous=NORMAL");
    Execute("BEGIN IMMEDIATE");
    try {
        WriteMarks();
        Execute("COMMIT");
    } catch (const StoreError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        Execute(synchronous);
        throw;
    }
    Execute(synchronous);
    deliveredMarks.clear();
}

std::int64_t SampleStore::CountUndelivered(const std::string& bus)
{
    FlushMarks();
    const Use use(countUndelivered);
    sqlite3_bind_text(countUndelivered, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(countUndelivered) != SQLITE_ROW)
        Fail("vzorky nelze spočítat");
    return sqlite3_column_int64(countUndelivered, 0);
}

std::int64_t SampleStore::LastUndelivered(const std::string& bus)
{
    FlushMarks();
    const Use use(lastUndelivered);
    sqlite3_bind_text(lastUndelivered, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(lastUndelivered) != SQLITE_ROW)
        Fail("vzorky nelze spočítat");
    return sqlite3_column_int64(lastUndelivered, 0);
}

// Waits for a lock another connection holds, looking again every millisecond: SQLite's own wait
// sleeps longer the longer it waits (up to 100 ms a look), so a writer could miss the short gaps
// between other processes' commits and wait far longer than any of them held the lock.
int SampleStore::WaitForLock(void* store, int tries)
{
    auto& self = *static_cast<SampleStore*>(store);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0)
        self.waitingSince = now;
    if (now - self.waitingSince >= std::chrono::milliseconds(self.lockWaitMs))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

SampleStore::Deletion SampleStore::DeleteOldestIfFree(std::int64_t beforeMs, int limit)
{
    FlushMarks();
    Deletion deletion;
    lockWaitMs = 0;
    const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    lockWaitMs = kBusyTimeoutMs;
    if (begun == SQLITE_BUSY) {
        deletion.lockBusy = true;
        return deletion;
    }
    if (begun != SQLITE_OK)
        Fail("staré vzorky nelze smazat");
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, Removed>& removed = deletion.byBus;
    const auto rollback = [this](const char* what) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        Fail(what);
    };
    char* error = nullptr;
    if (sqlite3_exec(db,
                     "CREATE TEMP TABLE IF NOT EXISTS doomed (id INTEGER PRIMARY KEY);"
                     "DELETE FROM temp.doomed",
                     nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        rollback("staré vzorky nelze smazat");
    }
    sqlite3_stmt* pick = Prepare("INSERT INTO temp.doomed SELECT id FROM samples WHERE time_ms < ? "
                                 "ORDER BY time_ms LIMIT ?");
    sqlite3_bind_int64(pick, 1, beforeMs);
    sqlite3_bind_int(pick, 2, limit);
    const int picked = sqlite3_step(pick);
    sqlite3_finalize(pick);
    if (picked != SQLITE_DONE)
        rollback("staré vzorky nelze smazat");
    sqlite3_stmt* count = Prepare("SELECT bus, count(*), sum(delivered = 0) FROM samples "
                                  "WHERE id IN (SELECT id FROM temp.doomed) GROUP BY bus");
    while (sqlite3_step(count) == SQLITE_ROW) {
        const auto* bus = reinterpret_cast<const char*>(sqlite3_column_text(count, 0));
        Removed& ofBus = removed[bus ? bus : ""];
        ofBus.samples = sqlite3_column_int64(count, 1);
        ofBus.undelivered = sqlite3_column_int64(count, 2);
    }
    sqlite3_finalize(count);
    if (sqlite3_exec(db, "DELETE FROM samples WHERE id IN (SELECT id FROM temp.doomed)", nullptr, nullptr,
                     &error) != SQLITE_OK) {
        sqlite3_free(error);
        rollback("staré vzorky nelze smazat");
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &error) != SQLITE_OK) {
        sqlite3_free(error);
        rollback("staré vzorky nelze smazat");
    }
    deletion.held =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    return deletion;
}

bool SampleStore::Checkpoint()
{
    // What can be moved without holding anyone up first; then, with a moment's wait at most (the
    // bus's polling must not stand behind another process's commit), the rest and the log emptied:
    // that step keeps the other writers out while it runs, so it is left little to do.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lockWaitMs = 100;
    const int result = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    lockWaitMs = kBusyTimeoutMs;
    return result == SQLITE_OK;
}

std::int64_t SampleStore::UsedBytes()
{
    const auto pragma = [this](const char* sql) {
        sqlite3_stmt* statement = Prepare(sql);
        const std::int64_t value =
            sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_finalize(statement);
        return value;
    };
    return (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) * pragma("PRAGMA page_size");
}

std::vector<int> SampleStore::Addresses(const std::string& bus)
{
    // A database that keeps a table of its instruments answers from it without reading the samples.
    sqlite3_stmt* table =
        Prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'instruments'");
    const bool listed = sqlite3_step(table) == SQLITE_ROW && sqlite3_column_int(table, 0) > 0;
    sqlite3_finalize(table);
    sqlite3_stmt* statement =
        Prepare(listed ? "SELECT address FROM instruments WHERE bus = ? ORDER BY address"
                       : "SELECT DISTINCT address FROM samples WHERE bus = ? ORDER BY address");
    sqlite3_bind_text(statement, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<int> addresses;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        addresses.push_back(sqlite3_column_int(statement, 0));
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE)
        Fail("přístroje sběrnice nelze zjistit");
    return addresses;
}

} // namespace Logger
