#pragma once

// The windows' jobs of several exchanges on the line: the exchanges one after another on the worker,
// each after the pause the instrument wants before it, until the window stops the job or the line
// closes. What a job hands back to the window thread is a plain value (a TableCache, bytes, texts).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "busline.h"
#include "deviceprotocol.h"

// The waits between a job's exchanges; the worker sleeps unless a test puts its own function here,
// which runs on the worker.
using PauseHook = std::function<void(std::chrono::milliseconds)>;

// A window's hand on the job it posted: the window stops it (closing, say) on the window thread, the
// job sees it before its next exchange. Copies share one state; a new job takes a new one.
class JobStop
{
public:
    void Stop() const { state->store(true); }
    bool Stopped() const { return state->load(); }

private:
    std::shared_ptr<std::atomic<bool>> state = std::make_shared<std::atomic<bool>>(false);
};

// The exchanges of one job, on the worker.
class JobSteps
{
public:
    JobSteps(LineContext& line, JobStop stop, PauseHook pause);
    // Waits pauseBefore and tells whether the next exchange may go: not once the window has stopped
    // the job or the line is closing (checked before the pause and after it).
    bool Next(std::chrono::milliseconds pauseBefore);
    bool Stopped() const;

    DeviceProtocol& protocol;

private:
    LineContext& line;
    JobStop stop;
    PauseHook pause;
};

// A table's cache fields as the data bytes a write of it sends.
std::vector<std::uint8_t> TableBytes(DeviceProtocol& protocol, int table);
// A table's data bytes into the line's cache, as a reply of the table brings them, then the table
// written from there.
bool WriteTableBytes(DeviceProtocol& protocol, int table, const std::vector<std::uint8_t>& bytes);
