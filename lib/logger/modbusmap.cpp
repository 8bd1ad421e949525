/*
 * Turns a listen setting into host and port, and a sample's state and value into Modbus register
 * contents; the functions share no state.
 */
#include "modbusmap.h"

#include <bit>
#include <charconv>

namespace Logger
{

std::optional<std::pair<std::string, std::string>> SplitListenAddress(const std::string& text)
{
    // The last colon is the one before the port, as an IPv6 host has its own: "[::1]:502" gives
    // "[::1]" and "502".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt; // an IPv6 address stands in brackets
    }
    int number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The number must reach the end of the text, so "502x" fails here although 502 was parsed from
    // it.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535)
        return std::nullopt;
    return std::make_pair(host, port);
}

std::uint16_t ModbusStateCode(std::optional<SampleState> state)
{
    if (!state)
        return 0;
    switch (*state) {
    case SampleState::Measured:
        return 1;
    case SampleState::NoReply:
        return 2;
    case SampleState::BadReply:
        return 3;
    }
    return 0;
}

void PutFloat(float value, WordOrder order, std::uint16_t* registers)
{
    // The bits are kept, not rounded to an integer: 1.0 is 0x3F800000, so high is 0x3F80 and low
    // 0.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto high = static_cast<std::uint16_t>(bits >> 16);
    const auto low = static_cast<std::uint16_t>(bits & 0xFFFF);
    registers[0] = order == WordOrder::HighFirst ? high : low;
    registers[1] = order == WordOrder::HighFirst ? low : high;
}

} // namespace Logger
