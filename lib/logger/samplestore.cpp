/*
 * Stores instrument readings in an SQLite file, queues them for publishing and condenses them into
 * rows per minute, with one write transaction covering all three. Opening the store creates or
 * upgrades the tables before the reused statements are prepared against them. Insert then gives
 * each sample its queue id, feeds the instrument's summarizer and writes the minutes that closed.
 * Undelivered pages through the queue by that id, and MarkDelivered collects ids in memory that
 * the next Insert commit or FlushMarks removes from it. The summarizers and the cache of
 * instrument ids mirror the file, so Insert restores the summarizers when a transaction rolls
 * back. Old rows are removed in batches that give way to a writer in another process.
 */
#include "samplestore.h"

#include <algorithm>
#include <sqlite3.h>
#include <thread>
#include <tuple>

namespace Logger
{

namespace
{

// The layout samplestore.h describes. Times are UTC milliseconds since 1970.
constexpr const char* kTables = R"(
CREATE TABLE instruments (
    id      INTEGER PRIMARY KEY,
    bus     TEXT    NOT NULL,
    address INTEGER NOT NULL,
    name    TEXT,
    type    TEXT,
    version TEXT,
    UNIQUE (bus, address)
);
CREATE TABLE readings (
    instrument INTEGER NOT NULL,
    time_ms    INTEGER NOT NULL,
    value      REAL,
    flags      INTEGER NOT NULL,
    PRIMARY KEY (instrument, time_ms)
) WITHOUT ROWID;
CREATE TABLE undelivered (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    instrument INTEGER NOT NULL,
    time_ms    INTEGER NOT NULL
);
CREATE INDEX undelivered_reading ON undelivered (instrument, time_ms);
CREATE TABLE minutes (
    instrument  INTEGER NOT NULL,
    minute      INTEGER NOT NULL,
    samples     INTEGER NOT NULL,
    "values"    INTEGER NOT NULL,
    minimum     REAL,
    maximum     REAL,
    minimum_at  INTEGER NOT NULL,
    maximum_at  INTEGER NOT NULL,
    sum         REAL    NOT NULL,
    value_ms    INTEGER NOT NULL,
    no_value_ms INTEGER NOT NULL,
    relay1_ms   INTEGER NOT NULL,
    relay2_ms   INTEGER NOT NULL,
    relay1_starts INTEGER NOT NULL,
    relay2_starts INTEGER NOT NULL,
    step_ms     INTEGER NOT NULL,
    PRIMARY KEY (instrument, minute)
) WITHOUT ROWID;
CREATE VIEW samples AS
    SELECT u.id AS id, r.time_ms AS time_ms, i.bus AS bus, i.address AS address, r.value AS value,
           r.flags & 1 AS relay1, (r.flags >> 1) & 1 AS relay2,
           CASE r.flags >> 2 WHEN 0 THEN 'measured' WHEN 1 THEN 'no reply' ELSE 'bad reply' END AS state,
           u.id IS NULL AS delivered
    FROM readings r JOIN instruments i ON i.id = r.instrument
    LEFT JOIN undelivered u ON u.instrument = r.instrument AND u.time_ms = r.time_ms;
CREATE TRIGGER samples_insert INSTEAD OF INSERT ON samples BEGIN
    INSERT OR IGNORE INTO instruments (bus, address) VALUES (NEW.bus, NEW.address);
    INSERT INTO readings VALUES (
        (SELECT id FROM instruments WHERE bus = NEW.bus AND address = NEW.address), NEW.time_ms, NEW.value,
        (NEW.relay1 != 0) | ((NEW.relay2 != 0) << 1) |
            CASE NEW.state WHEN 'measured' THEN 0 WHEN 'no reply' THEN 4 WHEN 'bad reply' THEN 8 END);
    INSERT INTO undelivered (instrument, time_ms)
        SELECT id, NEW.time_ms FROM instruments WHERE bus = NEW.bus AND address = NEW.address
            AND NOT coalesce(NEW.delivered, 0);
END;
)";

// One integer holds both relays and the state: bit 0 is relay 1, bit 1 is relay 2, and the state
// starts at bit 2. The view, the trigger and the query in SummarizerOf spell out the same layout
// as plain numbers, and existing files hold it, so a change here alone would misread them.
constexpr int kFlagRelay1 = 1, kFlagRelay2 = 2, kStateShift = 2;

// Packs a sample for the flags column. Relay 2 on with no reply gives 2 | (1 << 2) = 6, and a
// measured sample with both relays on gives 3, so any value below 4 means measured.
int Flags(const Sample& sample)
{
    // These numbers are written out rather than cast from the enum, so reordering SampleState does
    // not change what stored rows mean.
    const int state = sample.state == SampleState::Measured  ? 0
                      : sample.state == SampleState::NoReply ? 1
                                                             : 2;
    return (sample.relay1 ? kFlagRelay1 : 0) | (sample.relay2 ? kFlagRelay2 : 0) | state << kStateShift;
}

// The reverse of Flags for the state part: 6 >> 2 = 1 gives NoReply.
SampleState StateOfFlags(int flags)
{
    // Two and anything above it read as a bad reply, which matches the ELSE branch of the samples
    // view.
    switch (flags >> kStateShift) {
    case 0:
        return SampleState::Measured;
    case 1:
        return SampleState::NoReply;
    default:
        return SampleState::BadReply;
    }
}

// A plain INSERT on purpose: a second row for the same instrument and time has to fail with a
// constraint error, because InsertOne takes that as the signal to move the sample on. OR REPLACE
// would silently lose the earlier reading.
constexpr const char* kInsertReading =
    "INSERT INTO readings (instrument, time_ms, value, flags) VALUES (?, ?, ?, ?)";
// Sixteen values in the column order of the minutes table, with no column names to catch a
// mismatch, so the table and WriteSummaries must change together. REPLACE lets a minute that is
// summarized again overwrite its earlier row.
constexpr const char* kInsertSummary =
    "INSERT OR REPLACE INTO minutes VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The upgrade and a first open may wait this long for another process's upgrade to end.
constexpr int kSchemaWaitMs = 30 * 60 * 1000;

// A second process on the same file waits this long for a write lock rather than failing.
constexpr int kBusyTimeoutMs = 5000;

// Delivered marks waiting beyond this many are written at once, without waiting for a commit.
constexpr std::size_t kMaxWaitingMarks = 4096;

// Resets a statement when its use ends: a statement left on a row holds its read transaction, and a
// later write on a snapshot that another process has moved past fails at once as busy.
class Use
{
public:
    // Resetting at the start as well matters because SQLite refuses to bind to a statement that
    // has been stepped and not reset. A reset keeps the old bindings, so each use has to bind
    // every parameter again, nulls included.
    explicit Use(sqlite3_stmt* statement) : statement(statement) { sqlite3_reset(statement); }
    // This also runs while an exception from Fail unwinds. By then the error text has been copied
    // into the exception, so the reset cannot disturb it.
    ~Use() { sqlite3_reset(statement); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    // Borrowed: the statement is finalized elsewhere, and has to outlive this object.
    sqlite3_stmt* statement;
};

} // namespace

// The order of the steps matters: the busy handler comes before the first statement that may meet
// a lock, and the tables exist before any statement naming them is prepared, since SQLite checks
// names against the schema at that moment.
SampleStore::SampleStore(const std::string& path, bool flushEachSample)
    : path(path), synchronous(flushEachSample ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"),
      lockWaitMs(kBusyTimeoutMs)
{
    // FULLMUTEX serializes single calls on the connection. It does not cover a transaction made of
    // several calls, nor the maps and marks kept in this object.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK)
        Fail("databázi nelze otevřít");
    // SQLite keeps this pointer and hands it to WaitForLock, so the store must stay at the same
    // address while the connection is open.
    sqlite3_busy_handler(db, &SampleStore::WaitForLock, this);
    // With a write-ahead log, readers in other processes go on reading while one connection
    // writes.
    Execute("PRAGMA journal_mode=WAL");
    // In WAL mode a commit survives a killed process either way; FULL also waits for the disk.
    Execute(synchronous);
    OpenSchema();
    // Upgrade prepares this statement and the next for its own use and leaves them open. Preparing
    // them again would leak the first ones, and an unfinalized statement keeps the connection from
    // closing.
    if (!insert)
        insert = Prepare(kInsertReading);
    if (!insertSummary)
        insertSummary = Prepare(kInsertSummary);
    // The AUTOINCREMENT id this insert creates becomes the sample's id. Such ids grow and are not
    // reused after deletion, so a reader can page by the last id it saw.
    queue = Prepare("INSERT INTO undelivered (instrument, time_ms) VALUES (?, ?)");
    findInstrument = Prepare("SELECT id FROM instruments WHERE bus = ? AND address = ?");
    addInstrument = Prepare("INSERT INTO instruments (bus, address) VALUES (?, ?)");
    // The undelivered in the order they were committed; the instruments of the bus looked up for
    // each, as the table holds few rows but for a broker long away.
    undelivered = Prepare("SELECT u.id, u.time_ms, i.address, r.value, r.flags FROM undelivered u "
                          "CROSS JOIN instruments i ON i.id = u.instrument "
                          "CROSS JOIN readings r ON r.instrument = u.instrument AND r.time_ms = u.time_ms "
                          "WHERE i.bus = ? AND u.id > ? ORDER BY u.id LIMIT ?");
    // Delivered simply means having no row here. Deleting an id that is already gone is no error,
    // so marking a sample twice does no harm.
    markDelivered = Prepare("DELETE FROM undelivered WHERE id = ?");
    countUndelivered = Prepare("SELECT count(*) FROM undelivered WHERE instrument IN "
                               "(SELECT id FROM instruments WHERE bus = ?)");
    // An empty queue gives 0, which is below the first id SQLite assigns, so the result can serve
    // directly as an afterId.
    lastUndelivered = Prepare("SELECT coalesce(max(id), 0) FROM undelivered WHERE instrument IN "
                              "(SELECT id FROM instruments WHERE bus = ?)");
}

SampleStore::~SampleStore()
{
    try {
        // The marks go first, as writing them needs the statements finalized below. The catch
        // keeps a store error from leaving the destructor, which would end the process.
        FlushMarks();
    } catch (const StoreError&) {
        // The samples go once more from the backlog of the next start.
    }
    // sqlite3_close refuses a connection that still has open statements, so each reused one is
    // finalized first. Finalizing a null pointer does nothing.
    for (sqlite3_stmt* statement : {insert, queue, findInstrument, addInstrument, insertSummary, undelivered,
                                    markDelivered, countUndelivered, lastUndelivered})
        sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Has to be called before another call on the connection replaces SQLite's last error.
void SampleStore::Fail(const std::string& what)
{
    // The handle is null when SQLite could not even allocate it, and then there is no connection
    // to ask for a message.
    throw StoreError(path + ": " + what + " (" + (db ? sqlite3_errmsg(db) : "nedostatek paměti") + ")");
}

// The caller owns the returned statement: it either becomes one of the members finalized by the
// destructor or is finalized by the method that asked for it.
sqlite3_stmt* SampleStore::Prepare(const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    // The length of -1 makes SQLite read up to the terminating zero. It compiles just the first
    // statement of the text, so scripts such as kTables go through Execute instead.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        Fail("chyba databáze");
    return statement;
}

// Runs a whole script, stopping at the first statement that fails. It opens no transaction itself,
// so undoing the earlier statements is up to the caller.
void SampleStore::Execute(const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocated this text, so it is copied and freed before the throw leaves the
        // function.
        const std::string text = error ? error : "";
        sqlite3_free(error);
        throw StoreError(path + ": chyba databáze (" + text + ")");
    }
}

// Takes over the statement and finalizes it on success and failure alike, which is why callers can
// pass Prepare(...) straight in. No row and a null both read as 0.
std::int64_t SampleStore::Scalar(sqlite3_stmt* statement)
{
    const int step = sqlite3_step(statement);
    // The column is read before the finalize, since it belongs to the statement's current row.
    const std::int64_t value = step == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_finalize(statement);
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        Fail("chyba databáze");
    return value;
}

// The file's layout made, or a file of the previous version rewritten into it, in one transaction
// that another bus process starting at the same time waits for.
void SampleStore::OpenSchema()
{
    lockWaitMs = kSchemaWaitMs;
    // IMMEDIATE takes the write lock before the version is read. With a plain BEGIN two processes
    // starting together could both see the old version and both try to build the tables; this way
    // the second waits and then reads the new number.
    Execute("BEGIN IMMEDIATE");
    try {
        // A file that has just been created reports 0, so it takes the same branch as an older
        // one.
        const std::int64_t version = Scalar(Prepare("PRAGMA user_version"));
        if (version > kSchemaVersion)
            throw StoreError(path + ": databázi zapsala novější verze záznamníku (schéma " +
                             std::to_string(version) + ", tento program zná " +
                             std::to_string(kSchemaVersion) + ")");
        if (version < kSchemaVersion) {
            // Tells an older file from an empty one. In the current layout samples is a view, so
            // the filter on type keeps it from being taken for the old table.
            const bool previous =
                Scalar(Prepare(
                    "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'samples'")) > 0;
            if (previous)
                Upgrade();
            else
                Execute(kTables);
            Execute(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        }
        Execute("COMMIT");
    } catch (const StoreError&) {
        // Called directly with its result ignored: SQLite may already have rolled back by itself,
        // and an exception from here would hide the one being handled.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        lockWaitMs = kBusyTimeoutMs;
        throw;
    }
    // The long wait is meant for opening alone, so it is put back on success here and on failure
    // in the catch above.
    lockWaitMs = kBusyTimeoutMs;
}

// Inside OpenSchema's transaction: every row of the previous version's table goes into the new
// layout (a second sample of an instrument at the same millisecond a millisecond later, so that
// none is lost to the key), the undelivered keep their order, and the summaries of all of it are
// made; then the old table goes. A viewer reading meanwhile keeps reading the old layout.
void SampleStore::Upgrade()
{
    // Renamed first, because kTables creates a view under the name samples.
    Execute("ALTER TABLE samples RENAME TO samples_previous");
    Execute("DROP INDEX IF EXISTS samples_undelivered");
    Execute("DROP INDEX IF EXISTS samples_time");
    Execute(kTables);
    // One row for each pair of bus and address, so the UNIQUE constraint holds and the join below
    // finds one instrument for each old row.
    Execute("INSERT INTO instruments (bus, address) SELECT DISTINCT bus, address FROM samples_previous "
            "ORDER BY bus, address");
    // The rows in key order, each instrument's at once: the fastest way into the new table.
    Execute("CREATE TEMP TABLE moved AS SELECT i.id AS instrument, p.id AS old, p.time_ms AS time_ms, "
            "p.value AS value, (p.relay1 != 0) | ((p.relay2 != 0) << 1) | "
            "(CASE p.state WHEN 'measured' THEN 0 WHEN 'no reply' THEN 4 ELSE 8 END) AS flags, "
            "p.delivered AS delivered "
            "FROM samples_previous p JOIN instruments i ON i.bus = p.bus AND i.address = p.address "
            "ORDER BY i.id, p.time_ms, p.id");
    // Prepared here, as the tables they name have existed only since kTables ran. They stay open
    // afterwards for the store's normal work.
    insert = Prepare(kInsertReading);
    insertSummary = Prepare(kInsertSummary);
    // The scan goes by rowid, which is the order the temporary table was filled in: instrument,
    // then time, then old id. The handling of equal times and the summarizer both depend on it.
    sqlite3_stmt* rows = Prepare("SELECT instrument, time_ms, value, flags, rowid FROM temp.moved");
    // New times are noted down and applied after the scan, so the table is not changed while it is
    // being read.
    std::vector<std::pair<std::int64_t, std::int64_t>> moved; // rowid, new time
    sqlite3_stmt* queueRow = Prepare("INSERT INTO undelivered (instrument, time_ms) VALUES (?, ?)");
    sqlite3_stmt* undeliveredRows = nullptr;
    int step;
    // Cannot match a real instrument, as SQLite assigns ids from 1 up, so the first row starts a
    // new group.
    int lastInstrument = -1;
    std::int64_t lastTime = std::numeric_limits<std::int64_t>::min();
    MinuteSummarizer summarizer;
    std::vector<MinuteSummary> closed;
    bool failed = false;
    while ((step = sqlite3_step(rows)) == SQLITE_ROW) {
        const int instrument = sqlite3_column_int(rows, 0);
        std::int64_t timeMs = sqlite3_column_int64(rows, 1);
        if (instrument != lastInstrument) {
            // Minutes the previous instrument's summarizer has not closed are not written here.
            // Their readings are in the new table, and SummarizerOf gathers them again on the
            // first insert.
            summarizer = MinuteSummarizer();
            lastInstrument = instrument;
        } else if (timeMs <= lastTime) {
            // Comparing with the last stored time rather than the last original one keeps runs
            // apart: 1000, 1000, 1001 become 1000, 1001, 1002.
            timeMs = lastTime + 1;
            moved.emplace_back(sqlite3_column_int64(rows, 4), timeMs);
        }
        lastTime = timeMs;
        const Use use(insert);
        sqlite3_bind_int(insert, 1, instrument);
        sqlite3_bind_int64(insert, 2, timeMs);
        // Passes the value on as it is stored, so a null stays a null and no conversion to float
        // takes place on the way.
        sqlite3_bind_value(insert, 3, sqlite3_column_value(rows, 2));
        const int flags = sqlite3_column_int(rows, 3);
        sqlite3_bind_int(insert, 4, flags);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            failed = true;
            break;
        }
        SummarySample sample;
        sample.timeMs = timeMs;
        // The summary takes a value from a measured row alone; for a failed one it stays empty
        // even if the old table held a number there.
        if (flags >> kStateShift == 0 && sqlite3_column_type(rows, 2) != SQLITE_NULL)
            sample.value = static_cast<float>(sqlite3_column_double(rows, 2));
        sample.relay1 = (flags & kFlagRelay1) != 0;
        sample.relay2 = (flags & kFlagRelay2) != 0;
        closed.clear();
        summarizer.Add(sample, closed);
        if (!closed.empty())
            WriteSummaries(instrument, closed);
    }
    // The read has to end before temp.moved is updated and later dropped, since SQLite will not
    // drop a table that a statement is still reading.
    sqlite3_finalize(rows);
    if (failed || step != SQLITE_DONE) {
        sqlite3_finalize(queueRow);
        Fail("databázi předchozí verze nelze převést");
    }
    // The undelivered in their old order, at their new times.
    sqlite3_stmt* move = Prepare("UPDATE temp.moved SET time_ms = ? WHERE rowid = ?");
    for (const auto& [row, timeMs] : moved) {
        const Use use(move);
        sqlite3_bind_int64(move, 1, timeMs);
        sqlite3_bind_int64(move, 2, row);
        // After the first failure the short circuit skips the remaining steps, and the check after
        // the queue is copied throws.
        failed = failed || sqlite3_step(move) != SQLITE_DONE;
    }
    sqlite3_finalize(move);
    // Inserting in the order of the old ids keeps the publishing order while the ids themselves
    // are new: undelivered rows 7 and 9 become queue rows 1 and 2.
    undeliveredRows = Prepare("SELECT instrument, time_ms FROM temp.moved WHERE delivered = 0 ORDER BY old");
    while ((step = sqlite3_step(undeliveredRows)) == SQLITE_ROW) {
        const Use use(queueRow);
        sqlite3_bind_int(queueRow, 1, sqlite3_column_int(undeliveredRows, 0));
        sqlite3_bind_int64(queueRow, 2, sqlite3_column_int64(undeliveredRows, 1));
        if (sqlite3_step(queueRow) != SQLITE_DONE) {
            failed = true;
            break;
        }
    }
    sqlite3_finalize(undeliveredRows);
    sqlite3_finalize(queueRow);
    // Covers three failures at once: moving a time, writing a queue row, and a read that stopped
    // before its end. OpenSchema then rolls the whole upgrade back.
    if (failed || step != SQLITE_DONE)
        Fail("databázi předchozí verze nelze převést");
    // The summarizers go on from where the old rows ended only within this process: another
    // process primes its own from the file.
    summarizers.clear();
    Execute("DROP TABLE temp.moved");
    Execute("DROP TABLE samples_previous");
}

// Looks in the cache, then in the table, and adds a row when neither knows the instrument. Adding
// it inside the caller's transaction means a rollback removes the row too.
int SampleStore::InstrumentId(const std::string& bus, int address)
{
    const auto key = std::make_pair(bus, address);
    if (const auto found = instrumentIds.find(key); found != instrumentIds.end())
        return found->second;
    // Zero stands for not found, as real ids start at 1.
    int id = 0;
    {
        // The block ends this use before the insert below, so the lookup is no longer open when
        // the table is written.
        const Use use(findInstrument);
        sqlite3_bind_text(findInstrument, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(findInstrument, 2, address);
        if (sqlite3_step(findInstrument) == SQLITE_ROW)
            id = sqlite3_column_int(findInstrument, 0);
    }
    if (id == 0) {
        const Use use(addInstrument);
        sqlite3_bind_text(addInstrument, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(addInstrument, 2, address);
        if (sqlite3_step(addInstrument) != SQLITE_DONE)
            Fail("přístroj nelze zapsat");
        // Read straight after the insert, because the next insert into a table with rowids would
        // replace it.
        id = static_cast<int>(sqlite3_last_insert_rowid(db));
        // Known to this process once the transaction that added it is committed.
        if (inTransaction)
            return id;
    }
    instrumentIds[key] = id;
    return id;
}

// Adds the instrument if need be and describes it in the same transaction, so a failure leaves
// neither a new row nor half a description.
void SampleStore::Describe(const std::string& bus, int address, const std::string& name,
                           const std::string& type, const std::string& version)
{
    // Outside the try block: if the transaction cannot begin, there is nothing to roll back.
    Execute("BEGIN IMMEDIATE");
    try {
        inTransaction = true;
        const int id = InstrumentId(bus, address);
        // The name is overwritten whatever it is, while an empty type or version keeps the stored
        // one: nullif turns the empty text into null and coalesce then falls back to the column.
        sqlite3_stmt* update =
            Prepare("UPDATE instruments SET name = ?, type = coalesce(nullif(?, ''), type), "
                    "version = coalesce(nullif(?, ''), version) WHERE id = ?");
        sqlite3_bind_text(update, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, type.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 3, version.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(update, 4, id);
        const int step = sqlite3_step(update);
        // Finalized before the result is checked, so the throw does not leave the statement open.
        sqlite3_finalize(update);
        if (step != SQLITE_DONE)
            Fail("přístroj nelze zapsat");
        Execute("COMMIT");
        inTransaction = false;
        instrumentIds[{bus, address}] = id;
    } catch (const StoreError&) {
        inTransaction = false;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The summarizer of the instrument, primed from the file when this process first writes for it:
// the minutes after the last summarized one are gathered again from the readings.
MinuteSummarizer& SampleStore::SummarizerOf(int instrument)
{
    if (const auto found = summarizers.find(instrument); found != summarizers.end())
        return found->second;
    sqlite3_stmt* last = Prepare("SELECT max(minute) FROM minutes WHERE instrument = ?");
    sqlite3_bind_int(last, 1, instrument);
    // max() over no rows still returns one row, holding a null, so the type has to be checked as
    // well as the step.
    const bool any = sqlite3_step(last) == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL;
    // The first millisecond after the last summarized minute: for minute 100 that is 101 * 60000 =
    // 6060000. Without summaries every reading of the instrument is replayed.
    const std::int64_t fromMs =
        any ? (sqlite3_column_int64(last, 0) + 1) * 60000 : std::numeric_limits<std::int64_t>::min();
    sqlite3_finalize(last);
    // The times just before the replay, at most kStepWindow of them. The query returns the newest
    // first and each is put at the front, so the vector ends up oldest first.
    std::vector<std::int64_t> before;
    std::array<std::optional<bool>, 2> relays;
    if (any) {
        sqlite3_stmt* times = Prepare("SELECT time_ms FROM readings WHERE instrument = ? AND time_ms < ? "
                                      "ORDER BY time_ms DESC LIMIT ?");
        sqlite3_bind_int(times, 1, instrument);
        sqlite3_bind_int64(times, 2, fromMs);
        sqlite3_bind_int(times, 3, int(MinuteSummarizer::kStepWindow));
        while (sqlite3_step(times) == SQLITE_ROW)
            before.insert(before.begin(), sqlite3_column_int64(times, 0));
        sqlite3_finalize(times);
        // Fetches the relay states of the last measured value before the replay. The condition
        // flags < 4 selects the measured state, whatever the relays are; with no such row both
        // stay unknown.
        sqlite3_stmt* lastValue =
            Prepare("SELECT flags FROM readings WHERE instrument = ? AND time_ms < ? "
                    "AND value IS NOT NULL AND flags < 4 ORDER BY time_ms DESC LIMIT 1");
        sqlite3_bind_int(lastValue, 1, instrument);
        sqlite3_bind_int64(lastValue, 2, fromMs);
        if (sqlite3_step(lastValue) == SQLITE_ROW) {
            const int flags = sqlite3_column_int(lastValue, 0);
            relays = {(flags & kFlagRelay1) != 0, (flags & kFlagRelay2) != 0};
        }
        sqlite3_finalize(lastValue);
    }
    // The entry exists from here on, even if a later step throws. Insert's rollback then removes
    // it, as SummarizerInTransaction has noted that there was none before.
    MinuteSummarizer& summarizer = summarizers[instrument];
    summarizer.Prime(before, relays);
    sqlite3_stmt* rows = Prepare(
        "SELECT time_ms, value, flags FROM readings WHERE instrument = ? AND time_ms >= ? ORDER BY time_ms");
    sqlite3_bind_int(rows, 1, instrument);
    sqlite3_bind_int64(rows, 2, fromMs);
    std::vector<MinuteSummary> closed;
    while (sqlite3_step(rows) == SQLITE_ROW) {
        SummarySample sample;
        sample.timeMs = sqlite3_column_int64(rows, 0);
        const int flags = sqlite3_column_int(rows, 2);
        if (flags >> kStateShift == 0 && sqlite3_column_type(rows, 1) != SQLITE_NULL)
            sample.value = static_cast<float>(sqlite3_column_double(rows, 1));
        sample.relay1 = (flags & kFlagRelay1) != 0;
        sample.relay2 = (flags & kFlagRelay2) != 0;
        summarizer.Add(sample, closed);
    }
    sqlite3_finalize(rows);
    // Minutes that closed during the replay are written in the caller's transaction, so the next
    // process to prime itself starts after them.
    WriteSummaries(instrument, closed);
    return summarizer;
}

void SampleStore::WriteSummaries(int instrument, const std::vector<MinuteSummary>& summaries)
{
    for (const MinuteSummary& m : summaries) {
        const Use use(insertSummary);
        sqlite3_stmt* const s = insertSummary;
        sqlite3_bind_int(s, 1, instrument);
        sqlite3_bind_int64(s, 2, m.minute);
        sqlite3_bind_int(s, 3, m.samples);
        sqlite3_bind_int(s, 4, m.values);
        // A minute of nothing but gaps has no extremes, so they are stored as null, and a reader
        // cannot take them for measured zeros. The other columns are NOT NULL and are bound in
        // either case.
        if (m.values > 0) {
            sqlite3_bind_double(s, 5, m.minimum);
            sqlite3_bind_double(s, 6, m.maximum);
        } else {
            sqlite3_bind_null(s, 5);
            sqlite3_bind_null(s, 6);
        }
        sqlite3_bind_int(s, 7, m.minimumAtMs);
        sqlite3_bind_int(s, 8, m.maximumAtMs);
        sqlite3_bind_double(s, 9, m.sum);
        sqlite3_bind_int64(s, 10, m.valueMs);
        sqlite3_bind_int64(s, 11, m.noValueMs);
        sqlite3_bind_int64(s, 12, m.relayOnMs[0]);
        sqlite3_bind_int64(s, 13, m.relayOnMs[1]);
        sqlite3_bind_int(s, 14, m.relayStarts[0]);
        sqlite3_bind_int(s, 15, m.relayStarts[1]);
        sqlite3_bind_int64(s, 16, m.stepMs);
        if (sqlite3_step(s) != SQLITE_DONE)
            Fail("souhrn minuty nelze uložit");
    }
}

// Called before the sample's row is written: a summarizer primed from the file must not find the
// sample there as well.
MinuteSummarizer& SampleStore::SummarizerInTransaction(int instrument)
{
    // Copied on the first sample of the instrument in a transaction alone. A copy taken at the
    // second would already contain the first, and a rollback could not undo it.
    if (!summarizersBefore.contains(instrument)) {
        const auto found = summarizers.find(instrument);
        // An empty optional records that no summarizer existed, which tells the rollback to erase
        // the new one so that it is primed from the file again.
        summarizersBefore.emplace(instrument, found != summarizers.end()
                                                  ? std::optional<MinuteSummarizer>(found->second)
                                                  : std::nullopt);
    }
    return SummarizerOf(instrument);
}

// Inside a transaction. A second sample of the instrument at the same millisecond (a clock set
// back) is stored a millisecond later, as the key holds one sample an instant.
void SampleStore::InsertOne(Sample& sample)
{
    const int instrument = InstrumentId(sample.bus, sample.address);
    MinuteSummarizer& summarizer = SummarizerInTransaction(instrument);
    // Each round tries the next millisecond. With T and T + 1 taken, the sample is stored at T + 2
    // on the third attempt; after 1000 moves the next conflict is reported as a failure.
    for (int tries = 0;; ++tries) {
        // Created anew in each round, so the statement is reset after a conflict before the new
        // time is bound.
        const Use use(insert);
        sqlite3_bind_int(insert, 1, instrument);
        sqlite3_bind_int64(insert, 2, sample.timeMs);
        if (sample.value)
            sqlite3_bind_double(insert, 3, *sample.value);
        else
            sqlite3_bind_null(insert, 3);
        sqlite3_bind_int(insert, 4, Flags(sample));
        const int step = sqlite3_step(insert);
        if (step == SQLITE_DONE)
            break;
        if (step == SQLITE_CONSTRAINT && tries < 1000) {
            // Changes the caller's sample, so the queue row, the summary and what is later
            // published carry the time that was stored.
            ++sample.timeMs;
            continue;
        }
        Fail("vzorek nelze uložit");
    }
    {
        // Must use the time the reading ended up with, because Undelivered joins the queue to the
        // readings on it.
        const Use use(queue);
        sqlite3_bind_int(queue, 1, instrument);
        sqlite3_bind_int64(queue, 2, sample.timeMs);
        if (sqlite3_step(queue) != SQLITE_DONE)
            Fail("vzorek nelze uložit");
    }
    // The id of the queue row just added. The readings and minutes tables are WITHOUT ROWID and
    // leave this number alone, but adding an instrument changes it, so it is read right after the
    // queue insert.
    sample.id = sqlite3_last_insert_rowid(db);
    SummarySample summarized;
    summarized.timeMs = sample.timeMs;
    if (sample.state == SampleState::Measured)
        summarized.value = sample.value;
    summarized.relay1 = sample.relay1;
    summarized.relay2 = sample.relay2;
    std::vector<MinuteSummary> closed;
    // Runs after the row is in, and the minutes it closes are written in the same transaction, so
    // readings and summaries are committed together.
    summarizer.Add(summarized, closed);
    WriteSummaries(instrument, closed);
}

// Works on a copy and takes over the id and the possibly moved time after the commit, so an
// exception leaves the caller's sample as it was.
void SampleStore::Insert(Sample& sample)
{
    std::vector<Sample> one{sample};
    Insert(one);
    sample = one.front();
}

// The batch is stored whole or not at all, at the cost of one commit. On success each sample has
// its queue id.
void SampleStore::Insert(std::vector<Sample>& samples)
{
    if (samples.empty())
        return;
    Execute("BEGIN IMMEDIATE");
    inTransaction = true;
    summarizersBefore.clear();
    try {
        for (Sample& sample : samples)
            InsertOne(sample);
        // Waiting marks share this commit instead of needing one of their own.
        WriteMarks();
        Execute("COMMIT");
        // Cleared after the commit and not before: had it failed, the marks would still be waiting
        // for the next attempt.
        deliveredMarks.clear();
    } catch (const StoreError&) {
        // Also needed when COMMIT itself fails, as the transaction can then still be open and
        // would block the next BEGIN.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        inTransaction = false;
        // The summarizers have already counted samples that are no longer in the file, so each one
        // touched goes back to its earlier state or is dropped.
        for (auto& [instrument, before] : summarizersBefore)
            if (before)
                summarizers[instrument] = std::move(*before);
            else
                summarizers.erase(instrument);
        summarizersBefore.clear();
        // Ids of instruments added in the failed transaction are not in the file.
        for (Sample& sample : samples)
            sample.id = 0;
        throw;
    }
    inTransaction = false;
    summarizersBefore.clear();
    // With inTransaction off again, this looks up each instrument of the batch and caches its id
    // now that the row is committed.
    for (const Sample& sample : samples)
        InstrumentId(sample.bus, sample.address);
}

// Returns up to limit samples with ids above afterId. Passing the last id received fetches the
// next page, and 0 starts at the beginning.
std::vector<Sample> SampleStore::Undelivered(const std::string& bus, std::int64_t afterId, int limit)
{
    // Marks still in memory have rows in the queue, so without this the samples just delivered
    // would be returned again.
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
        // A null column leaves the value empty; reading it as a number would give 0 and turn a gap
        // into a measurement.
        if (sqlite3_column_type(undelivered, 3) != SQLITE_NULL)
            sample.value = static_cast<float>(sqlite3_column_double(undelivered, 3));
        const int flags = sqlite3_column_int(undelivered, 4);
        sample.relay1 = (flags & kFlagRelay1) != 0;
        sample.relay2 = (flags & kFlagRelay2) != 0;
        sample.state = StateOfFlags(flags);
        samples.push_back(std::move(sample));
    }
    // Tells the end of the rows from a read error, so a shortened list is not passed off as the
    // whole page.
    if (step != SQLITE_DONE)
        Fail("vzorky nelze číst");
    return samples;
}

// Keeps the ids in memory, so a process killed before they are written publishes those samples
// again after its next start.
void SampleStore::MarkDelivered(const std::vector<std::int64_t>& ids)
{
    deliveredMarks.insert(deliveredMarks.end(), ids.begin(), ids.end());
    // At exactly 4096 marks they still wait; the 4097th has them written.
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
    // SQLite does not change the synchronous level inside a transaction, which is why it is
    // lowered before this line and raised again after the commit or the rollback.
    Execute("BEGIN IMMEDIATE");
    try {
        WriteMarks();
        Execute("COMMIT");
    } catch (const StoreError&) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // The marks stay in the list, so the next flush or insert tries them again.
        Execute(synchronous);
        throw;
    }
    Execute(synchronous);
    deliveredMarks.clear();
}

std::int64_t SampleStore::CountUndelivered(const std::string& bus)
{
    // Delivered samples whose marks are still waiting would otherwise be counted.
    FlushMarks();
    const Use use(countUndelivered);
    sqlite3_bind_text(countUndelivered, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(countUndelivered) != SQLITE_ROW)
        Fail("vzorky nelze spočítat");
    // The result is read before the guard resets the statement, as locals are destroyed after the
    // return value is made.
    return sqlite3_column_int64(countUndelivered, 0);
}

std::int64_t SampleStore::LastUndelivered(const std::string& bus)
{
    // Without this the highest id could belong to a sample already delivered.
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
    // SQLite passes 0 on the first call of each wait, so the clock starts afresh for every lock.
    if (tries == 0)
        self.waitingSince = now;
    // Returning 0 makes the waiting call fail as busy. With lockWaitMs at 0 this is true on the
    // first call, and that is how DeleteOldestIfFree avoids waiting at all.
    if (now - self.waitingSince >= std::chrono::milliseconds(self.lockWaitMs))
        return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

// Deletes up to limit of the oldest readings before beforeMs over all instruments together, and
// does nothing if another connection holds the write lock.
SampleStore::Deletion SampleStore::DeleteOldestIfFree(std::int64_t beforeMs, int limit,
                                                      std::int64_t summariesBeforeMs)
{
    // Writes the marks first, so that a delivered sample is not reported among the undelivered
    // ones lost to the deletion.
    FlushMarks();
    Deletion deletion;
    // No waiting for this one statement; the usual wait is back before any result is looked at.
    lockWaitMs = 0;
    const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    lockWaitMs = kBusyTimeoutMs;
    // A busy lock is an answer and not an error: the caller sees lockBusy and can try again later.
    if (begun == SQLITE_BUSY) {
        deletion.lockBusy = true;
        return deletion;
    }
    if (begun != SQLITE_OK)
        Fail("staré vzorky nelze smazat");
    const auto started = std::chrono::steady_clock::now();
    std::vector<sqlite3_stmt*> statements;
    // Collects each statement so that one loop can finalize them. If one cannot be prepared, it
    // cleans up the earlier ones and the transaction itself before throwing.
    const auto prepare = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db);
            for (sqlite3_stmt* s : statements)
                sqlite3_finalize(s);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw StoreError(path + ": staré vzorky nelze smazat (" + error + ")");
        }
        statements.push_back(statement);
        return statement;
    };
    // The first failure's reason, taken when it happens: the finalizing and the rollback after it
    // would replace it with their own success.
    std::string failure;
    // Later statements still run after a failure, but the transaction is rolled back as a whole,
    // so their effect does not last.
    const auto run = [&](sqlite3_stmt* statement) {
        if (sqlite3_step(statement) != SQLITE_DONE && failure.empty())
            failure = sqlite3_errmsg(db);
    };
    // The oldest across the instruments: each instrument's oldest in its key's order, merged.
    struct Cursor {
        int instrument;
        std::string bus;
        sqlite3_stmt* rows;
        std::int64_t timeMs;
        std::int64_t upToMs = std::numeric_limits<std::int64_t>::min(); // picked so far
        int picked = 0;
    };
    std::vector<Cursor> cursors;
    sqlite3_stmt* list = prepare("SELECT id, bus FROM instruments ORDER BY id");
    while (sqlite3_step(list) == SQLITE_ROW) {
        const auto* bus = reinterpret_cast<const char*>(sqlite3_column_text(list, 1));
        sqlite3_stmt* rows = prepare(
            "SELECT time_ms FROM readings WHERE instrument = ? AND time_ms < ? ORDER BY time_ms LIMIT ?");
        sqlite3_bind_int(rows, 1, sqlite3_column_int(list, 0));
        sqlite3_bind_int64(rows, 2, beforeMs);
        // Each instrument gets the full limit, since the oldest rows may all belong to one of
        // them.
        sqlite3_bind_int(rows, 3, limit);
        cursors.push_back({sqlite3_column_int(list, 0), bus ? bus : "", rows, 0});
    }
    const auto advance = [](Cursor& cursor) {
        if (sqlite3_step(cursor.rows) != SQLITE_ROW)
            return false;
        cursor.timeMs = sqlite3_column_int64(cursor.rows, 0);
        return true;
    };
    // The standard heap puts the largest element in front, so ordering by later brings the
    // earliest time there. Equal times go to the lower instrument id.
    const auto later = [&](std::size_t a, std::size_t b) {
        return std::tie(cursors[a].timeMs, cursors[a].instrument) >
               std::tie(cursors[b].timeMs, cursors[b].instrument);
    };
    std::vector<std::size_t> heap;
    for (std::size_t i = 0; i < cursors.size(); ++i)
        if (advance(cursors[i]))
            heap.push_back(i);
    std::make_heap(heap.begin(), heap.end(), later);
    // With a limit of 3 and the times 10, 40 for one instrument and 20, 30 for another, this takes
    // 10, 20 and 30: the first ends with upToMs 10 and the second with 30.
    for (int taken = 0; taken < limit && !heap.empty(); ++taken) {
        std::pop_heap(heap.begin(), heap.end(), later);
        // pop_heap has moved the earliest cursor to the back of the vector. It is either advanced
        // and pushed in again from there, or removed when it has no more rows.
        Cursor& cursor = cursors[heap.back()];
        cursor.upToMs = cursor.timeMs;
        ++cursor.picked;
        if (advance(cursor))
            std::push_heap(heap.begin(), heap.end(), later);
        else
            heap.pop_back();
    }
    // Rows are picked oldest first within each instrument, so those picked are exactly the ones up
    // to upToMs, and one range delete removes them.
    sqlite3_stmt* remove = prepare("DELETE FROM readings WHERE instrument = ? AND time_ms <= ?");
    // The queue rows go as well; otherwise CountUndelivered would count entries whose readings no
    // longer exist.
    sqlite3_stmt* unqueue = prepare("DELETE FROM undelivered WHERE instrument = ? AND time_ms <= ?");
    for (Cursor& cursor : cursors) {
        // Ends the read of the readings table before rows are deleted from it.
        sqlite3_reset(cursor.rows);
        if (cursor.picked == 0)
            continue;
        for (sqlite3_stmt* statement : {remove, unqueue}) {
            sqlite3_reset(statement);
            sqlite3_bind_int(statement, 1, cursor.instrument);
            sqlite3_bind_int64(statement, 2, cursor.upToMs);
            run(statement);
            // Instruments on the same bus add to one entry.
            Removed& ofBus = deletion.byBus[cursor.bus];
            (statement == remove ? ofBus.samples : ofBus.undelivered) += sqlite3_changes(db);
        }
    }
    // The summaries older than theirs, by the same batch's measure.
    if (summariesBeforeMs != std::numeric_limits<std::int64_t>::min()) {
        sqlite3_stmt* trim =
            prepare("DELETE FROM minutes WHERE instrument = ?1 AND minute IN (SELECT minute "
                    "FROM minutes WHERE instrument = ?1 AND minute < ?2 ORDER BY minute LIMIT ?3)");
        // Shares the limit among the instruments: 1000 for three gives 333 each, while 2 for five
        // would give 0 and is raised to 1, so each call makes progress. The inner max avoids
        // dividing by zero.
        const int each = std::max<int>(1, limit / std::max<int>(1, int(cursors.size())));
        for (Cursor& cursor : cursors) {
            sqlite3_reset(trim);
            sqlite3_bind_int(trim, 1, cursor.instrument);
            // The minute that contains summariesBeforeMs is kept, as the comparison is strict.
            sqlite3_bind_int64(trim, 2, MinuteOf(summariesBeforeMs));
            sqlite3_bind_int(trim, 3, each);
            run(trim);
            deletion.summaries += sqlite3_changes(db);
        }
    }
    // Finalized before the commit, so that no open read outlives it.
    for (sqlite3_stmt* statement : statements)
        sqlite3_finalize(statement);
    if (failure.empty() && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        failure = sqlite3_errmsg(db);
    if (!failure.empty()) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw StoreError(path + ": staré vzorky nelze smazat (" + failure + ")");
    }
    std::erase_if(deletion.byBus, [](const auto& entry) { return entry.second.samples == 0; });
    // Includes the commit, as other writers are kept out until it ends.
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
    // False means the log could not be emptied this time. The commits in it stay valid, so the
    // call can simply be repeated later.
    return result == SQLITE_OK;
}

// Counts the pages in use and not the size of the file, as deleting rows frees pages for reuse
// without shrinking it. With 1000 pages of 4096 bytes, 200 of them free, the result is 800 * 4096
// = 3276800.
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

// An instrument stays listed after its last reading is deleted, because DeleteOldestIfFree leaves
// the instruments table alone.
std::vector<int> SampleStore::Addresses(const std::string& bus)
{
    // From the table of instruments (an older file was rewritten into the layout that has it when
    // the store opened it), without reading the samples.
    sqlite3_stmt* statement = Prepare("SELECT address FROM instruments WHERE bus = ? ORDER BY address");
    sqlite3_bind_text(statement, 1, bus.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<int> addresses;
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW)
        addresses.push_back(sqlite3_column_int(statement, 0));
    // Finalized before the check, so that a read error does not leave the statement open.
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE)
        Fail("přístroje sběrnice nelze zjistit");
    return addresses;
}

} // namespace Logger
