// The port tests' driver: the scripted interrupt-14h driver, run on a fresh program state of
// its own; both are put back at the end.
#pragma once

#include "platform/program_state.h"
#include "port/fossil_layer.h"
#include "testing/scripted_fossil.h"

namespace qmx::test {

class PortTestFossil : public ScriptedFossil {
public:
    PortTestFossil() : ScriptedFossil(SetFossilDriver) {
        previousState_ = SwitchProgramState(&state);
    }
    ~PortTestFossil() { SwitchProgramState(previousState_); }

    ProgramState state;

private:
    ProgramState* previousState_ = nullptr;
};

}  // namespace qmx::test
