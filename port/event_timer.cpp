#include "port/event_timer.h"

namespace qmx {

void StartTimer(EventTimer& timer, int32_t ticks) {
    if (ticks > TicksPerDay) ticks = TicksPerDay;
    timer.startTicks = ReadTickCounter();
    timer.expireTicks = timer.startTicks + ticks;
}

bool TimerExpired(const EventTimer& timer) {
    const int32_t now = ReadTickCounter();
    if (now > timer.expireTicks) return true;
    if (now >= timer.startTicks) return false;
    // The counter is below the start: midnight has passed since the timer was started.
    return now + TicksPerDay > timer.expireTicks;
}

int32_t ElapsedTicks(const EventTimer& timer) {
    const int32_t now = ReadTickCounter();
    if (now >= timer.startTicks) return now - timer.startTicks;
    return (TicksPerDay - timer.startTicks) + now;
}

void DelayMs(uint16_t ms) {
    if (ms == 0) return;
    SleepMs(ms);
}

void CalibrateDelay() {}

}  // namespace qmx
