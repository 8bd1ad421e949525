/*
 * Turns repeated readings at reference points into pass or fail verdicts, an uncertainty and a
 * proposed correction. StabilityWatch decides when a run of readings has settled, and Summarize
 * reduces readings to the mean and scatter that a point carries. Judge combines those with the
 * conditions through ToleranceAt and Uncertainty, and AllPass and ProposeAdjustment build on
 * Judge. Apart from StabilityWatch, which keeps state between calls, the functions work from their
 * arguments alone.
 */
#include "calibration.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace calibration
{

double Scale::Span() const
{
    return std::fabs(end - start);
}

double Scale::Resolution() const
{
    return std::pow(10.0, -decimals);
}

double ToResolution(const Scale& scale, double value)
{
    const double factor = std::pow(10.0, scale.decimals);
    const double rounded = std::round(value * factor) / factor;
    return rounded == 0 ? 0.0 : rounded; // no "-0" on a certificate
}

// Steps by the signed difference, so a scale whose end lies below its start works too: 4 to 20
// gives 4, 8, 12, 16, 20.
std::vector<double> DefaultPoints(const Scale& scale)
{
    std::vector<double> points;
    for (const double part : {0.0, 0.25, 0.5, 0.75, 1.0})
        points.push_back(ToResolution(scale, scale.start + part * (scale.end - scale.start)));
    return points;
}

double ToleranceAt(const Tolerance& tolerance, const Scale& scale)
{
    return tolerance.percentOfRange / 100.0 * scale.Span() + tolerance.units;
}

StabilityWatch::StabilityWatch(StabilityRule rule) : rule(rule)
{
    // A single reading has zero spread and would pass as stable at once; the limit must also leave
    // room for the window to fill.
    this->rule.window = std::max(this->rule.window, 2);
    this->rule.limit = std::max(this->rule.limit, this->rule.window);
}

// Once settled or given up, further readings are ignored, so the window keeps the readings that
// decided the outcome.
Settling StabilityWatch::Add(double reading)
{
    if (state != Settling::Waiting)
        return state;
    ++count;
    if (static_cast<int>(last.size()) == rule.window)
        last.erase(last.begin());
    last.push_back(reading);
    if (static_cast<int>(last.size()) == rule.window) {
        const auto [low, high] = std::minmax_element(last.begin(), last.end());
        if (*high - *low <= rule.band)
            return state = Settling::Stable;
    }
    // Tested after the band, so the reading that reaches the limit can still settle the run.
    if (count >= rule.limit)
        state = Settling::NotSettled;
    return state;
}

// The span views the watch's own storage, so it must not be held across an Add that still takes
// readings.
std::span<const double> StabilityWatch::Window() const
{
    return last;
}

Readings Summarize(std::span<const double> readings)
{
    Readings r;
    r.count = static_cast<int>(readings.size());
    if (readings.empty())
        return r;
    r.mean = std::accumulate(readings.begin(), readings.end(), 0.0) / r.count;
    const auto [low, high] = std::minmax_element(readings.begin(), readings.end());
    r.spread = *high - *low;
    if (r.count > 1) {
        double squares = 0;
        for (const double x : readings)
            squares += (x - r.mean) * (x - r.mean);
        // Sample deviation, dividing by n - 1, which is why a single reading skips this step.
        r.stddev = std::sqrt(squares / (r.count - 1));
    }
    return r;
}

Budget Uncertainty(double referenceExpanded, double referenceCoverage, double resolution, double stddev,
                   int count)
{
    Budget b;
    b.reference = referenceCoverage > 0 ? referenceExpanded / referenceCoverage : 0;
    // Rounding error is spread evenly over one display step, whose standard deviation is the step
    // over the square root of 12: 0.01 gives about 0.0029.
    b.resolution = resolution / std::sqrt(12.0);
    b.repeatability = count > 0 ? stddev / std::sqrt(static_cast<double>(count)) : 0;
    b.combined = std::sqrt(b.reference * b.reference + b.resolution * b.resolution +
                           b.repeatability * b.repeatability);
    b.expanded = kCoverage * b.combined;
    return b;
}

Stated StateUncertainty(double expanded)
{
    // Written as a negation so that NaN also ends here, before the logarithm.
    if (!(expanded > 0))
        return {0, 1};
    // Keeps two significant digits, rounded up: 0.0234 has floor(log10) -2, so 3 decimals, and
    // becomes 0.024. From 10 upwards it is whole units.
    const int decimals = std::max(0, 1 - static_cast<int>(std::floor(std::log10(expanded))));
    const double scale = std::pow(10.0, decimals);
    // The tiny allowance keeps a value already at two digits from going a step up where binary
    // fractions make it a hair more (0.14 x 100 is 14.000000000000002).
    return {std::ceil(expanded * scale - 1e-9) / scale, decimals};
}

Judged Judge(const Point& point, const Conditions& conditions)
{
    Judged j;
    j.error = point.readings.mean - point.reference;
    j.tolerance = ToleranceAt(conditions.tolerance, conditions.scale);
    j.uncertainty = Uncertainty(conditions.referenceExpanded, conditions.referenceCoverage,
                                conditions.scale.Resolution(), point.readings.stddev, point.readings.count);
    // The uncertainty is reported beside the verdict and does not narrow the tolerance; an error
    // exactly at the limit passes.
    j.passes = std::fabs(j.error) <= j.tolerance;
    return j;
}

bool AllPass(std::span<const Point> points, const Conditions& conditions)
{
    return !points.empty() && std::all_of(points.begin(), points.end(), [&](const Point& point) {
        return Judge(point, conditions).passes;
    });
}

std::optional<Adjustment> ProposeAdjustment(std::span<const Point> points, const Conditions& conditions)
{
    if (points.empty())
        return std::nullopt;
    std::vector<double> errors;
    for (const Point& point : points)
        errors.push_back(Judge(point, conditions).error);
    const auto [low, high] = std::minmax_element(errors.begin(), errors.end());
    // Centring the extremes makes the largest remaining error as small as an offset can: errors
    // 0.1 and 0.5 give -0.3, leaving 0.2 either way.
    const double centre = (*low + *high) / 2;
    const double tolerance = ToleranceAt(conditions.tolerance, conditions.scale);

    Adjustment a;
    a.needed = !AllPass(points, conditions);
    a.correction = ToResolution(conditions.scale, -centre);
    // Checked with the rounded correction, since rounding can push a borderline point out.
    a.offsetSuffices = std::all_of(errors.begin(), errors.end(), [&](double error) {
        return std::fabs(error + a.correction) <= tolerance;
    });
    // Error against reference by least squares; with a single reference value there is no slope.
    double meanX = 0, meanE = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        meanX += points[i].reference;
        meanE += errors[i];
    }
    meanX /= points.size();
    meanE /= points.size();
    double sxx = 0, sxe = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        sxx += (points[i].reference - meanX) * (points[i].reference - meanX);
        sxe += (points[i].reference - meanX) * (errors[i] - meanE);
    }
    a.slopePercent = sxx > 0 ? 100.0 * sxe / sxx : 0;
    return a;
}

} // namespace calibration
