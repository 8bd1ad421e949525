#include "recordseries.h"

#include <QDateTime>
#include <algorithm>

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
