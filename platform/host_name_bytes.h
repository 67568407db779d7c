// Names that are the host's (the sz/rz face): a "\" or ":" in one is a byte of the name, not
// a DOS separator or a drive. The engine's paths put "\" between components and the file
// services read "X:" as a drive, so those two bytes travel through the engine as stand-ins
// (bytes no name the engine holds has: it turns control characters into "_"), and the file
// services turn them back into themselves while Program().hostNameBytes is set.
#pragma once

#include <string>
#include <string_view>

namespace qmx {

inline constexpr char kNameBackslash = '\x01';
inline constexpr char kNameColon = '\x02';

// "\" and ":" as their stand-ins.
std::string EngineFormOfHostName(std::string_view name);
// The stand-ins as "\" and ":" again.
std::string HostBytesOfEngineName(std::string_view name);
// HostBytesOfEngineName while Program().hostNameBytes is set; the name as it is otherwise.
std::string HostComponent(std::string_view component);

}  // namespace qmx
