#pragma once

// The instrument's ten parameter tables: the values it keeps, their byte layouts on the wire, and
// the ranges it accepts. Floats and words travel most significant byte first.
//
// The program's own table layouts are DeviceProtocol's EncodeTable and DecodeTable. This copy is
// kept apart from them on purpose, written from the instrument's side: the tests hold the program
// against it, so a layout mistaken in one place shows as a difference instead of being repeated.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sim/wire.h"

namespace sim
{

inline constexpr std::uint8_t kSensorPt100 = 6;
inline constexpr std::uint8_t kMaxSensorType = 12;
inline constexpr std::uint8_t kMaxCompensation = 4;
inline constexpr std::uint8_t kMaxDecimalPoint = 2; // 0 "0000,", 1 "000,0", 2 "00,00"
inline constexpr std::uint8_t kMaxFilter = 10;
inline constexpr std::uint8_t kMaxOutMode = 1; // 0 switches off above the limit, 1 switches on

inline constexpr std::uint8_t kFaultRelay1 = 0x01; // faultOutputs: relay 1 on at sensor failure
inline constexpr std::uint8_t kFaultRelay2 = 0x10; // faultOutputs: relay 2 on at sensor failure

struct Parameters {
    // tables 1 and 10
    float alarm1 = 50.0f;
    float alarm2 = 100.0f;
    float hysteresis1 = 1.0f;
    std::uint8_t out1Mode = 1;
    std::uint8_t out2Mode = 1;
    std::uint8_t faultOutputs = 0;
    float hysteresis2 = 2.0f; // table 10 only
    // table 2
    float rangeStart = 0.0f;
    float rangeEnd = 200.0f;
    float offset = 0.0f;
    // table 3
    std::uint8_t sensorType = kSensorPt100;
    std::uint8_t compensation = 0;
    std::uint8_t decimalPoint = 1;
    std::uint8_t filter = 0;
    std::uint16_t password = 0;
    // table 4
    std::uint8_t address = 0;
    // table 5
    std::uint16_t table5Word = 0;
    // Tables 6 to 9 are one block of service words: each is read under number 6 and written under
    // its own number, covering the first 8, 5, 8 (6 when written) and 7 words of the block.
    std::array<std::uint16_t, 8> serviceWords{};

    bool operator==(const Parameters&) const = default;
};

// Whether every value lies in the range the instrument works with.
bool IsValid(const Parameters& parameters);

// The data of a read request for table number and length as they stand in the request; nothing
// when the instrument has no such table.
std::optional<Bytes> ReadTable(const Parameters& parameters, std::uint8_t number, std::uint8_t length);

enum class WriteResult {
    Accepted,
    Refused, // a value out of range; nothing changed
    Unknown, // no table of that number and length; nothing changed
};

// Applies a write request's data (its length is the data's size) all or nothing.
WriteResult WriteTable(Parameters& parameters, std::uint8_t number, std::span<const std::uint8_t> data);

} // namespace sim
