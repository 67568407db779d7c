// Text and number helpers of the driver: padding, case, trimming, and conversions between
// numbers and text (hexadecimal input written with a leading "$").
//
// Every operation returns a new text and never fails; a text the system forms is at most
// 255 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

// The character-case service: the two conversions that every case change of the program goes
// through. A side may install its own in Program().charCase; with none installed the plain
// rule applies (a-z to A-Z and back, every other character unchanged).
struct CharCase {
    char (*toUpper)(char);
    char (*toLower)(char);
};

// The plain rule, which start-up leaves in force.
extern const CharCase kPlainCharCase;

// The conversions in force for the running side.
const CharCase& CurrentCharCase();
char UpCase(char c);
char LowCase(char c);

// Right-aligns `text` in a field of `width` filled on the left with `fill`; a longer text is
// cut to its first `width` characters.
std::string PadLeft(const std::string& text, size_t width, char fill);
// `text` followed by blanks up to `width`; a longer text is returned unchanged.
std::string PadRight(const std::string& text, size_t width);
// The first `max` characters of `text`, all of it when it is shorter.
std::string FirstChars(std::string_view text, size_t max);
// Every character through CharCase's upper-case conversion.
std::string UpperCase(const std::string& text);
// Removes `c`: `where` 'L' at the start, 'R' at the end (repeatedly), 'B' both ends, 'A'
// everywhere; in either case. Any other `where` leaves the text as it is.
std::string TrimChar(const std::string& text, char where, char c);
// Position (from 1) of the last `c` in `text`, 0 when there is none.
size_t LastPos(char c, const std::string& text);

// True for the empty text and for a text that TextToLong converts without error.
bool IsNumber(const std::string& text);
std::string LongToText(int32_t value);
// `value` with `decimals` decimals, rounded. With 255 decimals: as many as the value needs,
// trailing zeros and then a trailing "." removed.
std::string RealToText(double value, uint8_t decimals);
// An optional sign and decimal digits, or "$" and hexadecimal digits in either case; 0 for
// the empty text and for any text that does not convert (a stray character, out of range).
int32_t TextToLong(const std::string& text);
// TextToLong with "$" put in front when the text lacks it; 0 for the empty text.
int32_t HexTextToLong(const std::string& text);

}  // namespace qmx
