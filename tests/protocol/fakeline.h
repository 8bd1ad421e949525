#pragma once

// A scripted line: records every write and every read in one event log and answers each read with
// the next scripted chunk (nothing once the script is used up, as a silent instrument).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lineport.h"

using Bytes = std::vector<std::uint8_t>;

// "68 04 04 68" -> bytes
inline Bytes Hex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t at = 0; at < text.size(); at += 3)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

class FakeLine : public LinePort
{
public:
    std::deque<Bytes> replies; // one chunk per read call
    bool writeSucceeds = true;

    std::vector<Bytes> writes;
    std::string log; // "W" per write, "R<count asked>" per read, and what the test adds ("P10")

    void Note(const std::string& event) { log += log.empty() ? event : " " + event; }

    bool WritePort(const std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        writes.emplace_back(buffer, buffer + count);
        Note("W");
        bytesWritten = writeSucceeds ? static_cast<std::uint32_t>(count) : 0;
        return writeSucceeds;
    }

    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        Note("R" + std::to_string(count));
        bytesRead = 0;
        if (replies.empty())
            return true;
        const Bytes chunk = replies.front();
        replies.pop_front();
        bytesRead = static_cast<std::uint32_t>(std::min<std::size_t>(chunk.size(), count));
        std::memcpy(buffer, chunk.data(), bytesRead);
        return true;
    }
};
