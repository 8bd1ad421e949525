#pragma once

// The Modbus TCP server of the [modbus] section: one port for every bus of the file, answered from
// the latest samples committed to the database, whichever process polls the bus. The map is in
// modbusmap.h. It only reads: the database is opened read-only, and every write function is
// refused with an exception.

#include "loggerconfig.h"

namespace Logger
{

// Serves until SIGTERM or SIGINT; returns the exit status (1 when the address cannot be bound).
int RunModbusServer(const Config& config);

// One connection served as the server serves each client, until it ends; the socket is closed.
void ServeConnection(const Config& config, int socket);

} // namespace Logger
