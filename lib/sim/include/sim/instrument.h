#pragma once

// One simulated Veltor 02: its parameter tables, a slow sensor with noise, two alarm relays, the
// answers to every request of the bus, and the ways it can be told to misbehave.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

#include "sim/tables.h"
#include "sim/wire.h"

namespace sim
{

// Texts as the instrument holds them: Windows-1250 bytes (plain ASCII here).
inline constexpr std::string_view kTypeText = "Veltor 02";
inline constexpr std::string_view kVersionText = "1.07";

// Request codes: the first data byte of every SD2 request.
inline constexpr std::uint8_t kCodeTypeText = 0;
inline constexpr std::uint8_t kCodeReadTable = 1;
inline constexpr std::uint8_t kCodeWriteTable = 2;
inline constexpr std::uint8_t kCodeMeasurement = 3;
inline constexpr std::uint8_t kCodeVersionText = 4;

inline constexpr std::uint8_t kStatusRelay1 = 0x01; // status byte of the measured value
inline constexpr std::uint8_t kStatusRelay2 = 0x02;

// What goes out on the line in answer to one request.
struct Reply {
    Bytes bytes;
    std::chrono::milliseconds delay{0};   // before the first byte
    std::chrono::milliseconds byteGap{0}; // between two bytes
    bool late = false; // goes out in full even when the master sends a new request meanwhile
};

// Misbehaviour on request. A silent instrument ignores requests as if it were not on the bus; the
// other faults damage the reply of a request that has been carried out.
struct Faults {
    bool silent = false;
    bool shortReply = false;  // the reply loses its last two bytes
    bool badChecksum = false; // the reply's checksum is one too high
    bool strayBytes = false;  // two bytes of line noise come before the reply
    bool sensorBreak = false; // the sensor has failed: the relays take their fault states
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds byteGap{0};
    // A reply that is due goes out even when the master has repeated its request meanwhile, as
    // from a real instrument that answers late. Otherwise a new request drops a reply on its way.
    bool late = false;
    // The next this many requests meet silent, short, badChecksum and strayBytes, which then clear
    // by themselves; 0 keeps them until they are changed.
    unsigned times = 0;
    // Writes of the table with this number (as the request names it) are refused as if a value were
    // out of range, and change nothing; 0 refuses none. Stays until changed.
    std::uint8_t refuseTable = 0;

    bool operator==(const Faults&) const = default;
};

inline constexpr std::array<std::uint8_t, 2> kStrayBytes = {0x00, 0xFF};

class Instrument
{
public:
    explicit Instrument(std::uint8_t address, std::uint32_t seed = 1);

    std::uint8_t Address() const { return params.address; }
    const Parameters& Params() const { return params; }
    // Parameters as a table write would leave them (the caller has checked them with IsValid).
    void SetParameters(const Parameters& next) { params = next; }

    // The reply to a request on the bus, faults included; nothing when the request is not addressed
    // to this instrument (broadcasts included) or the instrument is silent.
    std::optional<Reply> Answer(const Frame& request);

    // The reply an intact instrument gives to a request addressed to it.
    Bytes Respond(const Frame& request);

    // Lets the sensor and the relays follow the given time.
    void Advance(std::chrono::milliseconds elapsed);

    // Holds the measured value at exactly this value (no noise, filter, offset or rounding), or
    // returns it to the sensor model.
    void PinValue(std::optional<float> value);

    // A signal applied at the sensor input, in the instrument's units (what a faultless instrument
    // would show), or the sensor model again. The instrument sees it through its own zero error (in
    // units) and gain error (per cent of the signal), then adds its offset, filters and rounds it.
    void ApplyInput(std::optional<double> signal);
    void SetInputErrors(double zero, double gainPercent);
    double ZeroError() const { return zeroError; }
    double GainErrorPercent() const { return gainErrorPercent; }

    float MeasuredValue() const;
    std::uint8_t OutputStatus() const { return status; }

    Faults faults;

private:
    Bytes Measurement() const;
    void Sample();
    void UpdateRelays();

    Parameters params;
    std::mt19937 noise;
    std::optional<float> pinned;
    std::optional<double> input;
    double zeroError = 0;
    double gainErrorPercent = 0;
    double phase;
    double clockSeconds = 0.0;
    std::chrono::milliseconds unsampled{0};
    double filtered;
    float measured = 0.0f;
    bool alarmActive[2] = {false, false};
    std::uint8_t status = 0;
};

} // namespace sim
