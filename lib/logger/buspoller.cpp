/*
 * Reads the instruments of one serial line and turns each exchange into a sample or a gap. The
 * protocol reaches the port through WhileOnWire, which runs a caller's task between writing a
 * request and reading its reply. The caller opens the line with EnsureOpen before reading; each
 * read then checks whether the port has closed, and the line state kept from this decides what is
 * logged and what LineUp reports.
 */
#include "buspoller.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "deviceprotocol.h"
#include "instrumenttext.h"
#include "serialport.h"

namespace Logger
{

using namespace std::chrono_literals;

namespace
{

// Wall-clock milliseconds since the epoch, for stamping samples; the value can jump when the
// system clock is set, so it does not suit measuring spans.
std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The port with a task to run once a request is written: the reply then takes its time on the wire,
// whatever the task takes, and is read whole afterwards.
class BusPoller::WhileOnWire : public LinePort
{
public:
    explicit WhileOnWire(LinePort& line) : line(line) {}

    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        // After a failed or empty write the task stays in place, and Read runs it at its end
        // instead.
        const bool written = line.WritePort(buffer, count, bytesWritten);
        if (written && count > 0)
            RunTask();
        return written;
    }
    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        return line.ReadPort(buffer, count, bytesRead);
    }

    void SetTask(const std::function<void()>* next) { task = next; }
    void RunTask()
    {
        // The pointer is emptied before the call, so the task runs once even if the protocol
        // writes the request again or Read calls RunTask afterwards.
        if (const auto* now = std::exchange(task, nullptr); now && *now)
            (*now)();
    }

private:
    LinePort& line;
    const std::function<void()>* task = nullptr;
};

// The port's function ignores the port number and returns the configured path, so OpenPort(1)
// opens that device. The poller keeps a reference to bus, which must outlive it.
BusPoller::BusPoller(const BusConfig& bus, Log log)
    : bus(bus), log(std::move(log)),
      port(std::make_unique<SerialPort>([path = QString::fromStdString(bus.device)](int) { return path; })),
      wire(std::make_unique<WhileOnWire>(*port))
{
    port->baudRate = bus.rate;
    protocol.InstallLine(wire.get());
    protocol.SetStationAddress(bus.master);
}

BusPoller::~BusPoller()
{
    protocol.InstallLine(nullptr);
}

bool BusPoller::EnsureOpen()
{
    if (port->IsOpen())
        return true;
    try {
        port->OpenPort(1);
    } catch (const std::runtime_error& error) {
        // Only the first failure is logged: Lost and Unavailable mean that it has been said, so
        // the repeated tries stay quiet.
        if (line == Line::NeverOpened || line == Line::Open) {
            std::string reason = error.what();
            // Only what follows the first line of the message is kept: "A\nB" becomes ": B", and a
            // message of a single line adds nothing.
            const auto newline = reason.find('\n');
            reason = newline == std::string::npos ? std::string() : ": " + reason.substr(newline + 1);
            log("linka " + bus.device + " nelze otevřít" + reason + "; zkouším znovu každou periodu");
        }
        // A line that has been open stays Lost, and one that never was becomes Unavailable; LineUp
        // is false for both.
        line = line == Line::Open || line == Line::Lost ? Line::Lost : Line::Unavailable;
        return false;
    }
    log(std::string(line == Line::NeverOpened ? "linka otevřena: " : "linka znovu otevřena: ") + bus.device +
        ", " + std::to_string(bus.rate) + " bit/s");
    line = Line::Open;
    return true;
}

void BusPoller::NoteLost()
{
    // Acts only on the change from Open, so further reads on a closed port do not repeat the
    // message.
    if (line == Line::Open && !port->IsOpen()) {
        log("linka " + bus.device + " ztracena (zařízení zmizelo); otevřu ji znovu, až se vrátí");
        line = Line::Lost;
    }
}

Sample BusPoller::Read(const Instrument& instrument, const std::function<void()>& meanwhile)
{
    Sample sample;
    sample.bus = bus.name;
    sample.address = instrument.address;
    protocol.SetDeviceAddress(instrument.address);
    // The wire holds just the address of the caller's function; the RunTask below empties it
    // before Read returns.
    wire->SetTask(&meanwhile);
    const DeviceProtocol::Outcome outcome = protocol.ReadMeasurement();
    // Taken before the fallback run of the task, so that a slow task there does not shift the
    // sample's time.
    sample.timeMs = NowMs();
    wire->RunTask(); // a request that could not be written
    NoteLost();
    if (!outcome) {
        // Some bytes and no valid reply is a bad reply; none at all, or a line gone, is no reply.
        sample.state = outcome.failure == DeviceProtocol::Failure::BadReply ? SampleState::BadReply
                                                                            : SampleState::NoReply;
        return sample;
    }
    // A frame that passed its checks but carries no number (NaN, infinity) cannot be a reading.
    if (!std::isfinite(protocol.measuredValue)) {
        sample.state = SampleState::BadReply;
        return sample;
    }
    sample.state = SampleState::Measured;
    sample.value = protocol.measuredValue;
    // Bit 0 is relay 1 and bit 1 is relay 2: a status of 0x02 gives relay1 false and relay2 true.
    sample.relay1 = (protocol.outputStatus & 0x01) != 0;
    sample.relay2 = (protocol.outputStatus & 0x02) != 0;
    return sample;
}

std::optional<Identity> BusPoller::ReadIdentity(const Instrument& instrument)
{
    protocol.SetDeviceAddress(instrument.address);
    bool ok = protocol.ReadDeviceType();
    // The version is asked only after the type was read, with the pause between texts in between;
    // if either fails there is no identity at all, not half of one.
    if (ok) {
        std::this_thread::sleep_for(DeviceProtocol::kPauseBetweenTexts);
        ok = protocol.ReadDeviceVersion();
    }
    NoteLost();
    if (!ok)
        return std::nullopt;
    return Identity{InstrumentText(protocol.deviceTypeText).toStdString(),
                    InstrumentText(protocol.deviceVersionText).toStdString()};
}

} // namespace Logger
