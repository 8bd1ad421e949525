#pragma once

// Telegrams told in words for the communication monitor: delimiter, addresses, function code,
// what was asked for and the value that came back, and what went wrong with a reply. Plain C++;
// a reply is judged against the request before it, as the telegram layer judges it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace FrameDecoder
{

enum class Mark {
    None,
    TimeOut,     // the read brought nothing
    Short,       // fewer bytes than the request's reply has
    FailedCheck, // the bytes are all there, but a check of the frame fails (or the instrument refuses)
};

struct Decoded {
    Mark mark = Mark::None;
    std::string line; // UTF-8
};

// The bytes in hex, two digits each, separated by spaces.
std::string Hex(std::span<const std::uint8_t> bytes);

class Decoder
{
public:
    // decimalMark: the character between the whole and the fractional part of values shown.
    explicit Decoder(char decimalMark = '.') : decimalMark(decimalMark) {}

    // A frame the PC sent, or what one read brought; a reply is told against the last request.
    Decoded Decode(bool transmitted, std::span<const std::uint8_t> bytes);

private:
    Decoded Request(std::span<const std::uint8_t> bytes) const;
    Decoded Reply(std::span<const std::uint8_t> bytes) const;

    char decimalMark;
    std::array<std::uint8_t, 256> request{};
    std::size_t requestLength = 0;
};

} // namespace FrameDecoder
