/*
 * Turns samples into the text other programs read: a state's wording, a UTC timestamp and one JSON
 * object per sample. SampleJson builds the object from IsoTime and StateText, and StateFromText
 * reads a state's wording back. The functions share no state and can be called in any order.
 */
#include "sample.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace Logger
{

const char* StateText(SampleState state)
{
    switch (state) {
    case SampleState::Measured:
        return "measured";
    case SampleState::NoReply:
        return "no reply";
    case SampleState::BadReply:
        return "bad reply";
    }
    // Reached only by a value outside the three states, which then reads as a gap.
    return "no reply";
}

std::optional<SampleState> StateFromText(const std::string& text)
{
    // Comparing with StateText keeps both directions in step, but a new state must be added to
    // this list too; unknown text gives nullopt.
    for (const SampleState state : {SampleState::Measured, SampleState::NoReply, SampleState::BadReply})
        if (text == StateText(state))
            return state;
    return std::nullopt;
}

std::string IsoTime(std::int64_t timeMs)
{
    // Whole seconds go to the calendar, the remainder to the milliseconds: 1500 gives
    // 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(timeMs / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96]; // room for any int in every field, as the compiler counts
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(timeMs % 1000));
    return text;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string SampleJson(const Sample& sample, bool stored)
{
    std::string value = "null";
    if (sample.value) {
        // The shortest text that reads back as the very float the instrument sent.
        char text[32];
        const auto result = std::to_chars(text, text + sizeof text, *sample.value);
        // to_chars writes no terminating zero, so result.ptr marks the end.
        value.assign(text, result.ptr);
    }
    // A gap measured no relay either: null, so that no historian records a state nobody saw.
    const bool measured = sample.state == SampleState::Measured;
    const auto relay = [measured](bool on) { return !measured ? "null" : on ? "true" : "false"; };
    return "{\"time\":\"" + IsoTime(sample.timeMs) + "\",\"value\":" + value +
           ",\"relay1\":" + relay(sample.relay1) + ",\"relay2\":" + relay(sample.relay2) + ",\"state\":\"" +
           StateText(sample.state) + "\"" + (stored ? "" : ",\"stored\":false") + "}";
}

} // namespace Logger
