#pragma once

// The samples on disk: one SQLite database in WAL mode. Every sample is its own committed
// transaction before anything else happens to it, so a killed process loses none that was stored.
// Several bus processes may share the file; each sends only its own bus's samples.

#include <cstdint>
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
    // Samples of the bus not yet acknowledged by the broker, with an id above afterId, oldest first.
    std::vector<Sample> Undelivered(const std::string& bus, std::int64_t afterId, int limit);
    void MarkDelivered(const std::vector<std::int64_t>& ids);
    std::int64_t CountUndelivered(const std::string& bus);
    // The id of the bus's newest sample not yet acknowledged, 0 when there is none.
    std::int64_t LastUndelivered(const std::string& bus);

    struct Removed {
        std::int64_t samples = 0;
        std::int64_t undelivered = 0;
    };
    // Deletes every sample taken before the time, delivered or not.
    Removed DeleteOlderThan(std::int64_t timeMs);

private:
    sqlite3_stmt* Prepare(const char* sql);
    void Execute(const char* sql);
    [[noreturn]] void Fail(const std::string& what);

    std::string path;
    const char* synchronous;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* undelivered = nullptr;
    sqlite3_stmt* markDelivered = nullptr;
    sqlite3_stmt* countUndelivered = nullptr;
    sqlite3_stmt* lastUndelivered = nullptr;
};

} // namespace Logger
