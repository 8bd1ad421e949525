// Byte sequences on the wire: every request sent, every reply given, what the operation answers and
// what the cache holds afterwards. Device address 5, station address 0 unless a row says otherwise.

#include <functional>

#include "protocoltest.h"

namespace
{

using ReplyCheck = DeviceProtocol::ReplyCheck;

// Runs protocol operations on scripted bytes and checks them from three sides, with tables of rows
// feeding one test body for each side. An Exchange row checks the bytes sent, the order of writes,
// reads and pauses, and the cached values left behind. A Verdict row puts a reply straight into
// the receive buffer and checks which fault is named. A Reason row checks the failure that the
// call itself returns. For Exchange and Reason rows the address, the state of the line and the
// replies must be set before the operation runs, since its reads consume the script.
struct Exchange {
    const char* name;
    // Receives the fixture itself as the protocol object, so an operation works on the same cache
    // that the snapshots are taken from.
    std::function<bool(OpenProtocol& p)> operation;
    std::vector<std::string> replies; // one chunk per read, hex
    std::vector<std::string> sent;    // every write, hex
    std::string sequence;             // W = write, R<n> = read asking for n bytes, P10 = 10 ms pause
    bool result;
    void (*expect)(Snapshot&) = nullptr; // what the exchange changes; everything else stays
    // Runs before the first snapshot, so the values it sets belong to the state that must stay
    // unchanged.
    void (*prepare)(OpenProtocol& p) = nullptr;
    std::uint8_t address = 5;
    // A failing write is still recorded: CheckLinkWriteFails expects its request among the sent
    // bytes and a sequence of a single W, with no read after it.
    bool writeFails = false;
};

// GoogleTest finds this function by the argument's type and prints the row's name in messages
// instead of its raw bytes.
void PrintTo(const Exchange& exchange, std::ostream* os)
{
    *os << exchange.name;
}

class ExchangeTest : public ProtocolTest, public testing::WithParamInterface<Exchange>
{
};

// The expected cache is a copy of the real one with only the row's own changes applied. A value
// that an exchange touches without the row saying so therefore fails the final comparison, which
// also proves that a failed read stores nothing.
TEST_P(ExchangeTest, SendsReadsAndStores)
{
    const Exchange& row = GetParam();
    SetDeviceAddress(row.address);
    line.writeSucceeds = !row.writeFails;
    // Has to come before the snapshot; otherwise values set here, such as address 7, would look
    // like changes made by the exchange.
    if (row.prepare)
        row.prepare(*this);
    Snapshot expected = Snapshot::Capture(*this);
    if (row.expect)
        row.expect(expected);
    // One queue entry answers one read. Rows with fewer replies than reads use the empty queue as
    // silence.
    for (const std::string& reply : row.replies)
        line.replies.push_back(Hex(reply));

    EXPECT_EQ(row.operation(*this), row.result);
    // The log tells a repeated read from a repeated request: W R14 R14 read again after one write,
    // while W R14 W R14 sent the request twice.
    EXPECT_EQ(line.log, row.sequence);
    EXPECT_EQ(Sent(), row.sent);
    EXPECT_EQ(Snapshot::Capture(*this), expected);
}

// GoogleTest builds the test name from this, so the names must be unique within one instantiation
// and hold only letters, digits and underscores.
std::string RowName(const testing::TestParamInfo<Exchange>& info)
{
    return info.param.name;
}

// Requests and replies.
const char* const kMeasure = "68 04 04 68 05 00 6C 03 74 16";
const char* const kValue10 = "68 08 08 68 00 05 08 41 20 00 00 01 6F 16"; // 10.0, relay 1 on
const char* const kVersion = "68 04 04 68 05 00 6C 04 75 16";
// The length byte 07 counts the three bytes 00 05 08 and four characters. The checksum adds up the
// same seven bytes: 00+05+08+31+2E+30+37 = D3.
const char* const kVersion107 = "68 07 07 68 00 05 08 31 2E 30 37 D3 16"; // "1.07"
// The short frame has no length bytes. Its checksum covers the three bytes after the start byte:
// 05+00+69 = 6E.
const char* const kLink = "10 05 00 69 6E 16";
// Comes from station 5 and is addressed to station 0; the third byte after the start is 00 for an
// acknowledgement, and 01 in the rows that expect a refusal.
const char* const kAck = "10 00 05 00 05 16";
// Asks for table 2 with 0C 00, a count of 12 bytes with the low byte first, enough for three
// floats. The values in the tables themselves go the other way, high byte first.
const char* const kReadTable2 = "68 07 07 68 05 00 6C 01 02 0C 00 80 16";
// Table 4, count 01 00, then the single value 07 that Address7 puts into the cache. The checksum
// is 05+00+63+02+04+01+00+07 = 76.
const char* const kWriteTable4 = "68 08 08 68 05 00 63 02 04 01 00 07 76 16";

void ExpectValue10(Snapshot& s)
{
    s.measuredValue = 10.0f, s.outputStatus = 1;
}
// Gives the table write a known value to send, the 07 near the end of kWriteTable4.
void Address7(OpenProtocol& p)
{
    p.addressParameter = 7;
}
void ExpectVersion107(Snapshot& s)
{
    SetText(s.deviceVersionText, "1.07");
}
// Shared by the reads of table 1 and table 10. The values come from 43 7A 80 00 = 250.5, C1 A0 00
// 00 = -20 and 40 00 00 00 = 2. The second hysteresis is left out because the 15 bytes of table 1
// do not carry it, and a read of that table must leave it alone.
void ExpectTable1(Snapshot& s)
{
    s.alarm1 = 250.5f, s.alarm2 = -20.0f, s.hysteresis1 = 2.0f;
    s.out1Mode = 1, s.out2Mode = 0, s.faultOutputs = 0x11;
}

// Returning bool drops the reason that the call reports; the rows further down that check the
// reason use wrappers that return the whole Outcome.
bool Measure(OpenProtocol& p)
{
    return p.ReadMeasurement();
}
bool Version(OpenProtocol& p)
{
    return p.ReadDeviceVersion();
}
bool Type(OpenProtocol& p)
{
    return p.ReadDeviceType();
}
bool Link(OpenProtocol& p)
{
    return p.CheckLink();
}
// Table 4 holds a single byte, which keeps the frames of the write rows short.
bool WriteAddress(OpenProtocol& p)
{
    return p.WriteTable(4);
}

// The count asked for in a data read is the table's size plus nine: three bytes for addresses and
// function code and six for the frame around them. Table 2 with 12 bytes gives R21, table 10 with
// 19 gives R28. Texts have no known length, so their reads ask for 255. Table 10 travels under
// number 1 with a count of 13 hex, while plain table 1 uses the same number with 0F.
INSTANTIATE_TEST_SUITE_P(
    Wire, ExchangeTest,
    testing::Values(
        Exchange{"Measurement", Measure, {kValue10}, {kMeasure}, "W R14", true, ExpectValue10},
        // A sound reply from another station is a late one to an earlier request: read again.
        Exchange{"MeasurementFromAnotherStation",
                 Measure,
                 {"68 08 08 68 33 44 08 C3 88 A0 00 02 6C 16"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"LateReplyOfStation4ThenOwn",
                 Measure,
                 {"68 08 08 68 00 04 08 41 20 00 00 01 6E 16", kValue10},
                 {kMeasure},
                 "W R14 R14",
                 true,
                 ExpectValue10},
        Exchange{"TextFromAnotherStation",
                 Version,
                 {"68 07 07 68 00 06 08 31 2E 30 37 D4 16"},
                 {kVersion},
                 "W R255 R255",
                 false},
        Exchange{"DeviceType",
                 Type,
                 {"68 06 06 68 00 05 08 56 30 32 C5 16"},
                 {"68 04 04 68 05 00 6C 00 71 16"},
                 "W R255",
                 true,
                 [](Snapshot& s) { SetText(s.deviceTypeText, "V02"); }},
        Exchange{"DeviceVersion", Version, {kVersion107}, {kVersion}, "W R255", true, ExpectVersion107},
        Exchange{"CheckLink", Link, {kAck}, {kLink}, "W R6", true},
        Exchange{"CheckLinkRefused", Link, {"10 00 05 01 06 16"}, {kLink}, "W R6", false},
        Exchange{"CheckLinkAckOfStation4", Link, {"10 00 04 00 04 16"}, {kLink}, "W R6", false},
        Exchange{"WriteAckOfStation6ThenOwn",
                 WriteAddress,
                 {"10 00 06 00 06 16", kAck},
                 {kWriteTable4},
                 "W R6 R6",
                 true,
                 nullptr,
                 Address7},
        Exchange{"ReadTable2",
                 [](OpenProtocol& p) { return p.ReadTable(2); },
                 {"68 0F 0F 68 00 05 08 00 00 00 00 42 C8 00 00 BF C0 00 00 96 16"},
                 {kReadTable2},
                 "W R21",
                 true,
                 [](Snapshot& s) { s.rangeStart = 0.0f, s.rangeEnd = 100.0f, s.offset = -1.5f; }},
        Exchange{"ReadTable10",
                 [](OpenProtocol& p) { return p.ReadTable(10); },
                 {"68 16 16 68 00 05 08 43 7A 80 00 C1 A0 00 00 40 00 00 00 01 00 11 3F 40 00 00 7C 16"},
                 {"68 07 07 68 05 00 6C 01 01 13 00 86 16"},
                 "W R28",
                 true,
                 [](Snapshot& s) { ExpectTable1(s), s.hysteresis2 = 0.75f; }},
        Exchange{"ReadTable1LeavesHysteresis2",
                 [](OpenProtocol& p) { return p.ReadTable(1); },
                 {"68 12 12 68 00 05 08 43 7A 80 00 C1 A0 00 00 40 00 00 00 01 00 11 FD 16"},
                 {"68 07 07 68 05 00 6C 01 01 0F 00 82 16"},
                 "W R24",
                 true,
                 ExpectTable1},
        Exchange{"ReadTable3WordBigEndian",
                 [](OpenProtocol& p) { return p.ReadTable(3); },
                 {"68 09 09 68 00 05 08 0C 04 02 0A FF 85 AD 16"},
                 {"68 07 07 68 05 00 6C 01 03 06 00 7B 16"},
                 "W R15",
                 true,
                 [](Snapshot& s) {
                     // Four single bytes come first, each a value of its own: 0C is sensor type
                     // 12.
                     s.sensorType = 12, s.compensation = 4, s.decimalPoint = 2, s.filter = 10;
                     // The last two bytes, FF 85, are one word with the high byte first; read the
                     // other way round it would be 0x85FF.
                     s.password = 0xFF85;
                 }},
        Exchange{"ReadTable7UnderNumber6",
                 [](OpenProtocol& p) { return p.ReadTable(7); },
                 {"68 0D 0D 68 00 05 08 01 02 03 04 A0 B0 FF FF 80 00 E5 16"},
                 {"68 07 07 68 05 00 6C 01 06 0A 00 82 16"},
                 "W R19",
                 true,
                 [](Snapshot& s) {
                     // Ten data bytes make five words. The read goes out under number 6 with a
                     // count of 0A; table 8 is read under the same number with a count of 10 hex,
                     // so only the count separates the two requests.
                     s.table7Words = {0x0102, 0x0304, 0xA0B0, 0xFFFF, 0x8000};
                 }},
        Exchange{"WriteTable4", WriteAddress, {kAck}, {kWriteTable4}, "W R6", true, nullptr, Address7},
        Exchange{"WriteTable2",
                 [](OpenProtocol& p) { return p.WriteTable(2); },
                 {kAck},
                 {"68 13 13 68 05 00 63 02 02 0C 00 00 00 00 00 42 C8 00 00 BF C0 00 00 01 16"},
                 "W R6",
                 true,
                 nullptr,
                 [](OpenProtocol& p) { p.rangeStart = 0.0f, p.rangeEnd = 100.0f, p.offset = -1.5f; }},
        Exchange{"WriteTable10",
                 [](OpenProtocol& p) { return p.WriteTable(10); },
                 {kAck},
                 {"68 1A 1A 68 05 00 63 02 01 13 00 C2 20 00 00 44 96 00 00 3F 00 00 00 00 01 10 40 50 00 00 "
                  "1A 16"},
                 "W R6",
                 true,
                 nullptr,
                 [](OpenProtocol& p) {
                     // Distinct values show each field's place in the frame: C2200000 is -40,
                     // 44960000 is 1200 and 3F000000 is 0.5. The second hysteresis, 40500000 =
                     // 3.25, goes last, behind the three single bytes.
                     p.alarm1 = -40.0f, p.alarm2 = 1200.0f, p.hysteresis1 = 0.5f, p.hysteresis2 = 3.25f;
                     p.out1Mode = 0, p.out2Mode = 1, p.faultOutputs = 0x10;
                 }},
        Exchange{"WriteTable8ThenReadTable8",
                 [](OpenProtocol& p) { return p.WriteTable(8) && p.ReadTable(8); },
                 {kAck, "68 13 13 68 00 05 08 0A 00 0A 01 0A 02 0A 03 0A 04 0A 05 0A 06 0A 07 79 16"},
                 {"68 13 13 68 05 00 63 02 08 0C 00 11 11 22 22 33 33 44 44 55 55 66 66 48 16",
                  "68 07 07 68 05 00 6C 01 06 10 00 88 16"},
                 "W R6 W R25",
                 true,
                 [](Snapshot& s) {
                     // The read brings 16 bytes and so replaces all eight words, including the two
                     // that the write did not send.
                     s.table8Words = {0x0A00, 0x0A01, 0x0A02, 0x0A03, 0x0A04, 0x0A05, 0x0A06, 0x0A07};
                 },
                 [](OpenProtocol& p) {
                     // The write sends 0C = 12 bytes, the words 0x1111 to 0x6666. The last two are
                     // set to values of their own so that they would show up in the frame if they
                     // were sent.
                     p.table8Words = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888};
                 }}),
    RowName);

// A full-length reply that fails a check is read again without a re-send; a short count re-sends.
INSTANTIATE_TEST_SUITE_P(
    Retries, ExchangeTest,
    testing::Values(
        Exchange{"ChecksumOffByOneThenGood",
                 Measure,
                 {"68 08 08 68 00 05 08 41 20 00 00 01 70 16", kValue10},
                 {kMeasure},
                 "W R14 R14",
                 true,
                 ExpectValue10},
        Exchange{"ChecksumOffByOneTwice",
                 Measure,
                 {"68 08 08 68 00 05 08 41 20 00 00 01 70 16", "68 08 08 68 00 05 08 41 20 00 00 01 6E 16"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"EndByteWrong",
                 Measure,
                 {"68 08 08 68 00 05 08 41 20 00 00 01 6F 17", "68 08 08 68 00 05 08 41 20 00 00 01 6F 17"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"LengthBytesDiffer",
                 Measure,
                 {"68 08 09 68 00 05 08 41 20 00 00 01 6F 16", "68 08 09 68 00 05 08 41 20 00 00 01 6F 16"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"FunctionCodeNot08",
                 Measure,
                 {"68 08 08 68 00 05 09 41 20 00 00 01 70 16", "68 08 08 68 00 05 09 41 20 00 00 01 70 16"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"ShortThenGood",
                 Measure,
                 {"68 08 08 68 00 05 08 41 20 00 00 01 6F", kValue10},
                 {kMeasure, kMeasure},
                 "W R14 W R14",
                 true,
                 ExpectValue10},
        Exchange{"ShortTwice",
                 Measure,
                 {"68 08 08 68 00 05 08 41 20 00 00 01 6F", "68 08 08 68"},
                 {kMeasure, kMeasure},
                 "W R14 W R14",
                 false},
        Exchange{"Silent", Measure, {}, {kMeasure, kMeasure}, "W R14 W R14", false},
        Exchange{"TableChecksumWrong",
                 [](OpenProtocol& p) { return p.ReadTable(2); },
                 {"68 0F 0F 68 00 05 08 00 00 00 00 42 C8 00 00 BF C0 00 00 97 16",
                  "68 0F 0F 68 00 05 08 00 00 00 00 42 C8 00 00 BF C0 00 00 95 16"},
                 {kReadTable2},
                 "W R21 R21",
                 false},
        Exchange{"AckChecksumWrong",
                 WriteAddress,
                 {"10 00 05 00 06 16", "10 00 05 00 04 16"},
                 {kWriteTable4},
                 "W R6 R6",
                 false,
                 nullptr,
                 Address7},
        Exchange{"AckEndByteWrong",
                 WriteAddress,
                 {"10 00 05 00 05 17", "10 00 05 00 05 17"},
                 {kWriteTable4},
                 "W R6 R6",
                 false,
                 nullptr,
                 Address7},
        Exchange{"RefusedThenAck",
                 WriteAddress,
                 {"10 00 05 01 06 16", kAck},
                 {kWriteTable4},
                 "W R6 R6",
                 true,
                 nullptr,
                 Address7},
        Exchange{"RefusedTwice",
                 WriteAddress,
                 {"10 00 05 01 06 16", "10 00 05 01 06 16"},
                 {kWriteTable4},
                 "W R6 R6",
                 false,
                 nullptr,
                 Address7},
        Exchange{"AckShortThenAck",
                 WriteAddress,
                 {"10 00 05 00 05", kAck},
                 {kWriteTable4, kWriteTable4},
                 "W R6 W R6",
                 true,
                 nullptr,
                 Address7},
        Exchange{"AckSilent",
                 WriteAddress,
                 {},
                 {kWriteTable4, kWriteTable4},
                 "W R6 W R6",
                 false,
                 nullptr,
                 Address7},
        // The link check makes one attempt only.
        Exchange{"CheckLinkShort", Link, {"10 00 05 00 05", kAck}, {kLink}, "W R6", false},
        Exchange{"CheckLinkChecksumWrong", Link, {"10 00 05 00 06 16", kAck}, {kLink}, "W R6", false},
        Exchange{"CheckLinkSilent", Link, {}, {kLink}, "W R6", false},
        Exchange{"CheckLinkWriteFails", Link, {kAck}, {kLink}, "W", false, nullptr, nullptr, 5, true}),
    RowName);

// Address 127: the reads send, read nothing and fail, since nobody answers a broadcast; a value
// from before is never taken for a reading. Everything else waits for a reply.
INSTANTIATE_TEST_SUITE_P(
    Broadcast, ExchangeTest,
    testing::Values(Exchange{"Measurement",
                             Measure,
                             {kValue10},
                             {"68 04 04 68 7F 00 6C 03 EE 16"},
                             "W",
                             false,
                             nullptr,
                             nullptr,
                             127},
                    Exchange{"MeasurementWriteFails",
                             Measure,
                             {kValue10},
                             {"68 04 04 68 7F 00 6C 03 EE 16"},
                             "W",
                             false,
                             nullptr,
                             nullptr,
                             127,
                             true},
                    Exchange{"ReadTable1",
                             [](OpenProtocol& p) { return p.ReadTable(1); },
                             {"68 12 12 68 00 05 08 43 7A 80 00 C1 A0 00 00 40 00 00 00 01 00 11 FD 16"},
                             {"68 07 07 68 7F 00 6C 01 01 0F 00 FC 16"},
                             "W",
                             false,
                             nullptr,
                             nullptr,
                             127},
                    Exchange{"WriteTable4Acknowledged",
                             WriteAddress,
                             {"10 00 7F 00 7F 16"},
                             {"68 08 08 68 7F 00 63 02 04 01 00 07 F0 16"},
                             "W R6",
                             true,
                             nullptr,
                             Address7,
                             127},
                    Exchange{"WriteTable4Silent",
                             WriteAddress,
                             {},
                             {"68 08 08 68 7F 00 63 02 04 01 00 07 F0 16",
                              "68 08 08 68 7F 00 63 02 04 01 00 07 F0 16"},
                             "W R6 W R6",
                             false,
                             nullptr,
                             Address7,
                             127},
                    Exchange{"CheckLink",
                             Link,
                             {"10 00 7F 00 7F 16"},
                             {"10 7F 00 69 E8 16"},
                             "W R6",
                             true,
                             nullptr,
                             nullptr,
                             127},
                    Exchange{"CheckLinkAckOfStation5",
                             Link,
                             {kAck},
                             {"10 7F 00 69 E8 16"},
                             "W R6",
                             false,
                             nullptr,
                             nullptr,
                             127},
                    Exchange{"DeviceType",
                             Type,
                             {"68 06 06 68 00 7F 08 56 30 32 3F 16"},
                             {"68 04 04 68 7F 00 6C 00 EB 16"},
                             "W R255",
                             true,
                             [](Snapshot& s) { SetText(s.deviceTypeText, "V02"); },
                             nullptr,
                             127}),
    RowName);

// LE too small for DA, SA and FC, or pointing past the bytes this reply brought. The older bytes left
// in rxFrame would complete a valid frame if they were looked at.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ExchangeTest,
    testing::Values(
        Exchange{"LeBelow3",
                 Measure,
                 {"68 02 02 68 00 08 08 16 00 00 00 00 00 00", "68 02 02 68 00 08 08 16 00 00 00 00 00 00"},
                 {kMeasure},
                 "W R14 R14",
                 false},
        Exchange{"LeBeyondCount",
                 Measure,
                 {"68 0A 0A 68 00 05 08 41 20 00 00 01 00 00", "68 0A 0A 68 00 05 08 41 20 00 00 01 00 00"},
                 {kMeasure},
                 "W R14 R14",
                 false,
                 nullptr,
                 [](OpenProtocol& p) { p.rxFrame[14] = 0x6F, p.rxFrame[15] = 0x16; }},
        // A sound frame of four data bytes and a stray byte behind it: its checksum would be
        // taken for the relay state.
        Exchange{"LeBelowCount",
                 Measure,
                 {"68 07 07 68 00 05 08 41 20 00 00 6E 16 00", "68 07 07 68 00 05 08 41 20 00 00 6E 16 00"},
                 {kMeasure},
                 "W R14 R14",
                 false}),
    RowName);

// Text replies: the count must be LE + 6 with LE at most 127; a wrong count waits 10 ms and re-sends.
INSTANTIATE_TEST_SUITE_P(
    Texts, ExchangeTest,
    testing::Values(Exchange{"Le200Rejected",
                             Version,
                             {DataReply(TextPattern(197)), DataReply(TextPattern(197))},
                             {kVersion, kVersion},
                             "W R255 P10 W R255",
                             false},
                    Exchange{"Le128Rejected",
                             Version,
                             {DataReply(TextPattern(125)), DataReply(TextPattern(125))},
                             {kVersion, kVersion},
                             "W R255 P10 W R255",
                             false},
                    Exchange{"Le127Accepted",
                             Version,
                             {DataReply(TextPattern(124))},
                             {kVersion},
                             "W R255",
                             true,
                             [](Snapshot& s) { SetText(s.deviceVersionText, TextPattern(124)); }},
                    Exchange{"ShortThenGood",
                             Version,
                             {"68 07 07 68 00", kVersion107},
                             {kVersion, kVersion},
                             "W R255 P10 W R255",
                             true,
                             ExpectVersion107},
                    Exchange{"StrayByteBehindFrame",
                             Version,
                             {"68 07 07 68 00 05 08 31 2E 30 37 D3 16 00", kVersion107},
                             {kVersion, kVersion},
                             "W R255 P10 W R255",
                             true,
                             ExpectVersion107},
                    Exchange{"ChecksumWrongThenGood",
                             Version,
                             {"68 07 07 68 00 05 08 31 2E 30 37 D4 16", kVersion107},
                             {kVersion},
                             "W R255 R255",
                             true,
                             ExpectVersion107},
                    Exchange{"Silent", Version, {}, {kVersion, kVersion}, "W R255 P10 W R255", false},
                    Exchange{"LeBelow3Fails",
                             Version,
                             {"68 02 02 68 00 08 08 16", "68 02 02 68 00 08 08 16"},
                             {kVersion},
                             "W R255 R255",
                             false},
                    Exchange{"Le3IsEmptyText",
                             Version,
                             {"68 03 03 68 00 05 08 0D 16"},
                             {kVersion},
                             "W R255",
                             true,
                             [](Snapshot& s) { s.deviceVersionText.fill(0); }}),
    RowName);

// ---- which check refuses a reply; older bytes behind the reply would complete a valid frame ----

struct Verdict {
    const char* name;
    // Selects the kind of frame, and with it both the older bytes placed in the buffer and the
    // check that is called.
    bool shortFrame;
    // May be empty, which stands for a read that brought no bytes.
    std::string reply;
    ReplyCheck expected;
};

void PrintTo(const Verdict& verdict, std::ostream* os)
{
    *os << verdict.name;
}

// The fixture is itself the protocol object, so the test can fill its receive buffer and call its
// checks without any exchange.
class VerdictTest : public ProtocolTest, public testing::WithParamInterface<Verdict>
{
};

// Calls the check directly, without a line or a retry, so the result belongs to exactly one reply.
// The address is left as the fixture sets it, and the valid rows answer from station 5.
TEST_P(VerdictTest, FirstFailingCheckNamesTheFault)
{
    const Verdict& row = GetParam();
    // A complete valid frame of the same kind is laid down first and the reply copied over its
    // beginning. In DataEndMissing 13 bytes arrive and the fourteenth in the buffer is still the
    // old 16 hex, so only the received count can reveal that the end is missing.
    const Bytes stale = Hex(row.shortFrame ? kAck : kValue10);
    std::copy(stale.begin(), stale.end(), rxFrame.begin());
    const Bytes reply = row.reply.empty() ? Bytes{} : Hex(row.reply);
    // Must follow the copy of the older frame, or that frame would overwrite the reply under test.
    std::copy(reply.begin(), reply.end(), rxFrame.begin());
    // Counts the reply alone and not the older bytes behind it; this is the limit that the checks
    // have to respect.
    rxCount = static_cast<std::uint32_t>(reply.size());

    EXPECT_EQ(row.shortFrame ? CheckShortReply() : CheckDataReply(), row.expected);
    // The yes-or-no form must agree with the detailed one for every row, so that the two cannot
    // drift apart.
    EXPECT_EQ(row.shortFrame ? IsValidShortReply() : IsValidDataReply(), row.expected == ReplyCheck::Valid);
}

std::string VerdictName(const testing::TestParamInfo<Verdict>& info)
{
    return info.param.name;
}

// Fills the frame up to 256 bytes with the end byte, so a check that looked at a wrong place would
// still find 16 hex there. A length byte of FB is 251 and calls for 251 + 6 = 257 bytes, one more
// than the reply has, so the expected verdict is Truncated.
std::string LongFrame(const char* head)
{
    Bytes frame = Hex(head);
    frame.resize(256, 0x16);
    return ToHex(frame);
}

// Several rows carry two faults to fix which one is named. A wrong function code is named before a
// wrong end byte, the end byte before the checksum, and a refusal before both in a short frame.
// DataLeBelow3 is built so that the other checks would pass: the byte where the function code
// belongs is 08, the sum 00+08 is 08 and 16 closes the frame, which leaves the length 02 as the
// only ground for refusal. DataFromStation6 has the right checksum for its own sender, 70, so only
// the source is wrong.
INSTANTIATE_TEST_SUITE_P(
    Checks, VerdictTest,
    testing::Values(
        Verdict{"DataValid", false, kValue10, ReplyCheck::Valid},
        Verdict{"DataNothing", false, "", ReplyCheck::Truncated},
        Verdict{"DataStart", false, "10 08 08 68 00 05 08 41 20 00 00 01 6F 16",
                ReplyCheck::NoStartDelimiter},
        Verdict{"DataOnlyLe", false, "68 08", ReplyCheck::Truncated},
        Verdict{"DataLeRepeat", false, "68 08 07 68 00 05 08 41 20 00 00 01 6F 16",
                ReplyCheck::LengthMismatch},
        Verdict{"DataNoFc", false, "68 08 08 68 00 05", ReplyCheck::Truncated},
        Verdict{"DataFcBeforeEnd", false, "68 08 08 68 00 05 09 41 20 00 00 01 6F 17",
                ReplyCheck::WrongFunctionCode},
        Verdict{"DataLeBelow3", false, "68 02 02 68 00 08 08 16", ReplyCheck::LengthTooSmall},
        Verdict{"DataEndMissing", false, "68 08 08 68 00 05 08 41 20 00 00 01 6F", ReplyCheck::Truncated},
        Verdict{"DataLePastBuffer", false, LongFrame("68 FB FB 68 00 05 08"), ReplyCheck::Truncated},
        Verdict{"DataEndBeforeSum", false, "68 08 08 68 00 05 08 41 20 00 00 01 70 17",
                ReplyCheck::NoEndDelimiter},
        Verdict{"DataSum", false, "68 08 08 68 00 05 08 41 20 00 00 01 70 16", ReplyCheck::BadChecksum},
        Verdict{"DataByteBehindEnd", false, "68 07 07 68 00 05 08 41 20 00 00 6E 16 00",
                ReplyCheck::LengthMismatch},
        Verdict{"DataFromStation6", false, "68 08 08 68 00 06 08 41 20 00 00 01 70 16",
                ReplyCheck::WrongSource},
        Verdict{"ShortValid", true, kAck, ReplyCheck::Valid},
        Verdict{"ShortStart", true, "68 00 05 00 05 16", ReplyCheck::NoStartDelimiter},
        Verdict{"ShortNoFc", true, "10 00 05", ReplyCheck::Truncated},
        Verdict{"ShortRefusalFirst", true, "10 00 05 01 07 17", ReplyCheck::Refused},
        Verdict{"ShortEndMissing", true, "10 00 05 00 05", ReplyCheck::Truncated},
        Verdict{"ShortEndBeforeSum", true, "10 00 05 00 06 17", ReplyCheck::NoEndDelimiter},
        Verdict{"ShortSum", true, "10 00 05 00 06 16", ReplyCheck::BadChecksum},
        Verdict{"ShortFromStation6", true, "10 00 06 00 06 16", ReplyCheck::WrongSource}),
    VerdictName);

} // namespace

// ---- why an exchange failed, as the call reports it ----

namespace
{

using Failure = DeviceProtocol::Failure;

// One call and the reason it must report. The defaults describe a working line and address 5, so a
// row lists only what differs.
struct Reason {
    const char* name;
    // Returns the whole Outcome rather than bool, because the test looks at the reason inside it.
    DeviceProtocol::Outcome (*operation)(OpenProtocol& p);
    std::vector<std::string> replies;
    Failure failure;
    // Has a meaning of its own only with a BadReply failure; rows that end in silence or without a
    // usable line expect it to stay Valid.
    ReplyCheck check = ReplyCheck::Valid;
    bool writeFails = false;
    // Differs from writeFails in that no line is installed at all; both are reported as LineGone.
    bool noLine = false;
    std::uint8_t address = 5;
};

void PrintTo(const Reason& reason, std::ostream* os)
{
    *os << reason.name;
}

// Takes its scripted line from the same base as the exchange tests, but checks the returned reason
// instead of the bytes and the cache.
class ReasonTest : public ProtocolTest, public testing::WithParamInterface<Reason>
{
};

// The replies are queued the same way as in the exchange tests, so retries take place here too,
// and the reported reason is the one left after the last attempt.
TEST_P(ReasonTest, CallTellsWhyItFailed)
{
    const Reason& row = GetParam();
    SetDeviceAddress(row.address);
    line.writeSucceeds = !row.writeFails;
    // Removes the line after the setup, so the operation finds nothing to write to. The scripted
    // line still exists but is no longer used.
    if (row.noLine)
        InstallLine(nullptr);
    for (const std::string& reply : row.replies)
        line.replies.push_back(Hex(reply));

    const DeviceProtocol::Outcome outcome = row.operation(*this);
    // Ties the two forms of the answer together: an outcome converts to true exactly when its
    // failure is None.
    EXPECT_EQ(static_cast<bool>(outcome), row.failure == Failure::None);
    EXPECT_EQ(outcome.failure, row.failure);
    // Checked for successful calls as well, where it must be Valid.
    EXPECT_EQ(outcome.check, row.check);
}

std::string ReasonName(const testing::TestParamInfo<Reason>& info)
{
    return info.param.name;
}

// These wrappers give the member functions one common signature, so that a row can hold a plain
// function pointer.
DeviceProtocol::Outcome MeasureOutcome(OpenProtocol& p)
{
    return p.ReadMeasurement();
}
DeviceProtocol::Outcome LinkOutcome(OpenProtocol& p)
{
    return p.CheckLink();
}
DeviceProtocol::Outcome VersionOutcome(OpenProtocol& p)
{
    return p.ReadDeviceVersion();
}
// Used for the broadcast row, where the request is sent and no reply is awaited.
DeviceProtocol::Outcome ReadTableOutcome(OpenProtocol& p)
{
    return p.ReadTable(1);
}
// Sends whatever address value the cache holds, since these rows check the reason and not the
// bytes sent.
DeviceProtocol::Outcome WriteAddressOutcome(OpenProtocol& p)
{
    return p.WriteTable(4);
}

// The frame of the value 10.0 with 70 instead of the correct sum 6F. All other bytes are right, so
// the checksum is the only possible complaint.
const char* const kValueBadSum = "68 08 08 68 00 05 08 41 20 00 00 01 70 16";

// A bad reply outweighs a later silence: in ShortThenSilent the second attempt gets nothing, yet
// the report is BadReply with Truncated and not NoReply. In TextTooLongTwice the 197 characters
// and three leading bytes make a length of 200, above the limit of 127, hence WrongLength. With
// address 127 the result depends on the write alone: a refused write is LineGone, and a request
// that went out is NoReply, because a broadcast read never yields a value.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReasonTest,
    testing::Values(
        Reason{"Measured", MeasureOutcome, {"68 08 08 68 00 05 08 41 20 00 00 01 6F 16"}, Failure::None},
        Reason{"Silent", MeasureOutcome, {}, Failure::NoReply},
        Reason{"ChecksumTwice",
               MeasureOutcome,
               {kValueBadSum, kValueBadSum},
               Failure::BadReply,
               ReplyCheck::BadChecksum},
        Reason{
            "ShortThenSilent", MeasureOutcome, {"68 08 08 68 00"}, Failure::BadReply, ReplyCheck::Truncated},
        Reason{"OtherStationTwice",
               MeasureOutcome,
               {"68 08 08 68 00 06 08 41 20 00 00 01 70 16", "68 08 08 68 00 06 08 41 20 00 00 01 70 16"},
               Failure::BadReply,
               ReplyCheck::WrongSource},
        Reason{"WriteRefusedTwice",
               WriteAddressOutcome,
               {"10 00 05 01 06 16", "10 00 05 01 06 16"},
               Failure::BadReply,
               ReplyCheck::Refused},
        Reason{"LinkRefused", LinkOutcome, {"10 00 05 01 06 16"}, Failure::BadReply, ReplyCheck::Refused},
        Reason{"LinkSilent", LinkOutcome, {}, Failure::NoReply},
        Reason{"TextTooLongTwice",
               VersionOutcome,
               {DataReply(TextPattern(197)), DataReply(TextPattern(197))},
               Failure::BadReply,
               ReplyCheck::WrongLength},
        Reason{"NoLine", MeasureOutcome, {}, Failure::LineGone, ReplyCheck::Valid, false, true},
        Reason{"LineRefusesTheWrite", LinkOutcome, {}, Failure::LineGone, ReplyCheck::Valid, true},
        Reason{"BroadcastWriteRefused",
               MeasureOutcome,
               {},
               Failure::LineGone,
               ReplyCheck::Valid,
               true,
               false,
               127},
        // Nobody answers a broadcast: the request goes, but it is no reading.
        Reason{"BroadcastSent", MeasureOutcome, {}, Failure::NoReply, ReplyCheck::Valid, false, false, 127},
        Reason{"BroadcastTableSent",
               ReadTableOutcome,
               {},
               Failure::NoReply,
               ReplyCheck::Valid,
               false,
               false,
               127},
        // A sound frame with a stray byte behind it, in a read of the awaited count.
        Reason{"StrayByteTwice",
               MeasureOutcome,
               {"68 07 07 68 00 05 08 41 20 00 00 6E 16 00", "68 07 07 68 00 05 08 41 20 00 00 6E 16 00"},
               Failure::BadReply,
               ReplyCheck::LengthMismatch}),
    ReasonName);

} // namespace
