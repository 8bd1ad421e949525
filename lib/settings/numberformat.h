#pragma once

// Numbers as the program shows, stores and reads them: the decimal separator of the default
// QLocale (the user's, set at start-up), no group separators.

#include <QString>
#include <optional>

// The value display: two decimals after rounding to five significant digits; from 100000 in
// magnitude the exponent form with up to five significant digits ("1,2346E5").
QString FormatValue(float value);

// The general number form: up to 15 significant digits, trailing zeros dropped, the exponent form
// beyond 15 integer digits or below 0.00001 ("10", "12,5", "1E20").
QString FormatGeneral(double value);

// A decimal integer, blanks around it allowed; nothing for any other text or one out of range.
std::optional<int> ParseInteger(const QString& text);

// A finite number with the locale's separator, blanks around it allowed.
std::optional<double> ParseFloat(const QString& text);

// ParseFloat that raises std::runtime_error naming the text when it is no number.
double StrToFloat(const QString& text);
