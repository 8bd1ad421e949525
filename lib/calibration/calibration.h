#pragma once

// The check of an instrument against a reference: where to test, when a reading has settled, what
// each point's error, tolerance, uncertainty and verdict are, and whether a new offset can bring the
// instrument back into tolerance. Values are in the instrument's own units throughout.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace calibration
{

// The instrument's range and the step of its display.
struct Scale {
    double start = 0;
    double end = 100;
    int decimals = 0; // digits after the decimal point of the display (0..3)

    double Span() const;
    double Resolution() const; // one step of the last digit: 10^-decimals
    bool operator==(const Scale&) const = default;
};

// Round a value to the display's step.
double ToResolution(const Scale& scale, double value);

// The test points of a check: 0, 25, 50, 75 and 100 % of the range, at the display's step.
std::vector<double> DefaultPoints(const Scale& scale);

// ±(percent of the range + units).
struct Tolerance {
    double percentOfRange = 0.5;
    double units = 1;
    bool operator==(const Tolerance&) const = default;
};
double ToleranceAt(const Tolerance& tolerance, const Scale& scale);

// A reading has settled when the spread (largest less smallest) of the last `window` readings is
// within `band`. A point that has not settled after `limit` readings is given up.
struct StabilityRule {
    double band = 1;
    int window = 5;
    int limit = 60;
    bool operator==(const StabilityRule&) const = default;
};

enum class Settling {
    Waiting,    // fewer readings than the window, or the window still moves
    Stable,     // the last window lies within the band
    NotSettled, // the limit came first
};

class StabilityWatch
{
public:
    explicit StabilityWatch(StabilityRule rule);
    Settling Add(double reading);
    Settling State() const { return state; }
    int Count() const { return count; }
    // The last window of readings (fewer while it fills).
    std::span<const double> Window() const;

private:
    StabilityRule rule;
    std::vector<double> last; // at most rule.window, oldest first
    int count = 0;
    Settling state = Settling::Waiting;
};

// What a settled point's readings give.
struct Readings {
    double mean = 0;
    double spread = 0; // largest less smallest
    double stddev = 0; // experimental standard deviation (n - 1)
    int count = 0;
    bool operator==(const Readings&) const = default;
};
Readings Summarize(std::span<const double> readings);

// The standard uncertainties of one result and their combination (GUM): the reference's expanded
// uncertainty U at its coverage factor k gives U/k, the display's resolution d gives d/sqrt(12), the
// repeatability s of n readings gives s/sqrt(n); they combine as the root of the sum of squares and
// are expanded with k = 2.
struct Budget {
    double reference = 0;
    double resolution = 0;
    double repeatability = 0;
    double combined = 0;
    double expanded = 0;
};
inline constexpr double kCoverage = 2.0;
Budget Uncertainty(double referenceExpanded, double referenceCoverage, double resolution, double stddev,
                   int count);

// An expanded uncertainty as it is stated: two significant digits, rounded up.
struct Stated {
    double value = 0;
    int decimals = 0;
};
Stated StateUncertainty(double expanded);

// One point as measured and as judged.
struct Point {
    double reference = 0; // the value the reference applied
    Readings readings;
    bool operator==(const Point&) const = default;
};
struct Judged {
    double error = 0; // mean shown less reference
    double tolerance = 0;
    Budget uncertainty;
    bool passes = false; // simple acceptance: |error| <= tolerance
};
struct Conditions {
    Scale scale;
    Tolerance tolerance;
    double referenceExpanded = 0;
    double referenceCoverage = kCoverage;
    bool operator==(const Conditions&) const = default;
};
Judged Judge(const Point& point, const Conditions& conditions);
bool AllPass(std::span<const Point> points, const Conditions& conditions);

// What the errors of a run call for. The correction shifts every shown value alike; the one that
// centres the errors (the middle of the largest and the smallest) is proposed, at the display's step.
// When the errors, so centred, still leave a point out of tolerance they are not an offset: the
// instrument needs service, not a new offset.
struct Adjustment {
    bool needed = false;         // some point is out of tolerance
    double correction = 0;       // to add to the present offset
    bool offsetSuffices = false; // the centred errors are all within tolerance
    double slopePercent = 0;     // least-squares slope of error against reference, % of the range
};
std::optional<Adjustment> ProposeAdjustment(std::span<const Point> points, const Conditions& conditions);

} // namespace calibration
