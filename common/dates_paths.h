// Date, path and memory routines of the common services.
//
// The calendar counts days since 1 January 1900 (day 0) in 16 bits and is valid for the
// years 1900..2078. File times in batch headers are seconds since 1 January 1970; the
// conversions between those and DOS packed times count days in the Gregorian calendar and
// apply the program's GMT hour offset.
#pragma once

#include <cstdint>
#include <string>

namespace qmx {

struct DateTimeRec {
    uint16_t day = 0;     // days since 1900-01-01
    int32_t seconds = 0;  // since midnight, 0..86399
};

// The day number that DateToDayNumber gives for an invalid date (FFFFh).
constexpr uint16_t kBadDate = 0xFFFF;
// DateToDayNumber(1, 1, 1970).
constexpr uint16_t kUnixEpochDay = 25567;

// A year below 100 gets 1900 added, and 100 more if it is then below Program().yearWindow.
uint16_t WidenYear(uint16_t year);

bool IsLeapYear(uint16_t year);
// 28..31 for months 1..12 (the year widened first), 0 for any other month.
uint16_t DaysInMonth(uint16_t month, uint16_t year);
// The year (widened) 1900..2078, the month 1..12, the day 1..DaysInMonth.
bool ValidDate(uint16_t day, uint16_t month, uint16_t year);
// Days since 1900-01-01; kBadDate for an invalid date.
uint16_t DateToDayNumber(uint16_t day, uint16_t month, uint16_t year);
// The inverse; kBadDate gives 0, 0, 0.
void DayNumberToDate(uint16_t dayNumber, uint16_t& day, uint16_t& month, uint16_t& year);

// The later of the two minus the earlier, in whole days and the seconds left over.
void DateTimeDiff(const DateTimeRec& a, const DateTimeRec& b, uint16_t& days, int32_t& seconds);
// -1 (no time) gives 0, 0, 0.
void SecondsToTime(int32_t total, uint8_t& hours, uint8_t& minutes, uint8_t& seconds);
// Seconds since midnight: ((hours % 24) * 3600 + minutes * 60 + seconds) % 86400, so that
// whatever the fields hold, the result lies within one day.
int32_t TimeToSeconds(uint8_t hours, uint8_t minutes, uint8_t seconds);
// Adds the days, then the seconds (which may be negative), carrying whole days so that the
// seconds stay within a day.
DateTimeRec IncDateTime(const DateTimeRec& dt, int32_t days, int32_t seconds);

// DOS packed date and time: year - 1980, month, day in the high word; hours, minutes and
// seconds / 2 in the low word.
struct DosDateTime {
    uint16_t year = 1980;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    // Field by field: the struct has a padding byte, so its bytes are not its value.
    bool operator==(const DosDateTime&) const = default;
};
DosDateTime UnpackDosDateTime(uint32_t packed);
uint32_t PackDosDateTime(const DosDateTime& dt);

// File times in seconds since 1970 are 64-bit signed wherever they are held, converted or
// compared: the batch headers' octal dates are unsigned and pass 2^31 in 2038.
//
// A DOS packed time as seconds since 1970, less the GMT hour offset.
int64_t DosToUnixTime(uint32_t packed);
// Seconds since 1970, plus the GMT hour offset, as a DOS packed time. DOS dates run from
// 1980 to 2107: an earlier moment gives 1980-01-01 00:00:00, a later one 2107-12-31
// 23:59:58 (the seven-bit year would wrap otherwise), and the seconds go in steps of two.
uint32_t UnixToDosTime(int64_t seconds);

// Path routines. A path separates its parts with "\" (or "/", which the host's file
// services take as the same separator) after an optional drive "X:".
std::string UpperCaseString(const std::string& text);
// Appends "\" unless the text is empty or already ends in a separator or ":".
std::string AddBackslash(const std::string& text);
// The directory part: D:\DIR\FILE gives D:\DIR, D:\FILE gives D:\, D:FILE gives D:, \FILE
// gives \, FILE gives the empty text.
std::string JustPathname(const std::string& path);
// The part after the last separator or ":", at most 64 characters.
std::string JustFilename(const std::string& path);

// Obtains `size` bytes; false, with `p` null, when the memory is not available. The status
// word is left to the caller, which reports 8 (or 10008 through the port's error report).
bool GetMemChecked(void*& p, uint32_t size);
// Asked before each GetMemChecked allocation when set: true makes that allocation fail as if
// memory had run out. Null in the program; tests set it (testing/test_entry.h).
extern bool (*allocationFaultHook)();
// Releases what GetMemChecked obtained, given the same size; nothing for null. `p` is null
// afterwards.
void FreeMemChecked(void*& p, uint32_t size);

template <typename T>
bool GetMemChecked(T*& p, uint32_t size) {
    void* raw = nullptr;
    const bool ok = GetMemChecked(raw, size);
    p = static_cast<T*>(raw);
    return ok;
}

template <typename T>
void FreeMemChecked(T*& p, uint32_t size) {
    void* raw = p;
    FreeMemChecked(raw, size);
    p = nullptr;
}

}  // namespace qmx
