/*
 * Swaps single bytes in place, so a name keeps its length: "a:b" becomes 'a', 02h, 'b' and comes
 * back the same.
 */
#include "platform/host_name_bytes.h"

#include "platform/program_state.h"

namespace qmx {

std::string EngineFormOfHostName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '\\') c = kNameBackslash;
        if (c == ':') c = kNameColon;
    }
    return out;
}

std::string HostBytesOfEngineName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == kNameBackslash) c = '\\';
        if (c == kNameColon) c = ':';
    }
    return out;
}

// The flag is read at every call, so a change applies from the next name on.
std::string HostComponent(std::string_view component) {
    return Program().hostNameBytes ? HostBytesOfEngineName(component) : std::string(component);
}

}  // namespace qmx
