/*
 * Paces a job's exchanges on the worker and moves a table's data bytes between plain vectors and
 * the protocol's cache. A job calls Next before an exchange and ends when it returns false.
 */
#include "lineexchange.h"

#include <array>
#include <thread>

using namespace std::chrono_literals;

JobSteps::JobSteps(LineContext& line, JobStop stop, PauseHook pause)
    : protocol(line.protocol), line(line), stop(std::move(stop)), pause(std::move(pause))
{
}

bool JobSteps::Stopped() const
{
    return stop.Stopped() || line.Closing();
}

bool JobSteps::Next(std::chrono::milliseconds pauseBefore)
{
    if (Stopped())
        return false;
    if (pauseBefore > 0ms) {
        if (pause)
            pause(pauseBefore);
        else
            std::this_thread::sleep_for(pauseBefore);
    }
    // A stop during the pause does not cut it short; it is noticed here, before the exchange goes
    // out.
    return !Stopped();
}

std::vector<std::uint8_t> TableBytes(DeviceProtocol& protocol, int table)
{
    std::array<std::uint8_t, DeviceProtocol::kMaxTableBytes> data{};
    const int count = protocol.EncodeTable(table, data);
    // Only the bytes EncodeTable reports as filled are handed back, not the whole kMaxTableBytes
    // buffer.
    return {data.begin(), data.begin() + count};
}

bool WriteTableBytes(DeviceProtocol& protocol, int table, const std::vector<std::uint8_t>& bytes)
{
    protocol.DecodeTable(table, bytes);
    return bool(protocol.WriteTable(table));
}
