// The hook every protocol machine calls on a change of state, for following a simulated run.
#pragma once

#include <cstdint>

namespace qmx {

class ProtocolObject;

// Called on every change of state with the machine ("xmodem", "ymodem" or "zmodem"), the
// old and the new state; XmodemStateName, YmodemStateName and ZmodemStateName name them.
// Null (the default) traces nothing.
using StateTraceHook = void (*)(const ProtocolObject& p, const char* machine, uint8_t from,
                                uint8_t to);

}  // namespace qmx
