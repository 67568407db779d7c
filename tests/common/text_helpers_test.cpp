/*
 * Checks the helpers that pad, trim, search, convert and change the case of short texts, mainly
 * against tables of inputs and results. The tables need no setup, but the case conversions go
 * through the CharCase that the current program record points to. For that reason the last test
 * installs a record of its own and puts the earlier one back before it ends.
 */
#include "common/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/program_state.h"

namespace qmx {
namespace {

TEST(TextHelpers, Padding) {
    struct Case {
        std::string text;
        size_t width;
        char fill;
        std::string left;
        std::string right;
    };
    // The two directions treat a text that is too long differently: PadLeft cuts it to the width
    // and keeps the front, so "123456" in 5 gives "12345", while PadRight returns it whole.
    // PadRight takes no fill character and uses spaces.
    const Case cases[] = {
        {"42", 5, '0', "00042", "42   "},
        {"123456", 5, '0', "12345", "123456"},
        {"ABC", 5, ' ', "  ABC", "ABC  "},
        {"ABCDE", 5, '*', "ABCDE", "ABCDE"},
        {"", 3, '.', "...", "   "},
        {"X", 0, '.', "", "X"},
        {"", 0, '.', "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PadLeft(c.text, c.width, c.fill), c.left) << c.text << "/" << c.width;
        EXPECT_EQ(PadRight(c.text, c.width), c.right) << c.text << "/" << c.width;
    }
    // No field is wider than a text can be.
    EXPECT_EQ(PadLeft("x", 1000, ' ').size(), 255u);
    EXPECT_EQ(PadRight("x", 1000).size(), 255u);
}

TEST(TextHelpers, TrimChar) {
    struct Case {
        std::string text;
        char where;
        char c;
        std::string result;
    };
    // L, R and B trim the ends and A removes the character everywhere, with the letter in either
    // case. An unknown letter leaves the text alone.
    const Case cases[] = {
        {"12.500", 'R', '0', "12.5"},     {"12.500", 'r', '0', "12.5"},
        {"0012.500", 'L', '0', "12.500"}, {"0012.500", 'l', '0', "12.500"},
        {"0012.500", 'B', '0', "12.5"},   {"0012.500", 'b', '0', "12.5"},
        {"0012.500", 'A', '0', "12.5"},   {"a--b--c", 'A', '-', "abc"},
        {"a--b--c", 'a', '-', "abc"},     {"-a-", 'X', '-', "-a-"},
        {"-a-", ' ', '-', "-a-"},         {"0000", 'R', '0', ""},
        {"0000", 'L', '0', ""},           {"0000", 'B', '0', ""},
        {"0000", 'A', '0', ""},           {"", 'B', '0', ""},
        {"  name  ", 'B', ' ', "name"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TrimChar(c.text, c.where, c.c), c.result) << c.text << " " << c.where;
    }
}

TEST(TextHelpers, LastPos) {
    struct Case {
        char c;
        std::string text;
        size_t pos;
    };
    // Positions count from 1 so that 0 can mean not found: the second backslash of "D:\DIR\FILE"
    // is character 7.
    const Case cases[] = {
        {'\\', "D:\\DIR\\FILE", 7}, {'\\', "FILE", 0}, {'.', ".", 1}, {'a', "", 0},
        {'x', "axbx", 4},
    };
    for (const Case& c : cases) EXPECT_EQ(LastPos(c.c, c.text), c.pos) << c.text;
}

TEST(TextHelpers, TextToNumber) {
    struct Case {
        std::string text;
        int32_t value;     // TextToLong
        bool number;       // IsNumber
        int32_t hexValue;  // HexTextToLong
    };
    // An empty text counts as the number 0. A leading $ means hex, whose 32 bits are taken as they
    // are, so $FFFFFFFF is -1, while a decimal must fit the signed range. Refused text also reads
    // as 0, so only IsNumber tells it from a real zero.
    const Case cases[] = {
        {"", 0, true, 0},
        {"$FF", 255, true, 255},
        {"$ff", 255, true, 255},
        {"FF", 0, false, 255},
        {"3F8", 0, false, 1016},
        {"$3F8", 1016, true, 1016},
        {"0", 0, true, 0},
        {"123", 123, true, 0x123},
        {"+123", 123, true, 0},
        {"-123", -123, true, 0},
        {"-", 0, false, 0},
        {"+", 0, false, 0},
        {"$", 0, false, 0},
        {" 12", 0, false, 0},
        {"12 ", 0, false, 0},
        {"1.5", 0, false, 0},
        {"12a", 0, false, 0x12A},
        {"$12G", 0, false, 0},
        {"-$10", 0, false, 0},
        {"$-10", 0, false, 0},
        {"2147483647", 2147483647, true, 0},
        {"-2147483648", INT32_MIN, true, 0},
        {"2147483648", 0, false, 0},
        {"-2147483649", 0, false, 0},
        {"99999999999999999999", 0, false, 0},
        {"000000000000123", 123, true, 0x123},
        {"$7FFFFFFF", INT32_MAX, true, INT32_MAX},
        {"$FFFFFFFF", -1, true, -1},
        {"$100000000", 0, false, 0},
        {"$000000000001", 1, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextToLong(c.text), c.value) << "'" << c.text << "'";
        EXPECT_EQ(IsNumber(c.text), c.number) << "'" << c.text << "'";
        // A hexValue of 0 means not checked, except for the empty text; the 0 beside "+123" is
        // only a filler.
        if (c.hexValue != 0 || c.text.empty()) {
            EXPECT_EQ(HexTextToLong(c.text), c.hexValue) << "'" << c.text << "'";
        }
    }
}

TEST(TextHelpers, NumberToText) {
    struct LongCase {
        int32_t value;
        const char* text;
    };
    const LongCase longs[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {115200, "115200"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const LongCase& c : longs) EXPECT_EQ(LongToText(c.value), c.text);

    struct RealCase {
        double value;
        uint8_t decimals;
        const char* text;
    };
    // 255 decimals means as many as the value needs, so 12.0 prints as "12". 9.995 is stored as
    // slightly less than the tie and gives "9.99", and -0.001 loses its sign when it rounds to
    // zero.
    const RealCase reals[] = {
        {12.5, 2, "12.50"},
        {12.5, 0, "13"},
        {13.5, 0, "14"},
        {1.005, 1, "1.0"},
        {99.996, 2, "100.00"},
        {0.0, 3, "0.000"},
        {1234.5678, 1, "1234.6"},
        {-2.25, 1, "-2.3"},
        {12.5, 255, "12.5"},
        {12.0, 255, "12"},
        {100.0, 255, "100"},
        {0.1, 255, "0.1"},
        {0.0, 255, "0"},
        {1500.25, 255, "1500.25"},
        {-3.75, 255, "-3.75"},
        // Ties go away from zero; a value just below a tie goes down.
        {0.5, 0, "1"},
        {2.5, 0, "3"},
        {0.125, 2, "0.13"},
        {9.995, 2, "9.99"},
        {-0.001, 2, "0.00"},
        {5e-324, 3, "0.000"},
        {1e20, 0, "100000000000000000000"},
        {999.5, 0, "1000"},
    };
    for (const RealCase& c : reals) {
        EXPECT_EQ(RealToText(c.value, c.decimals), c.text) << c.value << "/" << int{c.decimals};
    }
    EXPECT_LE(RealToText(1e300, 200).size(), 255u);
}

char ShoutingUpper(char c) {
    return c == 'x' ? '!' : kPlainCharCase.toUpper(c);
}

TEST(TextHelpers, CaseGoesThroughTheInstalledCharCase) {
    EXPECT_EQ(UpperCase("abc-XYZ_09 \xE9"), "ABC-XYZ_09 \xE9");
    EXPECT_EQ(UpCase('q'), 'Q');
    EXPECT_EQ(LowCase('Q'), 'q');
    // The characters @, { and ` sit right beside the letter ranges in ASCII, so a bound that is
    // off by one would change them.
    EXPECT_EQ(LowCase('@'), '@');
    EXPECT_EQ(UpCase('{'), '{');
    EXPECT_EQ(UpCase('`'), '`');

    // A side with its own conversions; the other side keeps the plain rule.
    CharCase replaced{ShoutingUpper, kPlainCharCase.toLower};
    ProgramState side;
    side.charCase = &replaced;
    // side and replaced live on the stack, so the earlier record must be put back before they go.
    // The checks in between are EXPECT, which carries on after a failure, so the switch back is
    // still reached.
    ProgramState* previous = SwitchProgramState(&side);
    EXPECT_EQ(UpperCase("box"), "BO!");
    EXPECT_EQ(UpCase('x'), '!');
    SwitchProgramState(previous);
    EXPECT_EQ(UpperCase("box"), "BOX");
}

}  // namespace
}  // namespace qmx
