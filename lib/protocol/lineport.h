#pragma once

#include <cstdint>

// The one narrow seam between the telegram layer and the serial line. The real port and the
// scripted fakes of the tests implement it; the protocol code cannot tell them apart.
class LinePort
{
public:
    virtual ~LinePort() = default;

    // Discards unread input and pending output, then writes count bytes. True when the write is done.
    virtual bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) = 0;

    // Reads up to count bytes; ends early on the line's time-outs. bytesRead tells how many came.
    // True whenever the line answered at all (time-outs included); false with no port.
    virtual bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) = 0;
};
