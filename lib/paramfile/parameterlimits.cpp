/*
 * Tests a single value by the kind of its field, and the two ends of a range against each other,
 * answering a phrase with the allowed values on refusal.
 */
#include "parameterlimits.h"

#include <cmath>

#include "numberformat.h"

namespace ParamFile
{

namespace
{

QString Between(int first, int last)
{
    return QStringLiteral("v rozsahu %1 až %2").arg(first).arg(last);
}

} // namespace

std::optional<QString> Outside(Parameter parameter, double value, const Naming& naming)
{
    switch (FieldOf(parameter).kind) {
    case Kind::Float:
        // Must come before the sign test: a NaN compares false with 0.0 and would pass it.
        if (!std::isfinite(value))
            return QStringLiteral("číslo");
        if ((parameter == Hysteresis1 || parameter == Hysteresis2) && value < 0.0)
            return QStringLiteral("0 nebo víc");
        return std::nullopt;
    case Kind::Code: {
        // Five entries allow the codes 0 to 4; an empty list gives -1, which refuses even code 0.
        const auto last = static_cast<int>(naming.items[parameter].size()) - 1;
        if (value < 0 || value > last)
            return Between(0, last);
        return std::nullopt;
    }
    case Kind::Signed8: // the bus address
        if (value < 0 || value > kLastStationAddress)
            return Between(0, kLastStationAddress);
        return std::nullopt;
    case Kind::Flag:
    case Kind::Signed16:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QString> RangeOutside(float start, float end)
{
    // Asked this way round, equal ends and a NaN are refused.
    if (end > start)
        return std::nullopt;
    return QStringLiteral("větší než začátek rozsahu (%1)").arg(FormatValue(start));
}

} // namespace ParamFile
