#include "lineexchange.h"

#include <thread>

using namespace std::chrono_literals;

Exchanged Exchange(BusLine& line, std::chrono::milliseconds pauseBefore,
                   const std::function<bool(DeviceProtocol&)>& exchange, const PauseHook& pause)
{
    return line.Await([pauseBefore, exchange, pause](LineContext& context) {
        if (pauseBefore > 0ms) {
            if (pause)
                pause(pauseBefore);
            else
                std::this_thread::sleep_for(pauseBefore);
        }
        Exchanged done;
        done.ok = exchange(context.protocol);
        done.cache = context.protocol;
        return done;
    });
}

std::vector<std::uint8_t> TableBytes(DeviceProtocol cache, int table)
{
    std::array<std::uint8_t, DeviceProtocol::kMaxTableBytes> data{};
    const int count = cache.EncodeTable(table, data);
    return {data.begin(), data.begin() + count};
}

Exchanged WriteTableBytes(BusLine& line, std::chrono::milliseconds pauseBefore, int table,
                          std::vector<std::uint8_t> bytes, const PauseHook& pause)
{
    return Exchange(
        line, pauseBefore,
        [table, bytes = std::move(bytes)](DeviceProtocol& protocol) {
            protocol.DecodeTable(table, bytes);
            return bool(protocol.WriteTable(table));
        },
        pause);
}
