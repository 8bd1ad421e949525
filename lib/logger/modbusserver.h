#pragma once

// The Modbus TCP server of the [modbus] section: one port for every bus of the file, answered from
// the latest samples committed to the database, whichever process polls the bus. The map is in
// modbusmap.h. It only reads: the database is opened read-only, and every write function is
// refused with an exception. Idle and slow connections are closed and the connections per address
// are limited, so that a controller is served whatever else connects.

#include "loggerconfig.h"

namespace Logger
{

// Serves until SIGTERM or SIGINT; returns the exit status (1 when the address cannot be bound).
int RunModbusServer(const Config& config);

// The listen address tried as the server opens it, for --check.
struct ListenProbe {
    std::string error;   // why the server could not listen there; empty when it can
    std::string warning; // what to know all the same: a port open to the network
};
ListenProbe ProbeModbusListen(const ModbusConfig& modbus);

} // namespace Logger
