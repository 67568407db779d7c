// The tick counter and the millisecond delay.
//
// The counter is the BIOS tick count: 1675/92 ticks a second, 0 at midnight, back to 0 after
// kTicksPerDay ticks. On the host it is the local time of day advanced by a monotonic clock,
// so a change of the wall clock does not make timers jump. Tests and the simulated line use
// a virtual clock instead, counted in microseconds (finer than a tick, for the line's pacing)
// and advanced only by the test (testing/test_entry.h).
#pragma once

#include <cstdint>

namespace qmx {

constexpr int32_t kTicksPerDay = 1573040;

// The current tick count, 0 .. kTicksPerDay - 1.
int32_t ReadTickCounter();

// Microseconds since midnight on the clock in use (host or virtual).
uint64_t ClockMicros();

// Ticks for a time of day in microseconds since midnight.
int32_t MicrosToTicks(uint64_t micros);
// The first moment (microseconds since midnight) at which the counter shows `ticks`.
uint64_t TicksToMicros(int32_t ticks);

// The clock in use is the host's: time passes on it while the host waits (not so on the
// virtual clock, which moves only when it is moved).
bool ClockFollowsHost();

// Waits at least `ms` milliseconds: a real sleep on the host clock, an advance of the
// virtual clock when that is in use.
void SleepMs(uint32_t ms);
// Releases the processor for at least `micros` microseconds of host time, whichever clock is
// in use: a pause between two looks at a host line.
void PauseHost(uint64_t micros);

// Seconds since 1970-01-01 00:00 UTC on the host's wall clock (the moment a file or a log
// entry is dated with).
int64_t HostSeconds();

// The processor's time-stamp counter, for a question asked at nearly every character call
// (has a host line been looked at long enough ago?): a third of the cost of ClockMicros.
// Its rate is the caller's to measure against the clock, and only where StampRateConstant
// says it is constant; elsewhere it reads 0.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline uint64_t ReadStamp() { return __builtin_ia32_rdtsc(); }
#else
inline uint64_t ReadStamp() { return 0; }
#endif
bool StampRateConstant();
// The stamp counter measures time on the clock in use: it runs at a constant rate and the
// clock in use is the host's.
bool StampTracksClock();

}  // namespace qmx
