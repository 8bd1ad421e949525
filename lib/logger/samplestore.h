#pragma once

// The samples on disk: one SQLite database in WAL mode. Every sample is its own committed
// transaction before anything else happens to it, so a killed process loses none that was stored.
// Several bus processes may share the file; each sends only its own bus's samples.

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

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

    struct Removed {
        std::int64_t samples = 0;
        std::int64_t undelivered = 0;
    };
    // Deletes at most `limit` of the oldest samples taken before the time, delivered or not, in one
    // short transaction, without waiting for the write lock: a retention run takes the lock only
    // when no bus process is committing, so that none waits behind it longer than one batch.
    struct Deletion {
        bool lockBusy = false; // another writer held the lock: nothing was done
        std::map<std::string, Removed> byBus;
        std::chrono::microseconds held{0}; // how long the batch kept the other writers out
    };
    Deletion DeleteOldestIfFree(std::int64_t beforeMs, int limit);
    // Moves the write-ahead log into the database and empties it, when no other process is in the
    // way within a moment; false when it was.
    bool Checkpoint();
    // Bytes the samples take in the file (its free pages not counted).
    std::int64_t UsedBytes();
    // The addresses of the bus's instruments that have samples in the database, in order.
    std::vector<int> Addresses(const std::string& bus);

private:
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
    sqlite3_stmt* undelivered = nullptr;
    sqlite3_stmt* markDelivered = nullptr;
    sqlite3_stmt* countUndelivered = nullptr;
    sqlite3_stmt* lastUndelivered = nullptr;
    std::vector<std::int64_t> deliveredMarks; // acknowledged, not yet written
    int lockWaitMs;                           // how long a statement waits for a lock another holds
    std::chrono::steady_clock::time_point waitingSince;
};

} // namespace Logger
