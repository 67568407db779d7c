/*
 * Runs two program sides in turn on one thread and moves the virtual clock only when neither has
 * work left. Each round steps the unfinished sides, measures how far the clock went and then
 * either repeats at the same moment or jumps to the next line event or tick.
 */
#include "testing/sim_scheduler.h"

#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "testing/test_entry.h"

namespace qmx {

namespace {

constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;

// Never returns 0, so a caller that advances by it always moves the clock.
uint64_t MicrosToNextTick() {
    int32_t tick = ReadTickCounter();
    uint64_t boundary = tick + 1 >= kTicksPerDay ? kMicrosPerDay : TicksToMicros(tick + 1);
    uint64_t wait = (boundary + kMicrosPerDay - ClockMicros()) % kMicrosPerDay;
    return wait == 0 ? 1 : wait;
}

}  // namespace

int SimScheduler::StepSide(SimSide& side) {
    ProgramState* previous = nullptr;
    if (side.state != nullptr) {
        if (side.console != nullptr) side.state->console = side.console;
        previous = SwitchProgramState(side.state);
    }
    // A side without a step function counts as finished.
    int result = side.step ? side.step() : static_cast<int>(SimStep::done);
    // Restored after every step, so one side's state does not leak into the other's.
    if (side.state != nullptr) SwitchProgramState(previous);
    return result;
}

SimRunResult SimScheduler::Run(uint64_t limitMicros) {
    SimRunResult result;
    uint64_t elapsed = 0;
    uint64_t last = ClockMicros();
    uint64_t stillSteps = 0;
    for (;;) {
        bool anyWorking = false;
        for (int i = 0; i < 2; ++i) {
            if (done_[i]) continue;
            int r = StepSide(side_[i]);
            ++result.steps;
            if (r == static_cast<int>(SimStep::done)) {
                done_[i] = true;
            } else if (r == static_cast<int>(SimStep::working)) {
                anyWorking = true;
            }
        }
        // A side may have moved the clock itself (a delay, a waiting transmit).
        uint64_t now = ClockMicros();
        uint64_t moved = (now + kMicrosPerDay - last) % kMicrosPerDay;
        last = now;
        elapsed += moved;
        if (moved > 0) stillSteps = 0;
        // Tested before the limit, so finishing in the last round is not a time-out.
        if (done_[0] && done_[1]) {
            result.bothDone = true;
            break;
        }
        if (elapsed >= limitMicros) {
            result.timedOut = true;
            break;
        }
        ServiceVirtualTimePorts();
        if (anyWorking) {
            // Counts rounds in which a side claims work while the clock stands still; any movement
            // resets it.
            if (++stillSteps >= stuckLimit_) {
                result.stuck = true;
                break;
            }
            continue;
        }
        uint64_t step = MicrosToNextSimulatedEvent();
        uint64_t toTick = MicrosToNextTick();
        if (step > toTick) step = toTick;
        if (step == 0) step = 1;
        // Ends exactly at the limit: with 1000 allowed and 900 gone, a step of 500 becomes 100.
        // Elapsed time is below the limit here, so the step stays above 0.
        if (step > limitMicros - elapsed) step = limitMicros - elapsed;
        AdvanceVirtualClock(step);
        ++result.clockMoves;
        ServiceVirtualTimePorts();
    }
    result.elapsedMicros = elapsed;
    return result;
}

}  // namespace qmx
