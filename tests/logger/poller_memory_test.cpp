// The bus process's reading loop over many readings, as the logger runs it: a core application that
// never runs its event loop, veltor-sim answering without wire time. Nothing may pile up per reading.

#include <gtest/gtest.h>

#include <string>

#include "buspoller.h"
#include "resident.h"
#include "simulator.h"

namespace
{

// AddressSanitizer keeps freed blocks aside for a while, so resident memory grows there whatever the
// program does: the figure means something only in a build without it (the "release" label).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif
#else
constexpr bool kSanitizedAllocator = false;
#endif

TEST(PollerMemory, TwentyThousandReadingsLeaveMemoryFlat)
{
    if (kSanitizedAllocator)
        GTEST_SKIP() << "resident memory is measured in the build without AddressSanitizer";
    Simulator simulator({"--address", "1", "--address", "2"});
    ASSERT_FALSE(simulator.DevicePath().isEmpty()) << simulator.Errors().toStdString();

    Logger::BusConfig bus;
    bus.name = "soak";
    bus.device = simulator.DevicePath().toStdString();
    bus.rate = 115200;
    bus.instruments = {{1, "P1", ""}, {2, "P2", ""}};
    std::string lastLog;
    Logger::BusPoller poller(bus, [&](const std::string& line) { lastLog = line; });
    ASSERT_TRUE(poller.EnsureOpen()) << lastLog;

    int measured = 0;
    auto readMany = [&](int readings) {
        for (int i = 0; i < readings; ++i) {
            if (poller.Read(bus.instruments[i % 2]).state == Logger::SampleState::Measured)
                ++measured;
        }
    };
    // The allocator's own pools settle in the first readings.
    readMany(2000);
    const long before = ResidentKiB();
    readMany(18000);
    const long after = ResidentKiB();

    EXPECT_EQ(measured, 20000) << "every reading must be a measured value";
    ASSERT_GT(before, 0);
    // 2.5 KB a reading would be 45 MB here; a few hundred KiB is the noise of the allocator.
    EXPECT_LT(after - before, 2048) << "resident memory grew from " << before << " KiB to " << after
                                    << " KiB";
}

} // namespace
