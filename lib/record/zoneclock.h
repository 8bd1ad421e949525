#pragma once

// The local clock by the time zone's rules: which real time a wall time shown by the clock stands
// for. At the end of summer time the clock shows the hour before the change twice; the pass a wall
// time belongs to follows from the real time of the one before it. At the start of summer time an
// hour is never shown, so that the real time between 01:59:59 and 03:00:00 is one second.

#include <QTimeZone>
#include <cstdint>
#include <limits>
#include <optional>

class ZoneClock
{
public:
    explicit ZoneClock(QTimeZone zone = QTimeZone::systemTimeZone());

    // Times are milliseconds since 1970-01-01 00:00: wall times of the clock's face (no zone), real
    // times of UTC.
    std::int64_t OffsetMsAt(std::int64_t realMs); // the clock's offset from UTC at a real time

    // The first real time at or after fromRealMs at which the clock shows wallMs, looking through
    // the offsets that hold from there on; none where the clock does not show it again soon (the
    // wall time is earlier than the one at fromRealMs and no change of the clock repeats it).
    std::optional<std::int64_t> Forward(std::int64_t wallMs, std::int64_t fromRealMs);
    // The real time of a wall time without anything before it: its first pass where it repeats.
    std::int64_t FirstPass(std::int64_t wallMs);

private:
    struct Span {
        std::int64_t fromMs = std::numeric_limits<std::int64_t>::min();
        std::int64_t toMs = std::numeric_limits<std::int64_t>::max(); // the next change, excluded
        std::int64_t offsetMs = 0;
    };
    const Span& SpanAt(std::int64_t realMs);

    QTimeZone zone;
    Span span;
    bool known = false;
};
