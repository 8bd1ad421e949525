#pragma once

// Several instruments on one line: the bytes the master sends go to every instrument, each answers
// what is addressed to it. The transmitter lays the replies out in time as the line carries them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/instrument.h"
#include "sim/wire.h"

namespace sim
{

// One request found on the line and what the instruments answered to it.
struct Exchange {
    Frame request;
    std::vector<Reply> replies;
};

class Bus
{
public:
    // Adds an instrument; throws std::invalid_argument for an address above 126 or one taken.
    Instrument& Add(std::uint8_t address, std::uint32_t seed = 1);

    // The instrument now at this address, or none.
    Instrument* Find(std::uint8_t address);
    std::span<const std::unique_ptr<Instrument>> Instruments() const { return instruments; }

    std::vector<Exchange> Receive(std::span<const std::uint8_t> bytes);

    // The line has been quiet since the last bytes: requests behind a false start are answered now.
    std::vector<Exchange> LineIdle();

    void Advance(std::chrono::milliseconds elapsed);

    const FrameParser& Parser() const { return parser; }

    // On a muted bus every instrument is silent: requests are neither carried out nor answered.
    bool muted = false;

private:
    std::vector<Exchange> Dispatch();

    FrameParser parser;
    std::vector<std::unique_ptr<Instrument>> instruments;
};

// Schedules reply bytes on a monotonic clock: after the reply's delay, one byte per character time
// of the line, with the reply's gap between bytes. Replies follow each other without overlapping.
class Transmitter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit Transmitter(std::chrono::microseconds charTime = {}) : charTime(charTime) {}

    void Queue(Clock::time_point now, const Reply& reply);

    // The master has started a new request: the rest of any reply still going out is not sent,
    // unless the reply is a late one.
    void Cancel();

    Bytes TakeDue(Clock::time_point now);
    std::optional<Clock::time_point> NextDue() const;

private:
    struct Scheduled {
        Clock::time_point at;
        std::uint8_t byte;
        bool late;
    };
    std::deque<Scheduled> pending;
    std::chrono::microseconds charTime;
};

// Character time of a line at this rate: 11 bits (start, 8 data, parity, stop).
std::chrono::microseconds CharTime(unsigned baud);

} // namespace sim
