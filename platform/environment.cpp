/*
 * Looks up variables with an exact getenv first and a case-blind walk over environ second, while
 * writes go straight to setenv under the name's exact spelling.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qmx {

namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool FindEnv(std::string_view name, std::string& value) {
    value.clear();
    // A name with "=" or a zero byte cannot be a variable's name.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    // getenv needs a terminating zero, which a string_view does not promise.
    const std::string exact(name);
    if (const char* found = std::getenv(exact.c_str())) {
        value = found;
        return true;
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        // For "Path=/bin" the "=" is at index 4, so "Path" is compared and matches "PATH".
        if (SameIgnoringCase(std::string_view(*entry, static_cast<size_t>(equals - *entry)), name)) {
            value = equals + 1;
            return true;
        }
    }
    return false;
}

std::string GetEnv(std::string_view name) {
    std::string value;
    // The result can be dropped because a failed lookup leaves the value empty.
    FindEnv(name, value);
    return value;
}

void SetEnv(std::string_view name, std::string_view value) {
    // The 1 replaces an existing value; a variable differing in case stays beside it.
    setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

}  // namespace qmx
