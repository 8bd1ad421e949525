#pragma once

// Telegram layer and parameter tables of the instrument bus: one object per serial line, holding the
// line's addresses, frames, table cache and last results. Plain C++ without Qt and without shared
// state, so that two lines can be served side by side, each on a thread of its own; the line is
// reached only through the installed LinePort.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lineport.h"

// The table cache of a line: one set of fields serves tables 1 and 10. A plain value, so that a copy
// of it can go from the line's thread to the windows.
struct TableCache {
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
};

class DeviceProtocol : public TableCache
{
public:
    DeviceProtocol() = default;
    // The layer holds its line and hooks: a copy would talk through the same port from elsewhere.
    DeviceProtocol(const DeviceProtocol&) = delete;
    DeviceProtocol& operator=(const DeviceProtocol&) = delete;
    // ---- the line ----
    // The owner of the serial port installs it; nullptr means no line (every exchange fails).
    void InstallLine(LinePort* line);
    LinePort* InstalledLine() const;

    // Hooks the owner installs; without them the messages are dropped and nothing is traced.
    using MessageSink = std::function<void(const std::string& text, const std::string& caption)>;
    void SetErrorMessageSink(MessageSink sink); // error box without owner window (UTF-8 texts)
    using FrameTrace = std::function<void(bool transmitted, const std::uint8_t* bytes, std::size_t count)>;
    void SetFrameTrace(FrameTrace trace); // every frame sent; every read, also one that brought nothing
    bool FrameTraceInstalled() const;
    // The wait before a text request goes again; without a hook the thread sleeps.
    using Pause = std::function<void(std::chrono::milliseconds)>;
    void SetPause(Pause pause);

    // ---- addresses ----
    static constexpr std::uint8_t kBroadcastAddress = 127;

    // The pauses that the instrument needs between two requests; every caller that asks it for more
    // than one thing in a row keeps them.
    static constexpr std::chrono::milliseconds kPauseBetweenTexts{20};   // type text, then version text
    static constexpr std::chrono::milliseconds kPauseBetweenReads{50};   // table reads of one page or file
    static constexpr std::chrono::milliseconds kPauseBetweenWrites{100}; // two table writes

    void SetDeviceAddress(std::uint8_t address);
    void SetStationAddress(std::uint8_t address);
    std::uint8_t GetDeviceAddress() const;
    std::uint8_t GetStationAddress() const;

    // Which check refused a reply, in the order the checks run. A check never looks past the bytes
    // the reply brought: a position the reply did not bring is Truncated. Only deviceAddress may
    // answer the request sent: on a bus where a reply can come late, a frame from another station
    // belongs to an earlier request.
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
        WrongLength,       // a sound frame, but not of the length the exchange waits for
    };
    // Why an exchange failed, as the operation reports it.
    enum class Failure : std::uint8_t {
        None,     // the exchange succeeded
        NoReply,  // no attempt brought a single byte
        BadReply, // bytes came, but no reply passed its checks; `check` tells which refused the last
        LineGone, // nothing came and the line refused to write or read (no port, device gone)
    };
    struct Outcome {
        Failure failure = Failure::None;
        ReplyCheck check = ReplyCheck::Valid; // with BadReply: what refused the last reply that came
        operator bool() const { return failure == Failure::None; } // NOLINT: read as the old true / false
    };

    Outcome CheckLink();

    // The checks on any bytes, as they stand (the monitor runs them on what it saw); the source
    // address is checked only where one is given.
    static constexpr int kAnySource = -1;
    static ReplyCheck CheckDataFrame(std::span<const std::uint8_t> reply, int source = kAnySource);
    static ReplyCheck CheckShortFrame(std::span<const std::uint8_t> reply, int source = kAnySource);

    // ---- parameter tables ----
    static constexpr std::array<std::uint8_t, 11> TableLengths = {0, 15, 12, 6, 1, 2, 16, 10, 16, 14, 19};

    // Results of the last successful requests.
    float measuredValue = 0;
    std::uint8_t outputStatus = 0; // bit 0 relay 1, bit 1 relay 2 (set = on)
    std::array<char, 250> deviceTypeText{};
    std::array<char, 250> deviceVersionText{};

    // A table's cache fields as the data bytes a write of it sends (returns their count), and data bytes
    // of a table back into its cache as a read's reply brings them (as many fields as they fill). Both
    // report a table number outside 1..10 as the table write and read do.
    static constexpr int kMaxTableBytes = 19;
    int EncodeTable(int table, std::span<std::uint8_t, kMaxTableBytes> data);
    void DecodeTable(int table, std::span<const std::uint8_t> data);

    Outcome ReadTable(int table);
    Outcome WriteTable(int table);
    Outcome ReadMeasurement();
    Outcome ReadDeviceType();
    Outcome ReadDeviceVersion();

    // Puts every field back to its start value (for tests; the program never needs it). The installed
    // line and hooks stay.
    void ResetState();

protected:
    // Steps of the device operations and the frames they work on: the layer's own, open to the tests
    // and the fuzz target through a derived class, never to the program.
    void BuildDataHeader();
    std::uint8_t FrameCheckSum() const;
    bool SendRequest();
    bool SendShortRequest();
    bool ReceiveDataReply(int dataBytes);
    bool ReceiveShortReply();
    bool ReceiveTextReply();
    bool IsValidDataReply() const;  // checks the SD2 reply in rxFrame (rxCount bytes of it are this reply's)
    bool IsValidShortReply() const; // checks the SD1 reply in rxFrame
    ReplyCheck CheckDataReply() const;
    ReplyCheck CheckShortReply() const;
    void StoreTable(int table);
    int PackTable(int table);

    std::uint8_t deviceAddress = 0;  // DA: the instrument that requests go to
    std::uint8_t stationAddress = 0; // SA: the PC's own bus address
    std::uint8_t functionCode = 0;   // FC of the request being built
    std::uint8_t lengthByte = 0;     // LE of the SD2 request being built (3 + data length)
    std::array<std::uint8_t, 256> txFrame{};
    std::array<std::uint8_t, 256> rxFrame{};
    std::uint32_t rxCount = 0; // bytes that the last read brought into rxFrame
    std::array<std::uint8_t, 11> tableLength{};

private:
    bool Write(int count);
    void Read(int count);
    std::span<const std::uint8_t> Received() const;
    bool Brought(int position) const;
    template <class CountMatches, class Check>
    bool ReceiveWithRetry(int readLength, CountMatches countMatches, Check check, bool pauseBeforeResend);
    void SealRequest();
    bool SendCodeRequest(std::uint8_t code);
    void PutTableRequest(std::uint8_t code, std::uint8_t number, std::uint8_t length);
    Outcome ReadText(std::uint8_t code, std::array<char, 250>& text);
    void ShowError(const char* text, const char* caption) const;
    void Trace(bool transmitted, const std::uint8_t* bytes, std::size_t count) const;

    // What the reads of the running operation met, for its outcome.
    struct Attempts {
        bool lineRefused = false;
        bool bytesCame = false;
        ReplyCheck lastCheck = ReplyCheck::Valid;
    };
    Outcome Finish(bool succeeded) const;

    Attempts attempts;
    LinePort* installedLine = nullptr;
    MessageSink errorMessageSink;
    FrameTrace frameTrace;
    Pause pause;
};
