/*
 * Checks the conversion between microseconds and ticks on a virtual clock set to exact moments,
 * then the host clock's counter. The clock choice outlives a test, so the fixture puts the host
 * clock back.
 */
#include "platform/clock.h"
#include "testing/test_entry.h"

#include <gtest/gtest.h>

namespace qmx {
namespace {

class VirtualClockTest : public ::testing::Test {
protected:
    void SetUp() override { UseVirtualClock(0); }
    void TearDown() override { UseHostClock(); }
};

TEST_F(VirtualClockTest, TicksFollowMicrosAtBiosRate) {
    struct Case {
        uint64_t micros;
        int32_t ticks;
    } cases[] = {
        {0, 0},
        {54'925, 0},             // just before the first tick (92/1675 s = 54925.37 us)
        {54'926, 1},
        {10'000'000, 182},       // 10 s
        {60'000'000, 1092},      // 60 s
        {86'399'999'999, kTicksPerDay - 1},  // the last moment of the day stays below a day
    };
    for (const Case& c : cases) {
        SetVirtualClock(c.micros);
        EXPECT_EQ(ReadTickCounter(), c.ticks) << "at " << c.micros << " us";
    }
}

TEST_F(VirtualClockTest, TicksToMicrosIsTheFirstMomentOfTheTick) {
    for (int32_t t : {0, 1, 17, 18, 182, 1092, 1573039}) {
        // The start of a tick has to be rounded up: tick 1 begins at 54925.37 us, so 54926 maps
        // back to 1 while 54925 still gives 0.
        EXPECT_EQ(MicrosToTicks(TicksToMicros(t)), t);
        if (t > 0) {
            EXPECT_EQ(MicrosToTicks(TicksToMicros(t) - 1), t - 1);
        }
    }
}

TEST_F(VirtualClockTest, WrapsAtMidnightAndSleepAdvancesVirtualTime) {
    SetVirtualClock(86'399'990'000ULL);
    // 86,399,990,000 + 20,000 us passes midnight by 10,000 us, which is still inside tick 0.
    SleepMs(20);
    EXPECT_EQ(ClockMicros(), 10'000ULL);
    EXPECT_EQ(ReadTickCounter(), 0);
}

TEST(HostClock, CounterStaysWithinADay) {
    UseHostClock();
    int32_t t = ReadTickCounter();
    // The host's time of day is not known here, so just the range is checked.
    EXPECT_GE(t, 0);
    EXPECT_LT(t, kTicksPerDay);
}

}  // namespace
}  // namespace qmx
