/*
 * Converts dates between 16-bit day numbers counted from 1 January 1900, packed DOS stamps and
 * Unix seconds, with path splitting and checked allocation beside them. The Unix conversions pass
 * through DosDateTime and the two civil-day helpers, while day numbers use a shorter formula of
 * their own. The year window and the GMT offset come from Program(), so a result depends on which
 * program state is switched in at the call.
 */
#include "common/dates_paths.h"

#include <new>

#include "common/text_helpers.h"
#include "platform/program_state.h"

namespace qmx {

namespace {

constexpr int32_t kSecondsPerDay = 86400;

// Days from 1970-01-01 to a date of the Gregorian calendar (negative before it).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years run from March here, so the leap day falls at the end of its year and needs no special
    // case.
    year -= month <= 2 ? 1 : 0;
    // Integer division truncates toward zero; the shift by 399 makes it round down, so that year
    // -1 falls in era -1.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0, 31, 61, 92 for
    // March to June.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lead from 1 March of year 0 to 1970-01-01, which
    // thus gives 0.
    return era * 146097 + dayOfEra - 719468;
}

// The inverse, for days >= 0.
void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
    days += 719468;
    const int64_t era = days / 146097;
    const int64_t dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term keeps day 146096, the era's
    // final leap day, in year 399 instead of 400.
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

// Two-digit years land in the hundred years that start at yearWindow: with a window of 1980, 80
// gives 1980 and 79 gives 2079. Years from 100 up pass unchanged, so widening twice does no harm.
uint16_t WidenYear(uint16_t year) {
    if (year < 100) {
        year = static_cast<uint16_t>(year + 1900);
        if (year < Program().yearWindow) year = static_cast<uint16_t>(year + 100);
    }
    return year;
}

// Expects a widened year: 0 is no leap year here, while 2000 is one.
bool IsLeapYear(uint16_t year) {
    if (year % 4 != 0) return false;
    if (year % 4000 == 0) return false;
    if (year % 100 != 0) return true;
    return year % 400 == 0;
}

uint16_t DaysInMonth(uint16_t month, uint16_t year) {
    year = WidenYear(year);
    switch (month) {
        case 1:
        case 3:
        case 5:
        case 7:
        case 8:
        case 10:
        case 12:
            return 31;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return IsLeapYear(year) ? 29 : 28;
        default:
            return 0;
    }
}

// The upper year keeps day numbers within 16 bits: 2078-12-31 is 65378, and the end of 2079 would
// pass 65535.
bool ValidDate(uint16_t day, uint16_t month, uint16_t year) {
    year = WidenYear(year);
    if (year < 1900 || year > 2078) return false;
    if (month < 1 || month > 12) return false;
    return day >= 1 && day <= DaysInMonth(month, year);
}

uint16_t DateToDayNumber(uint16_t day, uint16_t month, uint16_t year) {
    if (!ValidDate(day, month, year)) return kBadDate;
    year = WidenYear(year);
    // 1900 was no leap year, which the four-year formula below assumes of it.
    if (year == 1900 && month == 1) return static_cast<uint16_t>(day - 1);
    if (year == 1900 && month == 2) return static_cast<uint16_t>(day + 30);
    int32_t m, y;
    if (month >= 3) {
        m = month - 3;
        y = year - 1900;
    } else {
        m = month + 9;
        y = year - 1901;
    }
    // From March 1900 to 2078 every fourth year is a leap year, so 1461 days per four years is
    // exact. 2000-01-01 has m = 10 and y = 99: 36159 + 306 + 1 + 58 = 36524.
    return static_cast<uint16_t>((y * 1461) / 4 + (153 * m + 2) / 5 + day + 58);
}

// Inverse of DateToDayNumber; kBadDate comes back as a date of zeros. Days 0 to 58 are January and
// February 1900, handled apart because the cycles start in March.
void DayNumberToDate(uint16_t dayNumber, uint16_t& day, uint16_t& month, uint16_t& year) {
    if (dayNumber == kBadDate) {
        day = month = year = 0;
        return;
    }
    if (dayNumber <= 58) {
        year = 1900;
        if (dayNumber <= 30) {
            month = 1;
            day = static_cast<uint16_t>(dayNumber + 1);
        } else {
            month = 2;
            day = static_cast<uint16_t>(dayNumber - 30);
        }
        return;
    }
    // Count from 1 March 1900 in four-year cycles that end with a leap day.
    int32_t t = dayNumber - 59;
    // For day 36524, t is 36465 and y is 99; 306 days remain, so m is 10 and the date is
    // 2000-01-01.
    const int32_t y = (4 * t + 3) / 1461;
    t -= (y * 1461) / 4;
    const int32_t m = (5 * t + 2) / 153;
    day = static_cast<uint16_t>(t - (153 * m + 2) / 5 + 1);
    if (m < 10) {
        month = static_cast<uint16_t>(m + 3);
        year = static_cast<uint16_t>(1900 + y);
    } else {
        month = static_cast<uint16_t>(m - 9);
        year = static_cast<uint16_t>(1901 + y);
    }
}

// The order of the arguments does not matter, and the result does not tell which was later.
void DateTimeDiff(const DateTimeRec& a, const DateTimeRec& b, uint16_t& days, int32_t& seconds) {
    const bool aLater = a.day > b.day || (a.day == b.day && a.seconds >= b.seconds);
    const DateTimeRec& later = aLater ? a : b;
    const DateTimeRec& earlier = aLater ? b : a;
    days = static_cast<uint16_t>(later.day - earlier.day);
    seconds = later.seconds - earlier.seconds;
    // Borrows a day: from day 9, 23:00 to day 10, 01:00 the seconds are -79200, which become 7200
    // with 0 days. Negative seconds imply different days, so days cannot drop below 0.
    if (seconds < 0) {
        seconds += kSecondsPerDay;
        days = static_cast<uint16_t>(days - 1);
    }
}

void SecondsToTime(int32_t total, uint8_t& hours, uint8_t& minutes, uint8_t& seconds) {
    // -1 stands for "no time"; no other negative count is a time of day either.
    if (total < 0) {
        hours = minutes = seconds = 0;
        return;
    }
    hours = static_cast<uint8_t>(total / 3600);
    minutes = static_cast<uint8_t>(total % 3600 / 60);
    seconds = static_cast<uint8_t>(total % 60);
}

// Hour 24 counts as 0, and the final remainder wraps an overflow of minutes or seconds past
// midnight: 23:59:60 gives 0.
int32_t TimeToSeconds(uint8_t hours, uint8_t minutes, uint8_t seconds) {
    return ((hours % 24) * 3600 + minutes * 60 + seconds) % kSecondsPerDay;
}

DateTimeRec IncDateTime(const DateTimeRec& dt, int32_t days, int32_t seconds) {
    // Summed in 64 bits, since two 32-bit counts could overflow.
    int64_t total = static_cast<int64_t>(dt.seconds) + seconds;
    int64_t carry = total / kSecondsPerDay;
    total %= kSecondsPerDay;
    // The remainder keeps the sign of the total, so a step back over midnight is corrected here:
    // 01:00 less 7200 seconds is -3600, which becomes 82800 on the day before.
    if (total < 0) {
        total += kSecondsPerDay;
        --carry;
    }
    DateTimeRec result;
    result.day = static_cast<uint16_t>(dt.day + days + carry);
    result.seconds = static_cast<int32_t>(total);
    return result;
}

// Fields are only cut out, not checked: a month can read as 0 or 15. Seconds are stored in units
// of two.
DosDateTime UnpackDosDateTime(uint32_t packed) {
    DosDateTime dt;
    dt.year = static_cast<uint16_t>(1980 + (packed >> 25));
    dt.month = static_cast<uint8_t>((packed >> 21) & 0x0F);
    dt.day = static_cast<uint8_t>((packed >> 16) & 0x1F);
    dt.hour = static_cast<uint8_t>((packed >> 11) & 0x1F);
    dt.minute = static_cast<uint8_t>((packed >> 5) & 0x3F);
    dt.second = static_cast<uint8_t>((packed & 0x1F) * 2);
    return dt;
}

// An odd second is rounded down, 59 to 58. The year keeps seven bits, so callers must stay within
// 1980 to 2107.
uint32_t PackDosDateTime(const DosDateTime& dt) {
    return (static_cast<uint32_t>(dt.year - 1980) & 0x7F) << 25 |
           (static_cast<uint32_t>(dt.month) & 0x0F) << 21 |
           (static_cast<uint32_t>(dt.day) & 0x1F) << 16 |
           (static_cast<uint32_t>(dt.hour) & 0x1F) << 11 |
           (static_cast<uint32_t>(dt.minute) & 0x3F) << 5 |
           (static_cast<uint32_t>(dt.second / 2) & 0x1F);
}

int64_t DosToUnixTime(uint32_t packed) {
    DosDateTime dt = UnpackDosDateTime(packed);
    // A stamp without a valid month (an unset one reads as 0) is counted in January or
    // December rather than in a neighbouring year.
    if (dt.month < 1) dt.month = 1;
    if (dt.month > 12) dt.month = 12;
    // DOS stamps hold local time, so the offset is subtracted here and added back in
    // UnixToDosTime.
    const int64_t seconds = DaysFromCivil(dt.year, dt.month, dt.day) * kSecondsPerDay +
                            dt.hour * 3600 + dt.minute * 60 + dt.second -
                            static_cast<int32_t>(Program().gmtHourOffset) * 3600;
    return seconds;
}

uint32_t UnixToDosTime(int64_t seconds) {
    constexpr int64_t kDosEpoch = 315532800;  // 1980-01-01 00:00:00
    constexpr int64_t kDosLast = 4354819198;  // 2107-12-31 23:59:58
    // The offset is added only to a moment that cannot overflow with it.
    int64_t t = seconds;
    // The day of margin at both ends keeps moments that the offset can still bring into the DOS
    // range.
    if (t < kDosEpoch - 86400) t = kDosEpoch - 86400;
    if (t > kDosLast + 86400) t = kDosLast + 86400;
    t += static_cast<int32_t>(Program().gmtHourOffset) * 3600;
    // A moment outside the DOS dates would wrap the seven-bit year into another century.
    if (t < kDosEpoch) t = kDosEpoch;
    if (t > kDosLast) t = kDosLast;
    int64_t year, month, day;
    // The clamping above leaves t positive, as CivilFromDays requires.
    CivilFromDays(t / kSecondsPerDay, year, month, day);
    const int64_t time = t % kSecondsPerDay;
    DosDateTime dt;
    dt.year = static_cast<uint16_t>(year);
    dt.month = static_cast<uint8_t>(month);
    dt.day = static_cast<uint8_t>(day);
    dt.hour = static_cast<uint8_t>(time / 3600);
    dt.minute = static_cast<uint8_t>(time % 3600 / 60);
    dt.second = static_cast<uint8_t>(time % 60);
    return PackDosDateTime(dt);
}

std::string UpperCaseString(const std::string& text) {
    return UpperCase(text);
}

// "C:" stays as it is, because "C:\" would name the root instead of the drive's current directory.
// A text of exactly 255 characters comes back unchanged.
std::string AddBackslash(const std::string& text) {
    if (text.empty() || text.back() == ':' || IsSeparator(text.back())) return text;
    std::string result = text + "\\";
    if (result.size() > 255) result.resize(255);
    return result;
}

std::string JustPathname(const std::string& path) {
    size_t i = path.size();
    while (i > 0 && path[i - 1] != ':' && !IsSeparator(path[i - 1])) --i;
    if (i == 0) return std::string();
    // i is the 1-based position of the last ":" or separator.
    if (i == 1) return path.substr(0, 1);
    // The separator stays where it is part of the root: "C:\FILE" gives "C:\" and "C:FILE" gives
    // "C:", but "C:\DIR\FILE" gives "C:\DIR".
    if (path[i - 1] == ':' || path[i - 2] == ':') return path.substr(0, i);
    return path.substr(0, i - 1);
}

std::string JustFilename(const std::string& path) {
    size_t i = path.size();
    while (i > 0 && path[i - 1] != ':' && !IsSeparator(path[i - 1])) --i;
    // At most 64 characters are returned; a path that ends in a separator gives an empty name.
    return path.substr(i, 64);
}

// When set, a hook that returns true makes GetMemChecked fail without allocating.
bool (*allocationFaultHook)() = nullptr;

// The memory is raw and uninitialised. On failure p is null, whatever it held before, so release
// an old block first.
bool GetMemChecked(void*& p, uint32_t size) {
    p = nullptr;
    if (allocationFaultHook != nullptr && allocationFaultHook()) return false;
    p = ::operator new(size, std::nothrow);
    return p != nullptr;
}

// Pass the size given to GetMemChecked. Clearing p makes a second call with the same variable do
// nothing.
void FreeMemChecked(void*& p, uint32_t size) {
    if (p == nullptr) return;
    // The sized release lets the sanitizer build catch a size other than the one obtained.
    ::operator delete(p, static_cast<std::size_t>(size));
    p = nullptr;
}

}  // namespace qmx
