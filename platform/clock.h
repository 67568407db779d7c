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

// Host microseconds until the counter shows its next tick, 1 to 1'000'000: how long an idle
// wait may sleep. 0 on a clock that host time does not move (the virtual clock), which no
// wait on the host brings nearer its next tick.
uint64_t HostMicrosToNextTick();

// How long a line has stayed quiet across the bounded waits on it. The clock in use measures
// it when the waits move that clock: always on the host's clock, and on the virtual clock for
// a line whose waits advance it (the simulated line). A host line waited on under the virtual
// clock leaves that clock where it was, so each wait counts as the whole bound it was given.
class QuietTimer {
public:
    explicit QuietTimer(bool waitsMoveVirtualClock);
    void Restart();
    void Waited(uint64_t boundMicros) { counted_ += boundMicros; }
    uint64_t Elapsed() const;

private:
    bool byClock_;
    uint64_t since_ = 0;
    uint64_t counted_ = 0;
};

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
// Its rate is measured against the clock (NoteStamp) and used only where StampRateConstant
// says it is constant; elsewhere it reads 0.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline uint64_t ReadStamp() { return __builtin_ia32_rdtsc(); }
#else
inline uint64_t ReadStamp() { return 0; }
#endif
bool StampRateConstant();
// Offers a reading of the clock and of the stamp counter taken together, for measuring the
// counter's rate: two readings 10 ms to 10 s apart settle it.
void NoteStamp(uint64_t micros, uint64_t stamp);
// Counts of the stamp counter in `kStampSpanMicros` once its rate is settled; 0 until then,
// and always 0 where the counter does not measure time on the clock in use (its rate is not
// constant, or the clock is the virtual one): then only the clock can say how long it was.
constexpr uint64_t kStampSpanMicros = 20;
uint64_t StampsPerSpan();

}  // namespace qmx
