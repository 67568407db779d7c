// The environment as DOS gives it: names are found without regard to case (the program
// upper-cases the names it looks up, a POSIX environment keeps them as set).
#pragma once

#include <string>
#include <string_view>

namespace qmx {

// Finds `name`; an exact match wins over one that differs only in case, and among those
// the first in the environment's order. False (and `value` emptied) when there is none.
bool FindEnv(std::string_view name, std::string& value);

// The value of `name`, empty when it is not set (as DOS's lookup answers).
std::string GetEnv(std::string_view name);

// Sets `name` for this process and the programs it starts (a command-line keyword that
// stands for a variable sets it so).
void SetEnv(std::string_view name, std::string_view value);

}  // namespace qmx
