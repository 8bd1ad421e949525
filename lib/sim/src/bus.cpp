/*
 * Connects the line to the simulated instruments: received bytes go through the parser, each
 * complete request is offered to the instruments in turn, and the replies come back with it as an
 * exchange. Separately, the transmitter spreads reply bytes over time at line speed: a caller
 * queues replies, asks when the next byte is due and takes it then.
 */
#include "sim/bus.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim
{

Instrument& Bus::Add(std::uint8_t address, std::uint32_t seed)
{
    if (address > kMaxAddress)
        throw std::invalid_argument("address " + std::to_string(address) + " is not 0..126");
    if (Find(address) != nullptr)
        throw std::invalid_argument("address " + std::to_string(address) + " is taken");
    // Each instrument is held by pointer, so the returned reference stays good as the list grows.
    instruments.push_back(std::make_unique<Instrument>(address, seed));
    return *instruments.back();
}

Instrument* Bus::Find(std::uint8_t address)
{
    const auto it = std::ranges::find_if(instruments, [&](const auto& i) { return i->Address() == address; });
    return it == instruments.end() ? nullptr : it->get();
}

std::vector<Exchange> Bus::Receive(std::span<const std::uint8_t> bytes)
{
    parser.Feed(bytes);
    return Dispatch();
}

std::vector<Exchange> Bus::LineIdle()
{
    parser.LineIdle();
    return Dispatch();
}

std::vector<Exchange> Bus::Dispatch()
{
    std::vector<Exchange> exchanges;
    while (auto request = parser.Next()) {
        Exchange exchange{std::move(*request), {}};
        // Every instrument hears every request; two at one address both answer, as on a real line.
        for (const auto& instrument : instruments) {
            // A muted bus still takes requests from the parser, but their exchanges carry no
            // replies and the instruments do not see them.
            if (muted)
                break;
            if (auto reply = instrument->Answer(exchange.request))
                exchange.replies.push_back(std::move(*reply));
        }
        exchanges.push_back(std::move(exchange));
    }
    return exchanges;
}

void Bus::Advance(std::chrono::milliseconds elapsed)
{
    for (const auto& instrument : instruments)
        instrument->Advance(elapsed);
}

void Transmitter::Queue(Clock::time_point now, const Reply& reply)
{
    // Starts after the last byte still waiting, so replies do not overlap. With a delay of 5 ms, a
    // gap of 2 ms and 1 ms per character, the bytes fall due at 6, 9 and 12 ms.
    Clock::time_point at = pending.empty() ? now : std::max(now, pending.back().at);
    at += reply.delay;
    for (std::size_t i = 0; i < reply.bytes.size(); ++i) {
        if (i > 0)
            at += reply.byteGap;
        at += charTime;
        pending.push_back({at, reply.bytes[i], reply.late});
    }
}

void Transmitter::Cancel()
{
    std::erase_if(pending, [](const Scheduled& s) { return !s.late; });
}

Bytes Transmitter::TakeDue(Clock::time_point now)
{
    Bytes due;
    while (!pending.empty() && pending.front().at <= now) {
        due.push_back(pending.front().byte);
        pending.pop_front();
    }
    return due;
}

std::optional<Transmitter::Clock::time_point> Transmitter::NextDue() const
{
    if (pending.empty())
        return std::nullopt;
    return pending.front().at;
}

std::chrono::microseconds CharTime(unsigned baud)
{
    // Eleven bits per character, rounded up to a whole microsecond: 9600 baud gives 1146.
    return std::chrono::microseconds(baud == 0 ? 0 : (11'000'000 + baud - 1) / baud);
}

} // namespace sim
