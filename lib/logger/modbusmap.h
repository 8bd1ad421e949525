#pragma once

// The Modbus TCP register map of the logger's latest samples: unit id = the bus's number in the file
// (order of the [bus.*] sections, from 1), block = instrument address x kModbusStride.
//
//   input register  block+0, +1  value, 32-bit IEEE float (NaN without a measured value)
//   input register  block+2      state: 0 no sample yet, 1 measured, 2 no reply, 3 bad reply
//   input register  block+3      age of the sample in seconds, 65535 for that much or more and
//                                for no sample yet
//   input register  block+4..15  reserved, read as 0
//   discrete input  block+0, +1  relay 1, relay 2
//   discrete input  block+2..15  reserved, read as 0
// Holding registers (function 3) read the same as the input registers; nothing can be written.

#include <cstdint>
#include <optional>
#include <string>

#include "sample.h"

namespace Logger
{

inline constexpr int kModbusStride = 16; // registers and discrete inputs per instrument
inline constexpr int kModbusValue = 0;   // two registers
inline constexpr int kModbusState = 2;   // one register
inline constexpr int kModbusAge = 3;     // one register
inline constexpr int kModbusRelay1 = 0;  // discrete input
inline constexpr int kModbusRelay2 = 1;  // discrete input
inline constexpr std::uint16_t kModbusAgeUnknown = 65535;

enum class WordOrder {
    HighFirst, // the float's high word at the lower register (Modbus's own big-endian order, "ABCD")
    LowFirst,  // the low word first ("CDAB"), as many controllers want it
};

struct ModbusConfig {
    bool enabled = false; // a [modbus] section with listen= turns the server on
    std::string host;     // a name or address to bind; "0.0.0.0" or "::" for every interface
    std::string port;
    WordOrder wordOrder = WordOrder::HighFirst;
};

// "HOST:PORT" or "[IPV6]:PORT" split into host and port; none when the text is not one.
std::optional<std::pair<std::string, std::string>> SplitListenAddress(const std::string& text);

std::uint16_t ModbusStateCode(std::optional<SampleState> state); // none: no sample yet (0)

// The two registers of a float in the chosen word order.
void PutFloat(float value, WordOrder order, std::uint16_t* registers);

} // namespace Logger
