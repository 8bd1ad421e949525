/*
 * Reads the time through a replaceable function; while none is set, the system clock answers.
 */
#include "clock.h"

namespace
{
std::function<QTime()>& Source()
{
    static std::function<QTime()> source;
    return source;
}
} // namespace

QTime LocalTime()
{
    return Source() ? Source()() : QTime::currentTime();
}

void SetLocalTimeSource(std::function<QTime()> source)
{
    Source() = std::move(source);
}
