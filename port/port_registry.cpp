#include "port/port_registry.h"

#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "port/port_object.h"

namespace qmx {

void InitPortRegistry() {
    ProgramState& state = Program();
    for (PortRecord*& position : state.portRegistry) position = nullptr;
    state.deviceOverrideProc = NoDeviceOverride;
    // The exit path runs each handler once, whichever road the program ends by.
    RemoveExitHandler(ClosePortsAtExit);
    AddExitHandler(ClosePortsAtExit);
}

}  // namespace qmx
