#pragma once

// One reading of one instrument, as it is stored and published.

#include <cstdint>
#include <optional>
#include <string>

namespace Logger
{

enum class SampleState { Measured, NoReply, BadReply };

struct Sample {
    std::int64_t id = 0;     // row of the database, in the order the samples were taken
    std::int64_t timeMs = 0; // UTC milliseconds since 1970, when the reply (or the last attempt) ended
    std::string bus;
    int address = 0;
    std::optional<float> value; // none for a gap: nothing is invented where no valid reply came
    bool relay1 = false;
    bool relay2 = false;
    SampleState state = SampleState::NoReply;
};

const char* StateText(SampleState state); // "measured", "no reply", "bad reply"
std::optional<SampleState> StateFromText(const std::string& text);

// 2026-12-15T14:09:13.123Z
std::string IsoTime(std::int64_t timeMs);
// The JSON object published for a sample: time, value, relay1, relay2 (all three null for a gap),
// state.
// stored false adds "stored":false: a sample the database could not take (yet).
std::string SampleJson(const Sample& sample, bool stored = true);
// A JSON string literal of UTF-8 text.
std::string JsonString(const std::string& text);

} // namespace Logger
