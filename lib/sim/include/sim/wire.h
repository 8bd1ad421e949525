#pragma once

// The frames of the instrument bus as the instrument sees them: the two frame formats, their
// checksum, and a stream parser that finds requests in whatever bytes the line delivers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim
{

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kSd1 = 0x10; // SD1: fixed length, no data
inline constexpr std::uint8_t kSd2 = 0x68; // SD2: variable length
inline constexpr std::uint8_t kEnd = 0x16; // ED: end delimiter

inline constexpr std::uint8_t kMaxAddress = 126; // highest station address
inline constexpr std::uint8_t kBroadcast = 127;  // every station listens, none answers
inline constexpr std::uint8_t kMinLength = 3;    // LE counts DA, SA and FC at least
inline constexpr std::uint8_t kMaxLength = 249;  // LE of the longest frame the bus carries

inline constexpr std::uint8_t kFcRequestData = 0x6C; // request: send and request data (every read)
inline constexpr std::uint8_t kFcSendData = 0x63;    // request: send data with acknowledge (table write)
inline constexpr std::uint8_t kFcStatus = 0x69;      // request: FDL status (link check)
inline constexpr std::uint8_t kFcData = 0x08;        // reply: data, low priority
inline constexpr std::uint8_t kFcAck = 0x00;         // reply: positive acknowledgement
inline constexpr std::uint8_t kFcUserError = 0x01;   // reply: value out of range, nothing changed
inline constexpr std::uint8_t kFcNoService = 0x03;   // reply: request not understood, nothing changed

// One telegram without its delimiters, length bytes and checksum.
struct Frame {
    std::uint8_t start = kSd1; // kSd1 or kSd2
    std::uint8_t da = 0;
    std::uint8_t sa = 0;
    std::uint8_t fc = 0;
    Bytes data; // SD2 only

    bool operator==(const Frame&) const = default;
};

// Arithmetic sum modulo 256, no carry folding, no complement.
std::uint8_t CheckSum(std::span<const std::uint8_t> bytes);

Bytes EncodeShort(std::uint8_t da, std::uint8_t sa, std::uint8_t fc);
Bytes EncodeData(std::uint8_t da, std::uint8_t sa, std::uint8_t fc, std::span<const std::uint8_t> data);
Bytes Encode(const Frame& frame);

// Values inside the data, most significant byte first; Get advances the position.
void PutWord(Bytes& out, std::uint16_t value);
void PutFloat(Bytes& out, float value);
std::uint16_t GetWord(std::span<const std::uint8_t> in, std::size_t& at);
float GetFloat(std::span<const std::uint8_t> in, std::size_t& at);

// Collects line bytes and hands out the complete, intact frames among them. Bytes that cannot start
// a frame, and frames whose delimiters, length bytes or checksum are wrong, are dropped one byte at
// a time, so that a frame hidden behind garbage is still found.
class FrameParser
{
public:
    void Feed(std::span<const std::uint8_t> bytes);
    std::optional<Frame> Next();

    // The line has been quiet: a frame still incomplete will never be completed. Until more bytes
    // come, Next() drops such a false start (a stray 0x68 with a large length, say) byte by byte and
    // still finds the requests behind it.
    void LineIdle();

    std::size_t Pending() const { return buffer.size(); }
    std::size_t Discarded() const { return discarded; }

private:
    enum class Verdict { Incomplete, Invalid, Complete };
    Verdict Check(std::size_t& frameSize) const;
    void Drop(std::size_t count);

    Bytes buffer;
    std::size_t discarded = 0;
    bool quiet = false;
};

} // namespace sim
