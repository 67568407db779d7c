// The table of a protocol machine: one row per state, in the order of the machine's state
// enum, with what the loop and the step's common part need to know about that state. The
// step looks its state up instead of asking a switch per question, and a state is added by
// adding its row (and its case in the step).
//
//     constexpr StateRow<ZmodemState> kTransmitRows[] = {
//         // state     name        result     entered    reads  header
//         {tzStart,    "tzStart",  srWorking, srWorking, false, false},
//         ...
//     };
//     static_assert(RowsInStateOrder(kTransmitRows, tzStart));
//
// A machine whose states are numbered from `first` up without a gap is indexed by
// `state - first` (RowOf).
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol_object.h"

namespace qmx {

template <typename State>
struct StateRow {
    State state;
    // For traces of a failing run.
    const char* name;
    // What a step that ends in this state returns when the state was already the machine's
    // when the step's own action began ...
    StepResult result;
    // ... and when that action moved the machine into it: a state whose first step waits
    // for nothing it has not looked at yet (a block ready for room that may already be
    // there) starts at once, srWorking, instead of after an idle wait.
    StepResult entered;
    // Input the protocol took from the port and has not used holds the step loop from the
    // idle wait only in a state whose next step reads it.
    bool readsInput;
    // The step's common part looks for the peer's next header (or block) before the state's
    // own action.
    bool waitsForHeader;
};

// True when row i describes state first + i for every row: the table is indexed by state.
template <typename State, std::size_t N>
constexpr bool RowsInStateOrder(const StateRow<State> (&rows)[N], State first) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(rows[i].state) != static_cast<std::size_t>(first) + i)
            return false;
    }
    return true;
}

// The row of `state`, which must lie in the table (from `first`, N rows).
template <typename State, std::size_t N>
constexpr const StateRow<State>& RowOf(const StateRow<State> (&rows)[N], State first,
                                       uint8_t state) {
    return rows[state - static_cast<uint8_t>(first)];
}

// The name of `state`; null outside the table.
template <typename State, std::size_t N>
constexpr const char* NameIn(const StateRow<State> (&rows)[N], State first, uint8_t state) {
    const std::size_t i = static_cast<std::size_t>(state) - static_cast<std::size_t>(first);
    return state >= static_cast<uint8_t>(first) && i < N ? rows[i].name : nullptr;
}

// What the step returns: the row of the state it ends in, and whether its action moved the
// machine.
template <typename State>
constexpr StepResult StepResultOf(const StateRow<State>& row, bool moved) {
    return moved ? row.entered : row.result;
}

}  // namespace qmx
