#pragma once

// What a span of a record says in numbers: the measurement report's statistics, and the figures
// between the viewer's two markers.
//
// Each sample with a value stands for the time until the next sample, or for one nominal step when
// the next comes later than a gap's threshold or there is none. Times on, above a limit and the
// share of demo values are sums of these durations; minimum, maximum and mean are over the values.
// An outage is a stretch without a value between two samples that have one: samples without a
// value (no reply, a bad reply) or a step longer than the gap's threshold (the program was not
// running, where the record can tell). It starts at its first sample without a value, or one nominal step
// after the last value, and ends at the next value.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "recordseries.h"

struct Outage {
    std::int64_t startMs = 0;
    std::int64_t lengthMs = 0;
    enum Reason { NoReply, BadReply, NotRunning } reason = NotRunning;
};

struct RelayFigures {
    bool known = false;    // the record holds the relay's state
    std::int64_t onMs = 0; // time on
    int switchedOn = 0;    // changes from off to on
};

struct RecordStatistics {
    std::int64_t fromMs = 0, toMs = 0; // first and last sample
    std::int64_t stepMs = 1000;        // the nominal step
    std::int64_t samples = 0;          // every sample of the span
    std::int64_t values = 0;           // samples with a value
    std::optional<float> minimum, maximum;
    std::optional<double> mean;
    std::int64_t minimumAtMs = 0, maximumAtMs = 0;
    std::int64_t valueMs = 0; // the time covered by values
    std::int64_t demoMs = 0;  // of it, by demo values
    std::int64_t demoValues = 0;
    std::array<RelayFigures, 2> relays;
    std::vector<Outage> outages;
    std::int64_t outageMs = 0;

    // Time above each given limit (alarm 1, alarm 2), by the values.
    std::array<std::optional<float>, 2> limits;
    std::array<std::int64_t, 2> aboveMs{};
    // From minute summaries a time above a limit is known only within bounds: at least aboveMs
    // (the minutes wholly above), at most this (the minutes that reached above).
    std::optional<std::array<std::int64_t, 2>> aboveUpToMs;
    bool fromMinutes = false;
};

// The statistics of samples [first, last) of the series; limits as given (none: not counted).
RecordStatistics ComputeStatistics(const std::vector<ViewSample>& samples, std::size_t first,
                                   std::size_t last, std::array<std::optional<float>, 2> limits = {},
                                   std::optional<std::int64_t> nominalStepMs = {});

// The statistics of the minute summaries that start from fromMs to toMs (local wall time): the
// samples' count, minimum, maximum, mean and the relays' times and starts exactly as the samples
// give them; the time above a limit within bounds; outages are the runs of minutes without a value
// (a minute without a sample: the logger did not run).
RecordStatistics StatisticsFromMinutes(const std::vector<MinuteRow>& minutes, std::int64_t fromMs,
                                       std::int64_t toMs, std::array<std::optional<float>, 2> limits = {});
// The statistics of a series from fromMs to toMs: from its minutes where it was read from them.
RecordStatistics SeriesStatistics(const ViewSeries& series, std::int64_t fromMs, std::int64_t toMs,
                                  std::array<std::optional<float>, 2> limits = {},
                                  std::optional<std::int64_t> nominalStepMs = {});

// The step at which a series' points come: the record's nominal step, or for minute summaries one
// that joins the extremes of adjacent minutes (at most two minutes apart) and parts them across a
// minute without a row.
std::int64_t SeriesStepMs(const ViewSeries& series);

// The indices [first, last) of the samples from fromMs to toMs, both included.
std::pair<std::size_t, std::size_t> SampleRange(const std::vector<ViewSample>& samples, std::int64_t fromMs,
                                                std::int64_t toMs);

// "1:02:03" (hours may exceed 24), or "2 d 01:02:03" beyond a day.
QString DurationText(std::int64_t ms);
// A time without samples is said to be a stop of the program only where the record knows it
// (ViewSeries::knowsStops); elsewhere only that nothing was recorded.
QString OutageReasonText(Outage::Reason reason, bool knowsStops);
