#pragma once

// The logger's work: one bus in this process (RunBus), or every bus of the file, each in a child
// process of its own (RunAllBuses). Both end on SIGTERM or SIGINT.

#include <string>

#include "loggerconfig.h"

namespace Logger
{

// The exit status of a bus process that ended with samples it could not store (the log says how
// many), and of the parent of such a process.
inline constexpr int kExitSamplesLost = 3;

// Polls the bus, stores every sample, publishes it; returns the exit status.
int RunBus(const Config& config, const BusConfig& bus);

// Starts `program --config FILE --bus NAME` for every bus and starts a child again when it ends
// by itself; returns when all have ended after a signal.
int RunAllBuses(const Config& config, const std::string& program);

} // namespace Logger
