// Runs two sides of a transfer in one process over the simulated line.
//
// Each side is a program state (switched in while the side steps), a step function and,
// optionally, a console. The scheduler steps the sides in turn, always the first side first;
// when neither could do anything (both idle or done) it moves the virtual clock to the next
// moment something can happen: a byte arriving on a simulated line, the line dropping, or the
// next tick boundary, which is as fine as any timer of the sides can look. So a run with
// minute-long time-outs takes milliseconds and is the same every time.
#pragma once

#include <cstdint>
#include <functional>

namespace qmx {

class Console;
struct ProgramState;

// The step results, numbered as the protocols' StepResult.
enum class SimStep : int { working = 0, idle = 1, done = 2 };

struct SimSide {
    ProgramState* state = nullptr;  // null: the state in use stays
    std::function<int()> step;      // returns a SimStep value
    Console* console = nullptr;     // when set, the side's state shows it while it steps
};

struct SimRunResult {
    bool bothDone = false;
    bool timedOut = false;   // the virtual time limit came first
    bool stuck = false;      // a side kept working without the clock moving, past the limit
    uint64_t elapsedMicros = 0;
    uint64_t steps = 0;      // steps of both sides together
    uint64_t clockMoves = 0;
};

class SimScheduler {
public:
    SimScheduler(SimSide first, SimSide second) : side_{std::move(first), std::move(second)} {}

    // Steps until both sides are done or `limitMicros` of virtual time have passed. Needs the
    // virtual clock.
    SimRunResult Run(uint64_t limitMicros);

    // Steps taken while the clock stands still before the run counts as stuck.
    void SetStuckLimit(uint64_t steps) { stuckLimit_ = steps; }

private:
    int StepSide(SimSide& side);

    SimSide side_[2];
    bool done_[2] = {false, false};
    uint64_t stuckLimit_ = 50'000'000;
};

}  // namespace qmx
