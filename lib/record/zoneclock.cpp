#include "zoneclock.h"

#include <QDateTime>
#include <algorithm>

namespace
{

// A wall time earlier than the one before it is looked for again only in changes of the clock this
// close: a later pass of the same wall time (the hour shown twice) follows within hours.
constexpr std::int64_t kRepeatReachMs = 24 * 3600 * 1000LL;
// Offsets lie within a day of UTC.
constexpr std::int64_t kDayMs = 24 * 3600 * 1000LL;

} // namespace

ZoneClock::ZoneClock(QTimeZone zone) : zone(std::move(zone)) {}

const ZoneClock::Span& ZoneClock::SpanAt(std::int64_t realMs)
{
    if (known && realMs >= span.fromMs && realMs < span.toMs)
        return span;
    // The offset holds from the last change at or before the time to the next one after it.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(realMs, Qt::UTC);
    span = Span{};
    span.offsetMs = zone.offsetFromUtc(at) * 1000LL;
    if (zone.hasTransitions()) {
        const QTimeZone::OffsetData next = zone.nextTransition(at);
        if (next.atUtc.isValid())
            span.toMs = next.atUtc.toMSecsSinceEpoch();
        const QTimeZone::OffsetData previous = zone.previousTransition(at.addMSecs(1));
        if (previous.atUtc.isValid())
            span.fromMs = previous.atUtc.toMSecsSinceEpoch();
    }
    known = true;
    return span;
}

std::int64_t ZoneClock::OffsetMsAt(std::int64_t realMs)
{
    return SpanAt(realMs).offsetMs;
}

std::optional<std::int64_t> ZoneClock::Forward(std::int64_t wallMs, std::int64_t fromRealMs)
{
    Span s = SpanAt(fromRealMs);
    for (int changes = 0; changes < 64; ++changes) {
        const std::int64_t real = wallMs - s.offsetMs;
        if (real >= s.toMs) {
            // Shown after this offset's time: under a later one.
            s = SpanAt(s.toMs);
            continue;
        }
        if (real >= std::max(s.fromMs, fromRealMs))
            return real;
        // Earlier than the clock showed at the start: a smaller offset soon after may show it
        // again (the end of summer time); otherwise it is not shown from there on.
        if (s.toMs == std::numeric_limits<std::int64_t>::max() || s.toMs - fromRealMs > kRepeatReachMs)
            return std::nullopt;
        s = SpanAt(s.toMs);
    }
    return std::nullopt;
}

std::int64_t ZoneClock::FirstPass(std::int64_t wallMs)
{
    if (const auto real = Forward(wallMs, wallMs - kDayMs))
        return *real;
    // A wall time the clock skips (the hour at the start of summer time): as the offset before it.
    return wallMs - OffsetMsAt(wallMs - kDayMs / 2);
}
