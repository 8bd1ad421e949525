/*
 * Walks the bus addresses upwards, one posted job per address, and reports each result through the
 * callbacks. Tick posts a probe and Answer moves on to the following address; onLine keeps a
 * second probe from being posted meanwhile.
 */
#include "busscan.h"

namespace
{

BusScan::Probe ProbeAddress(DeviceProtocol& protocol, int address, bool identify)
{
    BusScan::Probe probe;
    probe.address = address;
    const std::uint8_t chosen = protocol.GetDeviceAddress();
    protocol.SetDeviceAddress(static_cast<std::uint8_t>(address));
    probe.answers = protocol.CheckLink();
    // A silent address is asked nothing more, which spares the scan three further waits.
    if (probe.answers && identify) {
        probe.typeRead = protocol.ReadDeviceType();
        // Copied whether or not the read succeeded, so the text counts only together with
        // typeRead; the version and the value go the same way.
        probe.typeText = protocol.deviceTypeText;
        probe.versionRead = protocol.ReadDeviceVersion();
        probe.versionText = protocol.deviceVersionText;
        probe.measured = protocol.ReadMeasurement();
        probe.value = protocol.measuredValue;
        probe.status = protocol.outputStatus;
    }
    protocol.SetDeviceAddress(chosen);
    return probe;
}

} // namespace

BusScan::BusScan(BusLine& line, QObject* receiver, bool identify)
    : line(line), receiver(receiver), identify(identify)
{
}

void BusScan::Start()
{
    // An answer still to come carries the old number and is discarded. onLine stays as it is, so
    // the new scan's first probe waits until the old one is off the line.
    ++generation;
    next = 0;
    tickKept = false;
}

void BusScan::Stop()
{
    tickKept = false;
}

void BusScan::Tick()
{
    if (next < 0 || next > kLastAddress)
        return;
    if (onLine) {
        tickKept = true;
        return;
    }
    const int address = next;
    if (probing)
        probing(address);
    onLine = true;
    line.Post(
        receiver,
        [address, identify = identify](LineContext& context) {
            return ProbeAddress(context.protocol, address, identify);
        },
        [this, generation = generation](const Probe& probe) { Answer(generation, probe); });
}

void BusScan::Answer(unsigned answerGeneration, const Probe& probe)
{
    // Cleared before the generation is compared, since a stale answer frees the line too.
    onLine = false;
    if (answerGeneration != generation)
        return;
    // Advanced before the callbacks run, so NextAddress() already gives the following address
    // inside them. After address 127 it is 128, and Tick does nothing until the next Start.
    next = probe.address + 1;
    if (answered)
        answered(probe);
    if (next > kLastAddress) {
        if (ended)
            ended();
        return;
    }
    if (tickKept) {
        tickKept = false;
        Tick();
    }
}
