#include "numberformat.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace
{

// Decimal digits of a magnitude from its first nonzero one, and that digit's power of ten.
struct Decimal {
    std::string digits; // empty for zero
    int exponent = 0;   // value = d1.d2d3... x 10^exponent
};

// 120 digits hold every float exactly and tell any double from a halfway point beside it.
Decimal Expand(double magnitude)
{
    if (magnitude == 0)
        return {};
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%.119e", magnitude);
    Decimal result;
    const char* p = buffer;
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            result.digits.push_back(*p);
    }
    result.exponent = std::atoi(p + 1);
    return result;
}

// Keeps the first `count` digits and rounds halves away from zero, as a person rounds (1.125 to two
// decimals is 1.13); with no digit kept the result is zero or one unit of the place rounded to.
Decimal Round(const Decimal& decimal, int count)
{
    if (decimal.digits.empty())
        return {};
    const auto size = static_cast<int>(decimal.digits.size());
    const bool up = count >= 0 && count < size && decimal.digits[static_cast<std::size_t>(count)] >= '5';
    if (count <= 0)
        return up ? Decimal{"1", decimal.exponent + 1} : Decimal{};
    Decimal result{decimal.digits.substr(0, static_cast<std::size_t>(std::min(count, size))),
                   decimal.exponent};
    result.digits.resize(static_cast<std::size_t>(count), '0');
    if (up) {
        auto i = result.digits.rbegin();
        for (; i != result.digits.rend() && *i == '9'; ++i)
            *i = '0';
        if (i == result.digits.rend()) {
            result.digits.insert(result.digits.begin(), '1'); // 9.99.. became 10.0..
            result.digits.pop_back();
            ++result.exponent;
        } else {
            ++*i;
        }
    }
    return result;
}

// The fixed-point text with exactly `decimals` decimals (and no point for none).
std::string FixedText(const Decimal& decimal, int decimals)
{
    std::string integer, fraction;
    for (int place = std::max(decimal.exponent, 0); place >= -decimals; --place) {
        const int index = decimal.exponent - place;
        const bool held =
            !decimal.digits.empty() && index >= 0 && index < static_cast<int>(decimal.digits.size());
        (place >= 0 ? integer : fraction)
            .push_back(held ? decimal.digits[static_cast<std::size_t>(index)] : '0');
    }
    return decimals > 0 ? integer + "." + fraction : integer;
}

QString Localised(std::string text)
{
    QString result = QString::fromLatin1(text.c_str());
    result.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return result;
}

QString NonFinite(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
}

std::string StripTrailingZeros(std::string digits)
{
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    return digits;
}

std::string ExponentForm(bool negative, const Decimal& decimal)
{
    const std::string digits = StripTrailingZeros(decimal.digits);
    std::string text = negative ? "-" : "";
    text += digits[0];
    if (digits.size() > 1)
        text.append(".").append(digits, 1);
    return text.append("E").append(std::to_string(decimal.exponent));
}

} // namespace

QString FormatValue(float value)
{
    const double v = value;
    if (!std::isfinite(v))
        return NonFinite(v);
    constexpr int kPrecision = 5;
    constexpr int kDecimals = 2;
    const Decimal exact = Expand(std::fabs(v));
    const Decimal significant = Round(exact, kPrecision);
    if (significant.exponent >= kPrecision)
        return Localised(ExponentForm(v < 0, significant));

    // One rounding only: to five significant digits or two decimals, whichever keeps fewer.
    const int decimals = std::min(kDecimals, kPrecision - 1 - significant.exponent);
    const Decimal shown = Round(exact, exact.exponent + 1 + decimals);
    // A value that rounds to zero shows no sign.
    const std::string sign = v < 0 && !shown.digits.empty() ? "-" : "";
    return Localised(sign + FixedText(shown, kDecimals));
}

QString FormatGeneral(double value)
{
    if (!std::isfinite(value))
        return NonFinite(value);
    if (value == 0)
        return QStringLiteral("0");
    constexpr int kPrecision = 15;
    const Decimal decimal = Round(Expand(std::fabs(value)), kPrecision);
    const bool negative = value < 0;
    if (decimal.exponent >= kPrecision || decimal.exponent < -5)
        return Localised(ExponentForm(negative, decimal));

    const std::string digits = StripTrailingZeros(decimal.digits);
    std::string text = negative ? "-" : "";
    if (decimal.exponent < 0) {
        text.append("0.").append(-decimal.exponent - 1, '0').append(digits);
    } else {
        const std::size_t integerDigits = decimal.exponent + 1;
        if (digits.size() <= integerDigits) {
            text.append(digits).append(integerDigits - digits.size(), '0');
        } else {
            text.append(digits, 0, integerDigits).append(".").append(digits, integerDigits);
        }
    }
    return Localised(text);
}

std::optional<int> ParseInteger(const QString& text)
{
    // The conversion stops at a NUL as at the end of the text: "12<NUL>34" would be 12.
    if (text.contains(QChar::Null))
        return std::nullopt;
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<double> ParseFloat(const QString& text)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double value = locale.toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

double StrToFloat(const QString& text)
{
    if (const std::optional<double> value = ParseFloat(text))
        return *value;
    // The message travels as a C string: a NUL in it would end it there. It is shown as the
    // symbol for NUL instead.
    QString shown = text;
    shown.replace(QChar::Null, QChar(0x2400));
    throw std::runtime_error(QStringLiteral("'%1' není platné číslo").arg(shown).toStdString());
}
