/*
 * Builds and recognises the frames of the serial line, a short form without data and a long form
 * with it. Encoding is a direct layout of bytes with a check sum. On the receiving side bytes
 * gather in a buffer and are judged from its front; a front that cannot be a frame is dropped byte
 * by byte until one fits. Silence on the line is reported separately and decides the fate of an
 * unfinished frame.
 */
#include "sim/wire.h"

#include <algorithm>
#include <bit>
#include <numeric>

namespace sim
{

// The sum modulo 256: F0 and 20 hex add up to 110 and give 10.
std::uint8_t CheckSum(std::span<const std::uint8_t> bytes)
{
    return static_cast<std::uint8_t>(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

Bytes EncodeShort(std::uint8_t da, std::uint8_t sa, std::uint8_t fc)
{
    const std::uint8_t covered[] = {da, sa, fc};
    return {kSd1, da, sa, fc, CheckSum(covered), kEnd};
}

Bytes EncodeData(std::uint8_t da, std::uint8_t sa, std::uint8_t fc, std::span<const std::uint8_t> data)
{
    // The length counts the two addresses and the function as well: four bytes of data give 7, in
    // a frame of 13 bytes.
    const auto le = static_cast<std::uint8_t>(data.size() + 3);
    // The header of seven bytes, the data, the check sum over address, function and data, the end.
    Bytes frame(7 + data.size() + 2);
    // The length stands twice and the start byte again after it; Check compares both to tell a
    // real header from chance bytes.
    const std::uint8_t header[] = {kSd2, le, le, kSd2, da, sa, fc};
    std::copy(std::begin(header), std::end(header), frame.begin());
    std::copy(data.begin(), data.end(), frame.begin() + 7);
    frame[7 + data.size()] = CheckSum(std::span(frame).subspan(4, 3 + data.size()));
    frame.back() = kEnd;
    return frame;
}

Bytes Encode(const Frame& frame)
{
    if (frame.start == kSd1)
        return EncodeShort(frame.da, frame.sa, frame.fc);
    return EncodeData(frame.da, frame.sa, frame.fc, frame.data);
}

void PutWord(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// High word first, each word high byte first: 1.0 goes out as 3F 80 00 00.
void PutFloat(Bytes& out, float value)
{
    const auto bits = std::bit_cast<std::uint32_t>(value);
    PutWord(out, static_cast<std::uint16_t>(bits >> 16));
    PutWord(out, static_cast<std::uint16_t>(bits));
}

// The caller makes sure that two bytes remain at the position, which then moves past them.
std::uint16_t GetWord(std::span<const std::uint8_t> in, std::size_t& at)
{
    const auto value = static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
    at += 2;
    return value;
}

float GetFloat(std::span<const std::uint8_t> in, std::size_t& at)
{
    // Read in a statement of its own, because C++ does not fix which side of the | below is
    // evaluated first.
    const std::uint32_t high = GetWord(in, at);
    return std::bit_cast<float>(high << 16 | GetWord(in, at));
}

void FrameParser::Feed(std::span<const std::uint8_t> bytes)
{
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    // Fresh bytes may complete an unfinished frame, so Next waits for its rest again.
    quiet = false;
}

// Judges the bytes at the front of the buffer as far as they go.
FrameParser::Verdict FrameParser::Check(std::size_t& frameSize) const
{
    // Needs at least one byte in the buffer, which the loop in Next ensures. Each header byte is
    // judged as soon as it is there, so a false start is found without waiting for the length it
    // claims.
    const std::size_t have = buffer.size();
    if (buffer[0] == kSd1) {
        frameSize = 6;
        if (have < frameSize)
            return Verdict::Incomplete;
        const bool intact = buffer[5] == kEnd && CheckSum(std::span(buffer).subspan(1, 3)) == buffer[4];
        return intact ? Verdict::Complete : Verdict::Invalid;
    }
    if (buffer[0] != kSd2)
        return Verdict::Invalid;
    if (have < 2)
        return Verdict::Incomplete;
    const std::uint8_t le = buffer[1];
    if (le < kMinLength || le > kMaxLength)
        return Verdict::Invalid;
    if (have < 3)
        return Verdict::Incomplete;
    if (buffer[2] != le)
        return Verdict::Invalid;
    if (have < 4)
        return Verdict::Incomplete;
    if (buffer[3] != kSd2)
        return Verdict::Invalid;
    // Four header bytes, the check sum and the end byte come on top of the length.
    frameSize = std::size_t{le} + 6;
    if (have < frameSize)
        return Verdict::Incomplete;
    const bool intact =
        buffer[frameSize - 1] == kEnd && CheckSum(std::span(buffer).subspan(4, le)) == buffer[frameSize - 2];
    return intact ? Verdict::Complete : Verdict::Invalid;
}

std::optional<Frame> FrameParser::Next()
{
    while (!buffer.empty()) {
        std::size_t size = 0;
        switch (Check(size)) {
        case Verdict::Incomplete:
            // While the line is busy the rest may still come. After silence it will not, so the
            // front byte is dropped like an invalid one, and a whole frame hidden behind it can
            // still be found.
            if (!quiet)
                return std::nullopt;
            [[fallthrough]];
        case Verdict::Invalid:
            // Only one byte goes, since the next real frame may begin inside the bytes just
            // rejected.
            Drop(1);
            ++discarded;
            break;
        case Verdict::Complete: {
            Frame frame;
            frame.start = buffer[0];
            // The addresses follow the single start byte in a short frame and the four header
            // bytes in a long one.
            const std::size_t head = frame.start == kSd1 ? 1 : 4;
            frame.da = buffer[head];
            frame.sa = buffer[head + 1];
            frame.fc = buffer[head + 2];
            if (frame.start == kSd2)
                frame.data.assign(buffer.begin() + 7, buffer.begin() + static_cast<std::ptrdiff_t>(size - 2));
            Drop(size);
            return frame;
        }
        }
    }
    return std::nullopt;
}

// Only marks the silence; the buffer is cleared up by the next calls of Next.
void FrameParser::LineIdle()
{
    quiet = true;
}

void FrameParser::Drop(std::size_t count)
{
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace sim
