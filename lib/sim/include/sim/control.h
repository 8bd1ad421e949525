#pragma once

// Faults and the measured value set by name, from the command line and at run time.
//
//   [TARGET:]NAME[=VALUE]    TARGET is an instrument's current address or "all" (the default)

#include <optional>
#include <string>
#include <string_view>

#include "sim/bus.h"

namespace sim
{

// Applies the blank-separated settings of one line, all of them or, when one is wrong, none.
// Returns the error in words, or an empty text.
std::string ApplySettings(Bus& bus, std::string_view line);

// Standard input as it arrives, in pieces of any size: hands out its complete lines, without their
// line ends, one at a time.
class LineCollector
{
public:
    void Feed(std::string_view bytes) { text.append(bytes); }
    std::optional<std::string> Next();

private:
    std::string text;
};

// The list of settings, for the program's help.
extern const std::string_view kSettingsHelp;

} // namespace sim
