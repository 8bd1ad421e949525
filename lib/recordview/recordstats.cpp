/*
 * Sums up a span of a record: extremes, mean, time with values, outages, relay on-time and time
 * above two limits. SeriesStatistics picks the path: a series with minute rows goes to
 * StatisticsFromMinutes, while otherwise SampleRange turns the time span into indices for
 * ComputeStatistics. Both walk their input once, hold at most one open outage, and let the next
 * value close it. The input must already be in time order.
 */
#include "recordstats.h"

#include <QString>
#include <algorithm>

#include "recordcsv.h"

RecordStatistics ComputeStatistics(const std::vector<ViewSample>& samples, std::size_t first,
                                   std::size_t last, std::array<std::optional<float>, 2> limits,
                                   std::optional<std::int64_t> nominalStepMs)
{
    RecordStatistics stats;
    stats.limits = limits;
    last = std::min(last, samples.size());
    if (first >= last)
        return stats;
    // Without a step from the caller it is taken over the whole record, so that a short span
    // judges its gaps as a long one does.
    stats.stepMs = nominalStepMs ? *nominalStepMs : NominalStepMs(samples);
    const std::int64_t gap = GapThresholdMs(stats.stepMs);
    stats.fromMs = samples[first].timeMs;
    stats.toMs = samples[last - 1].timeMs;
    stats.samples = static_cast<std::int64_t>(last - first);

    double sum = 0;
    std::array<std::optional<bool>, 2> lastRelay;
    std::optional<std::int64_t> lastValueMs; // the time of the last sample with a value
    std::optional<Outage> open;              // an outage begun by samples without a value
    // With no open outage the start comes from *lastValueMs, so one of the two must be set before
    // the call. With a step of 1000 and values at 10000 and 15000, the first stands for 1000 ms
    // and the outage runs from 11000 for 4000 ms; together they fill the 5000 ms.
    const auto closeOutage = [&](std::int64_t endMs) {
        Outage outage;
        if (open)
            outage = *open;
        else {
            outage.startMs = *lastValueMs + stats.stepMs;
            outage.reason = Outage::NotRunning;
        }
        outage.lengthMs = endMs - outage.startMs;
        if (outage.lengthMs > 0) {
            stats.outages.push_back(outage);
            stats.outageMs += outage.lengthMs;
        }
        open.reset();
    };

    for (std::size_t i = first; i < last; ++i) {
        const ViewSample& s = samples[i];
        if (!s.HasValue()) {
            // The first silent sample fixes the outage's start and reason; a BadReply after a
            // NoReply joins the same outage.
            if (!open) {
                Outage outage;
                outage.startMs = s.timeMs;
                outage.reason = s.source == ViewSample::BadReply ? Outage::BadReply : Outage::NoReply;
                // A stop of the program before the first silent sample counts from the last value.
                if (lastValueMs && s.timeMs - *lastValueMs > gap)
                    outage.startMs = *lastValueMs + stats.stepMs;
                open = outage;
            }
            continue;
        }
        // A span that starts inside an outage counts it from its first silent sample.
        if (open || (lastValueMs && s.timeMs - *lastValueMs > gap))
            closeOutage(s.timeMs);
        const std::int64_t next = i + 1 < last ? samples[i + 1].timeMs - s.timeMs : stats.stepMs;
        // The distance to the next sample counts only up to the gap threshold: at a step of 1000,
        // 1400 is taken as it is, while 1600, or 0 for a repeated time, becomes 1000.
        const std::int64_t duration = next > 0 && next <= gap ? next : stats.stepMs;

        ++stats.values;
        sum += s.value;
        if (!stats.minimum || s.value < *stats.minimum) {
            stats.minimum = s.value;
            stats.minimumAtMs = s.timeMs;
        }
        if (!stats.maximum || s.value > *stats.maximum) {
            stats.maximum = s.value;
            stats.maximumAtMs = s.timeMs;
        }
        stats.valueMs += duration;
        if (s.source == ViewSample::Demo) {
            stats.demoMs += duration;
            ++stats.demoValues;
        }
        for (int k = 0; k < 2; ++k) {
            const std::uint8_t known = k == 0 ? RecordSample::kRelay1Known : RecordSample::kRelay2Known;
            const std::uint8_t on = k == 0 ? RecordSample::kRelay1On : RecordSample::kRelay2On;
            // An unknown state leaves lastRelay alone, so off, unknown, on is still one start; a
            // relay already on at its first known sample counts none.
            if ((s.relays & known) == 0)
                continue;
            const bool isOn = (s.relays & on) != 0;
            stats.relays[k].known = true;
            if (isOn)
                stats.relays[k].onMs += duration;
            if (isOn && lastRelay[k] && !*lastRelay[k])
                ++stats.relays[k].switchedOn;
            lastRelay[k] = isOn;
        }
        for (int k = 0; k < 2; ++k) {
            if (limits[k] && s.value > *limits[k])
                stats.aboveMs[k] += duration;
        }
        lastValueMs = s.timeMs;
    }
    // Samples without a value at the end: the outage lasts to one step after the last of them.
    if (open)
        closeOutage(samples[last - 1].timeMs + stats.stepMs);
    // Each value weighs the same in the mean, whatever time it stood for.
    if (stats.values > 0)
        stats.mean = sum / static_cast<double>(stats.values);
    return stats;
}

// A row belongs to the span by its minute's start, so a minute begun before fromMs is left out
// whole. Silence inside a minute that has some value is not listed as an outage.
RecordStatistics StatisticsFromMinutes(const std::vector<MinuteRow>& minutes, std::int64_t fromMs,
                                       std::int64_t toMs, std::array<std::optional<float>, 2> limits)
{
    RecordStatistics stats;
    stats.limits = limits;
    stats.fromMinutes = true;
    stats.aboveUpToMs.emplace();
    double sum = 0;
    std::vector<std::int64_t> steps;
    std::optional<Outage> open;
    std::optional<std::int64_t> lastEndUtcMs; // after the last minute taken
    const auto closeOutage = [&] {
        if (open && open->lengthMs > 0) {
            stats.outages.push_back(*open);
            stats.outageMs += open->lengthMs;
        }
        open.reset();
    };
    for (const MinuteRow& m : minutes) {
        if (m.utcMs < fromMs || m.utcMs > toMs)
            continue;
        if (stats.samples == 0)
            stats.fromMs = m.utcMs;
        stats.toMs = m.utcMs + 59999;
        // Minutes without a row between two rows: the logger did not run.
        if (lastEndUtcMs && m.utcMs > *lastEndUtcMs) {
            // An outage already open keeps its start and reason and grows over the missing
            // minutes. Rows with values at 0 and 180000 alone give an outage from 60000, 120000 ms
            // long.
            if (!open)
                open = Outage{*lastEndUtcMs, 0, Outage::NotRunning};
            open->lengthMs = m.utcMs - open->startMs;
        }
        lastEndUtcMs = m.utcMs + 60000;
        stats.samples += m.samples;
        steps.push_back(m.stepMs);
        if (m.values == 0) {
            if (!open)
                open = Outage{m.utcMs, 0, Outage::NoReply};
            open->lengthMs = m.utcMs + 60000 - open->startMs;
            continue;
        }
        closeOutage();
        if (!stats.minimum || m.minimum < *stats.minimum) {
            stats.minimum = m.minimum;
            stats.minimumAtMs = m.utcMs + m.minimumAtMs;
        }
        if (!stats.maximum || m.maximum > *stats.maximum) {
            stats.maximum = m.maximum;
            stats.maximumAtMs = m.utcMs + m.maximumAtMs;
        }
        stats.values += m.values;
        sum += m.sum;
        stats.valueMs += m.valueMs;
        for (std::size_t k = 0; k < 2; ++k) {
            stats.relays[k].known = true;
            stats.relays[k].onMs += m.relayOnMs[k];
            stats.relays[k].switchedOn += m.relayStarts[k];
            // A row does not tell how long the value was above the limit, so two bounds are kept.
            // For a limit of 50, a minute from 48 to 53 adds its time only to aboveUpToMs; one
            // from 51 to 55 adds it to both.
            if (limits[k] && m.minimum > *limits[k])
                stats.aboveMs[k] += m.valueMs;
            if (limits[k] && m.maximum > *limits[k])
                (*stats.aboveUpToMs)[k] += m.valueMs;
        }
    }
    closeOutage();
    if (!steps.empty()) {
        std::nth_element(steps.begin(), steps.begin() + static_cast<long>(steps.size() / 2), steps.end());
        stats.stepMs = steps[steps.size() / 2];
    }
    if (stats.values > 0)
        stats.mean = sum / static_cast<double>(stats.values);
    return stats;
}

std::int64_t SeriesStepMs(const ViewSeries& series)
{
    // Extremes of neighbouring minutes can lie up to 119999 ms apart, one at the start of its
    // minute and the other at the end of the next. GapThresholdMs makes 120000 of 80000, so such a
    // pair is not taken for a gap.
    return series.minutes.empty() ? NominalStepMs(series.samples) : 80000;
}

RecordStatistics SeriesStatistics(const ViewSeries& series, std::int64_t fromMs, std::int64_t toMs,
                                  std::array<std::optional<float>, 2> limits,
                                  std::optional<std::int64_t> nominalStepMs)
{
    if (!series.minutes.empty())
        return StatisticsFromMinutes(series.minutes, fromMs, toMs, limits);
    const auto [first, last] = SampleRange(series.samples, fromMs, toMs);
    return ComputeStatistics(series.samples, first, last, limits, nominalStepMs);
}

// Returns a half-open index range: times 0, 1000, 1000, 2000 with both bounds 1000 give 1 and 3.
// The second search starts at first, so a toMs before fromMs gives an empty range.
std::pair<std::size_t, std::size_t> SampleRange(const std::vector<ViewSample>& samples, std::int64_t fromMs,
                                                std::int64_t toMs)
{
    const auto first = std::lower_bound(samples.begin(), samples.end(), fromMs,
                                        [](const ViewSample& a, std::int64_t t) { return a.timeMs < t; });
    const auto last = std::upper_bound(first, samples.end(), toMs,
                                       [](std::int64_t t, const ViewSample& a) { return t < a.timeMs; });
    return {static_cast<std::size_t>(first - samples.begin()),
            static_cast<std::size_t>(last - samples.begin())};
}

// Rounds to the nearest second, and pads the hours only after a day count: 3661000 gives
// "1:01:01", 90000000 gives "1 d 01:00:00".
QString DurationText(std::int64_t ms)
{
    const std::int64_t seconds = (ms + 500) / 1000;
    const std::int64_t days = seconds / 86400;
    const QString clock =
        QStringLiteral("%1:%2:%3")
            .arg(days > 0 ? (seconds / 3600) % 24 : seconds / 3600, days > 0 ? 2 : 1, 10, QLatin1Char('0'))
            .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return days > 0 ? QStringLiteral("%1 d %2").arg(days).arg(clock) : clock;
}

QString OutageReasonText(Outage::Reason reason, bool knowsStops)
{
    switch (reason) {
    case Outage::NoReply:
        return QStringLiteral("přístroj neodpovídal");
    case Outage::BadReply:
        return QStringLiteral("chybná odpověď");
    case Outage::NotRunning:
        break;
    }
    // Only a record that knows its stops can say the program was not running; for others the text
    // just states that nothing was recorded.
    return knowsStops ? QStringLiteral("bez záznamu (program neběžel)") : QStringLiteral("bez záznamu");
}
