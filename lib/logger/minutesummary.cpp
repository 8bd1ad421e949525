/*
 * Condenses a stream of samples into one summary for each minute that has any: extremes, sum, time
 * with and without a value, relay running time and starts. Add collects a minute and closes it
 * when a sample of a later one arrives, whose time also bounds the last sample's duration. Recent
 * sample times and relay states carry over between minutes; Prime sets them from earlier samples.
 */
#include "minutesummary.h"

#include <algorithm>

namespace Logger
{

void MinuteSummarizer::Prime(const std::vector<std::int64_t>& timesBefore,
                             std::array<std::optional<bool>, 2> relays)
{
    open.clear();
    before.assign(timesBefore.begin(), timesBefore.end());
    while (before.size() > kStepWindow)
        before.pop_front();
    lastRelay = relays;
}

void MinuteSummarizer::Add(const SummarySample& sample, std::vector<MinuteSummary>& closed)
{
    const std::int64_t minute = MinuteOf(sample.timeMs);
    // A sample from an earlier minute, as after a clock set back, joins the open minute instead of
    // closing it.
    if (!open.empty() && minute > openMinute)
        closed.push_back(Close(sample.timeMs));
    if (open.empty())
        openMinute = minute;
    open.push_back(sample);
}

MinuteSummary MinuteSummarizer::Close(std::int64_t nextMs)
{
    MinuteSummary summary;
    summary.minute = openMinute;
    // The step: from the last samples before the minute's end and the next one.
    std::vector<std::int64_t> times(before.begin(), before.end());
    for (const SummarySample& s : open)
        times.push_back(s.timeMs);
    if (times.size() > kStepWindow)
        times.erase(times.begin(), times.end() - long(kStepWindow));
    times.push_back(nextMs);
    std::vector<std::int64_t> steps;
    for (std::size_t i = 0; i + 1 < times.size(); ++i)
        if (times[i + 1] > times[i])
            steps.push_back(times[i + 1] - times[i]);
    if (!steps.empty()) {
        // The median step, which a single outage does not distort: 1000, 1000 and 60000 ms give
        // 1000.
        std::nth_element(steps.begin(), steps.begin() + long(steps.size() / 2), steps.end());
        summary.stepMs = steps[steps.size() / 2];
    }
    const std::int64_t gap = summary.stepMs * 3 / 2;
    const std::int64_t minuteStartMs = openMinute * 60000;

    for (std::size_t i = 0; i < open.size(); ++i) {
        const SummarySample& s = open[i];
        const std::int64_t next = (i + 1 < open.size() ? open[i + 1].timeMs : nextMs) - s.timeMs;
        // With a step of 1000 the limit is 1500: a next sample after 1400 ms counts as 1400, one
        // after 20000 only as 1000, so an outage is not credited to the last value.
        const std::int64_t duration = next > 0 && next <= gap ? next : summary.stepMs;
        ++summary.samples;
        if (!s.value) {
            summary.noValueMs += duration;
            continue;
        }
        const float value = *s.value;
        const int atMs = static_cast<int>(std::clamp<std::int64_t>(s.timeMs - minuteStartMs, 0, 59999));
        if (summary.values == 0 || value < summary.minimum) {
            summary.minimum = value;
            summary.minimumAtMs = atMs;
        }
        if (summary.values == 0 || value > summary.maximum) {
            summary.maximum = value;
            summary.maximumAtMs = atMs;
        }
        ++summary.values;
        summary.sum += value;
        summary.valueMs += duration;
        const std::array<bool, 2> on{s.relay1, s.relay2};
        for (std::size_t k = 0; k < 2; ++k) {
            if (on[k])
                summary.relayOnMs[k] += duration;
            // A start needs a known off state before it; an unknown one counts nothing.
            if (on[k] && lastRelay[k] && !*lastRelay[k])
                ++summary.relayStarts[k];
            lastRelay[k] = on[k];
        }
    }
    for (const SummarySample& s : open)
        before.push_back(s.timeMs);
    while (before.size() > kStepWindow)
        before.pop_front();
    open.clear();
    return summary;
}

} // namespace Logger
