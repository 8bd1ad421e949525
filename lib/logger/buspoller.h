#pragma once

// One bus: its serial line, opened by the configured path and opened again by it when the device
// comes back, and the readings of its instruments through the telegram layer, with the layer's
// retries and time-outs, through the line's own telegram layer.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "deviceprotocol.h"
#include "loggerconfig.h"
#include "logline.h"
#include "sample.h"

class SerialPort;

namespace Logger
{

struct Identity {
    std::string type; // UTF-8, from the instrument's Windows-1250 text
    std::string version;
};

class BusPoller
{
public:
    BusPoller(const BusConfig& bus, Log log);
    ~BusPoller();
    BusPoller(const BusPoller&) = delete;
    BusPoller& operator=(const BusPoller&) = delete;

    // Opens the line when it is not open; says so once when it opens, is lost or cannot be opened.
    bool EnsureOpen();
    // One measured value with the relays, or a gap with its state. `meanwhile` runs once while the
    // instrument answers (after the request is written), so that work between two readings does not
    // keep the line idle; it runs before the reading ends however the exchange goes.
    Sample Read(const Instrument& instrument, const std::function<void()>& meanwhile = {});
    std::optional<Identity> ReadIdentity(const Instrument& instrument);
    // False while the line cannot be opened or was lost.
    bool LineUp() const { return line == Line::Open; }

private:
    void NoteLost();
    class WhileOnWire;

    const BusConfig& bus;
    Log log;
    std::unique_ptr<SerialPort> port;
    std::unique_ptr<WhileOnWire> wire; // the port as the protocol sees it
    DeviceProtocol protocol;
    enum class Line { NeverOpened, Open, Lost, Unavailable } line = Line::NeverOpened;
};

} // namespace Logger
