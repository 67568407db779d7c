/*
 * Holds one built-in record and the pointer that selects the current one; switching copies
 * nothing.
 */
#include "platform/program_state.h"

namespace qmx {

namespace {
ProgramState processState;
ProgramState* current = &processState;
}  // namespace

ProgramState& Program() { return *current; }

ProgramState* SwitchProgramState(ProgramState* state) {
    ProgramState* previous = current;
    // Null selects the built-in record, so Program() always has one to dereference.
    current = state != nullptr ? state : &processState;
    return previous;
}

}  // namespace qmx
