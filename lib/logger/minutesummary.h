#pragma once

// Per-minute summaries of one instrument's samples, kept far longer than the samples themselves so
// that a year is read from half a million rows, not thirty million.
//
// A minute (UTC) holds the samples taken in it. Each sample stands for the time until the
// instrument's next sample, or for one nominal step when the next comes later than one and a half
// steps (the same rule as the viewer's statistics): a sample's whole time goes to the minute it was
// taken in. The nominal step of a minute is the median of the steps between the last 16 samples
// taken before the minute's end and the first one after it (1 s when there are none). A minute is
// closed, and its summary known, when the first sample of a later minute comes.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Logger
{

// A sample as the summaries see it: UTC time, the value (none for a gap), the relays.
struct SummarySample {
    std::int64_t timeMs = 0;
    std::optional<float> value; // a measured value; none for no reply or a bad reply
    bool relay1 = false;
    bool relay2 = false;
};

struct MinuteSummary {
    std::int64_t minute = 0;                 // UTC minutes since 1970
    int samples = 0;                         // samples taken in the minute
    int values = 0;                          // of them with a measured value
    float minimum = 0, maximum = 0;          // over the values (meaningless without one)
    int minimumAtMs = 0, maximumAtMs = 0;    // where in the minute the first minimum and maximum came
    double sum = 0;                          // of the values, for the mean
    std::int64_t valueMs = 0;                // time stood for by values
    std::int64_t noValueMs = 0;              // by samples without one (no reply, a bad reply)
    std::array<std::int64_t, 2> relayOnMs{}; // of the values' time, with each relay on
    std::array<int, 2> relayStarts{};        // changes from off to on, value to value
    std::int64_t stepMs = 1000;              // the nominal step used
};

inline std::int64_t MinuteOf(std::int64_t utcMs)
{
    return utcMs >= 0 ? utcMs / 60000 : (utcMs - 59999) / 60000;
}

class MinuteSummarizer
{
public:
    // Samples in time order; a sample earlier than the minute being gathered counts with it (a
    // clock set back). Appends the summaries of the minutes the sample closes to `closed`.
    void Add(const SummarySample& sample, std::vector<MinuteSummary>& closed);
    // The state before the samples from `openMinute` on are added again: the last samples before
    // it (oldest first, up to 16) and the relays' states of the last value before it.
    void Prime(const std::vector<std::int64_t>& timesBefore, std::array<std::optional<bool>, 2> relays);
    static constexpr std::size_t kStepWindow = 16;

private:
    MinuteSummary Close(std::int64_t nextMs);

    std::vector<SummarySample> open; // the samples of the minute being gathered
    std::int64_t openMinute = 0;
    std::deque<std::int64_t> before;              // times of the last samples before it
    std::array<std::optional<bool>, 2> lastRelay; // at the last value before the open minute
};

} // namespace Logger
