// Arbitrary bytes as instrument replies: straight into the reply checks and the table store, then as
// a stream of read chunks (each led by its length byte) through every exchange. Nothing may read
// outside the frames; an accepted reply must pass its checks; an accepted text always ends in zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "openprotocol.h"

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
    static FuzzLine line;
    OpenProtocol p;
    p.InstallLine(&line);
    p.SetPause([](std::chrono::milliseconds) {});

    const std::size_t frameBytes = std::min(size, p.rxFrame.size());
    std::memcpy(p.rxFrame.data(), data, frameBytes);
    p.rxCount = static_cast<std::uint32_t>(frameBytes);
    p.IsValidDataReply();
    p.IsValidShortReply();
    for (int table = -1; table <= 11; ++table)
        p.StoreTable(table);

    line.data = data;
    line.size = size;
    line.at = 0;
    p.SetDeviceAddress(5);
    if (p.ReadMeasurement())
        Require(p.rxCount == 14 && p.CheckDataReply() == DeviceProtocol::ReplyCheck::Valid);
    for (int table = 1; table <= 10; ++table) {
        if (p.ReadTable(table))
            Require(p.rxCount == p.TableLengths[table] + 9u && p.IsValidDataReply());
        if (p.WriteTable(table))
            Require(p.rxCount == 6 && p.IsValidShortReply());
    }
    if (p.ReadDeviceType())
        Require(TextEnds(p.deviceTypeText) && p.rxCount == p.rxFrame[1] + 6u && p.rxFrame[1] <= 127);
    if (p.ReadDeviceVersion())
        Require(TextEnds(p.deviceVersionText));
    if (p.CheckLink())
        Require(p.IsValidShortReply());
    p.ReceiveDataReply(size > 0 ? data[0] : 0);
    p.ReceiveShortReply();
    p.ReceiveTextReply();
    return 0;
}
