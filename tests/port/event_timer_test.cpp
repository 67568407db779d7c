/*
 * Checks the tick conversions, timer expiry and elapsed time across midnight, and the millisecond
 * delay against a virtual clock, so that the moment of a reading is exact. The fixture puts that
 * clock in before a test and the host clock back after it. SetTicks moves the counter, StartTimer
 * takes its start from there, and later readings are made by moving the counter again. The counter
 * returns to 0 at midnight, which is why many rows sit close to TicksPerDay.
 */
#include "port/event_timer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

class EventTimerTest : public ::testing::Test {
  protected:
    void SetUp() override { UseVirtualClock(0); }
    void TearDown() override { UseHostClock(); }

    // Puts the counter at `ticks`; `late` places the clock at the last microsecond of that
    // tick instead of its first, to show a reading depends on the tick alone.
    static void SetTicks(int32_t ticks, bool late = false) {
        uint64_t micros = TicksToMicros(ticks);
        if (late) micros = TicksToMicros(ticks + 1) - 1;
        SetVirtualClock(micros);
        // A failed ASSERT in a helper leaves the helper alone, so the calling test goes on after a
        // mismatch.
        ASSERT_EQ(ReadTickCounter(), ticks % TicksPerDay);
    }
};

TEST(EventTimerConversions, SecondsAndTicks) {
    struct Case {
        int32_t seconds;
        int32_t ticks;
    };
    const Case toTicks[] = {{0, 0},     {1, 18},     {5, 91},         {10, 182},
                            {60, 1092}, {-10, -182}, {86400, 1573043}};
    for (const Case& c : toTicks) EXPECT_EQ(SecondsToTicks(c.seconds), c.ticks) << c.seconds;

    // Ticks round to the nearest second: at about 18.2 ticks a second, 9 ticks give 0 and 10 give
    // 1. A full day does not convert back exactly, since 86400 seconds make 1573043 ticks and
    // TicksPerDay is 1573040.
    const Case toSeconds[] = {
        {0, 0}, {0, 9}, {1, 10}, {10, 182}, {60, 1092}, {1, 18}, {86400, TicksPerDay}};
    for (const Case& c : toSeconds) EXPECT_EQ(TicksToSeconds(c.ticks), c.seconds) << c.ticks;
}

TEST_F(EventTimerTest, StartClampsToOneDayAndKeepsNegativeDurations) {
    struct Case {
        int32_t start;
        int32_t ticks;
        int32_t expire;
    };
    // A duration above one day is cut to 1573040 ticks. The expiry tick is stored without
    // wrapping, so 1573000 + 182 stays 1573182, beyond the day's last tick.
    const Case cases[] = {
        {1000, 182, 1182}, {1000, 2000000, 1000 + 1573040}, {1000, TicksPerDay, 1000 + TicksPerDay},
        {1000, -5, 995},   {1573000, 182, 1573182},
    };
    for (const Case& c : cases) {
        SetTicks(c.start);
        EventTimer timer;
        StartTimer(timer, c.ticks);
        EXPECT_EQ(timer.startTicks, c.start) << c.ticks;
        EXPECT_EQ(timer.expireTicks, c.expire) << c.ticks;
    }
}

TEST_F(EventTimerTest, ExpiryAndElapsedAroundMidnight) {
    struct Reading {
        int32_t now;  // the counter's value at the reading
        bool expired;
        int32_t elapsed;
    };
    struct Case {
        const char* id;
        int32_t start;
        int32_t ticks;
        std::vector<Reading> readings;
    };
    // A timer is out once the counter has passed the expiry tick, not when it reaches it. After
    // midnight a day is added to the reading: 142 counts as 1573182, which equals the expiry and
    // still runs, and 143 is out. Elapsed time works alike: 5 + 1573040 - 1572000 = 1045.
    const Case cases[] = {
        {"plain", 5000, 10, {{5000, false, 0}, {5010, false, 10}, {5011, true, 11}}},
        {"zero ticks runs out at the next tick", 5000, 0, {{5000, false, 0}, {5001, true, 1}}},
        {"negative duration is out at once", 5000, -1, {{5000, true, 0}}},
        {"across midnight",
         1573000,
         182,
         {{1573030, false, 30},
          {1573039, false, 39},
          {0, false, 40},
          {40, false, 80},
          {100, false, 140},
          {142, false, 182},
          {143, true, 183},
          {150, true, 190}}},
        {"zero ticks at the day's last tick",
         TicksPerDay - 1,
         0,
         {{TicksPerDay - 1, false, 0}, {0, true, 1}}},
        {"ran out before midnight, read after it",
         1572000,
         10,
         {{1572011, true, 11}, {5, true, 1045}}},
    };
    for (const Case& c : cases) {
        SetTicks(c.start, true);
        EventTimer timer;
        StartTimer(timer, c.ticks);
        for (const Reading& r : c.readings) {
            for (bool late : {false, true}) {
                SetTicks(r.now, late);
                EXPECT_EQ(TimerExpired(timer), r.expired) << c.id << " at " << r.now;
                EXPECT_EQ(ElapsedTicks(timer), r.elapsed) << c.id << " at " << r.now;
            }
        }
    }
}

TEST_F(EventTimerTest, TimerIsCopiedByValueAndRestartedByStartTimer) {
    SetTicks(100);
    EventTimer timer;
    StartTimer(timer, 5);
    // The copy holds its own start and expiry, so restarting the original at 200 leaves it
    // counting from 100.
    const EventTimer copy = timer;
    SetTicks(200);
    EXPECT_TRUE(TimerExpired(copy));
    StartTimer(timer, 5);
    EXPECT_FALSE(TimerExpired(timer));
    EXPECT_EQ(ElapsedTicks(timer), 0);
    EXPECT_EQ(ElapsedTicks(copy), 100);
}

TEST_F(EventTimerTest, DelayWaitsAtLeastTheGivenTime) {
    const uint16_t delays[] = {0, 1, 55, 250, 65535};
    for (uint16_t ms : delays) {
        SetVirtualClock(1'000'000);
        DelayMs(ms);
        EXPECT_GE(ClockMicros(), 1'000'000u + ms * 1000ull) << ms;
        if (ms == 0) {
            EXPECT_EQ(ClockMicros(), 1'000'000u);
        }
    }
    CalibrateDelay();
    // Setting the clock back to 0 gives the delay a known start, whatever the calibration did to
    // the time.
    SetVirtualClock(0);
    DelayMs(250);
    EXPECT_GE(ClockMicros(), 250'000u);
}

}  // namespace
}  // namespace qmx
