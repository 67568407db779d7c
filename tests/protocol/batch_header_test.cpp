// The batch header decoder both YMODEM and ZMODEM read their headers with: where each field
// begins and ends, and the decimal size. What the protocols do with the fields is tested with
// each of them.
#include <gtest/gtest.h>

#include <string>

#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "protocol/batch_header.h"
#include "protocol/transfer_files.h"

namespace qmx {
namespace {

using namespace std::string_literals;

// The header is a std::string because its zero bytes are field marks, which a plain C string would
// stop at.
struct SplitCase {
    const char* id;
    std::string bytes;
    size_t textMax;
    std::string name, size, date;
};

TEST(BatchHeader, FieldsEndAtTheirMarksOrAtTheEndOfTheBytes) {
    const std::string longName(300, 'n');
    // 257 digits. With a limit of 255 the size is all zeros, the 4 is used up as its end mark, and
    // the date starts at the 2 and stops at the blank.
    const std::string longSize = std::string(255, '0') + "42";
    // Literals are split after \0 where a digit follows, since "\01000" would be read as one octal
    // escape and a different text. The s suffix keeps the bytes behind the first zero.
    const SplitCase cases[] = {
        {"name size date", "readme.txt\0" "1000 002263523000\0"s, SIZE_MAX, "readme.txt", "1000",
         "002263523000"},
        {"fields after the date not read", "a\0" "5 13757542165 100644 0 1 5"s, SIZE_MAX, "a", "5",
         "13757542165"},
        {"a blank belongs to the name", "my file\0" "7"s, SIZE_MAX, "my file", "7", ""},
        {"size up to the end of the bytes", "a\0" "77"s, SIZE_MAX, "a", "77", ""},
        {"name up to the end of the bytes", "abc"s, SIZE_MAX, "abc", "", ""},
        {"no bytes", ""s, SIZE_MAX, "", "", ""},
        {"empty size before a date", "a\0 123"s, SIZE_MAX, "a", "", "123"},
        {"zero byte ends the size", "a\0" "12\0" "777"s, SIZE_MAX, "a", "12", "777"},
        {"over-long name cut, its rest passed over", longName + "\0" "9"s, SIZE_MAX,
         std::string(kHeaderNameMax, 'n'), "9", ""},
        {"over-long size cut at the text limit, the next character its end", "a\0"s + longSize + " 5",
         255, "a", std::string(255, '0'), "2"},
        {"the same size without a limit", "a\0"s + longSize + " 5", SIZE_MAX, "a", longSize, "5"},
    };
    for (const SplitCase& c : cases) {
        // The length is passed separately, so cases without a closing zero byte check that the end
        // of the bytes also ends a field.
        const BatchHeaderFields f = SplitBatchHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                     c.bytes.size(), c.textMax);
        EXPECT_EQ(f.name, c.name) << c.id;
        EXPECT_EQ(f.size, c.size) << c.id;
        EXPECT_EQ(f.date, c.date) << c.id;
    }
}

// The largest accepted value is 2147483647, and one more gives 0. A bad text and a true zero look
// the same in the result, so a caller can't tell them apart by the number.
TEST(BatchHeader, DecimalSizeTakesOnlyDigitsThatFitInThirtyOneBits) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", 0},          {"0", 0},          {"1000", 1000},         {"0001024", 1024},
        {"2147483647", 2147483647},          {"2147483648", 0},      {"99999999999999999999", 0},
        {"12x4", 0},      {"-1", 0},         {"+1", 0},              {" 1", 0},
    };
    // The quotes in the message make the empty text and the leading blank visible when a case
    // fails.
    for (const auto& c : cases) EXPECT_EQ(DecimalSize(c.text), c.value) << '"' << c.text << '"';
}

// A run that takes files up to 4 GiB - 1 reads sizes that far; one above is no size, or,
// where the run refuses such offers, kept so that the offer is refused.
TEST(BatchHeader, DecimalSizeUpToTheRunsLargestFile) {
    ProgramState side;
    ProgramState* previous = SwitchProgramState(&side);
    side.largestFile = kLargestCarriedFile;
    const struct {
        bool refuse;
        const char* text;
        int64_t value;
    } cases[] = {
        {false, "3221225472", 3221225472},  {false, "4294967295", 4294967295},
        {false, "4294967296", 0},           {true, "4294967295", 4294967295},
        {true, "4294967296", 4294967296},   {true, "5368709120", 5368709120},
        {true, "99999999999999999999", INT64_MAX},
        {true, "5368709120x", 0},           {true, "", 0},
    };
    for (const auto& c : cases) {
        side.refuseLargerOffers = c.refuse;
        EXPECT_EQ(DecimalSize(c.text), c.value) << '"' << c.text << '"' << (c.refuse ? " refusing" : "");
    }
    SwitchProgramState(previous);
}

}  // namespace
}  // namespace qmx
