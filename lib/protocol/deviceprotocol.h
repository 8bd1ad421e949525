#pragma once

// Telegram layer and parameter tables of the instrument bus: module state and free functions.
// Plain C++ without Qt; the line is reached only through the installed LinePort.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lineport.h"

namespace DeviceProtocol
{

// ---- the line ----
// The port window installs its serial port at start-up; nullptr means no line (every exchange fails).
void InstallLine(LinePort* line);
LinePort* InstalledLine();

// Hooks the windows install; without them the messages are dropped and nothing is traced.
using MessageSink = std::function<void(const std::string& text, const std::string& caption)>;
void SetErrorMessageSink(MessageSink sink); // error box without owner window (UTF-8 texts)
using FrameTrace = std::function<void(bool transmitted, const std::uint8_t* bytes, std::size_t count)>;
void SetFrameTrace(FrameTrace trace); // every frame sent; every read, also one that brought nothing
bool FrameTraceInstalled();
// The wait before a text request goes again; without a hook the thread sleeps.
using Pause = std::function<void(std::chrono::milliseconds)>;
void SetPause(Pause pause);

// ---- addresses and frames (all zero at start) ----
inline constexpr std::uint8_t kBroadcastAddress = 127;

extern std::uint8_t deviceAddress;  // DA: the instrument that requests go to
extern std::uint8_t stationAddress; // SA: the PC's own bus address
extern std::uint8_t functionCode;   // FC of the request being built
extern std::uint8_t lengthByte;     // LE of the SD2 request being built (3 + data length)
extern std::array<std::uint8_t, 256> txFrame;
extern std::array<std::uint8_t, 256> rxFrame;
extern std::uint32_t rxCount; // bytes that the last read brought into rxFrame

void SetDeviceAddress(std::uint8_t address);
void SetStationAddress(std::uint8_t address);
std::uint8_t GetDeviceAddress();

bool CheckLink();

// Steps of the device operations, public so that tests and the fuzz target reach them.
void BuildDataHeader();
std::uint8_t FrameCheckSum();
bool SendRequest();
bool SendShortRequest();
bool ReceiveDataReply(int dataBytes);
bool ReceiveShortReply();
bool ReceiveTextReply();
bool IsValidDataReply();  // checks the SD2 reply in rxFrame (rxCount bytes of it are this reply's)
bool IsValidShortReply(); // checks the SD1 reply in rxFrame

// Which check refused a reply, in the order the checks run. A check never looks past rxCount: a
// position the reply did not bring is Truncated. Only deviceAddress may answer the request in
// txFrame: on a bus where a reply can come late, a frame from another station belongs to an
// earlier request.
enum class ReplyCheck {
    Valid,
    Truncated,         // a position the check needs lies beyond the bytes this reply brought
    NoStartDelimiter,  // position 0 is not 0x68 (SD2) / 0x10 (SD1)
    LengthMismatch,    // SD2: the two LE bytes differ, or the frame they give is not the whole reply
    WrongFunctionCode, // SD2: FC is not 0x08
    Refused,           // SD1: FC is not 0x00
    LengthTooSmall,    // SD2: LE below 3 leaves no room for DA, SA and FC
    NoEndDelimiter,    // the end byte is not 0x16
    BadChecksum,       // the FCS does not match
    WrongSource,       // a sound frame, but from another station than the one asked (a late reply)
};
ReplyCheck CheckDataReply();
ReplyCheck CheckShortReply();
// The same checks on any bytes, as they stand (the monitor runs them on what it saw); the source
// address is checked only where one is given.
inline constexpr int kAnySource = -1;
ReplyCheck CheckDataFrame(std::span<const std::uint8_t> reply, int source = kAnySource);
ReplyCheck CheckShortFrame(std::span<const std::uint8_t> reply, int source = kAnySource);

// ---- parameter tables ----
inline constexpr std::array<std::uint8_t, 11> TableLengths = {0, 15, 12, 6, 1, 2, 16, 10, 16, 14, 19};
extern std::array<std::uint8_t, 11> tableLength;

// The table cache; one set of fields serves tables 1 and 10.
extern float alarm1, alarm2, hysteresis1, hysteresis2;
extern std::uint8_t out1Mode, out2Mode, faultOutputs;
extern float rangeStart, rangeEnd, offset;
extern std::uint8_t sensorType, compensation, decimalPoint, filter;
extern std::uint16_t password;
extern std::uint8_t addressParameter;
extern std::uint16_t table5Word;
extern std::array<std::uint16_t, 8> table6Words;
extern std::array<std::uint16_t, 5> table7Words;
extern std::array<std::uint16_t, 8> table8Words;
extern std::array<std::uint16_t, 7> table9Words;

// Results of the last successful requests.
extern float measuredValue;
extern std::uint8_t outputStatus; // bit 0 relay 1, bit 1 relay 2 (set = on)
extern std::array<char, 250> deviceTypeText;
extern std::array<char, 250> deviceVersionText;

bool ReadTable(int table);
bool WriteTable(int table);
bool ReadMeasurement();
bool ReadDeviceType();
bool ReadDeviceVersion();

void StoreTable(int table);
int PackTable(int table);

// Puts every field back to its start value (for tests; the program never needs it). The installed
// line and hooks stay.
void ResetState();

} // namespace DeviceProtocol
