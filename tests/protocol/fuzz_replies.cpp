// Arbitrary bytes as instrument replies: straight into the reply checks and the table store, then as
// a stream of read chunks (each led by its length byte) through every exchange. Nothing may read
// outside the frames; an accepted reply must pass its checks; an accepted text always ends in zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "deviceprotocol.h"

namespace
{

class FuzzLine : public LinePort
{
public:
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;

    bool WritePort(const std::uint8_t*, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        bytesWritten = static_cast<std::uint32_t>(count);
        return true;
    }

    bool ReadPort(std::uint8_t* buffer, std::int32_t count, std::uint32_t& bytesRead) override
    {
        bytesRead = 0;
        if (at >= size)
            return true;
        const std::size_t wanted = data[at++];
        const std::size_t take = std::min({wanted, static_cast<std::size_t>(count), size - at});
        std::memcpy(buffer, data + at, take);
        at += take;
        bytesRead = static_cast<std::uint32_t>(take);
        return true;
    }
};

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

bool TextEnds(const std::array<char, 250>& text)
{
    return std::find(text.begin(), text.begin() + 125, '\0') != text.begin() + 125;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace DeviceProtocol;
    static FuzzLine line;
    InstallLine(&line);
    SetPause([](std::chrono::milliseconds) {});
    ResetState();

    const std::size_t frameBytes = std::min(size, rxFrame.size());
    std::memcpy(rxFrame.data(), data, frameBytes);
    rxCount = static_cast<std::uint32_t>(frameBytes);
    IsValidDataReply();
    IsValidShortReply();
    for (int table = -1; table <= 11; ++table)
        StoreTable(table);

    line.data = data;
    line.size = size;
    line.at = 0;
    SetDeviceAddress(5);
    if (ReadMeasurement())
        Require(rxCount == 14 && CheckDataReply() == ReplyCheck::Valid);
    for (int table = 1; table <= 10; ++table) {
        if (ReadTable(table))
            Require(rxCount == TableLengths[table] + 9u && IsValidDataReply());
        if (WriteTable(table))
            Require(rxCount == 6 && IsValidShortReply());
    }
    if (ReadDeviceType())
        Require(TextEnds(deviceTypeText) && rxCount == rxFrame[1] + 6u && rxFrame[1] <= 127);
    if (ReadDeviceVersion())
        Require(TextEnds(deviceVersionText));
    if (CheckLink())
        Require(IsValidShortReply());
    ReceiveDataReply(size > 0 ? data[0] : 0);
    ReceiveShortReply();
    ReceiveTextReply();
    return 0;
}
