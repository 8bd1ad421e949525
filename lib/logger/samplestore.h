#pragma once

// The samples on disk: one SQLite database in WAL mode. Every sample is its own committed
// transaction before anything else happens to it, so a killed process loses none that was stored.
// Several bus processes may share the file; each sends only its own bus's samples.
//
// The file's layout (schema version 2, PRAGMA user_version):
// - instruments: one row per (bus, address), with its configured name and the type and version
//   texts it last gave; its id is what the other tables carry.
// - readings: the samples, keyed by (instrument, time): one instrument's span is one range of the
//   table, and the key is the row (WITHOUT ROWID), so no index is kept beside it. flags holds
//   relay 1 (bit 0), relay 2 (bit 1) and the state (bits 2-3: 0 measured, 1 no reply, 2 bad reply).
// - undelivered: the samples the broker has not acknowledged, in the order they were committed;
//   its id is the sample's id while it waits, and its row goes when the broker takes the sample.
// - minutes: the per-minute summaries (minutesummary.h), written in the commit of the sample that
//   closes the minute and kept far longer than the readings.
// - samples: a view with the previous version's table's columns, for scripts that query it; rows
//   inserted into it go into the tables above (without summaries).
// A file of the previous version (one table of samples) is rewritten into this layout when the store
// opens it, in one transaction.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "minutesummary.h"
#include "sample.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Logger
{

class StoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class SampleStore
{
public:
    // flushEachSample: every commit waits for the disk (see DatabaseConfig). Raises StoreError.
    explicit SampleStore(const std::string& path, bool flushEachSample = true);
    static constexpr int kSchemaVersion = 2;
    ~SampleStore();
    SampleStore(const SampleStore&) = delete;
    SampleStore& operator=(const SampleStore&) = delete;

    // Commits the sample and gives it its id.
    void Insert(Sample& sample);
    // Commits the samples in one transaction, all or none, and gives them their ids. The delivered
    // marks noted since the last commit go in the same transaction.
    void Insert(std::vector<Sample>& samples);
    // Samples of the bus not yet acknowledged by the broker, with an id above afterId, oldest first.
    std::vector<Sample> Undelivered(const std::string& bus, std::int64_t afterId, int limit);
    // Notes the samples as acknowledged. The marks are written with the next round's commit, or
    // before anything reads what is undelivered, or when the store closes: a mark lost to a crash
    // only sends its sample once more.
    void MarkDelivered(const std::vector<std::int64_t>& ids);
    std::int64_t CountUndelivered(const std::string& bus);
    // The id of the bus's newest sample not yet acknowledged, 0 when there is none.
    std::int64_t LastUndelivered(const std::string& bus);

    // The instrument's configured name, and the type and version texts it gave (empty: unknown,
    // the last ones known kept), so that a record from the file names it.
    void Describe(const std::string& bus, int address, const std::string& name, const std::string& type = {},
                  const std::string& version = {});

    struct Removed {
        std::int64_t samples = 0;
        std::int64_t undelivered = 0;
    };
    // Deletes at most `limit` of the oldest samples taken before the time, delivered or not, and at
    // most `limit` minute summaries of minutes before summariesBeforeMs, in one short transaction,
    // without waiting for the write lock: a retention run takes the lock only when no bus process is
    // committing, so that none waits behind it longer than one batch.
    struct Deletion {
        bool lockBusy = false; // another writer held the lock: nothing was done
        std::map<std::string, Removed> byBus;
        std::int64_t summaries = 0;        // minute summaries deleted
        std::chrono::microseconds held{0}; // how long the batch kept the other writers out
    };
    Deletion DeleteOldestIfFree(std::int64_t beforeMs, int limit,
                                std::int64_t summariesBeforeMs = std::numeric_limits<std::int64_t>::min());
    // Moves the write-ahead log into the database and empties it, when no other process is in the
    // way within a moment; false when it was.
    bool Checkpoint();
    // Bytes the samples take in the file (its free pages not counted).
    std::int64_t UsedBytes();
    // The addresses of the bus's instruments that have samples in the database, in order.
    std::vector<int> Addresses(const std::string& bus);

private:
    void OpenSchema();
    void Upgrade();
    int InstrumentId(const std::string& bus, int address);
    void InsertOne(Sample& sample);
    MinuteSummarizer& SummarizerInTransaction(int instrument);
    MinuteSummarizer& SummarizerOf(int instrument);
    void WriteSummaries(int instrument, const std::vector<MinuteSummary>& summaries);
    std::int64_t Scalar(sqlite3_stmt* statement);
    sqlite3_stmt* Prepare(const char* sql);
    void Execute(const char* sql);
    [[noreturn]] void Fail(const std::string& what);
    void WriteMarks();
    void FlushMarks();
    static int WaitForLock(void* store, int tries);

    std::string path;
    const char* synchronous;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* queue = nullptr;
    sqlite3_stmt* findInstrument = nullptr;
    sqlite3_stmt* addInstrument = nullptr;
    sqlite3_stmt* insertSummary = nullptr;
    sqlite3_stmt* undelivered = nullptr;
    sqlite3_stmt* markDelivered = nullptr;
    sqlite3_stmt* countUndelivered = nullptr;
    sqlite3_stmt* lastUndelivered = nullptr;
    std::vector<std::int64_t> deliveredMarks; // acknowledged, not yet written
    std::map<std::pair<std::string, int>, int> instrumentIds;
    std::map<int, MinuteSummarizer> summarizers;
    // The summarizers as they were before the transaction under way, restored when it fails.
    std::map<int, std::optional<MinuteSummarizer>> summarizersBefore;
    bool inTransaction = false;
    int lockWaitMs; // how long a statement waits for a lock another holds
    std::chrono::steady_clock::time_point waitingSince;
};

} // namespace Logger
