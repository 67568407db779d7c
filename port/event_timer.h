// Event timers on the BIOS tick counter (1675/92 ticks a second, back to 0 at midnight).
//
// Every time-out, retry interval, display refresh and rate figure of the program is one of
// these. A timer is two tick counts and nothing else; restarting it is another StartTimer.
// TimerExpired and ElapsedTicks run on every turn of the waiting loops: one counter read and
// a few comparisons.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace qmx {

constexpr int32_t TicksPerDay = kTicksPerDay;

struct EventTimer {
    int32_t startTicks = 0;
    // startTicks plus the duration; may exceed TicksPerDay.
    int32_t expireTicks = 0;
};

// seconds * 1675 / 92, rounded down (91 for 5 s, 182 for 10 s, 1092 for 60 s).
constexpr int32_t SecondsToTicks(int32_t seconds) {
    return static_cast<int32_t>(static_cast<int64_t>(seconds) * 1675 / 92);
}

// (ticks + 9) * 92 / 1675: to the nearest second, 9 ticks being half of one (10 for 182 ticks,
// 1 for 10 ticks).
constexpr int32_t TicksToSeconds(int32_t ticks) {
    return static_cast<int32_t>((static_cast<int64_t>(ticks) + 9) * 92 / 1675);
}

// Starts `timer` to run for `ticks`; at most one day, a negative count stays as given.
void StartTimer(EventTimer& timer, int32_t ticks);

// True once the counter has moved past startTicks + the duration, so a timer of 0 ticks
// runs out at the next tick. Survives one passing of midnight.
bool TimerExpired(const EventTimer& timer);

// Ticks since the timer was started, across one midnight.
int32_t ElapsedTicks(const EventTimer& timer);

// Waits at least `ms` milliseconds. On the host this is a real sleep (an advance of the
// virtual clock under test), not the PC's calibrated busy loop.
void DelayMs(uint16_t ms);

// The PC's start-up measurement of delay-loop passes per millisecond. The host's delay
// sleeps instead of counting passes, so there is nothing to measure: it does nothing, and
// start-up may call it as the PC's start-up does.
void CalibrateDelay();

}  // namespace qmx
