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

}  // namespace qmx
