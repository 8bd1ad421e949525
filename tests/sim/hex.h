/*
 * Turns spaced hexadecimal text into byte vectors and back, so that tests can write frames and
 * compare replies as readable strings.
 */
#pragma once

// Byte strings in tests are written as the bus analyser shows them: "68 04 04 68 ...".

#include <cstdio>
#include <string>
#include <string_view>

#include "sim/wire.h"

inline sim::Bytes Hex(std::string_view text)
{
    sim::Bytes bytes;
    std::string digits;
    for (const char c : text) {
        // A space is not needed between pairs: "16" joined directly to "68" still gives two bytes.
        if (c == ' ')
            continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

inline std::string ToHex(const sim::Bytes& bytes)
{
    std::string text;
    // Room for a space, two digits and the terminating null.
    char hex[4];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(hex, sizeof hex, text.empty() ? "%02X" : " %02X", byte);
        text += hex;
    }
    return text;
}
