// Arbitrary standard input against the settings of two instruments: no crash; a line is applied
// whole or, when it is wrong, changes nothing; the instruments go on answering with intact frames.

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/bus.h"
#include "sim/control.h"

namespace
{

using State = std::vector<std::pair<sim::Faults, float>>;

State Snapshot(const sim::Bus& bus)
{
    State state;
    for (const auto& instrument : bus.Instruments())
        state.emplace_back(instrument->faults, instrument->MeasuredValue());
    return state;
}

const sim::Bytes kMeasure5 = {0x68, 0x04, 0x04, 0x68, 0x05, 0x00, 0x6C, 0x03, 0x74, 0x16};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    sim::LineCollector input;
    // The first byte of each piece says how many bytes standard input delivers at once.
    while (size > 0) {
        const std::size_t piece = std::min<std::size_t>(size - 1, data[0] % 64 + 1);
        input.Feed(std::string_view(reinterpret_cast<const char*>(data + 1), piece));
        data += piece + 1;
        size -= piece + 1;
        while (const auto line = input.Next()) {
            const State before = Snapshot(bus);
            const std::string error = sim::ApplySettings(bus, *line);
            if (!error.empty() && Snapshot(bus) != before)
                std::abort(); // a wrong line changed something
            for (const auto& instrument : bus.Instruments()) {
                const sim::Faults& f = instrument->faults;
                if (f.delay.count() < 0 || f.delay.count() > 60000 || f.byteGap.count() < 0 ||
                    f.byteGap.count() > 60000)
                    std::abort();
            }
        }
    }
    // Whatever was set, a measurement request still gets an intact reply or none at all.
    for (const auto& exchange : bus.Receive(kMeasure5)) {
        for (const auto& reply : exchange.replies) {
            sim::FrameParser parser;
            parser.Feed(reply.bytes);
            const auto frame = parser.Next();
            const bool damaged = bus.Find(5)->faults.shortReply || bus.Find(5)->faults.badChecksum;
            if (!damaged && (!frame || frame->da != 0 || frame->sa != 5))
                std::abort();
        }
    }
    return 0;
}
