#pragma once

// What the instrument takes of each parameter. The parameter dialog applies these limits to the
// values typed, and a parameter file to its values, before anything is written: the instrument
// refuses a table with a value outside, and a page or a file written table by table would be left
// half old, half new. The lists (out modes, sensor, compensation, decimal point, filter) take the
// codes that have an entry in the dialog's list.

#include <QString>
#include <optional>

#include "paramfile.h"

namespace ParamFile
{

inline constexpr int kLastStationAddress = 126; // 127 is the broadcast address

// Nothing when the instrument takes the value; otherwise what it takes, in words that follow
// "musí být" ("v rozsahu 0 až 126"). A code is the list position, the address the number shown.
std::optional<QString> Outside(Parameter parameter, double value, const Naming& naming);

// The end of the range lies above its start.
std::optional<QString> RangeOutside(float start, float end);

} // namespace ParamFile
