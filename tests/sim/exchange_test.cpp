// Requests on the line and the exact replies of the instruments.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "hex.h"
#include "sim/bus.h"

namespace
{

// Replies of one exchange, as they go out on the line, one after the other.
std::string Replies(const std::vector<sim::Exchange>& exchanges)
{
    // An exchange without a reply adds nothing, so silence comes out as an empty string, which is
    // what the cases for unanswered requests expect.
    sim::Bytes all;
    for (const auto& exchange : exchanges)
        for (const auto& reply : exchange.replies)
            all.insert(all.end(), reply.bytes.begin(), reply.bytes.end());
    return ToHex(all);
}

// An instrument at address 5 with its factory settings, measuring exactly 10.0.
class InstrumentAt5 : public testing::Test
{
protected:
    // Without the pinned value the sensor model would wander and the measured value could not be
    // compared byte for byte.
    InstrumentAt5() { bus.Add(5).PinValue(10.0f); }

    std::string Exchange(const std::string& request) { return Replies(bus.Receive(Hex(request))); }

    // Looks the instrument up by address on each call. It must not be used once a test has moved
    // the instrument away from 5, because Find then has nothing to return.
    sim::Instrument& instrument() { return *bus.Find(5); }

    // The test library constructs the fixture anew for each test, so writes in one case cannot
    // reach the next.
    sim::Bus bus;
};

struct ExchangeCase {
    const char* name;
    // A complete telegram including its checksum, since a wrong sum gets no reply at all.
    const char* request;
    const char* reply; // empty: no reply
};

void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class ExactBytes : public InstrumentAt5, public testing::WithParamInterface<ExchangeCase>
{
};

TEST_P(ExactBytes, ReplyIsByteForByte)
{
    EXPECT_EQ(Exchange(GetParam().request), GetParam().reply);
}

// The checksum is the low byte of the sum from the destination address on: 05 + 02 + 69 = 70 for
// the link check from station 2, whose reply goes back to 02. Tables are picked by number and
// length together, so table 10 is read as number 1 with length 13 hex, and table 7 as number 6
// with length 0A. Code 01 refuses a value and 03 an unknown request, while foreign addresses,
// broadcasts and bad sums get silence.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, ExactBytes,
    testing::Values(
        ExchangeCase{"MeasuredValue", "68 04 04 68 05 00 6C 03 74 16",
                     "68 08 08 68 00 05 08 41 20 00 00 00 6E 16"},
        ExchangeCase{"LinkCheck", "10 05 00 69 6E 16", "10 00 05 00 05 16"},
        ExchangeCase{"LinkCheckFromStation2", "10 05 02 69 70 16", "10 02 05 00 07 16"},
        ExchangeCase{"TypeText", "68 04 04 68 05 00 6C 00 71 16",
                     "68 0C 0C 68 00 05 08 56 65 6C 74 6F 72 20 30 32 0B 16"},
        ExchangeCase{"VersionText", "68 04 04 68 05 00 6C 04 75 16",
                     "68 07 07 68 00 05 08 31 2E 30 37 D3 16"},
        ExchangeCase{"ReadTable1", "68 07 07 68 05 00 6C 01 01 0F 00 82 16",
                     "68 12 12 68 00 05 08 42 48 00 00 42 C8 00 00 3F 80 00 00 01 01 00 62 16"},
        ExchangeCase{"ReadTable10", "68 07 07 68 05 00 6C 01 01 13 00 86 16",
                     "68 16 16 68 00 05 08 42 48 00 00 42 C8 00 00 3F 80 00 00 01 01 00 40 00 00 00 A2 16"},
        ExchangeCase{"ReadTable2", "68 07 07 68 05 00 6C 01 02 0C 00 80 16",
                     "68 0F 0F 68 00 05 08 00 00 00 00 43 48 00 00 00 00 00 00 98 16"},
        ExchangeCase{"ReadTable3", "68 07 07 68 05 00 6C 01 03 06 00 7B 16",
                     "68 09 09 68 00 05 08 06 00 01 00 00 00 14 16"},
        ExchangeCase{"ReadTable4", "68 07 07 68 05 00 6C 01 04 01 00 77 16", "68 04 04 68 00 05 08 05 12 16"},
        ExchangeCase{"ReadTable5", "68 07 07 68 05 00 6C 01 05 02 00 79 16",
                     "68 05 05 68 00 05 08 00 00 0D 16"},
        ExchangeCase{"ReadTable7", "68 07 07 68 05 00 6C 01 06 0A 00 82 16",
                     "68 0D 0D 68 00 05 08 00 00 00 00 00 00 00 00 00 00 0D 16"},
        ExchangeCase{"WriteAddress", "68 08 08 68 05 00 63 02 04 01 00 07 76 16", "10 00 05 00 05 16"},
        ExchangeCase{"WriteRange",
                     "68 13 13 68 05 00 63 02 02 0C 00 00 00 00 00 42 C8 00 00 BF C0 00 00 01 16",
                     "10 00 05 00 05 16"},
        ExchangeCase{"SensorTypeRefused", "68 0D 0D 68 05 00 63 02 03 06 00 0D 00 01 00 00 00 81 16",
                     "10 00 05 01 06 16"},
        ExchangeCase{"UnknownRequestCode", "68 04 04 68 05 00 6C 05 76 16", "10 00 05 03 08 16"},
        ExchangeCase{"UnknownTableLength", "68 07 07 68 05 00 6C 01 02 0D 00 81 16", "10 00 05 03 08 16"},
        ExchangeCase{"UnknownShortRequest", "10 05 00 49 4E 16", "10 00 05 03 08 16"},
        ExchangeCase{"OtherAddress", "68 04 04 68 06 00 6C 03 75 16", ""},
        ExchangeCase{"Broadcast", "68 04 04 68 7F 00 6C 03 EE 16", ""},
        ExchangeCase{"BroadcastLinkCheck", "10 7F 00 69 E8 16", ""},
        ExchangeCase{"BadChecksum", "68 04 04 68 05 00 6C 03 75 16", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives the four bytes in line order, high byte first: 10.0 is 41 20 00 00.
sim::Bytes Float(float value)
{
    sim::Bytes bytes;
    sim::PutFloat(bytes, value);
    return bytes;
}

// Joins table fields in the order given, so floats and single bytes can be mixed in one case.
sim::Bytes Concat(std::initializer_list<sim::Bytes> parts)
{
    sim::Bytes all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Builds a write telegram whose length byte is taken from the data, so the two agree for data of
// up to 255 bytes. Cases that need a wrong length or a nonzero fourth byte have to call EncodeData
// themselves.
sim::Bytes WriteRequest(std::uint8_t da, std::uint8_t number, const sim::Bytes& data)
{
    const sim::Bytes head{2, number, static_cast<std::uint8_t>(data.size()), 0};
    return sim::EncodeData(da, 0, sim::kFcSendData, Concat({head, data}));
}

// A read carries only the four-byte head, starting with 1 instead of 2: for table 4 with one byte
// it is 01 04 01 00.
sim::Bytes ReadRequest(std::uint8_t da, std::uint8_t number, std::uint8_t length)
{
    const sim::Bytes data{1, number, length, 0};
    return sim::EncodeData(da, 0, sim::kFcRequestData, data);
}

struct RoundTripCase {
    const char* name;
    std::uint8_t writeNumber;
    sim::Bytes written;
    // Kept apart from the written number, because the tables written as 7, 8 and 9 are read back
    // under number 6.
    std::uint8_t readNumber;
    std::uint8_t readLength;
    sim::Bytes readBack;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.name;
}

class RoundTrip : public InstrumentAt5, public testing::WithParamInterface<RoundTripCase>
{
};

// Writes one table, requires the positive acknowledgement, then reads back and compares the data
// part alone.
TEST_P(RoundTrip, ReadGivesWhatWasWritten)
{
    const auto& c = GetParam();
    EXPECT_EQ(Replies(bus.Receive(WriteRequest(5, c.writeNumber, c.written))), "10 00 05 00 05 16");
    const auto exchanges = bus.Receive(ReadRequest(5, c.readNumber, c.readLength));
    ASSERT_EQ(exchanges.size(), 1u);
    ASSERT_EQ(exchanges[0].replies.size(), 1u);
    const sim::Bytes& reply = exchanges[0].replies[0].bytes;
    // The nine extra bytes are four of header, two addresses, the function code, the sum and the
    // end byte. The size must be certain before the data is cut out, or the iterators below could
    // leave the reply.
    ASSERT_EQ(reply.size(), c.readLength + 9u);
    EXPECT_EQ(ToHex(sim::Bytes(reply.begin() + 7, reply.end() - 2)), ToHex(c.readBack));
}

// 15 bytes of table 1 data. All of it but the second output mode differs from the factory
// settings, so a write that was acknowledged but not stored would show.
const sim::Bytes kAlarms = Concat({Float(20.5f), Float(-40.0f), Float(0.5f), {0, 1, 0x11}});
// Sixteen different bytes, so a swapped or shifted word cannot go unnoticed.
const sim::Bytes kWords = Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");

// The table 3 case writes the highest accepted values: sensor type 12, compensation 4, decimal
// point 2 and filter 10. The refusal cases further down try one more of each. Tables 7, 8 and 9
// fill the first 10, 12 and 14 bytes of the area that table 6 covers in full, which is why reading
// all 16 after table 8 ends in four zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Tables, RoundTrip,
    testing::Values(
        RoundTripCase{"Table1", 1, kAlarms, 1, 15, kAlarms},
        // Table 1 leaves the second hysteresis as it was.
        RoundTripCase{"Table1KeepsHysteresis2", 1, kAlarms, 1, 19, Concat({kAlarms, Float(2.0f)})},
        RoundTripCase{"Table10", 1, Concat({kAlarms, Float(7.25f)}), 1, 19, Concat({kAlarms, Float(7.25f)})},
        RoundTripCase{"Table2", 2, Concat({Float(-50.0f), Float(450.0f), Float(-1.5f)}), 2, 12,
                      Concat({Float(-50.0f), Float(450.0f), Float(-1.5f)})},
        RoundTripCase{"Table3", 3, Hex("0C 04 02 0A FF FE"), 3, 6, Hex("0C 04 02 0A FF FE")},
        RoundTripCase{"Table5", 5, Hex("AB CD"), 5, 2, Hex("AB CD")},
        RoundTripCase{"Table6", 6, kWords, 6, 16, kWords},
        RoundTripCase{"Table7", 7, Hex("01 02 03 04 05 06 07 08 09 0A"), 6, 10,
                      Hex("01 02 03 04 05 06 07 08 09 0A")},
        // Table 8 is written short: its last two words stay.
        RoundTripCase{"Table8", 8, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C"), 6, 16,
                      Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 00 00 00 00")},
        RoundTripCase{"Table9", 9, Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"), 6, 14,
                      Hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E")}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    sim::Bytes request; // to address 5
    // The function code expected in the refusal: kFcUserError for a known table with a bad value,
    // kFcNoService for a request whose form is not known.
    std::uint8_t fc;
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class Refusal : public InstrumentAt5, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P(Refusal, AnswersWithFunctionCodeAndKeepsEveryValue)
{
    // A copy from before the request. Comparing the whole set afterwards also catches a table that
    // was stored in part before its bad field was found.
    const sim::Parameters before = instrument().Params();
    const auto exchanges = bus.Receive(GetParam().request);
    ASSERT_EQ(exchanges.size(), 1u);
    ASSERT_EQ(exchanges[0].replies.size(), 1u);
    // The refusal is a short telegram to station 0 from address 5.
    EXPECT_EQ(ToHex(exchanges[0].replies[0].bytes), ToHex(sim::EncodeShort(0, 5, GetParam().fc)));
    EXPECT_EQ(instrument().Params(), before);
}

// Comparisons such as less-than are false for NaN, so a plain range check can let it pass; it
// needs cases of its own.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Table 1 data of 15 bytes with the fault outputs fixed at 0. Appending one more float gives the
// 19-byte form with hysteresis 2.
sim::Bytes Alarms(float a1, float a2, float h1, std::uint8_t m1, std::uint8_t m2)
{
    return Concat({Float(a1), Float(a2), Float(h1), {m1, m2, 0}});
}

// Each request has one thing wrong. In Hysteresis2NaN the fields before the bad one are valid and
// differ from the factory values, so storing them early would be noticed. Sixteen bytes for table
// 1 fit neither of its lengths, 15 and 19. Number 6 may be read with 10 bytes but not written with
// 10; that short form is written as number 7.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, Refusal,
    testing::Values(
        RefusalCase{"Out1Mode2", WriteRequest(5, 1, Alarms(50, 100, 1, 2, 1)), sim::kFcUserError},
        RefusalCase{"Out2Mode2", WriteRequest(5, 1, Alarms(50, 100, 1, 1, 2)), sim::kFcUserError},
        RefusalCase{"Alarm1NaN", WriteRequest(5, 1, Alarms(kNaN, 100, 1, 1, 1)), sim::kFcUserError},
        RefusalCase{"Alarm2Infinite", WriteRequest(5, 1, Alarms(50, kInf, 1, 1, 1)), sim::kFcUserError},
        RefusalCase{"Hysteresis1Negative", WriteRequest(5, 1, Alarms(50, 100, -1, 1, 1)), sim::kFcUserError},
        RefusalCase{"Hysteresis2NaN", WriteRequest(5, 1, Concat({Alarms(10, 20, 1, 0, 0), Float(kNaN)})),
                    sim::kFcUserError},
        RefusalCase{"RangeEmpty", WriteRequest(5, 2, Concat({Float(100), Float(100), Float(0)})),
                    sim::kFcUserError},
        RefusalCase{"RangeReversed", WriteRequest(5, 2, Concat({Float(200), Float(0), Float(0)})),
                    sim::kFcUserError},
        RefusalCase{"OffsetNaN", WriteRequest(5, 2, Concat({Float(0), Float(100), Float(kNaN)})),
                    sim::kFcUserError},
        RefusalCase{"SensorType13", WriteRequest(5, 3, Hex("0D 00 01 00 00 00")), sim::kFcUserError},
        RefusalCase{"Compensation5", WriteRequest(5, 3, Hex("06 05 01 00 00 00")), sim::kFcUserError},
        RefusalCase{"DecimalPoint3", WriteRequest(5, 3, Hex("06 00 03 00 00 00")), sim::kFcUserError},
        RefusalCase{"Filter11", WriteRequest(5, 3, Hex("06 00 01 0B 00 00")), sim::kFcUserError},
        RefusalCase{"Address127", WriteRequest(5, 4, {127}), sim::kFcUserError},
        RefusalCase{"AddressFF", WriteRequest(5, 4, {0xFF}), sim::kFcUserError},
        RefusalCase{"Table1Length16", WriteRequest(5, 1, Concat({Alarms(50, 100, 1, 1, 1), {0}})),
                    sim::kFcNoService},
        RefusalCase{"Table6Length10", WriteRequest(5, 6, Hex("01 02 03 04 05 06 07 08 09 0A")),
                    sim::kFcNoService},
        RefusalCase{"Table11", WriteRequest(5, 11, {1, 2}), sim::kFcNoService},
        RefusalCase{"FourthByteNotZero", sim::EncodeData(5, 0, sim::kFcSendData, Hex("02 04 01 01 07")),
                    sim::kFcNoService},
        RefusalCase{"LengthByteWrong", sim::EncodeData(5, 0, sim::kFcSendData, Hex("02 04 02 00 07")),
                    sim::kFcNoService},
        RefusalCase{"WriteWithReadCode", sim::EncodeData(5, 0, sim::kFcRequestData, Hex("02 04 01 00 07")),
                    sim::kFcNoService},
        RefusalCase{"ReadWithWriteCode", sim::EncodeData(5, 0, sim::kFcSendData, Hex("01 04 01 00")),
                    sim::kFcNoService}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstrumentAt5, NewAddressAppliesAtOnce)
{
    // The acknowledgement still carries the old address 5. From the next request on, 5 is silent
    // and 7 answers, and table 4 reads back 07.
    EXPECT_EQ(Exchange("68 08 08 68 05 00 63 02 04 01 00 07 76 16"), "10 00 05 00 05 16");
    EXPECT_EQ(Exchange("10 05 00 69 6E 16"), "");
    EXPECT_EQ(Exchange("10 07 00 69 70 16"), "10 00 07 00 07 16");
    EXPECT_EQ(Exchange("68 07 07 68 07 00 6C 01 04 01 00 79 16"), "68 04 04 68 00 07 08 07 16 16");
}

TEST(TwoInstruments, EachAnswersItsOwnAddressOnly)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    // Requests to 35, 5, 6 (nobody) and 127 (everybody, nobody answers) in one burst.
    const auto exchanges = bus.Receive(Hex("10 23 00 69 8C 16  10 05 00 69 6E 16  10 06 00 69 6F 16  "
                                           "10 7F 00 69 E8 16"));
    // There is one exchange per telegram in the order of the burst, also for telegrams nobody
    // answers, so the indices below match the requests.
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(Replies({exchanges[0]}), "10 00 23 00 23 16");
    EXPECT_EQ(Replies({exchanges[1]}), "10 00 05 00 05 16");
    EXPECT_EQ(Replies({exchanges[2]}), "");
    EXPECT_EQ(Replies({exchanges[3]}), "");

    EXPECT_EQ(Replies(bus.Receive(WriteRequest(35, 2, Concat({Float(-10), Float(10), Float(0)})))),
              "10 00 23 00 23 16");
    EXPECT_EQ(bus.Find(35)->Params().rangeEnd, 10.0f);
    // The other instrument keeps its factory range, so parameters are not shared between
    // instruments on a bus.
    EXPECT_EQ(bus.Find(5)->Params().rangeEnd, 200.0f);
}

TEST(TwoInstruments, BroadcastWriteIsIgnored)
{
    sim::Bus bus;
    bus.Add(5);
    bus.Add(35);
    // 127 reaches everybody, but the write must be neither answered nor carried out. Had it been,
    // both instruments would have ended up at address 9.
    EXPECT_EQ(Replies(bus.Receive(WriteRequest(127, 4, {9}))), "");
    EXPECT_EQ(bus.Find(5)->Address(), 5);
    EXPECT_EQ(bus.Find(35)->Address(), 35);
    EXPECT_EQ(bus.Find(9), nullptr);
}

TEST(Bus, RefusesAddressesOutsideOrTaken)
{
    sim::Bus bus;
    // 126 is the highest address an instrument may have, since 127 is the broadcast. Adding 126
    // again must fail as well, because two instruments would answer the same request.
    bus.Add(126);
    EXPECT_THROW(bus.Add(127), std::invalid_argument);
    EXPECT_THROW(bus.Add(126), std::invalid_argument);
}

} // namespace
