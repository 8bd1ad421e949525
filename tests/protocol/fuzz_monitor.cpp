// Arbitrary bytes as the communication monitor's log: a stream of frames, each led by a byte whose
// lowest bit says whether the PC sent it and a byte with its length, told in words one after the
// other as the monitor tells them. Nothing may read outside a frame, and every line is UTF-8 text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "framedecoder.h"

namespace
{

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool Utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int more = lead < 0x80             ? 0
                         : (lead & 0xE0) == 0xC0 ? 1
                         : (lead & 0xF0) == 0xE0 ? 2
                         : (lead & 0xF8) == 0xF0 ? 3
                                                 : -1;
        if (more < 0 || i + static_cast<std::size_t>(more) >= text.size())
            return false;
        for (int k = 1; k <= more; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FrameDecoder::Decoder decoder(size > 0 && (data[0] & 2) ? ',' : '.');
    std::size_t at = 0;
    while (at + 2 <= size) {
        const bool transmitted = (data[at] & 1) != 0;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> frame(data + at + 2, length);
        at += 2 + length;
        const FrameDecoder::Decoded decoded = decoder.Decode(transmitted, frame);
        Require(Utf8(decoded.line));
        Require(FrameDecoder::Hex(frame).size() == (length == 0 ? 0 : 3 * length - 1));
    }
    return 0;
}
