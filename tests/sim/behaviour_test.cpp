// What the instruments do over time: relays, the sensor, faults and the settings that choose them,
// and the pacing of replies on the line.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "hex.h"
#include "sim/bus.h"
#include "sim/control.h"

namespace
{

using namespace std::chrono_literals;

// Drives simulated instruments with complete telegrams and checks what comes back: relay bits,
// measured values, damaged or missing replies, and the moment at which bytes leave. Settings lines
// go in through ApplySettings, which returns an empty string on success and an error text
// otherwise. Requests go through Bus::Receive, which returns exchanges holding replies with bytes,
// delay and byte gap; a Transmitter then turns such replies into bytes due at given times. Time is
// passed in as durations and time points, so no test waits. Each test builds its own bus, but the
// steps within a test build on the state left by earlier ones.
const sim::Bytes kMeasure = Hex("68 04 04 68 05 00 6C 03 74 16");

// Asks instrument 5 for its measured value and returns the status byte, where bit 0 is output 1
// and bit 1 is output 2. Anything but a single 14-byte reply throws, which fails the running test
// instead of indexing into a missing reply.
std::uint8_t StatusByte(sim::Bus& bus)
{
    const auto exchanges = bus.Receive(kMeasure);
    if (exchanges.size() != 1 || exchanges[0].replies.size() != 1 ||
        exchanges[0].replies[0].bytes.size() != 14)
        throw std::runtime_error("no measured value");
    // The reply is four header bytes, two addresses and the function code (0 to 6), the float (7
    // to 10), then the status at 11, followed by the sum and the end byte.
    return exchanges[0].replies[0].bytes[11];
}

// Builds the long form of the alarm table, which also carries hysteresis 2. The length byte 19
// must match what follows it: three floats (12), three single bytes (3) and one more float (4).
// Changing the fields means changing the 19 too, since a table with a wrong length is refused.
sim::Bytes AlarmTable(std::uint8_t out1Mode, std::uint8_t out2Mode, std::uint8_t faultOutputs)
{
    // alarm 1 at 50 with hysteresis 1, alarm 2 at 100 with hysteresis 2
    sim::Bytes data{2, 1, 19, 0};
    for (const float f : {50.0f, 100.0f, 1.0f})
        sim::PutFloat(data, f);
    data.insert(data.end(), {out1Mode, out2Mode, faultOutputs});
    sim::PutFloat(data, 2.0f);
    return sim::EncodeData(5, 0, sim::kFcSendData, data);
}

struct RelayCase {
    const char* name;
    std::uint8_t out1Mode;
    std::uint8_t out2Mode;
    // The order matters: between limit minus hysteresis and the limit a relay keeps its state, so
    // the expected status depends on the steps before it.
    std::vector<std::pair<float, std::uint8_t>> path; // measured value, status byte expected
};

void PrintTo(const RelayCase& c, std::ostream* os)
{
    *os << c.name;
}

class Relays : public testing::TestWithParam<RelayCase>
{
};

TEST_P(Relays, FollowLimitsHysteresesAndModes)
{
    sim::Bus bus;
    sim::Instrument& instrument = bus.Add(5);
    // Starts below both limits, so that the relays are in a known state when the path begins.
    instrument.PinValue(0.0f);
    // The positive acknowledgement is required here; if the table were refused, the path would run
    // with the factory modes and fail in a misleading way.
    ASSERT_EQ(ToHex(bus.Receive(AlarmTable(GetParam().out1Mode, GetParam().out2Mode, 0))[0].replies[0].bytes),
              "10 00 05 00 05 16");
    for (const auto& [value, status] : GetParam().path) {
        instrument.PinValue(value);
        EXPECT_EQ(StatusByte(bus), status) << "at " << value;
    }
}

// Alarm 1 switches at 50 and back below 49, alarm 2 at 100 and back below 98. Hence 49.5 and 49
// still read 0x01 in mode 1 after 50.5, while 48.9 reads 0x00. Mode 0 inverts the output: 40 gives
// 0x03, both on. In the mixed case output 1 is inverted and output 2 is not, so 100.5 gives 0x02,
// and 97.9 gives 0x00 because alarm 2 has released while alarm 1 still holds.
INSTANTIATE_TEST_SUITE_P(Modes, Relays,
                         testing::Values(
                             // Mode 1 switches on above the limit and off only below limit - hysteresis.
                             RelayCase{"OnWhenExceeded",
                                       1,
                                       1,
                                       {{40, 0x00},
                                        {50, 0x00},
                                        {50.5f, 0x01},
                                        {49.5f, 0x01},
                                        {49, 0x01},
                                        {48.9f, 0x00},
                                        {100.5f, 0x03},
                                        {98.5f, 0x03},
                                        {97.9f, 0x01},
                                        {0, 0x00}}},
                             RelayCase{"OffWhenExceeded",
                                       0,
                                       0,
                                       {{40, 0x03},
                                        {50.5f, 0x02},
                                        {49.5f, 0x02},
                                        {48.9f, 0x03},
                                        {100.5f, 0x00},
                                        {98.5f, 0x00},
                                        {97.9f, 0x02}}},
                             RelayCase{
                                 "Mixed", 0, 1, {{40, 0x01}, {100.5f, 0x02}, {97.9f, 0x00}, {48.9f, 0x01}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Relays, SensorFailureSetsFaultOutputs)
{
    // In the fault output byte, bit 0 stands for output 1 and bit 4 for output 2, so the four
    // values cover each combination of the two.
    for (const std::uint8_t faultOutputs : {0x00, 0x01, 0x10, 0x11}) {
        sim::Bus bus;
        sim::Instrument& instrument = bus.Add(5);
        instrument.PinValue(75.0f);
        bus.Receive(AlarmTable(1, 1, faultOutputs));
        // 75 lies above alarm 1 and below alarm 2, so only output 1 is on before the fault. That
        // makes 0x00 and 0x10 telling cases: the fault must also switch output 1 off.
        ASSERT_EQ(StatusByte(bus), 0x01);
        ASSERT_EQ(sim::ApplySettings(bus, "5:sensor"), "");
        // Moves bit 4 of the setting to bit 1 of the status: 0x10 becomes 0x02, and 0x11 becomes
        // 0x03.
        const std::uint8_t expected = ((faultOutputs & 0x01) ? 0x01 : 0) | ((faultOutputs & 0x10) ? 0x02 : 0);
        EXPECT_EQ(StatusByte(bus), expected) << "fault outputs " << int(faultOutputs);
        // During a sensor failure the display goes to the end of the factory range, even though
        // the value is pinned at 75. Once the fault is off, the pinned value decides the relays
        // again.
        EXPECT_EQ(instrument.MeasuredValue(), 200.0f);
        ASSERT_EQ(sim::ApplySettings(bus, "5:sensor=off"), "");
        EXPECT_EQ(StatusByte(bus), 0x01);
    }
}

TEST(Sensor, WandersSlowlyWithinTheRangeWithNoise)
{
    sim::Instrument instrument(5);
    std::vector<float> values;
    for (int second = 0; second < 600; ++second) {
        // Ten minutes are simulated in one-second steps, so the limits below apply to the change
        // within one second.
        instrument.Advance(1s);
        values.push_back(instrument.MeasuredValue());
    }
    const auto [low, high] = std::ranges::minmax(values);
    EXPECT_GE(low, 0.0f);
    EXPECT_LE(high, 200.0f);
    EXPECT_GT(high - low, 100.0f) << "the process hardly moves";
    int steps = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_LT(std::abs(values[i] - values[i - 1]), 10.0f) << "jump at second " << i;
        // The comparison counts as 0 or 1. 600 readings give 599 neighbouring pairs, of which more
        // than 500 must differ; a few may be equal because readings are rounded to one decimal.
        steps += values[i] != values[i - 1];
    }
    EXPECT_GT(steps, 500);
    // One decimal, as the factory decimal point shows it.
    for (const float v : values)
        EXPECT_FLOAT_EQ(std::round(v * 10.0f) / 10.0f, v);
}

TEST(Sensor, FollowsANewRange)
{
    sim::Bus bus;
    sim::Instrument& instrument = bus.Add(5);
    // A write (2) of table 2 with 12 bytes: range start, range end and offset.
    sim::Bytes data{2, 2, 12, 0};
    for (const float f : {1000.0f, 1100.0f, 0.0f})
        sim::PutFloat(data, f);
    bus.Receive(sim::EncodeData(5, 0, sim::kFcSendData, data));
    for (int second = 0; second < 60; ++second) {
        instrument.Advance(1s);
        // The new range must hold from the first second on. The factory range ends at 200, so a
        // sensor that drifted gradually towards 1000 would fail here.
        EXPECT_GE(instrument.MeasuredValue(), 1000.0f);
        EXPECT_LE(instrument.MeasuredValue(), 1100.0f);
    }
}

// Worked by hand: 100 at the input through +0.3 zero error and +1 % gain error is 101.3, and the
// offset of 0.5 makes 101.8 on the display.
TEST(Sensor, AppliedInputThroughItsErrorsOffsetFilterAndRounding)
{
    sim::Bus bus;
    sim::Instrument& instrument = bus.Add(5);
    ASSERT_EQ(sim::ApplySettings(bus, "5:input=100 5:zero_error=0.3 5:gain_error=1 5:offset=0.5"), "");
    instrument.Advance(1s);
    double sum = 0;
    constexpr int kReadings = 100;
    for (int i = 0; i < kReadings; ++i) {
        instrument.Advance(1s);
        const float v = instrument.MeasuredValue();
        // A single reading may be off by noise and rounding, so it gets a wide tolerance. The mean
        // of all 100 readings is held to 0.03 further down, which reveals a small constant error
        // that one reading would hide.
        EXPECT_NEAR(v, 101.8, 0.25);
        EXPECT_FLOAT_EQ(std::round(v * 10.0f) / 10.0f, v);
        sum += v;
    }
    EXPECT_NEAR(sum / kReadings, 101.8, 0.03);

    // The filter lets a step in the signal in by a tenth a sample at filter 9.
    ASSERT_EQ(sim::ApplySettings(bus, "5:filter=9 5:input=50"), "");
    // 100 ms is one sample. An input of 50 settles at 50 * 1.01 + 0.3 + 0.5 = 51.3, and a tenth of
    // the way there from 101.8 is 101.8 - 5.05 = 96.75.
    instrument.Advance(100ms);
    EXPECT_NEAR(instrument.MeasuredValue(), 101.8 - 0.1 * (101.8 - 51.3), 0.3);
    // Another 100 samples leave 0.9^100 of the step, about 0.001, so only noise and rounding
    // remain.
    instrument.Advance(10s);
    EXPECT_NEAR(instrument.MeasuredValue(), 51.3, 0.25);

    // Without its errors the instrument shows the signal plus its offset; "clear" drops the signal.
    ASSERT_EQ(sim::ApplySettings(bus, "5:zero_error=0 5:gain_error=0 5:filter=0 5:input=20"), "");
    instrument.Advance(1s);
    EXPECT_NEAR(instrument.MeasuredValue(), 20.5, 0.25);
    ASSERT_EQ(sim::ApplySettings(bus, "5:clear 5:filter=0"), "");
    std::vector<float> swinging;
    // An applied signal would stay within a quarter of a unit, so a swing above 20 can only come
    // from the wandering model.
    for (int second = 0; second < 120; ++second) {
        instrument.Advance(1s);
        swinging.push_back(instrument.MeasuredValue());
    }
    const auto [low, high] = std::ranges::minmax(swinging);
    EXPECT_GT(high - low, 20.0f) << "the sensor model did not come back";
}

struct FaultCase {
    // The settings line to apply. The target may be left out, as in "checksum", which then reaches
    // the instrument on the bus.
    const char* setting;
    // The reply damaged from the intact one, or nothing.
    std::optional<sim::Bytes> (*damage)(const sim::Bytes& intact);
    // Delay and gap are compared exactly, so a case that only damages bytes also proves that the
    // timing stays at zero.
    std::chrono::milliseconds delay;
    std::chrono::milliseconds byteGap;
    bool lasting; // the next request meets the same fault
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.setting;
}

class Faults : public testing::TestWithParam<FaultCase>
{
};

TEST_P(Faults, DamageTheReplyAsAsked)
{
    sim::Bus bus;
    bus.Add(5).PinValue(10.0f);
    // The undamaged reply for the pinned value: 41 20 00 00 is 10.0, and the status is 0 because
    // 10 is below both factory alarms.
    const sim::Bytes intact = Hex("68 08 08 68 00 05 08 41 20 00 00 00 6E 16");
    ASSERT_EQ(sim::ApplySettings(bus, GetParam().setting), "");

    for (int request = 0; request < 2; ++request) {
        // The second request tells lasting faults from those limited by "times": with times=1 it
        // must get the intact reply.
        const bool faulty = request == 0 || GetParam().lasting;
        const auto exchanges = bus.Receive(kMeasure);
        ASSERT_EQ(exchanges.size(), 1u);
        const auto expected = faulty ? GetParam().damage(intact) : intact;
        // An unanswered request still yields an exchange, only with no replies in it.
        if (!expected) {
            EXPECT_TRUE(exchanges[0].replies.empty()) << "request " << request;
            continue;
        }
        ASSERT_EQ(exchanges[0].replies.size(), 1u) << "request " << request;
        const sim::Reply& reply = exchanges[0].replies[0];
        EXPECT_EQ(ToHex(reply.bytes), ToHex(*expected)) << "request " << request;
        EXPECT_EQ(reply.delay, GetParam().delay);
        EXPECT_EQ(reply.byteGap, GetParam().byteGap);
    }
}

// Serves the cases whose bytes stay intact, where only the timing changes or the fault has been
// cleared again.
std::optional<sim::Bytes> Same(const sim::Bytes& b)
{
    return b;
}
std::optional<sim::Bytes> Nothing(const sim::Bytes&)
{
    return std::nullopt;
}
// Cuts off the checksum and the end byte, leaving 12 of the 14 bytes.
std::optional<sim::Bytes> Shortened(const sim::Bytes& b)
{
    return sim::Bytes(b.begin(), b.end() - 2);
}
// The sum sits just before the end byte. The true one for this reply is 6E, so 6F is off by one
// and everything else stays valid.
std::optional<sim::Bytes> WrongSum(const sim::Bytes& b)
{
    sim::Bytes c = b;
    c[c.size() - 2] = 0x6F;
    return c;
}
// Puts two extra bytes ahead of a complete reply, so a receiver has to look for the start byte.
std::optional<sim::Bytes> Stray(const sim::Bytes& b)
{
    sim::Bytes c{0x00, 0xFF};
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// With "short" and "checksum" together the sum is cut off anyway, so the result equals "short"
// alone, and times=1 uses up both faults with one request. The last case sets the value again
// after "clear", so that the reply is known to carry 10.0.
INSTANTIATE_TEST_SUITE_P(Settings, Faults,
                         testing::Values(FaultCase{"5:silent", Nothing, 0ms, 0ms, true},
                                         FaultCase{"5:short", Shortened, 0ms, 0ms, true},
                                         FaultCase{"checksum", WrongSum, 0ms, 0ms, true},
                                         FaultCase{"all:stray=on", Stray, 0ms, 0ms, true},
                                         FaultCase{"5:gap=20", Same, 0ms, 20ms, true},
                                         FaultCase{"5:delay=150", Same, 150ms, 0ms, true},
                                         FaultCase{"5:silent 5:times=1", Nothing, 0ms, 0ms, false},
                                         FaultCase{"5:short 5:checksum 5:times=1", Shortened, 0ms, 0ms,
                                                   false},
                                         FaultCase{"5:stray 5:clear 5:value=10", Same, 0ms, 0ms, true}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "5:gap=20" becomes "5_gap_20". Settings that differ only in
                             // punctuation would end up with the same name, which must not happen.
                             std::string name = info.param.setting;
                             std::ranges::replace_if(
                                 name, [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

TEST(Faults, SilentInstrumentCarriesOutNothing)
{
    sim::Bus bus;
    bus.Add(5);
    ASSERT_EQ(sim::ApplySettings(bus, "5:silent"), "");
    // The telegram writes address 7. The instrument must still be found at 5 afterwards, so
    // silence means the request is not carried out, not merely that the reply is lost.
    EXPECT_TRUE(bus.Receive(Hex("68 08 08 68 05 00 63 02 04 01 00 07 76 16"))[0].replies.empty());
    EXPECT_NE(bus.Find(5), nullptr);
}

// Writes of the named table are refused and change nothing; other tables and reads go on.
TEST(Faults, RefusedTableChangesNothingUntilOff)
{
    sim::Bus bus;
    bus.Add(5);
    const sim::Bytes writeAddress7 = Hex("68 08 08 68 05 00 63 02 04 01 00 07 76 16");
    ASSERT_EQ(sim::ApplySettings(bus, "5:refuse=4"), "");
    // Function code 01 in the reply is the refusal, where an accepted write gets 00.
    EXPECT_EQ(ToHex(bus.Receive(writeAddress7)[0].replies.at(0).bytes), "10 00 05 01 06 16");
    EXPECT_EQ(bus.Find(5)->Address(), 5);
    // A copy taken after the refused write, so the comparison below shows the effect of the table
    // 2 write alone.
    const sim::Parameters before = bus.Find(5)->Params();
    // range 0 to 100, offset -1.5: table 2 is taken meanwhile
    EXPECT_EQ(ToHex(bus.Receive(Hex("68 13 13 68 05 00 63 02 02 0C 00 00 00 00 00 42 C8 00 00 BF C0 00 00 "
                                    "01 16"))[0]
                        .replies.at(0)
                        .bytes),
              "10 00 05 00 05 16");
    EXPECT_NE(bus.Find(5)->Params(), before);
    ASSERT_EQ(sim::ApplySettings(bus, "5:refuse=off"), "");
    // The acknowledgement still comes from address 5; the new address is in force for what
    // follows.
    EXPECT_EQ(ToHex(bus.Receive(writeAddress7)[0].replies.at(0).bytes), "10 00 05 00 05 16");
    EXPECT_EQ(bus.Find(7)->Address(), 7);
}

TEST(Faults, MutedBusNeitherActsNorAnswers)
{
    sim::Bus bus;
    bus.Add(5);
    bus.muted = true;
    EXPECT_TRUE(bus.Receive(Hex("68 08 08 68 05 00 63 02 04 01 00 07 76 16"))[0].replies.empty());
    bus.muted = false;
    // The answer from address 5 also proves that the write of address 7 was dropped, not held back
    // until the bus was heard again.
    EXPECT_EQ(ToHex(bus.Receive(Hex("10 05 00 69 6E 16"))[0].replies.at(0).bytes), "10 00 05 00 05 16");
}

// A struct of its own instead of a bare string, because the test library picks PrintTo by the
// parameter's type.
struct WrongSetting {
    const char* line;
};

void PrintTo(const WrongSetting& c, std::ostream* os)
{
    *os << c.line;
}

class Settings : public testing::TestWithParam<WrongSetting>
{
};

// A settings line is taken whole or not at all: after an error each instrument must still have its
// default faults and address 5 must still answer.
TEST_P(Settings, WrongLineChangesNothing)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    EXPECT_NE(sim::ApplySettings(bus, GetParam().line), "");
    for (const auto& instrument : bus.Instruments()) {
        EXPECT_EQ(instrument->faults, sim::Faults{});
        EXPECT_EQ(ToHex(bus.Receive(Hex("10 05 00 69 6E 16"))[0].replies.at(0).bytes), "10 00 05 00 05 16");
    }
}

// Covers unknown names, targets that do not exist or are no address, missing or surplus values,
// and numbers out of range; nan and inf are refused although they read as floats. The last line
// matters most: two valid settings precede the wrong one and must be undone.
INSTANTIATE_TEST_SUITE_P(
    Lines, Settings,
    testing::Values(WrongSetting{"5:loud"}, WrongSetting{"6:silent"}, WrongSetting{"200:silent"},
                    WrongSetting{"x:silent"}, WrongSetting{"5:silent=maybe"}, WrongSetting{"5:gap=-1"},
                    WrongSetting{"5:gap=60001"}, WrongSetting{"5:delay"}, WrongSetting{"5:value=abc"},
                    WrongSetting{"5:value=nan"}, WrongSetting{"5:times=-2"}, WrongSetting{"5:clear=1"},
                    WrongSetting{"5:refuse"}, WrongSetting{"5:refuse=x"}, WrongSetting{"5:input=abc"},
                    WrongSetting{"5:input"}, WrongSetting{"5:zero_error=inf"}, WrongSetting{"5:gain_error"},
                    WrongSetting{"5:silent 35:silent 5:bogus"}));

TEST(Settings, TargetsOneInstrumentOrAll)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    // Blanks, tabs and line ends all separate settings, also at the start and end of the line.
    ASSERT_EQ(sim::ApplySettings(bus, "  35:silent\tall:gap=20 5:value=42.5\n"), "");
    EXPECT_FALSE(bus.Find(5)->faults.silent);
    EXPECT_TRUE(bus.Find(35)->faults.silent);
    EXPECT_EQ(bus.Find(5)->faults.byteGap, 20ms);
    EXPECT_EQ(bus.Find(35)->faults.byteGap, 20ms);
    bus.Find(5)->Advance(10s);
    // A pinned value does not wander, even after ten simulated seconds.
    EXPECT_EQ(bus.Find(5)->MeasuredValue(), 42.5f);
    ASSERT_EQ(sim::ApplySettings(bus, "5:value=off"), "");
    bus.Find(5)->Advance(1s);
    EXPECT_NE(bus.Find(5)->MeasuredValue(), 42.5f);
}

TEST(Transmitter, SpreadsBytesByGapAndCharacterTime)
{
    using Clock = sim::Transmitter::Clock;
    const Clock::time_point t0{};
    sim::Transmitter line(sim::CharTime(9600));
    // A character takes 11 bit times: 11 / 9600 s is 1145.8 µs, rounded up to 1146, and 11 / 110 s
    // is exactly 100 ms.
    EXPECT_EQ(sim::CharTime(9600), 1146us);
    EXPECT_EQ(sim::CharTime(110), 100000us);

    line.Queue(t0, sim::Reply{Hex("10 00 05 00 05 16"), 100ms, 20ms});
    // A byte is due when its character time is over, not when it starts, so nothing is out yet at
    // the end of the delay.
    EXPECT_TRUE(line.TakeDue(t0 + 100ms).empty());
    EXPECT_EQ(ToHex(line.TakeDue(t0 + 100ms + 1146us)), "10");
    // Byte n is due at 100 ms + n * 1.146 ms + (n - 1) * 20 ms. That is 122.3 ms for the second
    // and 143.4 ms for the third, but 164.6 ms for the fourth, so two bytes come at 145 ms.
    EXPECT_EQ(ToHex(line.TakeDue(t0 + 145ms)), "00 05");
    EXPECT_EQ(line.NextDue(), t0 + 100ms + 4 * 1146us + 3 * 20ms);
    // A second reply follows the first, never overlapping it.
    line.Queue(t0 + 145ms, sim::Reply{Hex("AA"), 0ms, 0ms});
    // The first reply ends at about 206.9 ms. AA was queued at 145 ms without any delay, yet it
    // has to wait for that.
    EXPECT_EQ(ToHex(line.TakeDue(t0 + 1s)), "00 05 16 AA");

    line.Queue(t0 + 2s, sim::Reply{Hex("10 00 05 00 05 16"), 0ms, 0ms});
    line.Cancel();
    EXPECT_FALSE(line.NextDue().has_value());
    EXPECT_TRUE(line.TakeDue(t0 + 3s).empty());
}

struct RepeatCase {
    const char* setting;
    const char* replies; // what the line carries after a request and its repeat 50 ms later
};

void PrintTo(const RepeatCase& c, std::ostream* os)
{
    *os << c.setting;
}

class RepeatedRequest : public testing::TestWithParam<RepeatCase>
{
};

// The master repeats its request before the delayed reply is out, as the telegram layer does
// after a read that found nothing. A late instrument's first reply still comes, before the second.
TEST_P(RepeatedRequest, DropsTheReplyOnItsWayUnlessLate)
{
    using Clock = sim::Transmitter::Clock;
    const Clock::time_point t0{};
    sim::Bus bus;
    bus.Add(5);
    sim::Transmitter line;
    // Sets a new value before each request, so the replies can be told apart: 10 is 41 20 00 00
    // and 20 is 41 A0 00 00. Cancelling must come before the new reply is queued, or it would be
    // dropped along with the old one.
    const auto request = [&](const char* value, Clock::time_point at) {
        ASSERT_EQ(sim::ApplySettings(bus, std::string("5:value=") + value), "");
        line.Cancel(); // as the program does when a request comes in
        for (const auto& exchange : bus.Receive(kMeasure))
            for (const auto& reply : exchange.replies)
                line.Queue(at, reply);
    };
    ASSERT_EQ(sim::ApplySettings(bus, GetParam().setting), "");
    request("10", t0);
    // At 50 ms the first reply is still held by its 100 ms delay, so the cancelling in between
    // meets it in full.
    request("20", t0 + 50ms);
    EXPECT_EQ(ToHex(line.TakeDue(t0 + 1s)), GetParam().replies);
}

// Only "late" lets the first reply survive the repeat. Both "late=off" and "clear" take it back,
// and the delay is set again after "clear" so that the case keeps the same timing.
INSTANTIATE_TEST_SUITE_P(
    Settings, RepeatedRequest,
    testing::Values(
        RepeatCase{"5:delay=100", "68 08 08 68 00 05 08 41 A0 00 00 00 EE 16"},
        RepeatCase{"5:delay=100 5:late", "68 08 08 68 00 05 08 41 20 00 00 00 6E 16 "
                                         "68 08 08 68 00 05 08 41 A0 00 00 00 EE 16"},
        RepeatCase{"5:delay=100 5:late=on 5:late=off", "68 08 08 68 00 05 08 41 A0 00 00 00 EE 16"},
        RepeatCase{"5:delay=100 5:late 5:clear 5:delay=100", "68 08 08 68 00 05 08 41 A0 00 00 00 EE 16"}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

} // namespace

// Parameters set by name take the values a table write would; a value the instrument refuses
// leaves the whole line undone.
TEST(Settings, SetParametersAsATableWrite)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    ASSERT_EQ(sim::ApplySettings(bus, "5:alarm1=75 5:filter=3 all:end=300 35:hyst2=4.5"), "");
    const sim::Parameters& five = bus.Find(5)->Params();
    EXPECT_EQ(five.alarm1, 75.0f);
    EXPECT_EQ(five.filter, 3);
    EXPECT_EQ(five.rangeEnd, 300.0f);
    // Still the factory value, because hyst2 was addressed to instrument 35 alone.
    EXPECT_EQ(five.hysteresis2, 2.0f);
    EXPECT_EQ(bus.Find(35)->Params().hysteresis2, 4.5f);
    // The table as the bus reads it: alarm 1 is 75 (42 96 00 00).
    const sim::Bytes table1 =
        bus.Receive(Hex("68 07 07 68 05 00 6C 01 01 0F 00 82 16"))[0].replies.at(0).bytes;
    // Each byte prints as two digits and a blank, so byte 7, the first after the function code,
    // starts at character 21; four bytes take 11 characters.
    EXPECT_EQ(ToHex(table1).substr(21, 11), "42 96 00 00");

    const sim::Parameters before = five;
    // Each line begins with a valid alarm1=80, so finding 75 afterwards proves that the earlier
    // part was undone. A start of 400 is wrong only in relation to the end of 300 set above.
    for (const char* line :
         {"5:alarm1=80 5:filter=11", "5:alarm1=80 5:hyst1=-1", "5:alarm1=80 5:start=400",
          "5:alarm1=80 5:offset=nan", "5:alarm1=80 5:filter=300", "5:alarm1=80 5:filter"}) {
        EXPECT_NE(sim::ApplySettings(bus, line), "") << line;
        EXPECT_EQ(bus.Find(5)->Params(), before) << line;
    }
}
