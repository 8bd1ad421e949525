#pragma once

// What the windows ask of the line's telegram layer besides the measurement: one exchange after the
// pause the instrument wants before it, a table written from its bytes, and a table's bytes as a
// write of it sends them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "busline.h"
#include "deviceprotocol.h"

// One exchange of a window with the instrument, run on the program's line after the pause the
// instrument wants before it; its outcome and the telegram layer's cache as the exchange left it.
// The window thread goes on with its events meanwhile.
struct Exchanged {
    bool ok = false;
    DeviceProtocol cache;
};
using PauseHook = std::function<void(std::chrono::milliseconds)>;
Exchanged Exchange(BusLine& line, std::chrono::milliseconds pauseBefore,
                   const std::function<bool(DeviceProtocol&)>& exchange, const PauseHook& pause = {});
// A table's data bytes into the line's cache, as a reply of the table brings them, then the table
// written from there.
Exchanged WriteTableBytes(BusLine& line, std::chrono::milliseconds pauseBefore, int table,
                          std::vector<std::uint8_t> bytes, const PauseHook& pause = {});
// A table's cache fields as the data bytes a write of it sends.
std::vector<std::uint8_t> TableBytes(DeviceProtocol cache, int table);
