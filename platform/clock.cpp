/*
 * Time of day comes from ClockMicros, which reads virtualClock when that is in use and otherwise a
 * local-time base advanced by the monotonic clock; ticks, the wait for the next tick and a
 * QuietTimer run by the clock derive from it. Readings wrap at midnight, so differences add a day
 * before subtracting and take the remainder, which holds only for spans under a day. The stamp
 * rate is separate shared state: NoteStamp settles it from two paired readings, and StampsPerSpan
 * answers 0 until then.
 */
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

#include "platform/virtual_clock.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define QMX_STAMP_CPUID 1
#endif

namespace qmx {

VirtualClock virtualClock;

namespace {

constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;

uint64_t MonotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

// Local time of day at the first reading, and the monotonic reading it belongs to; later
// readings advance from there by the monotonic clock alone.
struct HostBase {
    uint64_t dayMicros;
    uint64_t monotonic;
};

// Filled once, on the first call, so a later change of time zone or summer time does not reach the
// running clock.
HostBase& Base() {
    static HostBase base = [] {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        tm local{};
        time_t seconds = wall.tv_sec;
        localtime_r(&seconds, &local);
        uint64_t day = (static_cast<uint64_t>(local.tm_hour) * 3600ULL +
                        static_cast<uint64_t>(local.tm_min) * 60ULL +
                        static_cast<uint64_t>(local.tm_sec)) *
                           1'000'000ULL +
                       static_cast<uint64_t>(wall.tv_nsec) / 1000ULL;
        return HostBase{day, MonotonicMicros()};
    }();
    return base;
}

}  // namespace

uint64_t ClockMicros() {
    if (virtualClock.inUse) return virtualClock.micros;
    // Fetched before the monotonic reading below, so that on the first call the base is not newer
    // than the reading it is subtracted from.
    HostBase& base = Base();
    return (base.dayMicros + (MonotonicMicros() - base.monotonic)) % kMicrosPerDay;
}

int32_t MicrosToTicks(uint64_t micros) {
    // ticks = seconds * 1675 / 92, kept below a day's count in the last moments before midnight
    uint64_t ticks = (micros % kMicrosPerDay) * 1675ULL / 92'000'000ULL;
    // A full day works out at about 1573043.5 ticks, so the last 190 ms or so would give 1573040
    // to 1573043; they stay at 1573039.
    if (ticks >= static_cast<uint64_t>(kTicksPerDay)) ticks = kTicksPerDay - 1;
    return static_cast<int32_t>(ticks);
}

uint64_t TicksToMicros(int32_t ticks) {
    // Smallest micros with micros * 1675 / 92e6 >= ticks.
    uint64_t t = static_cast<uint64_t>(ticks);
    // Adding 1674 rounds the division up: tick 1 gives 54926, while 54925 still converts to tick
    // 0.
    return (t * 92'000'000ULL + 1674ULL) / 1675ULL;
}

int32_t ReadTickCounter() { return MicrosToTicks(ClockMicros()); }

uint64_t HostMicrosToNextTick() {
    if (virtualClock.inUse) return 0;
    const int32_t tick = ReadTickCounter();
    // The last tick is stretched to midnight by the cap in MicrosToTicks, so its end is the day's
    // end.
    const uint64_t boundary = tick + 1 >= kTicksPerDay ? kMicrosPerDay : TicksToMicros(tick + 1);
    const uint64_t wait = (boundary + kMicrosPerDay - ClockMicros()) % kMicrosPerDay;
    // The clock is read twice; if the boundary passes in between, the remainder comes out near a
    // whole day, and 1 is answered instead.
    return wait == 0 || wait > 1'000'000 ? 1 : wait;
}

QuietTimer::QuietTimer(bool waitsMoveVirtualClock)
    : byClock_(waitsMoveVirtualClock || !virtualClock.inUse) {
    Restart();
}

void QuietTimer::Restart() {
    since_ = ClockMicros();
    counted_ = 0;
}

uint64_t QuietTimer::Elapsed() const {
    if (!byClock_) return counted_;
    // From 86,399,000,000 to 1,000,000 past midnight this gives 2,000,000.
    return (ClockMicros() + kMicrosPerDay - since_) % kMicrosPerDay;
}

void SleepMs(uint32_t ms) {
    if (virtualClock.inUse) {
        virtualClock.micros = (virtualClock.micros + static_cast<uint64_t>(ms) * 1000ULL) % kMicrosPerDay;
        return;
    }
    timespec request{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) request = remaining;
}

void PauseHost(uint64_t micros) {
    timespec request{static_cast<time_t>(micros / 1'000'000ULL),
                     static_cast<long>(micros % 1'000'000ULL) * 1000L};
    // An interrupted sleep leaves the remaining time in `request`, so the loop resumes with that;
    // any other error ends the pause.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

int64_t HostSeconds() { return static_cast<int64_t>(time(nullptr)); }

bool StampRateConstant() {
#ifdef QMX_STAMP_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 0x80000000 reports the highest extended leaf, which must reach 0x80000007 before that
    // one is asked.
    if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
    if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
    return (d & (1u << 8)) != 0;  // invariant TSC
#else
    return false;
#endif
}

namespace {
const bool stampConstant = StampRateConstant();
}  // namespace

namespace {
uint64_t stampsPerSpan = 0;  // 0 until measured
uint64_t firstStamp = 0;
uint64_t firstStampMicros = 0;
}  // namespace

void NoteStamp(uint64_t micros, uint64_t stamp) {
    if (stampsPerSpan != 0 || !stampConstant || virtualClock.inUse) return;
    if (firstStamp == 0) {
        firstStamp = stamp;
        firstStampMicros = micros;
        return;
    }
    const uint64_t elapsed = (micros + kMicrosPerDay - firstStampMicros) % kMicrosPerDay;
    // Too soon to measure, but the first reading is kept for a later call.
    if (elapsed < 10'000) return;
    if (stamp <= firstStamp || elapsed > 10'000'000) {  // out of step: measure again
        firstStamp = 0;
        return;
    }
    // For example, 30,000,000 counts over 10,000 microseconds give 60,000 per span of 20.
    stampsPerSpan = (stamp - firstStamp) * kStampSpanMicros / elapsed;
}

uint64_t StampsPerSpan() { return stampConstant && !virtualClock.inUse ? stampsPerSpan : 0; }

}  // namespace qmx
