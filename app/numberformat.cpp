/*
 * Turns numbers into display text and typed text back into numbers. Both formatters handle
 * non-finite values and zero first, then choose plain or exponent notation from the exponent that
 * ToDecimal finds after rounding. The sign is kept apart from the digits until the text is put
 * together. Of the parsers, StrToFloat throws on bad input, while the other two return an empty
 * optional.
 */
#include "numberformat.h"

#include <QLocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace
{

// Decimal digits of |value| rounded to `digits` significant digits, and the exponent of the first.
struct Decimal {
    std::string digits; // no leading zero, trailing zeros kept
    int exponent = 0;   // value = 0.d1d2d3... x 10^(exponent + 1)
};

Decimal ToDecimal(double magnitude, int digits)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, magnitude);
    Decimal result;
    const char* p = buffer;
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            result.digits.push_back(*p);
    }
    // atoi accepts the sign and leading zeros, so "+05" gives 5 and "-03" gives -3.
    result.exponent = std::atoi(p + 1);
    return result;
}

QString Localised(std::string text)
{
    QString result = QString::fromLatin1(text.c_str());
    // QLocale() is the default locale, which RunProgram sets before any window exists.
    result.replace(QLatin1Char('.'), QLocale().decimalPoint());
    return result;
}

QString NonFinite(double value)
{
    // NaN must be tested first: it compares false with 0 and would come out as "INF".
    if (std::isnan(value))
        return QStringLiteral("NAN");
    return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
}

std::string StripTrailingZeros(std::string digits)
{
    // One digit always stays, since ExponentForm reads digits[0].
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
    if (v == 0)
        return Localised("0.00");
    const Decimal decimal = ToDecimal(std::fabs(v), kPrecision);
    // The exponent is the one after rounding: 99999.6 rounds up to 1.0000e+05 and so takes the E
    // form, while 99999.4 stays plain.
    if (decimal.exponent >= kPrecision)
        return Localised(ExponentForm(v < 0, decimal));

    // One rounding only: to five significant digits or two decimals, whichever keeps fewer.
    const int decimals = std::min(2, kPrecision - 1 - decimal.exponent);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, std::fabs(v));
    const std::string_view digits = buffer;
    // A value that rounds to zero shows no sign.
    std::string text = v < 0 && digits.find_first_not_of("0.") != std::string_view::npos ? "-" : "";
    text.append(digits);
    if (decimals == 0)
        text.append(".");
    // Pads to two decimals with zeros that are not measured digits: 1234.56 has exponent 3, keeps
    // one decimal and ends as 1234.60; 12345.6 keeps none and ends as 12346.00.
    text.append(2 - decimals, '0');
    return Localised(text);
}

QString FormatGeneral(double value)
{
    if (!std::isfinite(value))
        return NonFinite(value);
    if (value == 0)
        return QStringLiteral("0");
    constexpr int kPrecision = 15;
    const Decimal decimal = ToDecimal(std::fabs(value), kPrecision);
    const bool negative = value < 0;
    if (decimal.exponent >= kPrecision || decimal.exponent < -5)
        return Localised(ExponentForm(negative, decimal));

    const std::string digits = StripTrailingZeros(decimal.digits);
    std::string text = negative ? "-" : "";
    if (decimal.exponent < 0) {
        // 0.00125 has exponent -3, so two zeros go between the point and "125".
        text.append("0.").append(-decimal.exponent - 1, '0').append(digits);
    } else {
        const std::size_t integerDigits = decimal.exponent + 1;
        // Stripping may have removed zeros that belong to the integer part: 1500 leaves "15" with
        // four integer digits, so two zeros are put back.
        if (digits.size() <= integerDigits) {
            text.append(digits).append(integerDigits - digits.size(), '0');
        } else {
            text.append(digits, 0, integerDigits).append(".").append(digits, integerDigits);
        }
    }
    return Localised(text);
}

// Empty text, stray characters and values outside the range of int all give an empty optional.
std::optional<int> ParseInteger(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

std::optional<double> ParseFloat(const QString& text)
{
    QLocale locale;
    // A typed group separator makes the whole text invalid instead of being skipped.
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
    // The message quotes the text untrimmed and travels as UTF-8, which ShowException decodes
    // again.
    throw std::runtime_error(QStringLiteral("'%1' není platné číslo").arg(text).toStdString());
}
