#pragma once

// Texts that come from the instrument (its type and software version) as the program shows and
// publishes them.

#include <QString>
#include <array>

// The bytes up to the first zero (or all of them), read as Windows-1250, the instrument's own code
// page.
QString InstrumentText(const std::array<char, 250>& text);

// Shown in place of a type or version text that the instrument did not give.
inline const QString kNotIdentified = QStringLiteral("Neidentifikováno");
