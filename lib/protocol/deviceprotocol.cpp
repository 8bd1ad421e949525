#include "deviceprotocol.h"

#include <algorithm>
#include <bit>
#include <span>
#include <thread>

#include "frames.h"

namespace DeviceProtocol
{

using namespace Frames;

std::uint8_t deviceAddress = 0;
std::uint8_t stationAddress = 0;
std::uint8_t functionCode = 0;
std::uint8_t lengthByte = 0;
std::array<std::uint8_t, 256> txFrame{};
std::array<std::uint8_t, 256> rxFrame{};
std::uint32_t rxCount = 0;

std::array<std::uint8_t, 11> tableLength{};

float alarm1 = 0, alarm2 = 0, hysteresis1 = 0, hysteresis2 = 0;
std::uint8_t out1Mode = 0, out2Mode = 0, faultOutputs = 0;
float rangeStart = 0, rangeEnd = 0, offset = 0;
std::uint8_t sensorType = 0, compensation = 0, decimalPoint = 0, filter = 0;
std::uint16_t password = 0;
std::uint8_t addressParameter = 0;
std::uint16_t table5Word = 0;
std::array<std::uint16_t, 8> table6Words{};
std::array<std::uint16_t, 5> table7Words{};
std::array<std::uint16_t, 8> table8Words{};
std::array<std::uint16_t, 7> table9Words{};

float measuredValue = 0;
std::uint8_t outputStatus = 0;
std::array<char, 250> deviceTypeText{};
std::array<char, 250> deviceVersionText{};

namespace
{

LinePort* installedLine = nullptr;
MessageSink errorMessageSink;
FrameTrace frameTrace;
Pause pause;

// ---- table layouts: the cache fields of each table in wire order ----

enum class Kind : std::uint8_t {
    Byte = 1, // the value of each kind is its width on the wire
    Word = 2,
    Float = 4,
};

struct Field {
    Kind kind;
    void* target;
    int count = 1;
};

// Table 1 is the first six fields of table 10.
constexpr Field kTable10Fields[] = {
    {Kind::Float, &alarm1},      {Kind::Float, &alarm2},  {Kind::Float, &hysteresis1},
    {Kind::Byte, &out1Mode},     {Kind::Byte, &out2Mode}, {Kind::Byte, &faultOutputs},
    {Kind::Float, &hysteresis2},
};
constexpr Field kTable2Fields[] = {
    {Kind::Float, &rangeStart}, {Kind::Float, &rangeEnd}, {Kind::Float, &offset}};
constexpr Field kTable3Fields[] = {
    {Kind::Byte, &sensorType}, {Kind::Byte, &compensation}, {Kind::Byte, &decimalPoint},
    {Kind::Byte, &filter},     {Kind::Word, &password},
};
constexpr Field kTable4Fields[] = {{Kind::Byte, &addressParameter}};
constexpr Field kTable5Fields[] = {{Kind::Word, &table5Word}};
constexpr Field kTable6Fields[] = {{Kind::Word, table6Words.data(), 8}};
constexpr Field kTable7Fields[] = {{Kind::Word, table7Words.data(), 5}};
constexpr Field kTable8Fields[] = {{Kind::Word, table8Words.data(), 8}};
constexpr Field kTable9Fields[] = {{Kind::Word, table9Words.data(), 7}};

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

constexpr bool LayoutsMatchLengths()
{
    for (int table = kFirstTable; table <= kLastTable; ++table) {
        int bytes = 0;
        for (const Field& field : kLayouts[table])
            bytes += static_cast<int>(field.kind) * field.count;
        if (bytes != TableLengths[table])
            return false;
    }
    return true;
}
static_assert(LayoutsMatchLengths(), "a table layout disagrees with TableLengths");

// Visits every value of the table in wire order with its offset in the data, up to limit bytes;
// returns the bytes visited.
template <class Visit> int ForEachValue(int table, int limit, Visit visit)
{
    int at = 0;
    for (const Field& field : kLayouts[table]) {
        for (int index = 0; index < field.count; ++index) {
            const int width = static_cast<int>(field.kind);
            if (at + width > limit)
                return at;
            visit(field, index, at);
            at += width;
        }
    }
    return at;
}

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

std::uint16_t GetWord(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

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

std::uint8_t Sum(const std::uint8_t* from, int count)
{
    unsigned sum = 0;
    for (int i = 0; i < count; ++i)
        sum += from[i];
    return static_cast<std::uint8_t>(sum);
}

// ---- the line ----

void ShowError(const char* text, const char* caption)
{
    if (errorMessageSink)
        errorMessageSink(text, caption);
}

void Trace(bool transmitted, const std::uint8_t* bytes, std::size_t count)
{
    if (frameTrace)
        frameTrace(transmitted, bytes, count);
}

bool Write(int count)
{
    Trace(true, txFrame.data(), static_cast<std::size_t>(count));
    if (installedLine == nullptr)
        return false;
    std::uint32_t written = 0;
    return installedLine->WritePort(txFrame.data(), count, written);
}

// One read into rxFrame; rxCount becomes what this read brought and nothing older counts.
void Read(int count)
{
    std::uint32_t got = 0;
    if (installedLine != nullptr)
        installedLine->ReadPort(rxFrame.data(), count, got);
    rxCount = std::min(got, static_cast<std::uint32_t>(count));
    Trace(false, rxFrame.data(), rxCount);
}

// The bytes of the current reply.
std::span<const std::uint8_t> Received()
{
    return std::span<const std::uint8_t>(rxFrame).first(std::min<std::size_t>(rxCount, rxFrame.size()));
}

// True when position lies inside the bytes of the current reply.
bool Brought(int position)
{
    return static_cast<std::size_t>(position) < Received().size();
}

// Two attempts. A reply of the awaited length that fails its checks is followed by a second read
// without a re-send; any other count sends the request again first.
template <class CountMatches, class IsValid>
bool ReceiveWithRetry(int readLength, CountMatches countMatches, IsValid isValid, bool pauseBeforeResend)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Read(readLength);
        if (countMatches()) {
            if (isValid())
                return true;
        } else if (attempt == 0) {
            if (pauseBeforeResend) {
                if (pause)
                    pause(kTextResendPause);
                else
                    std::this_thread::sleep_for(kTextResendPause);
            }
            SendRequest();
        }
    }
    return false;
}

// Writes the FCS and the end byte behind the data of the SD2 request in txFrame.
void SealRequest()
{
    txFrame[lengthByte + 4] = FrameCheckSum();
    txFrame[lengthByte + 5] = kEnd;
}

// The one-byte requests: measured value, type and version texts.
bool SendCodeRequest(std::uint8_t code)
{
    functionCode = kFcRequestData;
    lengthByte = kLeHeader + 1;
    BuildDataHeader();
    txFrame[kSd2Data] = code;
    SealRequest();
    return SendRequest();
}

void PutTableRequest(std::uint8_t code, std::uint8_t number, std::uint8_t length)
{
    txFrame[kSd2Data] = code;
    txFrame[kSd2Data + 1] = number;
    txFrame[kSd2Data + 2] = length;
    txFrame[kSd2Data + 3] = 0;
}

bool ReadText(std::uint8_t code, std::array<char, 250>& text)
{
    SendCodeRequest(code);
    if (!ReceiveTextReply())
        return false;
    // ReceiveTextReply has made sure that 3 <= LE <= 127 and that the whole frame is this reply's.
    text.fill(0);
    const int textBytes = rxFrame[kSd2Le] - kLeHeader;
    std::copy_n(rxFrame.begin() + kSd2Data, textBytes, text.begin());
    return true;
}

} // namespace

void InstallLine(LinePort* line)
{
    installedLine = line;
}
LinePort* InstalledLine()
{
    return installedLine;
}
void SetErrorMessageSink(MessageSink sink)
{
    errorMessageSink = std::move(sink);
}
void SetFrameTrace(FrameTrace trace)
{
    frameTrace = std::move(trace);
}
bool FrameTraceInstalled()
{
    return static_cast<bool>(frameTrace);
}
void SetPause(Pause newPause)
{
    pause = std::move(newPause);
}

void SetDeviceAddress(std::uint8_t address)
{
    deviceAddress = address;
}
void SetStationAddress(std::uint8_t address)
{
    stationAddress = address;
}
std::uint8_t GetDeviceAddress()
{
    return deviceAddress;
}

// ---- telegram layer ----

void BuildDataHeader()
{
    txFrame[0] = kSd2;
    txFrame[kSd2Le] = lengthByte;
    txFrame[kSd2LeRepeat] = lengthByte;
    txFrame[kSd2Repeat] = kSd2;
    txFrame[kSd2Da] = deviceAddress;
    txFrame[kSd2Sa] = stationAddress;
    txFrame[kSd2Fc] = functionCode;
}

std::uint8_t FrameCheckSum()
{
    const int covered = std::min<int>(lengthByte, static_cast<int>(txFrame.size()) - kSd2Da);
    return Sum(txFrame.data() + kSd2Da, covered);
}

bool SendRequest()
{
    const int count = lengthByte + kSd2Overhead;
    if (count > static_cast<int>(txFrame.size()))
        return false;
    return Write(count);
}

bool SendShortRequest()
{
    return Write(kSd1Length);
}

ReplyCheck CheckDataFrame(std::span<const std::uint8_t> reply, int source)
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

ReplyCheck CheckShortFrame(std::span<const std::uint8_t> reply, int source)
{
    const auto brought = [&reply](int position) { return static_cast<std::size_t>(position) < reply.size(); };
    if (!brought(0))
        return ReplyCheck::Truncated;
    if (reply[0] != kSd1)
        return ReplyCheck::NoStartDelimiter;
    if (!brought(kSd1Fc))
        return ReplyCheck::Truncated;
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

ReplyCheck CheckDataReply()
{
    return CheckDataFrame(Received(), deviceAddress);
}

ReplyCheck CheckShortReply()
{
    return CheckShortFrame(Received(), deviceAddress);
}

bool IsValidDataReply()
{
    return CheckDataReply() == ReplyCheck::Valid;
}
bool IsValidShortReply()
{
    return CheckShortReply() == ReplyCheck::Valid;
}

bool ReceiveDataReply(int dataBytes)
{
    // Checked before the sum is formed, so that no count can overflow it.
    if (dataBytes < 0 || dataBytes > static_cast<int>(rxFrame.size()) - kDataReplyExtra)
        return false;
    const int expected = dataBytes + kDataReplyExtra;
    return ReceiveWithRetry(
        expected, [expected] { return rxCount == static_cast<std::uint32_t>(expected); }, IsValidDataReply,
        false);
}

bool ReceiveShortReply()
{
    return ReceiveWithRetry(
        kSd1Length, [] { return rxCount == kSd1Length; }, IsValidShortReply, false);
}

bool ReceiveTextReply()
{
    const auto countMatches = [] {
        if (!Brought(kSd2Le))
            return false;
        const int le = rxFrame[kSd2Le];
        return le <= kMaxTextLe && rxCount == static_cast<std::uint32_t>(le + kSd2Overhead);
    };
    return ReceiveWithRetry(kTextReadLength, countMatches, IsValidDataReply, true);
}

bool CheckLink()
{
    functionCode = kFcRequestStatus;
    txFrame[0] = kSd1;
    txFrame[kSd1Da] = deviceAddress;
    txFrame[kSd1Sa] = stationAddress;
    txFrame[kSd1Fc] = functionCode;
    txFrame[kSd1Fcs] = Sum(txFrame.data() + kSd1Da, 3);
    txFrame[kSd1End] = kEnd;
    if (!SendShortRequest())
        return false;
    Read(kSd1Length);
    if (rxCount < kSd1Length)
        return false;
    return IsValidShortReply();
}

// ---- parameter tables and device operations ----

void StoreTable(int table)
{
    if (!IsTableNumber(table)) {
        ShowError("Chyba, číslo tabulky mimo rozsah.", "Sériový Port");
        return;
    }
    const std::uint8_t* const data = rxFrame.data() + kSd2Data;
    ForEachValue(table, TableLengths[table], [data](const Field& field, int index, int at) {
        switch (field.kind) {
        case Kind::Byte:
            static_cast<std::uint8_t*>(field.target)[index] = data[at];
            break;
        case Kind::Word:
            static_cast<std::uint16_t*>(field.target)[index] = GetWord(data + at);
            break;
        case Kind::Float:
            static_cast<float*>(field.target)[index] = GetFloat(data + at);
            break;
        }
    });
}

int PackTable(int table)
{
    if (!IsTableNumber(table)) {
        ShowError("Nepředvídaná chyba, špatně zadaná tabulka", "DATA");
        return 0;
    }
    std::uint8_t* const data = txFrame.data() + kSd2Data + kTableRequestData;
    const int limit = TableLengths[table] - kTableCatalogue[table].writeCut;
    return ForEachValue(table, limit, [data](const Field& field, int index, int at) {
        switch (field.kind) {
        case Kind::Byte:
            data[at] = static_cast<const std::uint8_t*>(field.target)[index];
            break;
        case Kind::Word:
            PutWord(data + at, static_cast<const std::uint16_t*>(field.target)[index]);
            break;
        case Kind::Float:
            PutFloat(data + at, static_cast<const float*>(field.target)[index]);
            break;
        }
    });
}

bool ReadTable(int table)
{
    if (!IsTableNumber(table))
        return false;
    functionCode = kFcRequestData;
    lengthByte = kLeHeader + kTableRequestData;
    tableLength = TableLengths;
    BuildDataHeader();
    PutTableRequest(kReqReadTable, kTableCatalogue[table].readNumber, tableLength[table]);
    SealRequest();
    SendRequest();
    // Nobody answers a broadcast, so nothing is read: a send alone is no reading.
    if (deviceAddress == kBroadcastAddress)
        return false;
    if (!ReceiveDataReply(tableLength[table]))
        return false;
    StoreTable(table);
    return true;
}

bool WriteTable(int table)
{
    if (!IsTableNumber(table))
        return false;
    tableLength = TableLengths;
    tableLength[table] -= kTableCatalogue[table].writeCut;
    functionCode = kFcSendData;
    lengthByte = static_cast<std::uint8_t>(tableLength[table] + kLeHeader + kTableRequestData);
    BuildDataHeader();
    PutTableRequest(kReqWriteTable, kTableCatalogue[table].writeNumber, tableLength[table]);
    PackTable(table);
    SealRequest();
    // A failed write draws no acknowledgement, so the reads below fail by count.
    SendRequest();
    return ReceiveShortReply();
}

bool ReadMeasurement()
{
    SendCodeRequest(kReqMeasurement);
    // Nobody answers a broadcast: the old value would be taken for a new one.
    if (deviceAddress == kBroadcastAddress)
        return false;
    if (!ReceiveDataReply(kMeasurementData))
        return false;
    measuredValue = GetFloat(rxFrame.data() + kSd2Data);
    outputStatus = rxFrame[kSd2Data + 4];
    return true;
}

bool ReadDeviceType()
{
    return ReadText(kReqDeviceType, deviceTypeText);
}
bool ReadDeviceVersion()
{
    return ReadText(kReqVersion, deviceVersionText);
}

void ResetState()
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

} // namespace DeviceProtocol
