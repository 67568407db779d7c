// The header a batch sends before each file, YMODEM's block 0 and ZMODEM's ZFILE subpacket
// alike: the name, a zero byte, then the size in decimal and the date in octal seconds since
// 1970 (OctalText), each ended by a blank or a zero byte. One decoder for both; what a
// protocol does with a field that is missing or bad is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// Views into the header's bytes; a field the header does not have is empty.
struct BatchHeaderFields {
    std::string_view name;  // at most kHeaderNameMax bytes (the rest of a longer one dropped)
    std::string_view size;
    std::string_view date;
};

// The fields of the `count` bytes at `data`; a field ends at a zero byte, at a blank for the
// size and the date, or at the end of the bytes. A size or date longer than `textMax` is
// cut there, and the character that follows the cut is taken as the field's end.
BatchHeaderFields SplitBatchHeader(const uint8_t* data, size_t count,
                                   size_t textMax = SIZE_MAX);

// A file name as a sender puts it in the header: letters in lower case, "\" as "/".
std::string HeaderFormOfName(std::string_view name);

// A decimal size as the run takes it: 0 for an empty text or anything but digits. A value
// above the run's largest file (Program().largestFile) is 0 too, a size the file cannot have,
// unless the run refuses such offers (Program().refuseLargerOffers): then it is kept, and one
// of more digits than 64 bits hold reads as INT64_MAX.
int64_t DecimalSize(std::string_view text);

}  // namespace qmx
