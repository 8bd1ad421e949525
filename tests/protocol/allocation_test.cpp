// The exchanges run on fixed frames: not one allocation between request and stored result.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "deviceprotocol.h"

namespace
{

// Replaces the global operator new with one that counts while a flag is set, then runs protocol
// exchanges against a line that replays fixed arrays. The flag is up only around the exchanges, so
// the setup before them and the test framework's own allocations after them do not count.
int allocations = 0;
bool counting = false;

// Answers from fixed arrays, so that the line itself allocates nothing either.
class FixedLine : public LinePort
{
public:
    // Points at the bytes without owning them; the arrays must outlive the line, as the constants
    // below do.
    struct Chunk {
        const std::uint8_t* bytes;
        std::uint32_t count;
    };
    std::array<Chunk, 8> script{};
    std::size_t next = 0;
    std::size_t used = 0;

    template <std::size_t N> void Add(const std::array<std::uint8_t, N>& bytes)
    {
        script[used++] = {bytes.data(), N};
    }

    bool WritePort(const std::uint8_t*, std::int32_t count, std::uint32_t& bytesWritten) override
    {
        bytesWritten = static_cast<std::uint32_t>(count);
        return true;
    }

    // Hands out one whole chunk per read, whatever count was asked for, so a chunk must fit the
    // caller's buffer. Once the script is used up a read succeeds with 0 bytes, which is how
    // silence looks.
    bool ReadPort(std::uint8_t* buffer, std::int32_t, std::uint32_t& bytesRead) override
    {
        bytesRead = 0;
        if (next < used) {
            std::memcpy(buffer, script[next].bytes, script[next].count);
            bytesRead = script[next++].count;
        }
        return true;
    }
};

// The float 41200000 is 10.0, followed by relay state 1; the sum 00+05+08+41+20+00+00+01 gives 6F.
constexpr std::array<std::uint8_t, 14> kValue = {0x68, 0x08, 0x08, 0x68, 0x00, 0x05, 0x08,
                                                 0x41, 0x20, 0x00, 0x00, 0x01, 0x6F, 0x16};
constexpr std::array<std::uint8_t, 6> kAck = {0x10, 0x00, 0x05, 0x00, 0x05, 0x16};
constexpr std::array<std::uint8_t, 12> kText = {0x68, 0x06, 0x06, 0x68, 0x00, 0x05,
                                                0x08, 0x56, 0x30, 0x32, 0xC5, 0x16};
constexpr std::array<std::uint8_t, 3> kShort = {0x68, 0x06, 0x06};

TEST(Allocation, ExchangesAllocateNothing)
{
    FixedLine line;
    DeviceProtocol p;
    // The replies follow the order of the calls below: measurement, link, table write, then a
    // short and a good text. Nothing is left for ReadTable(2), which must fail.
    line.Add(kValue);
    line.Add(kAck);
    line.Add(kAck);
    line.Add(kShort);
    line.Add(kText);
    p.SetDeviceAddress(5);
    p.InstallLine(&line);
    std::size_t traced = 0;
    // The callbacks are installed before counting starts, so storing them is not part of the
    // measured stretch.
    p.SetFrameTrace([&traced](bool, const std::uint8_t*, std::size_t count) { traced += count; });
    p.SetPause([](std::chrono::milliseconds) {});

    counting = true;
    const bool measured = p.ReadMeasurement();
    const bool linked = p.CheckLink();
    const bool written = p.WriteTable(10);
    const bool typed = p.ReadDeviceType(); // short first reply: pause and re-send
    const bool silent = p.ReadTable(2);
    counting = false;

    p.InstallLine(nullptr);
    // The trace refers to the local variable traced, which is destroyed before p.
    p.SetFrameTrace(nullptr);
    p.SetPause(nullptr);
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(measured && linked && written && typed);
    EXPECT_FALSE(silent);
    EXPECT_EQ(p.measuredValue, 10.0f);
    EXPECT_STREQ(p.deviceTypeText.data(), "V02");
    EXPECT_GT(traced, 0u);
}

} // namespace

void* operator new(std::size_t size)
{
    if (counting)
        ++allocations;
    // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one
    // byte is requested.
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

// Forwards to the single form, so an array is counted once.
void* operator new[](std::size_t size)
{
    return operator new(size);
}
// Memory comes from malloc above, so each form of delete must hand it to free.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}
