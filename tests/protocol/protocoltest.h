/*
 * Puts the protocol layer into a known state before each test and turns what it does into values a
 * test can compare. SetUp fills the cache with marker values, connects the fake line, and sends
 * pauses into the line's log and error messages into a list. A test then queues replies, runs an
 * exchange and checks Sent(), line.log or a Snapshot taken earlier. Since the fixture derives from
 * OpenProtocol, tests call the opened steps directly and pass *this to Snapshot::Capture.
 */
#pragma once

// What the protocol tests share: a snapshot of every result field, hex helpers and a fixture that
// is the layer itself, on the scripted line, with device address 5 and station address 0.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "deviceprotocol.h"
#include "fakeline.h"
#include "openprotocol.h"

// Everything an exchange may change: the table cache, the measured value and the texts.
struct Snapshot {
    float alarm1, alarm2, hysteresis1, hysteresis2;
    std::uint8_t out1Mode, out2Mode, faultOutputs;
    float rangeStart, rangeEnd, offset;
    std::uint8_t sensorType, compensation, decimalPoint, filter;
    std::uint16_t password;
    std::uint8_t addressParameter;
    std::uint16_t table5Word;
    std::array<std::uint16_t, 8> table6Words;
    std::array<std::uint16_t, 5> table7Words;
    std::array<std::uint16_t, 8> table8Words;
    std::array<std::uint16_t, 7> table9Words;
    float measuredValue;
    std::uint8_t outputStatus;
    std::array<char, 250> deviceTypeText;
    std::array<char, 250> deviceVersionText;

    // Compares member by member, the text arrays over all 250 bytes, so a leftover after the
    // terminating zero counts as a difference.
    bool operator==(const Snapshot&) const = default;

    static Snapshot Capture(const DeviceProtocol& dp)
    {
        // Values are matched to fields by position: keep this list in the order of the
        // declarations above, and extend both together with PrintTo and FillOldCache.
        return {
            dp.alarm1,           dp.alarm2,        dp.hysteresis1,  dp.hysteresis2,    dp.out1Mode,
            dp.out2Mode,         dp.faultOutputs,  dp.rangeStart,   dp.rangeEnd,       dp.offset,
            dp.sensorType,       dp.compensation,  dp.decimalPoint, dp.filter,         dp.password,
            dp.addressParameter, dp.table5Word,    dp.table6Words,  dp.table7Words,    dp.table8Words,
            dp.table9Words,      dp.measuredValue, dp.outputStatus, dp.deviceTypeText, dp.deviceVersionText};
    }
};

template <std::size_t N>
void PrintWords(std::ostream* os, const char* name, const std::array<std::uint16_t, N>& w)
{
    *os << ' ' << name << '=';
    // The stream goes back to decimal after each word, or the numbers PrintTo writes next would
    // come out in hex.
    for (auto word : w)
        *os << std::hex << word << ',' << std::dec;
}

// GoogleTest finds this by argument type when a comparison fails. The unary plus prints byte
// fields as numbers instead of characters. Texts stop at their first zero, so two unequal
// snapshots can print alike.
inline void PrintTo(const Snapshot& s, std::ostream* os)
{
    *os << "{alarm " << s.alarm1 << '/' << s.alarm2 << " hyst " << s.hysteresis1 << '/' << s.hysteresis2
        << " modes " << +s.out1Mode << '/' << +s.out2Mode << '/' << +s.faultOutputs << " range "
        << s.rangeStart << ".." << s.rangeEnd << " offset " << s.offset << " t3 " << +s.sensorType << '/'
        << +s.compensation << '/' << +s.decimalPoint << '/' << +s.filter << '/' << s.password << " addr "
        << +s.addressParameter << " t5 " << s.table5Word;
    PrintWords(os, "t6", s.table6Words);
    PrintWords(os, "t7", s.table7Words);
    PrintWords(os, "t8", s.table8Words);
    PrintWords(os, "t9", s.table9Words);
    *os << " value " << s.measuredValue << " status " << +s.outputStatus << " type \""
        << s.deviceTypeText.data() << "\" version \"" << s.deviceVersionText.data() << "\"}";
}

inline std::string ToHex(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    // Two digits and the terminating zero need three of these.
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += (i ? " " : "") + std::string(digits);
    }
    return text;
}

inline std::string ToHex(const Bytes& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

// An SD2 reply from the instrument (DA 0, SA 5, FC 0x08) carrying data.
inline std::string DataReply(const Bytes& data)
{
    Bytes frame = {0x68, 0, 0, 0x68, 0x00, 0x05, 0x08};
    frame.insert(frame.end(), data.begin(), data.end());
    // The length, sent twice, counts the three address and function bytes plus the data: 5 data
    // bytes give 08 08.
    frame[1] = frame[2] = static_cast<std::uint8_t>(data.size() + 3);
    unsigned sum = 0;
    // The checksum starts at the destination address and keeps the low byte of the sum: 00 05 08
    // 41 20 00 00 01 gives 6F.
    for (std::size_t i = 4; i < frame.size(); ++i)
        sum += frame[i];
    frame.push_back(static_cast<std::uint8_t>(sum));
    frame.push_back(0x16);
    return ToHex(frame);
}

inline Bytes TextPattern(int count)
{
    Bytes text;
    for (int i = 0; i < count; ++i)
        text.push_back(static_cast<std::uint8_t>('A' + i % 26));
    return text;
}

// Takes at most 250 bytes, since the copy is not bounded here. Clearing first removes the tail of
// a longer old text, which Snapshot would otherwise see.
inline void SetText(std::array<char, 250>& text, const Bytes& bytes)
{
    text.fill(0);
    std::memcpy(text.data(), bytes.data(), bytes.size());
}

inline void SetText(std::array<char, 250>& text, const char* value)
{
    SetText(text, Bytes(value, value + std::strlen(value)));
}

// Distinct, non-zero values in every field, so that a field an exchange must not touch shows it.
inline void FillOldCache(DeviceProtocol& p)
{
    p.alarm1 = -1.5f, p.alarm2 = -2.5f, p.hysteresis1 = -3.5f, p.hysteresis2 = -4.5f;
    p.out1Mode = 0xE1, p.out2Mode = 0xE2, p.faultOutputs = 0xE3;
    p.rangeStart = -5.5f, p.rangeEnd = -6.5f, p.offset = -7.5f;
    p.sensorType = 0xE4, p.compensation = 0xE5, p.decimalPoint = 0xE6, p.filter = 0xE7;
    p.password = 0xE8E9, p.addressParameter = 0xEA, p.table5Word = 0xEBEC;
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte tells the table and the low byte the index, so a stray word in a failure
        // message shows its origin: 0x6103 is table6Words[3].
        p.table6Words[i] = static_cast<std::uint16_t>(0x6100 + i);
        p.table8Words[i] = static_cast<std::uint16_t>(0x8100 + i);
    }
    for (std::size_t i = 0; i < 5; ++i)
        p.table7Words[i] = static_cast<std::uint16_t>(0x7100 + i);
    for (std::size_t i = 0; i < 7; ++i)
        p.table9Words[i] = static_cast<std::uint16_t>(0x9100 + i);
    p.measuredValue = -8.5f, p.outputStatus = 0xEF;
    SetText(p.deviceTypeText, "OLD TYPE TEXT");
    SetText(p.deviceVersionText, "OLD VERSION TEXT");
}

class ProtocolTest : public testing::Test, public OpenProtocol
{
protected:
    void SetUp() override
    {
        FillOldCache(*this);
        InstallLine(&line);
        SetDeviceAddress(5);
        SetStationAddress(0);
        // Pauses are logged instead of slept, in order with the reads and writes: 20 ms becomes
        // "P20".
        SetPause([this](std::chrono::milliseconds wait) { line.Note("P" + std::to_string(wait.count())); });
        // The sink gets the text first and the caption second; the stored message has the caption
        // in front.
        SetErrorMessageSink([this](const std::string& text, const std::string& caption) {
            messages.push_back(caption + ": " + text);
        });
    }

    std::vector<std::string> Sent() const
    {
        std::vector<std::string> sent;
        for (const Bytes& frame : line.writes)
            sent.push_back(ToHex(frame));
        return sent;
    }

    FakeLine line;
    std::vector<std::string> messages;
};
