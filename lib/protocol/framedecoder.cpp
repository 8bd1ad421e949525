/*
 * Turns telegrams of the instrument bus into one-line Czech descriptions, each with a mark for
 * what went wrong. Decode keeps the last transmitted frame; Request words it, and Reply judges
 * received bytes against it. Both go through Expect, which derives from the request bytes the kind
 * of reply, its length and the codes needed to word it. Bytes received before any recognised
 * request are judged by their own start byte and frame checks alone. Since the meaning of a reply
 * hangs on the stored request, frames have to reach a Decoder in the order they crossed the line.
 */
#include "framedecoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>

#include "deviceprotocol.h"
#include "frames.h"

namespace FrameDecoder
{

using namespace Frames;
using ReplyCheck = DeviceProtocol::ReplyCheck;

namespace
{

// What the request before a reply makes of it.
enum class Awaits {
    Nothing,     // no request seen, or one that is not ours
    Acknowledge, // SD1, 6 bytes
    Data,        // SD2 with a fixed count of data bytes
    Text,        // SD2 whose length the request does not fix
};

// Worked out afresh from the request bytes on each call, never stored in the Decoder.
struct Expectation {
    Awaits awaits = Awaits::Nothing;
    int length = 0; // bytes in all, for Acknowledge and Data
    std::uint8_t code = 0;
    std::uint8_t table = 0;
};

std::string Number(int value)
{
    return std::to_string(value);
}

std::string HexByte(std::uint8_t value)
{
    // Room for two digits and the terminating null: 0x0A gives "0A".
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string Sd1Header(std::span<const std::uint8_t> frame)
{
    return "SD1 DA " + Number(frame[kSd1Da]) + " SA " + Number(frame[kSd1Sa]) + " FC " +
           HexByte(frame[kSd1Fc]);
}

std::string Sd2Header(std::span<const std::uint8_t> frame)
{
    return "SD2 DA " + Number(frame[kSd2Da]) + " SA " + Number(frame[kSd2Sa]) + " FC " +
           HexByte(frame[kSd2Fc]);
}

// The header of whatever frame the bytes begin, as far as they carry one.
std::string Header(std::span<const std::uint8_t> bytes)
{
    // Four bytes suffice for DA, SA and FC, so a reply cut short can still show its header; with
    // fewer the result is empty, which callers take as no header.
    if (bytes.size() > kSd1Fc && bytes[0] == kSd1)
        return Sd1Header(bytes);
    if (bytes.size() > kSd2Fc && bytes[0] == kSd2)
        return Sd2Header(bytes);
    return {};
}

// Sorts a request by delimiter, then function code, then first data byte. What it does not
// recognise comes back as Awaits::Nothing, which leaves Reply with the frame's own checks.
Expectation Expect(std::span<const std::uint8_t> request)
{
    if (request.size() == kSd1Length && request[0] == kSd1)
        return {Awaits::Acknowledge, kSd1Length};
    // Past this point the function code and the first data byte can be read.
    if (request.size() <= kSd2Data || request[0] != kSd2)
        return {};
    const std::uint8_t code = request[kSd2Data];
    // A write is answered by a bare SD1 frame; the code goes along so that Request can tell a
    // table write.
    if (request[kSd2Fc] == kFcSendData)
        return {Awaits::Acknowledge, kSd1Length, code};
    if (request[kSd2Fc] != kFcRequestData)
        return {};
    switch (code) {
    case kReqMeasurement:
        return {Awaits::Data, kMeasurementData + kDataReplyExtra, code};
    case kReqReadTable:
        // Table number and length are bytes 8 and 9, so the request needs at least 10 bytes.
        if (request.size() <= kSd2Data + 2u)
            return {};
        // A request for 20 table bytes expects a reply of 20 + 9 = 29 bytes.
        return {Awaits::Data, request[kSd2Data + 2] + kDataReplyExtra, code, request[kSd2Data + 1]};
    case kReqDeviceType:
    case kReqVersion:
        // The length stays 0 because Reply takes it from the LE byte of the answer.
        return {Awaits::Text, 0, code};
    default:
        return {};
    }
}

const char* Reason(ReplyCheck check)
{
    switch (check) {
    case ReplyCheck::Valid:
        return "";
    case ReplyCheck::Truncated:
        return "rámec neúplný";
    case ReplyCheck::NoStartDelimiter:
        return "chybný počáteční znak";
    case ReplyCheck::LengthMismatch:
        return "délky LE nesouhlasí";
    case ReplyCheck::WrongFunctionCode:
        return "neočekávaný kód funkce";
    case ReplyCheck::Refused:
        return "přístroj odmítl";
    case ReplyCheck::LengthTooSmall:
        return "LE menší než 3";
    case ReplyCheck::NoEndDelimiter:
        return "chybný koncový znak";
    case ReplyCheck::BadChecksum:
        return "chybný kontrolní součet";
    case ReplyCheck::WrongSource:
        return "odpověď jiné stanice";
    case ReplyCheck::WrongLength: // an exchange's verdict on a count; the frame checks never give it
        break;
    }
    return "";
}

Decoded Marked(Mark mark, const std::string& reason, std::span<const std::uint8_t> bytes)
{
    // A reply of two bytes carries no header, so its line ends after the reason.
    const std::string header = Header(bytes);
    return {mark, "!! " + reason + (header.empty() ? "" : " | " + header)};
}

// Printable ASCII as it is; anything else as \xNN, so that the line stays one line of text.
std::string Quoted(std::span<const std::uint8_t> text)
{
    std::string quoted = "\"";
    for (const std::uint8_t byte : text) {
        // The quote and the backslash are escaped too, so a backslash in the result can only begin
        // an escape.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\')
            quoted += static_cast<char>(byte);
        else
            quoted += "\\x" + HexByte(byte);
    }
    return quoted + "\"";
}

} // namespace

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string hex;
    hex.reserve(bytes.size() * 3);
    for (const std::uint8_t byte : bytes) {
        if (!hex.empty())
            hex += ' ';
        hex += HexByte(byte);
    }
    return hex;
}

Decoded Decoder::Decode(bool transmitted, std::span<const std::uint8_t> bytes)
{
    if (!transmitted)
        return Reply(bytes);
    // Longer frames are cut to the array's 256 bytes; Expect reads nothing past byte 9, so the cut
    // does not change what it finds.
    requestLength = std::min(bytes.size(), request.size());
    std::copy_n(bytes.begin(), requestLength, request.begin());
    return Request(bytes);
}

Decoded Decoder::Request(std::span<const std::uint8_t> bytes) const
{
    const Expectation expected = Expect(bytes);
    const std::string header = Header(bytes);
    if (header.empty())
        return {Mark::None, "neznámý rámec"};
    // A non-empty header proves at least four bytes for SD1 and seven for SD2, so the function
    // code may be read here and below.
    if (bytes[0] == kSd1)
        return {Mark::None, header + (bytes[kSd1Fc] == kFcRequestStatus ? ": stav stanice" : "")};
    if (bytes[kSd2Fc] == kFcSendData && bytes.size() > kSd2Data + 2u && expected.code == kReqWriteTable)
        return {Mark::None, header + ": zápis tabulky " + Number(bytes[kSd2Data + 1]) + ", " +
                                Number(bytes[kSd2Data + 2]) + " B"};
    switch (expected.code) {
    case kReqMeasurement:
        return {Mark::None, header + ": měřená hodnota"};
    case kReqReadTable:
        // Taking the 9 framing bytes off again gives the length the request asked for: 29 - 9 =
        // 20.
        return {Mark::None, header + ": čtení tabulky " + Number(expected.table) + ", " +
                                Number(expected.length - kDataReplyExtra) + " B"};
    case kReqDeviceType:
        return {Mark::None, header + ": typ přístroje"};
    case kReqVersion:
        return {Mark::None, header + ": verze přístroje"};
    default:
        return {Mark::None, header};
    }
}

// Counts bytes before it checks contents, so that a reply that broke off is marked Short with its
// counts and not as a failed check.
Decoded Decoder::Reply(std::span<const std::uint8_t> bytes) const
{
    if (bytes.empty())
        return {Mark::TimeOut, "!! bez odpovědi"};
    // The array may still hold the tail of an earlier, longer request; only the first
    // requestLength bytes belong to the last one.
    const std::span<const std::uint8_t> asked = std::span(request).first(requestLength);
    // Any result but Nothing also proves that the request is long enough to read its destination
    // address below.
    const Expectation expected = Expect(asked);
    // The answer comes from the station asked; a sound frame from another is no answer (it is a
    // late reply to an earlier request), as the telegram layer has it.
    const int station = expected.awaits == Awaits::Nothing ? DeviceProtocol::kAnySource
                        : asked[0] == kSd1                 ? asked[kSd1Da]
                                                           : asked[kSd2Da];
    const auto shortOf = [&bytes](std::size_t length) {
        return "krátká odpověď, " + Number(static_cast<int>(bytes.size())) + " z " +
               Number(static_cast<int>(length)) + " B";
    };

    if (expected.awaits == Awaits::Acknowledge) {
        if (bytes.size() < kSd1Length)
            return Marked(Mark::Short, shortOf(kSd1Length), bytes);
        const ReplyCheck check = DeviceProtocol::CheckShortFrame(bytes, station);
        if (check != ReplyCheck::Valid)
            return Marked(Mark::FailedCheck, Reason(check), bytes);
        return {Mark::None, Sd1Header(bytes) + ": potvrzení"};
    }

    // A measurement needs 5 + 9 = 14 bytes; surplus bytes are dealt with after the frame check.
    if (expected.awaits == Awaits::Data && bytes.size() < static_cast<std::size_t>(expected.length))
        return Marked(Mark::Short, shortOf(static_cast<std::size_t>(expected.length)), bytes);
    if (expected.awaits == Awaits::Text) {
        // Without the LE byte the full length is unknown, so the message gives only the count
        // received.
        if (bytes.size() <= kSd2Le)
            return Marked(Mark::Short, "krátká odpověď, " + Number(static_cast<int>(bytes.size())) + " B",
                          bytes);
        // LE 23 means 23 + 6 = 29 bytes in all, 20 of them text.
        const std::size_t length = bytes[kSd2Le] + static_cast<std::size_t>(kSd2Overhead);
        if (bytes.size() < length)
            return Marked(Mark::Short, shortOf(length), bytes);
        if (bytes.size() > length || bytes[kSd2Le] > kMaxTextLe)
            return Marked(Mark::FailedCheck, "délka nesouhlasí s LE", bytes);
    }
    // With no request to go by, the start byte alone decides between the SD1 and SD2 checks.
    if (expected.awaits == Awaits::Nothing && !bytes.empty() && bytes[0] == kSd1) {
        const ReplyCheck check = DeviceProtocol::CheckShortFrame(bytes);
        if (check != ReplyCheck::Valid)
            return Marked(bytes.size() < kSd1Length ? Mark::Short : Mark::FailedCheck, Reason(check), bytes);
        return {Mark::None, Sd1Header(bytes)};
    }

    const ReplyCheck check = DeviceProtocol::CheckDataFrame(bytes, station);
    // After a recognised request the byte count has already been met, so Truncated here means that
    // LE disagrees with it: a failed check, not a short reply.
    if (check != ReplyCheck::Valid)
        return Marked(check == ReplyCheck::Truncated && expected.awaits == Awaits::Nothing
                          ? Mark::Short
                          : Mark::FailedCheck,
                      Reason(check), bytes);
    // A sound frame of another length than the request asks for is no answer to it either.
    if (expected.awaits == Awaits::Data && bytes.size() != static_cast<std::size_t>(expected.length))
        return Marked(Mark::FailedCheck, "délka nesouhlasí s LE", bytes);
    // LE also counts DA, SA and FC; the subtraction relies on the frame check having passed.
    const std::span<const std::uint8_t> data = bytes.subspan(kSd2Data, bytes[kSd2Le] - kLeHeader);
    const std::string header = Sd2Header(bytes);
    // Without a request the code is 0, which equals kReqDeviceType; 0xFF leads to the default
    // branch instead.
    switch (expected.awaits == Awaits::Nothing ? 0xFF : expected.code) {
    case kReqMeasurement: {
        // The float takes bytes 0 to 3 and the relay bits byte 4, so fewer than five cannot be
        // read as a measurement.
        if (data.size() < kMeasurementData)
            return {Mark::None, header + ": " + Number(static_cast<int>(data.size())) + " B dat"};
        // The float comes highest byte first: 41 BC 00 00 becomes 0x41BC0000, which is 23.5.
        const auto bits = static_cast<std::uint32_t>(data[0]) << 24 |
                          static_cast<std::uint32_t>(data[1]) << 16 |
                          static_cast<std::uint32_t>(data[2]) << 8 | data[3];
        char value[32];
        // Gives the shortest text that reads back as the same float. No terminating null is
        // written, so end has to bound every later use.
        const auto end = std::to_chars(value, value + sizeof value, std::bit_cast<float>(bits)).ptr;
        std::replace(value, end, '.', decimalMark);
        // A status byte of 0x02 shows relay 1 as "vyp" and relay 2 as "zap".
        const auto relay = [&data](std::uint8_t bit) { return (data[4] & bit) != 0 ? "zap" : "vyp"; };
        return {Mark::None, header + ": hodnota " + std::string(value, end) + ", relé 1 " + relay(0x01) +
                                ", relé 2 " + relay(0x02)};
    }
    case kReqReadTable:
        return {Mark::None, header + ": tabulka " + Number(expected.table) + ": " + Hex(data)};
    case kReqDeviceType:
    case kReqVersion:
        return {Mark::None, header + ": text " + Quoted(data)};
    default:
        return {Mark::None, header + ": " + Number(static_cast<int>(data.size())) + " B dat"};
    }
}

} // namespace FrameDecoder
