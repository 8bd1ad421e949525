/*
 * Simulates one instrument: a measured value that moves with simulated time, two alarm relays and
 * the replies to requests. Advancing the time takes samples at a fixed period; each sample passes
 * the signal through input errors, noise, filter, offset and rounding and then sets the relay
 * status. A request is answered from that stored value and status and from the parameters, which a
 * table write may change. The faults come on top: some act on the finished reply bytes, the sensor
 * failure on the value and the relays.
 */
#include "sim/instrument.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim
{

namespace
{

// A fixed step, so the filter behaves the same however the caller slices the elapsed time.
constexpr std::chrono::milliseconds kSamplePeriod{100};
constexpr std::chrono::seconds kLongestCatchUp{60}; // older history cannot change the relays now
constexpr double kSwingSeconds = 180.0;             // one slow swing of the process value
constexpr double kSwing = 0.35;                     // amplitude, part of the range
constexpr double kNoise = 0.002;                    // standard deviation, part of the range
constexpr double kInputNoise = 0.0002;              // of an applied signal: a calibrator's is steady

} // namespace

// The phase comes from the address given here, so instruments on one bus swing out of step; a
// later change of address does not move it. The filter has to start at mid-range before the first
// Sample, which works from its previous value. That sample gives a value and relay states before
// any time has passed.
Instrument::Instrument(std::uint8_t address, std::uint32_t seed) : noise(seed), phase(0.7 * address)
{
    params.address = address;
    filtered = (params.rangeStart + params.rangeEnd) / 2.0;
    Sample();
}

std::optional<Reply> Instrument::Answer(const Frame& request)
{
    if (request.da != Address())
        return std::nullopt;
    // The copy is taken before the count goes down, so the last counted request still shows the
    // faults. With times=2 the first request leaves 1, the second leaves 0 and clears the four
    // flags but is still answered with them, and the third is answered normally.
    const Faults now = faults;
    if (faults.times > 0 && --faults.times == 0)
        faults.silent = faults.shortReply = faults.badChecksum = faults.strayBytes = false;
    // Leaves before Respond, so a write in a silent period changes nothing, though the request has
    // been counted.
    if (now.silent)
        return std::nullopt;

    const Bytes& d = request.data;
    // Decided before Respond is called, so the refused write does not reach the parameters. Bytes
    // 0 and 1 of the data are the write code and the table number.
    const bool refused = now.refuseTable != 0 && request.start != kSd1 && request.fc == kFcSendData &&
                         d.size() >= 4 && d[0] == kCodeWriteTable && d[1] == now.refuseTable;
    Reply reply{refused ? EncodeShort(request.sa, Address(), kFcUserError) : Respond(request), now.delay,
                now.byteGap, now.late};
    Bytes& bytes = reply.bytes;
    // The check sum is the last byte but one in both frame forms. This has to precede the
    // shortening, after which that position holds another byte; 255 wraps to 0.
    if (now.badChecksum)
        ++bytes[bytes.size() - 2];
    if (now.shortReply)
        bytes.resize(bytes.size() - 2);
    if (now.strayBytes)
        bytes.insert(bytes.begin(), kStrayBytes.begin(), kStrayBytes.end());
    return reply;
}

// Builds the faultless reply. Whatever matches no known request, or names a table of unknown
// number or length, falls through to the "no service" reply at the end.
Bytes Instrument::Respond(const Frame& request)
{
    // The sensor fault can be switched without a new sample, so the status is worked out again
    // before it is reported.
    UpdateRelays();
    // A new address applies to later requests: this reply still comes from the old one.
    const std::uint8_t self = Address();
    const auto shortReply = [&](std::uint8_t fc) { return EncodeShort(request.sa, self, fc); };
    const auto dataReply = [&](std::span<const std::uint8_t> data) {
        return EncodeData(request.sa, self, kFcData, data);
    };
    const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };

    if (request.start == kSd1)
        return shortReply(request.fc == kFcStatus ? kFcAck : kFcNoService);

    const Bytes& d = request.data;
    if (request.fc == kFcRequestData && d.size() == 1) {
        switch (d[0]) {
        case kCodeTypeText:
            return dataReply(text(kTypeText));
        case kCodeVersionText:
            return dataReply(text(kVersionText));
        case kCodeMeasurement:
            return dataReply(Measurement());
        default:
            break;
        }
    } else if (request.fc == kFcRequestData && d.size() == 4 && d[0] == kCodeReadTable && d[3] == 0) {
        // The requested length takes part in the lookup: table 1 exists with 15 and with 19 bytes,
        // and other lengths find nothing.
        if (const auto table = ReadTable(params, d[1], d[2]))
            return dataReply(*table);
    } else if (request.fc == kFcSendData && d.size() >= 4 && d[0] == kCodeWriteTable && d[3] == 0 &&
               d[2] == d.size() - 4) {
        // The length byte must match what follows the four leading bytes: a write of table 2 has
        // 16 bytes of data and a 12 in byte 2. The parameters change only on Accepted.
        switch (WriteTable(params, d[1], std::span(d).subspan(4))) {
        case WriteResult::Accepted:
            // New limits, modes or fault outputs show in the relays at once, without waiting for
            // the next sample.
            UpdateRelays();
            return shortReply(kFcAck);
        case WriteResult::Refused:
            return shortReply(kFcUserError);
        case WriteResult::Unknown:
            break;
        }
    }
    return shortReply(kFcNoService);
}

Bytes Instrument::Measurement() const
{
    Bytes data;
    PutFloat(data, MeasuredValue());
    data.push_back(status);
    return data;
}

void Instrument::Advance(std::chrono::milliseconds elapsed)
{
    // For a jump of 90 s the first 30 s only move the clock, which keeps the swing in its right
    // place, and the last 60 s are sampled in 600 steps.
    if (elapsed > kLongestCatchUp) {
        clockSeconds += std::chrono::duration<double>(elapsed - kLongestCatchUp).count();
        elapsed = kLongestCatchUp;
    }
    unsampled += elapsed;
    // Time short of a full period is kept for the next call: 250 ms give two samples and leave 50
    // ms.
    while (unsampled >= kSamplePeriod) {
        unsampled -= kSamplePeriod;
        clockSeconds += std::chrono::duration<double>(kSamplePeriod).count();
        Sample();
    }
}

// Samples at once, so the value and the relays follow without waiting for the period. The filter
// stands still while a value is pinned and goes on from its old state afterwards.
void Instrument::PinValue(std::optional<float> value)
{
    pinned = value;
    Sample();
}

void Instrument::ApplyInput(std::optional<double> signal)
{
    input = signal;
}

void Instrument::SetInputErrors(double zero, double gainPercent)
{
    zeroError = zero;
    gainErrorPercent = gainPercent;
}

float Instrument::MeasuredValue() const
{
    // An open sensor drives the input to the end of the range.
    return faults.sensorBreak ? params.rangeEnd : measured;
}

void Instrument::Sample()
{
    if (pinned) {
        measured = *pinned;
    } else {
        const double span = params.rangeEnd - params.rangeStart;
        const double middle = (params.rangeStart + params.rangeEnd) / 2.0;
        // Without an applied signal the value swings about mid-range: between 15 and 85 for a
        // range of 0 to 100, before errors and noise.
        const double signal =
            input ? *input
                  : middle + kSwing * span *
                                 std::sin(2.0 * std::numbers::pi * clockSeconds / kSwingSeconds + phase);
        // Gain comes before zero: a signal of 50 with 2 per cent and a zero error of 1 is sensed
        // as 52.
        const double sensed = signal * (1.0 + gainErrorPercent / 100.0) + zeroError;
        const double raw =
            sensed + std::normal_distribution<double>(0.0, (input ? kInputNoise : kNoise) * span)(noise);
        // Filter 0 takes the raw value whole; filter 4 moves a fifth of the way to it with each
        // sample.
        filtered += (raw - filtered) / (1.0 + params.filter);
        const double scale = std::pow(10.0, params.decimalPoint);
        // The offset is added behind the filter, so a change of it shows in full at the next
        // sample.
        const double value =
            std::clamp(filtered + params.offset, double{params.rangeStart}, double{params.rangeEnd});
        // One decimal place gives a scale of 10, so 21.37 becomes 21.4.
        measured = static_cast<float>(std::round(value * scale) / scale);
    }
    UpdateRelays();
}

// Sets the status bits from the value and the alarms' memory. Repeating it with nothing changed
// gives the same result, so both Sample and Respond may call it.
void Instrument::UpdateRelays()
{
    // The alarms' memory is left alone here, so they go on from their earlier state when the
    // sensor fault ends.
    if (faults.sensorBreak) {
        status = static_cast<std::uint8_t>(((params.faultOutputs & kFaultRelay1) ? kStatusRelay1 : 0) |
                                           ((params.faultOutputs & kFaultRelay2) ? kStatusRelay2 : 0));
        return;
    }
    const float limits[] = {params.alarm1, params.alarm2};
    const float hystereses[] = {params.hysteresis1, params.hysteresis2};
    const std::uint8_t modes[] = {params.out1Mode, params.out2Mode};
    const std::uint8_t bits[] = {kStatusRelay1, kStatusRelay2};
    status = 0;
    for (int i = 0; i < 2; ++i) {
        // An alarm comes above its limit and goes only below the limit less the hysteresis.
        if (!alarmActive[i] && measured > limits[i])
            alarmActive[i] = true;
        else if (alarmActive[i] && measured < limits[i] - hystereses[i])
            alarmActive[i] = false;
        // Mode 1 sets the bit while the alarm is active; the other modes set it while there is
        // none. With a limit of 80 and a hysteresis of 2 the alarm comes above 80, holds at 79 and
        // goes below 78.
        const bool on = modes[i] == 1 ? alarmActive[i] : !alarmActive[i];
        if (on)
            status |= bits[i];
    }
}

} // namespace sim
