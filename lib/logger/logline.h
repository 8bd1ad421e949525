#pragma once

// Where the logger's parts write their lines (one line for each change of state, never one for
// each sample): the bus process prefixes its bus's name and writes them to standard error.

#include <functional>
#include <string>

namespace Logger
{

using Log = std::function<void(const std::string& line)>;

} // namespace Logger
