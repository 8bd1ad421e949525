// Arbitrary line bytes against the parser and two instruments: no crash, every reply an intact
// frame, every value held in range.

#include <cstdlib>

#include "sim/bus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    std::vector<sim::Exchange> exchanges;
    // The first byte of each piece says how many bytes the line delivers at once.
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size - 1, data[0] % 32 + 1);
        auto more = bus.Receive(std::span(data + 1, piece));
        exchanges.insert(exchanges.end(), more.begin(), more.end());
        data += piece + 1;
        size -= piece + 1;
    }
    auto more = bus.LineIdle();
    exchanges.insert(exchanges.end(), more.begin(), more.end());

    for (const auto& exchange : exchanges) {
        for (const auto& reply : exchange.replies) {
            sim::FrameParser parser;
            parser.Feed(reply.bytes);
            const auto frame = parser.Next();
            if (!frame || sim::Encode(*frame) != reply.bytes || frame->da != exchange.request.sa)
                std::abort();
        }
    }
    for (const auto& instrument : bus.Instruments())
        if (!sim::IsValid(instrument->Params()))
            std::abort();
    return 0;
}
