#include "recordseries.h"

#include <QDateTime>
#include <algorithm>

#include "recordstats.h"
#include "zoneclock.h"

namespace
{

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

} // namespace

std::int64_t WallMs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    return ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000LL + second * 1000LL + ms;
}

QString WallText(std::int64_t wallMs, bool withSeconds)
{
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(wallMs, Qt::UTC);
    return time.toString(withSeconds ? QStringLiteral("d.M.yyyy HH:mm:ss")
                                     : QStringLiteral("d.M.yyyy HH:mm"));
}

std::int64_t NominalStepMs(const std::vector<ViewSample>& samples)
{
    // A few thousand steps spread over the record tell the step as well as all of them.
    constexpr std::size_t kSteps = 4096;
    std::vector<std::int64_t> steps;
    const std::size_t n = samples.size();
    if (n < 2)
        return 1000;
    const std::size_t stride = std::max<std::size_t>(1, (n - 1) / kSteps);
    for (std::size_t i = 0; i + 1 < n; i += stride) {
        const std::int64_t step = samples[i + 1].timeMs - samples[i].timeMs;
        if (step > 0)
            steps.push_back(step);
    }
    if (steps.empty())
        return 1000;
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return steps[steps.size() / 2];
}

namespace
{

// The shift in force at a real time: the last one from at or before it, else the first.
const ClockShift* ShiftAt(const ViewSeries& series, std::int64_t realMs)
{
    const auto& c = series.clock;
    if (c.empty())
        return nullptr;
    auto after = std::upper_bound(c.begin(), c.end(), realMs,
                                  [](std::int64_t t, const ClockShift& s) { return t < s.fromMs; });
    return after == c.begin() ? &c.front() : &*(after - 1);
}

} // namespace

std::int64_t ShownMs(const ViewSeries& series, std::int64_t realMs)
{
    const ClockShift* shift = ShiftAt(series, realMs);
    return realMs + (shift != nullptr ? shift->offsetS * 1000LL : 0);
}

QString ShownText(const ViewSeries& series, std::int64_t realMs, bool withSeconds)
{
    const ClockShift* shift = ShiftAt(series, realMs);
    const std::int64_t offsetMs = shift != nullptr ? shift->offsetS * 1000LL : 0;
    QString text = WallText(realMs + offsetMs, withSeconds);
    // A step back of the clock by d shows the wall times of the d before it again during the d after.
    bool repeated = false;
    const auto& c = series.clock;
    for (std::size_t i = 1; i < c.size() && !repeated; ++i) {
        const std::int64_t back = (c[i - 1].offsetS - c[i].offsetS) * 1000LL;
        repeated = back > 0 && realMs >= c[i].fromMs - back && realMs < c[i].fromMs + back;
    }
    if (repeated) {
        const std::int64_t minutes = std::abs(offsetMs) / 60000;
        text += QStringLiteral(" %1%2:%3")
                    .arg(QLatin1Char(offsetMs < 0 ? '-' : '+'))
                    .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                    .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

bool RecordClock::ShowsAgain(std::int64_t wallMs)
{
    return lastZoneMs && zone.Forward(wallMs, *lastZoneMs).has_value();
}

std::int64_t RecordClock::Real(std::int64_t wallMs, std::optional<int> offsetS)
{
    // The real time the zone's clock meant by the wall time.
    std::int64_t zoneMs;
    if (offsetS)
        zoneMs = wallMs - *offsetS * 1000LL;
    else if (!lastZoneMs)
        zoneMs = zone.FirstPass(wallMs);
    else if (const auto forward = zone.Forward(wallMs, *lastZoneMs))
        zoneMs = *forward;
    else if (wallMs >= *lastWallMs)
        zoneMs = *lastZoneMs + (wallMs - *lastWallMs); // a wall time the clock skips
    else
        zoneMs = wallMs - zone.OffsetMsAt(*lastZoneMs);
    if (lastZoneMs && zoneMs < *lastZoneMs) {
        // Set back: the record went on, one step on.
        correctionMs = *lastRealMs + stepMs - zoneMs;
        notes << QStringLiteral("Hodiny byly posunuty zpět o %1: po %2 následuje %3.")
                     .arg(DurationText(*lastWallMs - wallMs), WallText(*lastWallMs), WallText(wallMs));
    } else if (lastZoneMs && zoneMs > *lastZoneMs && zoneMs - *lastZoneMs <= 3600 * 1000LL) {
        stepMs = zoneMs - *lastZoneMs;
    }
    const std::int64_t realMs = zoneMs + correctionMs;
    const auto shownS = static_cast<std::int32_t>((wallMs - realMs) / 1000);
    if (shifts.empty() || shifts.back().offsetS != shownS)
        shifts.push_back(ClockShift{realMs, shownS, lastZoneMs && zoneMs < *lastZoneMs});
    lastZoneMs = zoneMs;
    lastRealMs = realMs;
    lastWallMs = wallMs;
    return realMs;
}

void RecordClock::Finish(ViewSeries& series)
{
    series.clock = std::move(shifts);
    series.notes << notes;
}
