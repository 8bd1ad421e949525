// Arbitrary text as the logger's configuration file: no crash and no hang; a file refused says so
// with its name; a file taken holds only what the logger can poll (a rate it offers, addresses 0 to
// 126, each once and none the master's) and can be described.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "loggerconfig.h"

namespace
{

void Require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Logger::Config config;
    try {
        config = Logger::ParseConfig(text, "fuzz.ini");
    } catch (const Logger::ConfigError& error) {
        Require(std::string(error.what()).starts_with("fuzz.ini"));
        return 0;
    }
    Require(!config.buses.empty());
    for (const Logger::BusConfig& bus : config.buses) {
        Require(bus.rate >= 110 && bus.rate <= 256000 && bus.master <= 126 && bus.period.count() > 0);
        std::set<int> addresses;
        for (const Logger::Instrument& instrument : bus.instruments) {
            Require(instrument.address <= 126 && instrument.address != bus.master);
            Require(addresses.insert(instrument.address).second);
        }
    }
    Require(!Logger::Describe(config).empty());
    return 0;
}
