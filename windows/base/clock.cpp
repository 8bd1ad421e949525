/*
 * Gives the local time and date, each through its own replaceable source, so setting one leaves
 * the other alone.
 */
#include "clock.h"

namespace
{
std::function<QTime()>& Source()
{
    // Built on first use, so callers during static initialisation find it ready.
    static std::function<QTime()> source;
    return source;
}
std::function<QDate()>& DateSource()
{
    static std::function<QDate()> source;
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

QDate LocalDate()
{
    return DateSource() ? DateSource()() : QDate::currentDate();
}

void SetLocalDateSource(std::function<QDate()> source)
{
    DateSource() = std::move(source);
}
