/*
 * Checks the calendar arithmetic, the packed DOS and Unix time conversions, the path splitting and
 * the checked allocation against tables of inputs with known results. Several conversions read
 * settings from the current program record: the year window decides what a two-digit year means,
 * the GMT offset shifts Unix times, and the record's file services supply the clock. Tests that
 * change such a setting use the fixture, which makes its own record current for the length of one
 * test. The plain Calendar and Paths tests run on whichever record is current and rely on its
 * defaults, such as 85 meaning 1985.
 */
#include "common/dates_paths.h"
#include "common/current_unix_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/dos_files_fault.h"
#include "platform/program_state.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

// A fresh program record for each test, so settings such as the GMT offset do not leak.
class DatesPathsTest : public ::testing::Test {
  protected:
    // The switch hands back the record that was current, and TearDown needs it to restore that
    // one.
    void SetUp() override { previous_ = SwitchProgramState(&state_); }
    // Must run before the fixture is destroyed, since the current record lives inside it.
    void TearDown() override { SwitchProgramState(previous_); }

    ProgramState state_;
    ProgramState* previous_ = nullptr;
};

TEST(Calendar, LeapYearsAndMonthLengths) {
    struct Leap {
        uint16_t year;
        bool leap;
    };
    // The Gregorian century rule holds for 1900, 2000, 2100 and 2400, but years divisible by 4000
    // are expected not to be leap years, although they divide by 400.
    const Leap leaps[] = {{2000, true},  {1900, false}, {4000, false}, {1996, true},
                          {1999, false}, {2100, false}, {2400, true},  {8000, false}};
    for (const Leap& c : leaps) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;

    struct Month {
        uint16_t month;
        uint16_t year;
        uint16_t days;
    };
    // Two-digit years follow the same rules: 96 has a 29 February, while 0 stands for 1900 and has
    // none. A month outside 1 to 12 gives 0 days, so no day can be valid in it.
    const Month months[] = {
        {1, 1999, 31}, {2, 1999, 28},  {2, 2000, 29},  {2, 1900, 28},  {2, 96, 29},   {2, 0, 28},
        {3, 2001, 31}, {4, 2001, 30},  {5, 2001, 31},  {6, 2001, 30},  {7, 2001, 31}, {8, 2001, 31},
        {9, 2001, 30}, {10, 2001, 31}, {11, 2001, 30}, {12, 2001, 31}, {0, 2001, 0},  {13, 2001, 0},
    };
    for (const Month& c : months) {
        EXPECT_EQ(DaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
    }
}

TEST(Calendar, ValidDate) {
    struct Case {
        uint16_t day, month, year;
        bool valid;
    };
    // The accepted range is 1 January 1900 to 31 December 2078, and both ends are tested with the
    // nearest date outside.
    const Case cases[] = {
        {1, 1, 1900, true},   {31, 12, 2078, true}, {1, 1, 1899, false}, {1, 1, 2079, false},
        {29, 2, 1900, false}, {29, 2, 2000, true},  {28, 2, 1900, true}, {0, 1, 2000, false},
        {32, 1, 2000, false}, {31, 4, 2000, false}, {1, 0, 2000, false}, {1, 13, 2000, false},
        {15, 6, 85, true},  // two-digit years are 19xx
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ValidDate(c.day, c.month, c.year), c.valid)
            << c.day << "." << c.month << "." << c.year;
    }
}

TEST_F(DatesPathsTest, YearWindowWidensTwoDigitYears) {
    EXPECT_EQ(WidenYear(85), 1985);
    EXPECT_EQ(WidenYear(0), 1900);
    EXPECT_EQ(WidenYear(100), 100);
    EXPECT_EQ(WidenYear(1999), 1999);
    // The window is the first year of a span of one hundred: with 1950, the values 50 to 99 fall
    // in 1950 to 1999 and 0 to 49 in 2000 to 2049. At the default, 0 gave 1900. A value of 100 or
    // more is not a two-digit year and passes unchanged.
    state_.yearWindow = 1950;
    EXPECT_EQ(WidenYear(49), 2049);
    EXPECT_EQ(WidenYear(50), 1950);
    EXPECT_EQ(DateToDayNumber(1, 1, 70), kUnixEpochDay);
    EXPECT_EQ(DateToDayNumber(1, 1, 30), DateToDayNumber(1, 1, 2030));
}

TEST(Calendar, DayNumbers) {
    struct Case {
        uint16_t day, month, year;
        uint16_t number;
    };
    // Day 0 is 1 January 1900. As 1900 has no leap day, 1 March is 31 + 28 = 59. For 1 January
    // 1980 the count is 80 * 365 = 29200 plus the 19 leap days of 1904 to 1976, which makes 29219.
    const Case cases[] = {
        {1, 1, 1900, 0},     {31, 1, 1900, 30},    {1, 2, 1900, 31},    {28, 2, 1900, 58},
        {1, 3, 1900, 59},    {31, 12, 1900, 364},  {1, 1, 1901, 365},   {1, 1, 1970, 25567},
        {1, 1, 1980, 29219}, {29, 2, 2000, 36583}, {1, 3, 2000, 36584}, {31, 12, 2078, 65378},
        {1, 1, 70, 25567},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateToDayNumber(c.day, c.month, c.year), c.number)
            << c.day << "." << c.month << "." << c.year;
        uint16_t d = 0, m = 0, y = 0;
        DayNumberToDate(c.number, d, m, y);
        EXPECT_EQ(d, c.day) << c.number;
        EXPECT_EQ(m, c.month) << c.number;
        // The way back gives a full year, so the row entered as 70 returns 1970 and has to be
        // widened before comparing.
        EXPECT_EQ(y, WidenYear(c.year)) << c.number;
    }
    const Case invalid[] = {
        {29, 2, 1900, kBadDate}, {1, 1, 1899, kBadDate}, {1, 13, 2000, kBadDate}};
    for (const Case& c : invalid) {
        EXPECT_EQ(DateToDayNumber(c.day, c.month, c.year), kBadDate) << c.day << "." << c.month;
    }
    // Nonzero starting values show that the bad day number really clears all three outputs. The
    // sum is taken as int, so it is 0 only when each part is 0.
    uint16_t d = 9, m = 9, y = 9;
    DayNumberToDate(kBadDate, d, m, y);
    EXPECT_EQ(d + m + y, 0);
}

TEST(Calendar, EveryValidDateRoundTripsInOrder) {
    // Counts the days independently of the conversion, so a gap, a repeat or a leap day too many
    // shows at the first date it affects. The last number, 65378, still fits 16 bits.
    uint32_t expected = 0;
    for (uint16_t year = 1900; year <= 2078; ++year) {
        for (uint16_t month = 1; month <= 12; ++month) {
            for (uint16_t day = 1; day <= DaysInMonth(month, year); ++day) {
                const uint16_t number = DateToDayNumber(day, month, year);
                ASSERT_EQ(number, expected) << day << "." << month << "." << year;
                uint16_t d, m, y;
                DayNumberToDate(number, d, m, y);
                ASSERT_EQ(d, day);
                ASSERT_EQ(m, month);
                ASSERT_EQ(y, year);
                ++expected;
            }
        }
    }
}

TEST(Calendar, TimesOfDay) {
    struct ToSeconds {
        uint8_t h, m, s;
        int32_t seconds;
    };
    // The total wraps at one day instead of being refused: 25:00:00 is 90000 - 86400 = 3600, and
    // 23:59:60 is exactly 86400 and gives 0. Minutes and seconds may exceed 59, so 0:255:255 is
    // 255 * 60 + 255 = 15555.
    const ToSeconds toSeconds[] = {{0, 0, 0, 0},        {25, 0, 0, 3600},    {23, 59, 59, 86399},
                                   {24, 0, 0, 0},       {12, 30, 15, 45015}, {23, 59, 60, 0},
                                   {0, 255, 255, 15555}};
    for (const ToSeconds& c : toSeconds) {
        EXPECT_EQ(TimeToSeconds(c.h, c.m, c.s), c.seconds) << int{c.h} << ":" << int{c.m};
    }

    struct ToTime {
        int32_t seconds;
        uint8_t h, m, s;
    };
    // Negative seconds give midnight; they do not count back from the end of the day.
    const ToTime toTime[] = {{-1, 0, 0, 0},       {0, 0, 0, 0},        {3600, 1, 0, 0},
                             {86399, 23, 59, 59}, {45015, 12, 30, 15}, {-100, 0, 0, 0}};
    for (const ToTime& c : toTime) {
        uint8_t h = 99, m = 99, s = 99;
        SecondsToTime(c.seconds, h, m, s);
        EXPECT_EQ(h, c.h) << c.seconds;
        EXPECT_EQ(m, c.m) << c.seconds;
        EXPECT_EQ(s, c.s) << c.seconds;
    }
}

TEST(Calendar, DateTimeArithmetic) {
    struct Diff {
        DateTimeRec a, b;
        uint16_t days;
        int32_t seconds;
    };
    // The result is the distance between the two moments, whichever comes first. When the later
    // one has the smaller time of day, a day is borrowed: from 100/7200 to 105/3600 is 5 days less
    // 3600 seconds, hence 4 days and 82800 seconds.
    const Diff diffs[] = {
        {{100, 500}, {100, 200}, 0, 300},
        {{100, 200}, {100, 500}, 0, 300},  // given the other way round
        {{101, 100}, {100, 86300}, 0, 200},
        {{100, 86300}, {101, 100}, 0, 200},
        {{105, 7200}, {100, 3600}, 5, 3600},
        {{105, 3600}, {100, 7200}, 4, 82800},
        {{7, 7}, {7, 7}, 0, 0},
    };
    for (const Diff& c : diffs) {
        uint16_t days = 99;
        int32_t seconds = 99;
        DateTimeDiff(c.a, c.b, days, seconds);
        EXPECT_EQ(days, c.days) << c.a.day << "/" << c.a.seconds;
        EXPECT_EQ(seconds, c.seconds) << c.a.day << "/" << c.a.seconds;
    }

    struct Inc {
        DateTimeRec from;
        int32_t days, seconds;
        DateTimeRec to;
    };
    // Days and seconds may have opposite signs and the seconds may span several days: 2 days less
    // 3 * 86400 seconds is one day back. Going back exactly 86400 from midnight must land on
    // midnight of the day before, without borrowing a second day.
    const Inc incs[] = {
        {{100, 0}, 0, 0, {100, 0}},
        {{100, 86399}, 0, 1, {101, 0}},
        {{100, 0}, 0, -1, {99, 86399}},
        {{100, 100}, 2, -86400 * 3, {99, 100}},
        {{100, 100}, -1, 86400 * 10 + 5, {109, 105}},
        {{100, 50000}, 0, 50000, {101, 13600}},
        {{100, 0}, 0, -86400, {99, 0}},
    };
    for (const Inc& c : incs) {
        const DateTimeRec to = IncDateTime(c.from, c.days, c.seconds);
        EXPECT_EQ(to.day, c.to.day) << c.days << "/" << c.seconds;
        EXPECT_EQ(to.seconds, c.to.seconds) << c.days << "/" << c.seconds;
    }
}

TEST_F(DatesPathsTest, DosAndUnixTimes) {
    struct Case {
        DosDateTime dos;
        uint8_t offset;
        int64_t unix;
    };
    // Unix time is the DOS time less the offset in hours: 12 hours take 43200 from 315532800 and
    // leave 315489600. The rows at 2147483648 and 4294967296 are where a signed and an unsigned
    // 32-bit value would overflow. The seconds are even, since an odd one would not survive the
    // round trip.
    const Case cases[] = {
        {{1980, 1, 1, 0, 0, 0}, 0, 315532800u},     {{1980, 1, 1, 0, 0, 0}, 12, 315489600u},
        {{2000, 2, 29, 12, 34, 56}, 0, 951827696u}, {{2024, 12, 31, 23, 59, 58}, 0, 1735689598u},
        {{2038, 1, 19, 3, 14, 8}, 0, 2147483648u},  {{2106, 2, 7, 6, 28, 14}, 0, 4294967294u},
        {{1999, 7, 4, 1, 0, 0}, 1, 931046400u},
        // Past 32 bits: DOS dates go on to the end of 2107.
        {{2106, 2, 7, 6, 28, 16}, 0, 4294967296},  {{2107, 12, 31, 23, 59, 58}, 0, 4354819198},
        {{2107, 12, 31, 23, 59, 58}, 3, 4354808398},
    };
    for (const Case& c : cases) {
        // Both directions read the offset, so it has to be set before either conversion of the
        // row.
        state_.gmtHourOffset = c.offset;
        const uint32_t packed = PackDosDateTime(c.dos);
        EXPECT_EQ(DosToUnixTime(packed), c.unix) << c.dos.year << "-" << int{c.dos.month};
        EXPECT_EQ(UnixToDosTime(c.unix), packed) << c.unix;
        const DosDateTime back = UnpackDosDateTime(packed);
        EXPECT_TRUE(back == c.dos) << c.unix;
    }
    // The last row left an offset of 3 behind, which would shift the checks below.
    state_.gmtHourOffset = 0;
    // DOS keeps seconds in steps of two.
    EXPECT_EQ(UnixToDosTime(315532801u), UnixToDosTime(315532800u));
    // The packed layout itself.
    EXPECT_EQ(PackDosDateTime({1980, 1, 1, 0, 0, 0}), 0x00210000u);
    // The high word is the date, (2107 - 1980) * 512 + 12 * 32 + 31 = 0xFF9F, and the low word the
    // time, 23 * 2048 + 59 * 32 + 58 / 2 = 0xBF7D.
    EXPECT_EQ(PackDosDateTime({2107, 12, 31, 23, 59, 58}), 0xFF9FBF7Du);
    // Before 1980 there is no DOS date: the earliest one stands in.
    EXPECT_EQ(UnixToDosTime(0), 0x00210000u);
    // One second before the first DOS date.
    EXPECT_EQ(UnixToDosTime(315532799u), 0x00210000u);
    // With this offset 315529200 + 3600 is exactly the start of 1980, so the limit applies to the
    // shifted time.
    state_.gmtHourOffset = 1;
    EXPECT_EQ(UnixToDosTime(315529200u), 0x00210000u);
    // After 2107 there is none either: the last one stands in, whatever the offset.
    EXPECT_EQ(UnixToDosTime(4354819200), 0xFF9FBF7Du);
    // Adding the offset to this value would overflow 64 bits; the result still has to be the last
    // date and not wrap round to an early one.
    EXPECT_EQ(UnixToDosTime(INT64_MAX), 0xFF9FBF7Du);
    EXPECT_EQ(UnixToDosTime(INT64_MIN), 0x00210000u);
    state_.gmtHourOffset = 0;
    EXPECT_EQ(UnixToDosTime(4354819200), 0xFF9FBF7Du);
    // A stamp with month 0 or 13..15 counts in January or December of its own year.
    state_.gmtHourOffset = 0;
    // The date word 0x0001 holds year 0, month 0 and day 1.
    EXPECT_EQ(DosToUnixTime(0x00010000u), 315532800u);                 // 1980-00-01
    EXPECT_EQ(DosToUnixTime(PackDosDateTime({1981, 15, 1, 0, 0, 0})),  // 1981-15-01
              DosToUnixTime(PackDosDateTime({1981, 12, 1, 0, 0, 0})));
}

TEST_F(DatesPathsTest, CurrentTimeComesFromTheSidesFileServices) {
    DosFaultShim files;
    files.SetCurrentDateTime(PackDosDateTime({2000, 2, 29, 12, 34, 56}));
    // The record keeps only the address, so the shim has to exist for as long as the clock is read
    // through it.
    state_.dosFiles = &files;
    EXPECT_EQ(CurrentUnixTime(), 951827696u);
    state_.gmtHourOffset = 2;
    EXPECT_EQ(CurrentUnixTime(), 951827696u - 7200u);
}

TEST(Paths, AddBackslash) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An empty path and a bare drive stay as they are: a backslash after D: would turn the drive's
    // current directory into its root. A forward slash at the end already counts as a separator,
    // but the one added is a backslash.
    const Case cases[] = {
        {"", ""},     {"D:", "D:"},     {"D:\\DIR\\", "D:\\DIR\\"}, {"D:\\DIR", "D:\\DIR\\"},
        {"\\", "\\"}, {"DIR", "DIR\\"}, {"dir/", "dir/"},           {"/tmp/in", "/tmp/in\\"}};
    for (const Case& c : cases) EXPECT_EQ(AddBackslash(c.in), c.out) << c.in;
}

TEST(Paths, PathnameAndFilename) {
    struct Case {
        const char* path;
        const char* pathname;
        const char* filename;
    };
    // The separator before the name is dropped from the directory part, except where it denotes
    // the root: D:\DIR\FILE gives D:\DIR, but D:\FILE keeps D:\. The colon of a drive also ends
    // the directory part, and both kinds of slash separate.
    const Case cases[] = {
        {"D:\\DIR\\FILE", "D:\\DIR", "FILE"},
        {"D:\\FILE", "D:\\", "FILE"},
        {"D:FILE", "D:", "FILE"},
        {"\\FILE", "\\", "FILE"},
        {"FILE", "", "FILE"},
        {"", "", ""},
        {"D:\\DIR\\SUB\\*.ZIP", "D:\\DIR\\SUB", "*.ZIP"},
        {"DIR\\", "DIR", ""},
        {"D:", "D:", ""},
        {"D:\\", "D:\\", ""},
        {"A\\B", "A", "B"},
        {"dir/sub/name.txt", "dir/sub", "name.txt"},
        {"../../etc/passwd", "../../etc", "passwd"},
        {"..\\..\\autoexec.bat", "..\\..", "autoexec.bat"},
        {"/abs", "/", "abs"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JustPathname(c.path), c.pathname) << c.path;
        EXPECT_EQ(JustFilename(c.path), c.filename) << c.path;
    }
    // File names are limited to 64 characters, so 100 are cut to 64.
    const std::string longName(100, 'n');
    EXPECT_EQ(JustFilename("D:\\" + longName), std::string(64, 'n'));
    EXPECT_EQ(UpperCaseString("d:\\dir\\file.zip"), "D:\\DIR\\FILE.ZIP");
}

TEST_F(DatesPathsTest, MemoryObtainedAndReleased) {
    uint8_t* buffer = nullptr;
    ASSERT_TRUE(GetMemChecked(buffer, 8192));
    ASSERT_NE(buffer, nullptr);
    // Writes the whole block, so that a buffer shorter than asked for shows in the sanitizer
    // build.
    std::memset(buffer, 0xA5, 8192);
    // The pointer is passed by reference and set to null, which makes the second release below
    // harmless.
    FreeMemChecked(buffer, 8192);
    EXPECT_EQ(buffer, nullptr);
    FreeMemChecked(buffer, 8192);  // nothing to release
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(state_.status, 0);  // the caller reports a failure, not the routine
}

TEST_F(DatesPathsTest, AllocationFaultShimFailsTheChosenCall) {
    for (uint32_t failing = 1; failing <= 3; ++failing) {
        // Arms one failure, counted from here: with 2, the first call succeeds, the second fails,
        // and the third and fourth succeed again.
        FailAllocationAfter(failing);
        for (uint32_t call = 1; call <= 4; ++call) {
            // Starts as a non-null value that is never dereferenced, so a null after the failing
            // call must have been written by that call.
            void* p = reinterpret_cast<void*>(1);
            const bool ok = GetMemChecked(p, 1024);
            EXPECT_EQ(ok, call != failing) << failing << "/" << call;
            EXPECT_EQ(p == nullptr, !ok);
            FreeMemChecked(p, 1024);
        }
        // The countdown must be used up, or a failure left armed would hit an allocation in a
        // later round or test.
        EXPECT_EQ(AllocationsBeforeFailure(), 0u);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build holds every buffer to being released with the size it was obtained with.
TEST(DatesPathsDeathTest, ReleaseWithAnotherSizeIsCaught) {
    // This style runs the test program anew for the dying child instead of only forking, which
    // matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The text is matched against what the child prints as it dies, so a crash for another reason
    // does not pass.
    EXPECT_DEATH(
        {
            void* p = nullptr;
            if (GetMemChecked(p, 1024)) FreeMemChecked(p, 512);
        },
        "new-delete-type-mismatch");
}
#endif

}  // namespace
}  // namespace qmx
