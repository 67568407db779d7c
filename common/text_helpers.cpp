/*
 * Pads, trims, changes case and converts between numbers and text. The public case changes go
 * through the CharCase found in Program().charCase at the time of the call, the one piece of
 * shared state used here. Text to number runs through ConvertLong, which reports failure
 * separately from the value; IsNumber keeps that report, while TextToLong turns it into 0. Number
 * to text with a fixed count of decimals goes through RoundedFixed, which rounds on the decimal
 * digits themselves.
 */
#include "common/text_helpers.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/program_state.h"

namespace qmx {

namespace {

constexpr size_t kMaxText = 255;

char PlainUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char PlainLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The conversion behind TextToLong; false when the text does not convert.
bool ConvertLong(const std::string& text, int32_t& value) {
    // Set before the first return, so a failed conversion leaves 0 rather than an unset value.
    value = 0;
    if (text.empty()) return false;
    size_t i = 0;
    if (text[0] == '$') {
        if (text.size() == 1) return false;
        uint64_t v = 0;
        for (i = 1; i < text.size(); ++i) {
            const char c = text[i];
            uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            v = v * 16 + digit;
            // Checking after each digit keeps v within 32 bits before the next multiplication, so
            // the 64-bit sum cannot overflow however long the text is. Leading zeros are therefore
            // accepted in any number.
            if (v > 0xFFFFFFFFull) return false;
        }
        // Hexadecimal gives the 32-bit pattern: "$FFFFFFFF" is -1.
        value = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return false;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // The limit is one above INT32_MAX so that "-2147483648" gets through; the range test
        // after the sign is applied rejects the same digits without a minus.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// `value` with `decimals` decimals, rounded half away from zero. The digits are taken from
// the value's exact expansion (a double's fraction never has more than 1074 digits), so the
// digit that decides the rounding is never itself a rounded one.
std::string RoundedFixed(double value, int decimals) {
    // Rounding the magnitude makes halves go away from zero on both sides: with no decimals, 2.5
    // gives "3" and -2.5 gives "-3".
    const double magnitude = std::fabs(value);
    const int precision = decimals + 1100;
    // The first call only measures; the extra character is room for the terminating null, which
    // pop_back removes again.
    std::string exact(
        static_cast<size_t>(std::snprintf(nullptr, 0, "%.*f", precision, magnitude)) + 1, '\0');
    std::snprintf(exact.data(), exact.size(), "%.*f", precision, magnitude);
    exact.pop_back();
    const size_t point = exact.find('.');
    const char decider = exact[point + 1 + static_cast<size_t>(decimals)];
    // The point is left out so that a carry can run from the decimals into the integer part.
    // 9.96875 with one decimal gives the digits "99" and the decider 6; the carry makes "100",
    // which is split again as "10.0".
    std::string digits =
        exact.substr(0, point) + exact.substr(point + 1, static_cast<size_t>(decimals));
    if (decider >= '5') {
        size_t i = digits.size();
        while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
        if (i == 0) {
            digits.insert(digits.begin(), '1');
        } else {
            ++digits[i - 1];
        }
    }
    // Counted from the right, because a carry may have added a digit in front.
    const size_t integerDigits = digits.size() - static_cast<size_t>(decimals);
    std::string text = digits.substr(0, integerDigits);
    if (decimals > 0) text += "." + digits.substr(integerDigits);
    // A value that rounds to zero shows no sign.
    if (value < 0 && digits.find_first_not_of('0') != std::string::npos) text.insert(0, "-");
    return text;
}

}  // namespace

const CharCase kPlainCharCase{PlainUpper, PlainLower};

// Looks the table up on each call, so a newly installed one takes effect at once. It is returned
// by reference and must outlive its use.
const CharCase& CurrentCharCase() {
    const CharCase* installed = Program().charCase;
    return installed != nullptr ? *installed : kPlainCharCase;
}

char UpCase(char c) {
    return CurrentCharCase().toUpper(c);
}
char LowCase(char c) {
    return CurrentCharCase().toLower(c);
}

std::string PadLeft(const std::string& text, size_t width, char fill) {
    if (width > kMaxText) width = kMaxText;
    std::string field(width, fill);
    if (text.size() <= width) {
        field.replace(width - text.size(), text.size(), text);
    } else {
        // Keeps the start of the text: "abcdef" in a width of 4 gives "abcd".
        field.assign(text, 0, width);
    }
    return field;
}

std::string PadRight(const std::string& text, size_t width) {
    if (width > kMaxText) width = kMaxText;
    if (text.size() >= width) return text;
    return text + std::string(width - text.size(), ' ');
}

std::string FirstChars(std::string_view text, size_t max) {
    return std::string(text.substr(0, max));
}

std::string UpperCase(const std::string& text) {
    // Fetched once, so one table serves the whole text.
    const CharCase& charCase = CurrentCharCase();
    std::string result = text;
    for (char& c : result) c = charCase.toUpper(c);
    return result;
}

std::string TrimChar(const std::string& text, char where, char c) {
    std::string result = text;
    // Uses the plain rule, so an installed CharCase cannot change which option is chosen.
    switch (PlainUpper(where)) {
        case 'L':
            result.erase(0, result.find_first_not_of(c));
            break;
        case 'R':
            // When the text holds nothing but c, the search gives npos, and npos + 1 wraps to 0,
            // so the whole text is erased.
            result.erase(result.find_last_not_of(c) + 1);
            break;
        case 'B':
            result.erase(result.find_last_not_of(c) + 1);
            result.erase(0, result.find_first_not_of(c));
            break;
        case 'A':
            std::erase(result, c);
            break;
        default:
            break;
    }
    return result;
}

size_t LastPos(char c, const std::string& text) {
    const size_t at = text.rfind(c);
    return at == std::string::npos ? 0 : at + 1;
}

bool IsNumber(const std::string& text) {
    int32_t value;
    // The empty text is tested separately because ConvertLong refuses it.
    return text.empty() || ConvertLong(text, value);
}

std::string LongToText(int32_t value) {
    return std::to_string(value);
}

std::string RealToText(double value, uint8_t decimals) {
    std::string text;
    if (decimals == 255) {
        // The shortest form that reads back as the same value: no trailing zeros to remove.
        char buffer[400];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        text.assign(buffer, result.ec == std::errc() ? result.ptr : buffer);
        // Without a point the zeros are part of the number, as in "100", and must stay.
        if (text.find('.') != std::string::npos) {
            text.erase(text.find_last_not_of('0') + 1);
            if (!text.empty() && text.back() == '.') text.pop_back();
        }
    } else if (!std::isfinite(value)) {
        // Handled here because RoundedFixed relies on finding a "." in the printed number, which
        // these values lack.
        text = std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
    } else {
        text = RoundedFixed(value, decimals);
    }
    text.erase(0, text.find_first_not_of(' '));
    if (text.size() > kMaxText) text.resize(kMaxText);
    return text;
}

int32_t TextToLong(const std::string& text) {
    int32_t value;
    // A failure looks the same as a real "0"; IsNumber tells them apart, except that it also
    // accepts the empty text.
    return ConvertLong(text, value) ? value : 0;
}

int32_t HexTextToLong(const std::string& text) {
    if (text.empty()) return 0;
    // "ff" becomes "$ff" and gives 255. A sign is not accepted: "-1" becomes "$-1", which does not
    // convert and gives 0.
    return TextToLong(text[0] == '$' ? text : "$" + text);
}

}  // namespace qmx
