#pragma once

// Wire constants of the instrument bus: delimiters, function codes, byte positions, request codes and
// the catalogue of parameter tables. Everything the telegram layer puts on or takes off the wire.

#include <array>
#include <chrono>
#include <cstdint>

namespace Frames
{

// ---- delimiters ----
inline constexpr std::uint8_t kSd1 = 0x10; // SD1: fixed length, no data
inline constexpr std::uint8_t kSd2 = 0x68; // SD2: variable length
inline constexpr std::uint8_t kEnd = 0x16; // ED: end of every frame

// ---- function codes (frame-count bit always set, never alternated) ----
inline constexpr std::uint8_t kFcRequestData = 0x6C;   // SRD low: send and request data (all reads)
inline constexpr std::uint8_t kFcSendData = 0x63;      // SDA low: send data with acknowledge (table write)
inline constexpr std::uint8_t kFcRequestStatus = 0x69; // request FDL status (link check)
inline constexpr std::uint8_t kFcDataReply = 0x08;     // reply carrying data, low priority
inline constexpr std::uint8_t kFcAcknowledge = 0x00;   // positive acknowledgement; anything else refuses

// ---- SD2 frame: 68 LE LE 68 DA SA FC data.. FCS 16, LE + 6 bytes in all ----
inline constexpr int kSd2Le = 1;          // LE: bytes from DA through the last data byte
inline constexpr int kSd2LeRepeat = 2;    // LE again
inline constexpr int kSd2Repeat = 3;      // second 0x68 (never examined in a reply)
inline constexpr int kSd2Da = 4;          // destination address; the FCS covers from here
inline constexpr int kSd2Sa = 5;          // source address
inline constexpr int kSd2Fc = 6;          // function code
inline constexpr int kSd2Data = 7;        // first data byte
inline constexpr int kSd2Overhead = 6;    // frame length = LE + 6
inline constexpr int kLeHeader = 3;       // DA, SA and FC count into LE
inline constexpr int kDataReplyExtra = 9; // a reply of n data bytes is n + 9 bytes long

// ---- SD1 frame: 10 DA SA FC FCS 16 ----
inline constexpr int kSd1Da = 1;
inline constexpr int kSd1Sa = 2;
inline constexpr int kSd1Fc = 3;
inline constexpr int kSd1Fcs = 4; // (DA + SA + FC) mod 256
inline constexpr int kSd1End = 5;
inline constexpr int kSd1Length = 6;

// ---- reads ----
inline constexpr int kTextReadLength = 255; // type and version texts: the gap time-out ends the read
inline constexpr int kMaxTextLe = 127;      // a longer text reply is never accepted (124 text bytes)
inline constexpr std::chrono::milliseconds kTextResendPause{10}; // before a text request goes again

// ---- request codes: the first data byte of every request ----
inline constexpr std::uint8_t kReqDeviceType = 0;  // device type text
inline constexpr std::uint8_t kReqReadTable = 1;   // 1, table, length, 0
inline constexpr std::uint8_t kReqWriteTable = 2;  // 2, table, length, 0, data..
inline constexpr std::uint8_t kReqMeasurement = 3; // float value + status byte
inline constexpr std::uint8_t kReqVersion = 4;     // software version text
inline constexpr int kTableRequestData = 4;        // code, table number, length, 0
inline constexpr int kMeasurementData = 5;         // float, status byte

// ---- parameter tables ----
inline constexpr int kFirstTable = 1;
inline constexpr int kLastTable = 10;

struct TableEntry {
    std::uint8_t readNumber;  // table number sent when reading
    std::uint8_t writeNumber; // table number sent when writing
    std::uint8_t writeCut;    // bytes fewer written than read
};

// Read lengths are DeviceProtocol::TableLengths; the field layouts stand beside the cache.
inline constexpr std::array<TableEntry, 11> kTableCatalogue = {{
    {0, 0, 0}, // 0: no table
    {1, 1, 0}, // 1: alarm1, alarm2, hysteresis1, out1Mode, out2Mode, faultOutputs
    {2, 2, 0}, // 2: rangeStart, rangeEnd, offset
    {3, 3, 0}, // 3: sensorType, compensation, decimalPoint, filter, password
    {4, 4, 0}, // 4: addressParameter
    {5, 5, 0}, // 5: one word
    {6, 6, 0}, // 6: 8 words
    {6, 7, 0}, // 7: 5 words, read under number 6
    {6, 8, 4}, // 8: 8 words read under number 6, only the first 6 written
    {6, 9, 0}, // 9: 7 words, read under number 6
    {1, 1, 0}, // 10: table 1 plus hysteresis2, read and written under number 1
}};

} // namespace Frames
