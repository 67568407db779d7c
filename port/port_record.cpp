#include "port/port_record.h"

#include "platform/program_state.h"

namespace qmx {

CharSet FoldCase(CharSet set) {
    for (unsigned c = 0x40; c <= 0x60; ++c)
        if (set.Contains(static_cast<uint8_t>(c))) set.Add(static_cast<uint8_t>(c + 0x20));
    for (unsigned c = 0x60; c <= 0x80; ++c)
        if (set.Contains(static_cast<uint8_t>(c))) set.Add(static_cast<uint8_t>(c - 0x20));
    return set;
}

void NoErrorHook(void*, uint16_t&) {}

bool NoAbortHook() { return false; }

void ReportPortError(PortRecord& record, uint16_t code) {
    ProgramState& state = Program();
    state.status = code;
    // Without a hook of the driver's the code stays as reported, class 1 included.
    if (record.errorHook == NoErrorHook) return;
    uint16_t copy = code;
    record.errorHook(record.errorHookOwner, copy);
    // Protocol code compares plain base codes while a transfer runs.
    if (record.protocolActive) Program().status = ErrorBase(Program().status);
}

}  // namespace qmx
