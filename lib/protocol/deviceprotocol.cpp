/*
 * Exchanges request and reply telegrams with an instrument over the installed line and moves its
 * parameter tables between wire bytes and the cache fields. An operation clears the attempt
 * record, builds its request in txFrame, sends it, then reads into rxFrame. The cache and results
 * are changed only after the reply has passed its length, checksum and source checks. Finish turns
 * the record of what the reads met into the reported outcome. The table layouts drive both
 * decoding and encoding, so the two directions share one field order.
 */
#include "deviceprotocol.h"

#include <algorithm>
#include <bit>
#include <span>
#include <thread>

#include "frames.h"

using namespace Frames;

using ReplyCheck = DeviceProtocol::ReplyCheck;

namespace
{

// ---- table layouts: the cache fields of each table in wire order ----

enum class Kind : std::uint8_t {
    Byte = 1, // the value of each kind is its width on the wire
    Word = 2,
    Float = 4,
};

// Where a field lives in a given line's cache.
using Locate = void* (*)(DeviceProtocol& protocol);

// The kind must match the real type of the cache field, because decoding and encoding cast the
// untyped pointer by kind alone. A Word entry on a single-byte field would write past it, and the
// compile-time length check sees only the sum of the widths.
struct Field {
    Kind kind;
    Locate target;
    // Above 1 for arrays: the target is then the first element and the visits step through the
    // rest by index.
    int count = 1;
};

// The lambda captures nothing, so it converts to a plain function pointer and can stand in a
// constexpr table.
#define RK35E_FIELD(name) [](DeviceProtocol& p) -> void* { return &p.name; }
#define RK35E_WORDS(name) [](DeviceProtocol& p) -> void* { return p.name.data(); }

// Table 1 is the first six fields of table 10.
constexpr Field kTable10Fields[] = {
    {Kind::Float, RK35E_FIELD(alarm1)},      {Kind::Float, RK35E_FIELD(alarm2)},
    {Kind::Float, RK35E_FIELD(hysteresis1)}, {Kind::Byte, RK35E_FIELD(out1Mode)},
    {Kind::Byte, RK35E_FIELD(out2Mode)},     {Kind::Byte, RK35E_FIELD(faultOutputs)},
    {Kind::Float, RK35E_FIELD(hysteresis2)},
};
// The order of the entries gives the offsets: rangeStart at bytes 0 to 3, rangeEnd at 4 to 7,
// offset at 8 to 11.
constexpr Field kTable2Fields[] = {{Kind::Float, RK35E_FIELD(rangeStart)},
                                   {Kind::Float, RK35E_FIELD(rangeEnd)},
                                   {Kind::Float, RK35E_FIELD(offset)}};
// Four single bytes come first, so the password word lies at bytes 4 and 5, without any padding.
constexpr Field kTable3Fields[] = {
    {Kind::Byte, RK35E_FIELD(sensorType)},   {Kind::Byte, RK35E_FIELD(compensation)},
    {Kind::Byte, RK35E_FIELD(decimalPoint)}, {Kind::Byte, RK35E_FIELD(filter)},
    {Kind::Word, RK35E_FIELD(password)},
};
constexpr Field kTable4Fields[] = {{Kind::Byte, RK35E_FIELD(addressParameter)}};
constexpr Field kTable5Fields[] = {{Kind::Word, RK35E_FIELD(table5Word)}};
constexpr Field kTable6Fields[] = {{Kind::Word, RK35E_WORDS(table6Words), 8}};
constexpr Field kTable7Fields[] = {{Kind::Word, RK35E_WORDS(table7Words), 5}};
constexpr Field kTable8Fields[] = {{Kind::Word, RK35E_WORDS(table8Words), 8}};
constexpr Field kTable9Fields[] = {{Kind::Word, RK35E_WORDS(table9Words), 7}};

// Indexed directly by table number, so the empty entry at 0 keeps table 1 at index 1. A layout put
// in the wrong place is caught by the check below only if its length differs.
constexpr std::array<std::span<const Field>, 11> kLayouts = {
    std::span<const Field>{},
    std::span(kTable10Fields).first(6),
    kTable2Fields,
    kTable3Fields,
    kTable4Fields,
    kTable5Fields,
    kTable6Fields,
    kTable7Fields,
    kTable8Fields,
    kTable9Fields,
    kTable10Fields,
};

// Adds up width times count for each table, at compile time. Table 7, for example, gives 2 * 5 =
// 10 bytes, which must equal its entry in TableLengths.
constexpr bool LayoutsMatchLengths()
{
    for (int table = kFirstTable; table <= kLastTable; ++table) {
        int bytes = 0;
        for (const Field& field : kLayouts[table])
            bytes += static_cast<int>(field.kind) * field.count;
        if (bytes != DeviceProtocol::TableLengths[table])
            return false;
    }
    return true;
}
static_assert(LayoutsMatchLengths(), "a table layout disagrees with TableLengths");
// EncodeTable takes a buffer of exactly this size, so a longer table would be written past its
// end.
static_assert(*std::max_element(DeviceProtocol::TableLengths.begin(), DeviceProtocol::TableLengths.end()) ==
                  DeviceProtocol::kMaxTableBytes,
              "kMaxTableBytes is not the longest table");

#undef RK35E_FIELD
#undef RK35E_WORDS

// Visits every value of the table in wire order with its offset in the data, up to limit bytes;
// returns the bytes visited.
template <class Visit> int ForEachValue(DeviceProtocol& protocol, int table, int limit, Visit visit)
{
    // Grows by the width of each visited value, so offsets follow the wire and not the memory
    // layout of the cache.
    int at = 0;
    for (const Field& field : kLayouts[table]) {
        void* const target = field.target(protocol);
        for (int index = 0; index < field.count; ++index) {
            const int width = static_cast<int>(field.kind);
            // A value that does not fit whole is not visited, so no field is ever half filled.
            // With a limit of 10, table 2 stops after 8 bytes.
            if (at + width > limit)
                return at;
            visit(field.kind, target, index, at);
            at += width;
        }
    }
    return at;
}

// Must hold before a number is used as an index into the layouts, the lengths or the catalogue, as
// none of those accesses checks its range.
bool IsTableNumber(int table)
{
    return table >= kFirstTable && table <= kLastTable;
}

// ---- values on the wire: most significant byte first ----

void PutWord(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// The bytes 0x12 0x34 give 0x1234, whatever the byte order of the PC.
std::uint16_t GetWord(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// Sends the bit pattern of the float, high word first: 200.0 is 0x43480000 and goes out as 43 48
// 00 00.
void PutFloat(std::uint8_t* at, float value)
{
    const auto bits = std::bit_cast<std::uint32_t>(value);
    PutWord(at, static_cast<std::uint16_t>(bits >> 16));
    PutWord(at + 2, static_cast<std::uint16_t>(bits));
}

float GetFloat(const std::uint8_t* at)
{
    return std::bit_cast<float>(static_cast<std::uint32_t>(GetWord(at)) << 16 | GetWord(at + 2));
}

// The sum is cut to its low eight bits: 0xF0 + 0x20 = 0x110 gives 0x10.
std::uint8_t Sum(const std::uint8_t* from, int count)
{
    unsigned sum = 0;
    for (int i = 0; i < count; ++i)
        sum += from[i];
    return static_cast<std::uint8_t>(sum);
}

} // namespace

// ---- the line ----

void DeviceProtocol::ShowError(const char* text, const char* caption) const
{
    // Calling an empty std::function throws, hence the test before the call.
    if (errorMessageSink)
        errorMessageSink(text, caption);
}

void DeviceProtocol::Trace(bool transmitted, const std::uint8_t* bytes, std::size_t count) const
{
    if (frameTrace)
        frameTrace(transmitted, bytes, count);
}

bool DeviceProtocol::Write(int count)
{
    // Traced before the port is tried, so a frame that the line then refuses shows up in the trace
    // too.
    Trace(true, txFrame.data(), static_cast<std::size_t>(count));
    std::uint32_t written = 0;
    const bool done = installedLine != nullptr && installedLine->WritePort(txFrame.data(), count, written);
    // Stays set once any write or read of the operation was refused; only the start of the next
    // operation clears it.
    attempts.lineRefused = attempts.lineRefused || !done;
    return done;
}

// One read into rxFrame; rxCount becomes what this read brought and nothing older counts.
void DeviceProtocol::Read(int count)
{
    std::uint32_t got = 0;
    const bool answered = installedLine != nullptr && installedLine->ReadPort(rxFrame.data(), count, got);
    attempts.lineRefused = attempts.lineRefused || !answered;
    // Limited to the count asked for, so that a larger number from the port cannot make old bytes
    // of rxFrame count as received.
    rxCount = std::min(got, static_cast<std::uint32_t>(count));
    attempts.bytesCame = attempts.bytesCame || rxCount > 0;
    Trace(false, rxFrame.data(), rxCount);
}

// Bytes that came outweigh a refusing line: if one read brought a bad reply and the next was
// refused, the outcome is BadReply and not LineGone.
DeviceProtocol::Outcome DeviceProtocol::Finish(bool succeeded) const
{
    if (succeeded)
        return {};
    if (attempts.bytesCame)
        return {Failure::BadReply, attempts.lastCheck};
    return {attempts.lineRefused ? Failure::LineGone : Failure::NoReply, ReplyCheck::Valid};
}

// The bytes of the current reply.
std::span<const std::uint8_t> DeviceProtocol::Received() const
{
    // rxFrame keeps bytes of earlier replies behind rxCount. Checks that go through this span
    // cannot take them for part of the current one.
    return std::span<const std::uint8_t>(rxFrame).first(std::min<std::size_t>(rxCount, rxFrame.size()));
}

// True when position lies inside the bytes of the current reply.
bool DeviceProtocol::Brought(int position) const
{
    return static_cast<std::size_t>(position) < Received().size();
}

// Two attempts. A reply of the awaited length that fails its checks is followed by a second read
// without a re-send; any other count sends the request again first.
template <class CountMatches, class Check>
bool DeviceProtocol::ReceiveWithRetry(int readLength, CountMatches countMatches, Check check,
                                      bool pauseBeforeResend)
{
    // The request must already have been sent. At most two reads and one re-send happen, and
    // txFrame must stay untouched meanwhile because the re-send uses it as it stands.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Read(readLength);
        const bool countMatched = countMatches();
        const ReplyCheck verdict = rxCount > 0 ? check() : ReplyCheck::Truncated;
        // A read that brought nothing leaves the earlier verdict, so the outcome names what was
        // wrong with the last reply that really came.
        if (rxCount > 0)
            attempts.lastCheck =
                !countMatched && verdict == ReplyCheck::Valid ? ReplyCheck::WrongLength : verdict;
        if (countMatched) {
            if (verdict == ReplyCheck::Valid)
                return true;
        } else if (attempt == 0) {
            if (pauseBeforeResend) {
                if (pause)
                    pause(kTextResendPause);
                else
                    std::this_thread::sleep_for(kTextResendPause);
            }
            // Only after the first attempt, since no read would follow a request sent after the
            // second. The result is not needed here: a refusal is recorded in the attempts.
            SendRequest();
        }
    }
    return false;
}

// Writes the FCS and the end byte behind the data of the SD2 request in txFrame.
void DeviceProtocol::SealRequest()
{
    // Data must be complete by now, as the sum covers it. With LE = 4 the FCS goes to position 8
    // and the end byte to 9, a frame of 10 bytes.
    txFrame[lengthByte + 4] = FrameCheckSum();
    txFrame[lengthByte + 5] = kEnd;
}

// The one-byte requests: measured value, type and version texts.
bool DeviceProtocol::SendCodeRequest(std::uint8_t code)
{
    // Function code and length have to be set before BuildDataHeader, which copies both into the
    // frame.
    functionCode = kFcRequestData;
    lengthByte = kLeHeader + 1;
    BuildDataHeader();
    txFrame[kSd2Data] = code;
    SealRequest();
    return SendRequest();
}

// Fills the four bytes that open the data of a table request; for a write, the table's own bytes
// follow them.
void DeviceProtocol::PutTableRequest(std::uint8_t code, std::uint8_t number, std::uint8_t length)
{
    txFrame[kSd2Data] = code;
    txFrame[kSd2Data + 1] = number;
    txFrame[kSd2Data + 2] = length;
    txFrame[kSd2Data + 3] = 0;
}

// The text is replaced only after a valid reply, so a failed request leaves the previous one in
// place.
DeviceProtocol::Outcome DeviceProtocol::ReadText(std::uint8_t code, std::array<char, 250>& text)
{
    attempts = {};
    SendCodeRequest(code);
    if (!ReceiveTextReply())
        return Finish(false);
    // ReceiveTextReply has made sure that 3 <= LE <= 127 and that the whole frame is this reply's.
    text.fill(0);
    // LE also counts DA, SA and FC. LE = 3 therefore gives an empty text, and the largest, 127,
    // gives 124 characters, so the zero fill always leaves a terminator in the 250 bytes.
    const int textBytes = rxFrame[kSd2Le] - kLeHeader;
    std::copy_n(rxFrame.begin() + kSd2Data, textBytes, text.begin());
    return {};
}

void DeviceProtocol::InstallLine(LinePort* line)
{
    // Only the pointer is kept and the port is never deleted here, so it must stay alive until
    // another line or nullptr is installed.
    installedLine = line;
}
LinePort* DeviceProtocol::InstalledLine() const
{
    return installedLine;
}
void DeviceProtocol::SetErrorMessageSink(MessageSink sink)
{
    errorMessageSink = std::move(sink);
}
void DeviceProtocol::SetFrameTrace(FrameTrace trace)
{
    frameTrace = std::move(trace);
}
bool DeviceProtocol::FrameTraceInstalled() const
{
    return static_cast<bool>(frameTrace);
}
void DeviceProtocol::SetPause(Pause newPause)
{
    pause = std::move(newPause);
}

void DeviceProtocol::SetDeviceAddress(std::uint8_t address)
{
    // Goes into the next request built, and replies are compared with it as well. Changing it
    // between a request and its reply makes that reply fail as WrongSource.
    deviceAddress = address;
}
void DeviceProtocol::SetStationAddress(std::uint8_t address)
{
    stationAddress = address;
}
std::uint8_t DeviceProtocol::GetDeviceAddress() const
{
    return deviceAddress;
}
std::uint8_t DeviceProtocol::GetStationAddress() const
{
    return stationAddress;
}

// ---- telegram layer ----

void DeviceProtocol::BuildDataHeader()
{
    txFrame[0] = kSd2;
    txFrame[kSd2Le] = lengthByte;
    txFrame[kSd2LeRepeat] = lengthByte;
    txFrame[kSd2Repeat] = kSd2;
    txFrame[kSd2Da] = deviceAddress;
    txFrame[kSd2Sa] = stationAddress;
    txFrame[kSd2Fc] = functionCode;
}

std::uint8_t DeviceProtocol::FrameCheckSum() const
{
    // LE counts from DA up to the last data byte. The limit keeps the sum inside txFrame for LE
    // values above 252.
    const int covered = std::min<int>(lengthByte, static_cast<int>(txFrame.size()) - kSd2Da);
    return Sum(txFrame.data() + kSd2Da, covered);
}

bool DeviceProtocol::SendRequest()
{
    const int count = lengthByte + kSd2Overhead;
    // An LE above 250 would need more than the 256 bytes of txFrame, so nothing is sent and the
    // line is not marked as refusing.
    if (count > static_cast<int>(txFrame.size()))
        return false;
    return Write(count);
}

bool DeviceProtocol::SendShortRequest()
{
    return Write(kSd1Length);
}

// The order of the checks matters: each position is known to be present before it is read, and LE
// is used to find the end byte only after its two copies agree and it is at least 3. The first
// check that fails gives the verdict.
DeviceProtocol::ReplyCheck DeviceProtocol::CheckDataFrame(std::span<const std::uint8_t> reply, int source)
{
    const auto brought = [&reply](int position) { return static_cast<std::size_t>(position) < reply.size(); };
    if (!brought(0))
        return ReplyCheck::Truncated;
    if (reply[0] != kSd2)
        return ReplyCheck::NoStartDelimiter;
    if (!brought(kSd2LeRepeat))
        return ReplyCheck::Truncated;
    if (reply[kSd2Le] != reply[kSd2LeRepeat])
        return ReplyCheck::LengthMismatch;
    if (!brought(kSd2Fc))
        return ReplyCheck::Truncated;
    if (reply[kSd2Fc] != kFcDataReply)
        return ReplyCheck::WrongFunctionCode;
    const int le = reply[kSd2Le];
    if (le < kLeHeader)
        return ReplyCheck::LengthTooSmall;
    // The end byte is the last position needed, so this one test also covers the data and the FCS.
    // With LE = 15 the end byte is at position 20 and the whole frame has 21 bytes.
    if (!brought(le + 5))
        return ReplyCheck::Truncated;
    if (reply[le + 5] != kEnd)
        return ReplyCheck::NoEndDelimiter;
    if (Sum(reply.data() + kSd2Da, le) != reply[le + 4])
        return ReplyCheck::BadChecksum;
    if (source != kAnySource && reply[kSd2Sa] != source)
        return ReplyCheck::WrongSource;
    // A byte behind the end makes the frame shorter than the reply: its data would be read from
    // the wrong places (the checksum as the relay state).
    if (reply.size() != static_cast<std::size_t>(le + kSd2Overhead))
        return ReplyCheck::LengthMismatch;
    return ReplyCheck::Valid;
}

// Looks only at the fixed positions of the short frame and ignores bytes behind them; the callers
// compare the count with kSd1Length themselves.
DeviceProtocol::ReplyCheck DeviceProtocol::CheckShortFrame(std::span<const std::uint8_t> reply, int source)
{
    const auto brought = [&reply](int position) { return static_cast<std::size_t>(position) < reply.size(); };
    if (!brought(0))
        return ReplyCheck::Truncated;
    if (reply[0] != kSd1)
        return ReplyCheck::NoStartDelimiter;
    if (!brought(kSd1Fc))
        return ReplyCheck::Truncated;
    // Tested before the end byte and checksum, so Refused does not mean that the rest of the frame
    // was sound.
    if (reply[kSd1Fc] != kFcAcknowledge)
        return ReplyCheck::Refused;
    if (!brought(kSd1End))
        return ReplyCheck::Truncated;
    if (reply[kSd1End] != kEnd)
        return ReplyCheck::NoEndDelimiter;
    if (Sum(reply.data() + kSd1Da, 3) != reply[kSd1Fcs])
        return ReplyCheck::BadChecksum;
    if (source != kAnySource && reply[kSd1Sa] != source)
        return ReplyCheck::WrongSource;
    return ReplyCheck::Valid;
}

DeviceProtocol::ReplyCheck DeviceProtocol::CheckDataReply() const
{
    return CheckDataFrame(Received(), deviceAddress);
}

DeviceProtocol::ReplyCheck DeviceProtocol::CheckShortReply() const
{
    return CheckShortFrame(Received(), deviceAddress);
}

bool DeviceProtocol::IsValidDataReply() const
{
    return CheckDataReply() == ReplyCheck::Valid;
}
bool DeviceProtocol::IsValidShortReply() const
{
    return CheckShortReply() == ReplyCheck::Valid;
}

// The exact length is known beforehand, so a reply of any other size is a mismatch and makes the
// request go out again, without a pause.
bool DeviceProtocol::ReceiveDataReply(int dataBytes)
{
    // Checked before the sum is formed, so that no count can overflow it.
    if (dataBytes < 0 || dataBytes > static_cast<int>(rxFrame.size()) - kDataReplyExtra)
        return false;
    const int expected = dataBytes + kDataReplyExtra;
    return ReceiveWithRetry(
        expected, [this, expected] { return rxCount == static_cast<std::uint32_t>(expected); },
        [this] { return CheckDataReply(); }, false);
}

bool DeviceProtocol::ReceiveShortReply()
{
    return ReceiveWithRetry(
        kSd1Length, [this] { return rxCount == kSd1Length; }, [this] { return CheckShortReply(); }, false);
}

bool DeviceProtocol::ReceiveTextReply()
{
    const auto countMatches = [this] {
        // LE must come from this reply: without the test, a short read would be measured by a byte
        // left over from an earlier one.
        if (!Brought(kSd2Le))
            return false;
        const int le = rxFrame[kSd2Le];
        return le <= kMaxTextLe && rxCount == static_cast<std::uint32_t>(le + kSd2Overhead);
    };
    // The length of a text is not known in advance, so the read asks for a fixed count and the
    // frame's own LE decides whether it is complete: LE = 10 needs 16 bytes.
    return ReceiveWithRetry(
        kTextReadLength, countMatches, [this] { return CheckDataReply(); }, true);
}

DeviceProtocol::Outcome DeviceProtocol::CheckLink()
{
    attempts = {};
    functionCode = kFcRequestStatus;
    txFrame[0] = kSd1;
    txFrame[kSd1Da] = deviceAddress;
    txFrame[kSd1Sa] = stationAddress;
    txFrame[kSd1Fc] = functionCode;
    txFrame[kSd1Fcs] = Sum(txFrame.data() + kSd1Da, 3);
    txFrame[kSd1End] = kEnd;
    // Returns without a read when the line refuses the request, which gives LineGone. There is
    // only one attempt here and no re-send.
    if (!SendShortRequest())
        return Finish(false);
    Read(kSd1Length);
    attempts.lastCheck = CheckShortReply();
    return Finish(rxCount == kSd1Length && attempts.lastCheck == ReplyCheck::Valid);
}

// ---- parameter tables and device operations ----

void DeviceProtocol::DecodeTable(int table, std::span<const std::uint8_t> data)
{
    if (!IsTableNumber(table)) {
        ShowError("Chyba, číslo tabulky mimo rozsah.", "Sériový Port");
        return;
    }
    // Shorter data fills only the leading fields and the others keep their values; longer data is
    // cut at the table's length. Ten bytes for table 2 set rangeStart and rangeEnd but not offset.
    const int limit = std::min<int>(TableLengths[table], static_cast<int>(data.size()));
    ForEachValue(*this, table, limit, [data](Kind kind, void* target, int index, int at) {
        switch (kind) {
        case Kind::Byte:
            static_cast<std::uint8_t*>(target)[index] = data[at];
            break;
        case Kind::Word:
            static_cast<std::uint16_t*>(target)[index] = GetWord(&data[at]);
            break;
        case Kind::Float:
            static_cast<float*>(target)[index] = GetFloat(&data[at]);
            break;
        }
    });
}

int DeviceProtocol::EncodeTable(int table, std::span<std::uint8_t, kMaxTableBytes> data)
{
    if (!IsTableNumber(table)) {
        ShowError("Nepředvídaná chyba, špatně zadaná tabulka", "DATA");
        return 0;
    }
    // The cut drops bytes at the end of a table that are read but not written. WriteTable
    // subtracts the same cut for the length it announces, so the two must stay in step.
    const int limit = TableLengths[table] - kTableCatalogue[table].writeCut;
    return ForEachValue(*this, table, limit, [data](Kind kind, void* target, int index, int at) {
        switch (kind) {
        case Kind::Byte:
            data[at] = static_cast<const std::uint8_t*>(target)[index];
            break;
        case Kind::Word:
            PutWord(&data[at], static_cast<const std::uint16_t*>(target)[index]);
            break;
        case Kind::Float:
            PutFloat(&data[at], static_cast<const float*>(target)[index]);
            break;
        }
    });
}

void DeviceProtocol::StoreTable(int table)
{
    // Passes everything from the data start on; DecodeTable stops at the table's length, before
    // the FCS. The reply must have been checked first, because rxCount is not looked at here.
    DecodeTable(table, std::span<const std::uint8_t>(rxFrame).subspan(kSd2Data));
}

int DeviceProtocol::PackTable(int table)
{
    // Table data starts behind the request bytes placed by PutTableRequest. Both bounds are
    // template arguments, so a range that does not fit txFrame does not compile.
    return EncodeTable(table, std::span(txFrame).subspan<kSd2Data + kTableRequestData, kMaxTableBytes>());
}

DeviceProtocol::Outcome DeviceProtocol::ReadTable(int table)
{
    attempts = {};
    // An unknown number sends nothing and is reported as NoReply, since the attempts have just
    // been cleared.
    if (!IsTableNumber(table))
        return Finish(false);
    functionCode = kFcRequestData;
    lengthByte = kLeHeader + kTableRequestData;
    tableLength = TableLengths;
    BuildDataHeader();
    // The number on the wire comes from the catalogue and is kept apart from the table number that
    // indexes the cache layouts.
    PutTableRequest(kReqReadTable, kTableCatalogue[table].readNumber, tableLength[table]);
    SealRequest();
    SendRequest();
    // Nobody answers a broadcast, so nothing is read: a send alone is no reading.
    if (deviceAddress == kBroadcastAddress)
        return Finish(false); // NoReply, or LineGone where the line refused the send
    if (!ReceiveDataReply(tableLength[table]))
        return Finish(false);
    // Reached only with a checked reply of exactly this table's length, so a failed read leaves
    // the cache as it was.
    StoreTable(table);
    return {};
}

DeviceProtocol::Outcome DeviceProtocol::WriteTable(int table)
{
    attempts = {};
    if (!IsTableNumber(table))
        return Finish(false);
    // Loaded afresh for each write, otherwise the cut below would be subtracted again every time.
    tableLength = TableLengths;
    tableLength[table] -= kTableCatalogue[table].writeCut;
    functionCode = kFcSendData;
    // Table 2 without a cut gives 12 + 3 + 4 = 19. The result must be in place before the header,
    // the packing and the checksum, which depend on it or on the space it describes.
    lengthByte = static_cast<std::uint8_t>(tableLength[table] + kLeHeader + kTableRequestData);
    BuildDataHeader();
    PutTableRequest(kReqWriteTable, kTableCatalogue[table].writeNumber, tableLength[table]);
    PackTable(table);
    SealRequest();
    // A failed write draws no acknowledgement, so the reads below fail by count.
    SendRequest();
    // Success means that the instrument acknowledged the frame; the table is not read back for
    // comparison.
    return Finish(ReceiveShortReply());
}

DeviceProtocol::Outcome DeviceProtocol::ReadMeasurement()
{
    attempts = {};
    SendCodeRequest(kReqMeasurement);
    // Nobody answers a broadcast: the old value would be taken for a new one.
    if (deviceAddress == kBroadcastAddress)
        return Finish(false); // NoReply, or LineGone where the line refused the send
    if (!ReceiveDataReply(kMeasurementData))
        return Finish(false);
    // Value and relay state come from the same reply, the float in data bytes 0 to 3 and the state
    // in byte 4. Both stay unchanged when the exchange fails.
    measuredValue = GetFloat(rxFrame.data() + kSd2Data);
    outputStatus = rxFrame[kSd2Data + 4];
    return {};
}

DeviceProtocol::Outcome DeviceProtocol::ReadDeviceType()
{
    return ReadText(kReqDeviceType, deviceTypeText);
}
DeviceProtocol::Outcome DeviceProtocol::ReadDeviceVersion()
{
    return ReadText(kReqVersion, deviceVersionText);
}

// Lists the fields by hand, so a field added to the cache or the frames has to be added here too.
// The attempt record is left alone, as every operation clears it at its start.
void DeviceProtocol::ResetState()
{
    deviceAddress = stationAddress = functionCode = lengthByte = 0;
    txFrame.fill(0);
    rxFrame.fill(0);
    rxCount = 0;
    tableLength.fill(0);
    alarm1 = alarm2 = hysteresis1 = hysteresis2 = 0;
    out1Mode = out2Mode = faultOutputs = 0;
    rangeStart = rangeEnd = offset = 0;
    sensorType = compensation = decimalPoint = filter = 0;
    password = 0;
    addressParameter = 0;
    table5Word = 0;
    table6Words.fill(0);
    table7Words.fill(0);
    table8Words.fill(0);
    table9Words.fill(0);
    measuredValue = 0;
    outputStatus = 0;
    deviceTypeText.fill(0);
    deviceVersionText.fill(0);
}
