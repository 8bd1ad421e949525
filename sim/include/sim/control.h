#pragma once

// Faults and the measured value set by name, from the command line and at run time.
//
//   [TARGET:]NAME[=VALUE]    TARGET is an instrument's current address or "all" (the default)

#include <string>
#include <string_view>

#include "sim/bus.h"

namespace sim
{

// Applies the blank-separated settings of one line, all of them or, when one is wrong, none.
// Returns the error in words, or an empty text.
std::string ApplySettings(Bus& bus, std::string_view line);

// The list of settings, for the program's help.
extern const std::string_view kSettingsHelp;

} // namespace sim
