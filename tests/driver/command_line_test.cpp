// The keyword parser, the path check and the error screen texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/run_settings.h"
#include "platform/environment.h"
#include "platform/program_state.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh directory of its own, so that relative names in the parameters
// refer to files the test made.
class InTempDirectory : public ::testing::Test {
protected:
    // The directory is named after the test alone, without its suite. Two tests on this fixture
    // with the same name would therefore share a directory if they ran in parallel processes.
    void SetUp() override {
        // Must be read before the directory change below, since TearDown returns to it.
        previous_ = fs::current_path();
        dir_ = fs::temp_directory_path() /
               ("qmx_cmdline_" + std::string(::testing::UnitTest::GetInstance()
                                                   ->current_test_info()
                                                   ->name()));
        // Clears what an interrupted earlier run may have left, because some cases depend on a
        // file being absent. A directory that does not exist is no error here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
        // Program() is state of the whole process and parsing IDC changes this field, so the value
        // is kept for TearDown to put back.
        savedOptions_ = Program().defaultPortOptions;
    }
    void TearDown() override {
        Program().defaultPortOptions = savedOptions_;
        // The test directory has to be left before it is deleted. Some systems refuse to remove
        // the current directory, and on others the next SetUp could not read its current path.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    // The stream is a temporary, so the file is closed and on disk when the call returns. A
    // directory in the name must already exist, because a failed open is not reported.
    void MakeFile(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

    fs::path previous_;
    fs::path dir_;
    uint16_t savedOptions_ = 0;
};

// One command line with its expected outcome. Rows that expect an error pass nullptr as the check.
struct ParseCase {
    const char* id;
    // One element for each word of the command line. Order matters, as with DSZ, which must come
    // before a word that starts with "@".
    std::vector<std::string> parameters;
    // The expected return value of ParseParameters, where 0 means success.
    uint8_t error;
    std::string label;  // checked when not empty
    // Looks at the settings after a parse that should succeed. An empty function is allowed and
    // skips this step.
    std::function<void(const RunSettings&)> check;
};

class ParseTable : public InTempDirectory {};

TEST_F(ParseTable, KeywordsValuesAndErrors) {
    MakeFile("LIST.TXT");
    // A plain name in DSZ mode is accepted only if the file exists, so A.ZIP is made here and
    // NOFILE.ZIP is not.
    MakeFile("A.ZIP");
    fs::create_directory(dir_ / "FILES");
    const std::vector<ParseCase> cases = {
        {"defaults", {}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.protocolChoice, 255);
             // One above the highest port COM= accepts, as 115201 is one above the highest rate
             // for BD=. A port or rate left at its default can thus be told from one given as a
             // number in range.
             EXPECT_EQ(s.comPort, 37);
             EXPECT_EQ(s.logFileName, "QMX.LOG");
             EXPECT_EQ(s.baudRate, 115201);
             EXPECT_TRUE(s.allow1K);
             EXPECT_TRUE(s.initialDtr && s.initialRts);
             EXPECT_EQ(s.existingFileRule, 1);
             EXPECT_EQ(s.blockFillChar, 255);
             EXPECT_EQ(s.blockOverhead, 255);
             EXPECT_EQ(s.actualBps, 115201);
         }},
        {"two protocols", {"sx", "rx"}, 1, "", nullptr},
        {"second protocol after another family", {"SZ", "RY"}, 1, "", nullptr},
        {"two ZF options", {"zf3", "zf5"}, 2, "", nullptr},
        {"one ZF option", {"zf5"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.zmodemFileOption, 5);
         }},
        {"case does not matter", {"Sz"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.protocolChoice, 6);
             EXPECT_TRUE(s.sending);
         }},
        {"relaxed then xmodem send", {"SXR", "SX"}, 0, "", [](const RunSettings& s) {
             // SXR sets a flag and does not count as a protocol, so the SX after it is not refused
             // with error 1 as a second choice.
             EXPECT_TRUE(s.relaxed);
             EXPECT_EQ(s.protocolChoice, 0);
             EXPECT_TRUE(s.sending);
         }},
        {"NRX undoes SXR", {"SXR", "NRX", "RX"}, 0, "", [](const RunSettings& s) {
             // The words take effect from left to right, so the later NRX clears what SXR set.
             EXPECT_FALSE(s.relaxed);
             EXPECT_FALSE(s.sending);
         }},
        {"SXC is its own choice", {"SXC"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.protocolChoice, 1);
         }},
        {"RYH receives YmodemG", {"RYH"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.protocolChoice, 5);
             EXPECT_FALSE(s.sending);
         }},
        {"rate limit", {"BD=115201", "SZ"}, 34, "BD", nullptr},
        {"rates accepted", {"BD=38400"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.baudRate, 38400);
             // BD=, PAR= and DTB= each raise this flag besides storing their own value.
             EXPECT_TRUE(s.explicitLineSettings);
         }},
        {"top rate accepted", {"BD=115200"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.baudRate, 115200);
         }},
        {"input buffer too big", {"INP=70000"}, 37, "INP", nullptr},
        {"input buffer", {"INP=40000"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.inBufferSize, 40000);
         }},
        {"input buffer not a number", {"INP=ABC"}, 0, "", [](const RunSettings& s) {
             // Text that is not a number is read as 0. That lies within the range of INP=, so no
             // error is returned.
             EXPECT_EQ(s.inBufferSize, 0);
         }},
        {"fill char too big", {"BFC=256"}, 23, "BFC", nullptr},
        {"fill char in hex", {"BFC=$20"}, 0, "", [](const RunSettings& s) {
             // A leading "$" marks a hexadecimal value, so $20 is stored as 32.
             EXPECT_EQ(s.blockFillChar, 0x20);
         }},
        {"irq and decimal-looking hex base", {"IRQ=4\\3F8"}, 0, "", [](const RunSettings& s) {
             // The backslash separates the line number from the base address. The base is read as
             // hexadecimal with or without "$", so both spellings of 3F8 give 1016.
             EXPECT_EQ(s.irq, 4);
             EXPECT_EQ(s.irqBase, 0x3F8);
         }},
        {"irq and $ hex base", {"IRQ=4\\$3F8"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.irq, 4);
             EXPECT_EQ(s.irqBase, 0x3F8);
         }},
        {"irq out of range", {"IRQ=16\\3F8"}, 35, "IRQ", nullptr},
        {"irq base not hex", {"IRQ=4\\XYZ"}, 36, "IRQ", nullptr},
        {"irq without base", {"IRQ=4"}, 36, "IRQ", nullptr},
        {"irq with empty base", {"IRQ=4\\"}, 36, "IRQ", nullptr},
        {"STD= is not TD=", {"STD=500"}, 0, "", [](const RunSettings& s) {
             // "STD=" contains "TD=", and valued keywords match anywhere in a word. If TD= were
             // allowed to claim this word, 500 would exceed its limit of 255 and return error 25.
             // The delay of 9 is the default, untouched.
             EXPECT_EQ(s.turnaroundDelay, 500);
             EXPECT_EQ(s.protocolDelay, 9);
         }},
        {"TD= label is lower case", {"TD=256"}, 25, "td", nullptr},
        {"even parity", {"PAR=EVENPARITY"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.parity, 2);
             EXPECT_TRUE(s.explicitLineSettings);
         }},
        {"space parity", {"par=SpaceParity"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.parity, 4);
         }},
        {"mark parity", {"PAR=MARKPARITY"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.parity, 3);
         }},
        {"unknown parity", {"PAR=SOMEPARITY"}, 39, "PAR", nullptr},
        {"stop bits", {"STB=3"}, 40, "STB", nullptr},
        {"data bits", {"DTB=4"}, 41, "DTB", nullptr},
        {"data bits set the line", {"DTB=7"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.dataBits, 7);
             EXPECT_TRUE(s.explicitLineSettings);
         }},
        {"dest directory, no name part", {"DD=C:\\FILES\\", "RZ"}, 26, "", nullptr},
        {"dest directory with wildcard", {"DD=C:\\FI*ES"}, 26, "", nullptr},
        {"dest directory need not exist", {"DD=C:\\NOSUCHD"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.destDirectory, "C:\\NOSUCHD");
         }},
        {"dest directory is upper-cased", {"dd=files"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.destDirectory, "FILES");
         }},
        {"log file", {"FLN=MY.LOG"}, 0, "", [](const RunSettings& s) {
             EXPECT_TRUE(s.logFileGiven);
             EXPECT_EQ(s.logFileName, "MY.LOG");
         }},
        {"log file with bad name", {"FLN=TOOLONGNAME.LOG"}, 27, "", nullptr},
        {"@ without DSZ", {"@C:\\LIST.TXT"}, 47, "", nullptr},
        {"@ after DSZ", {"DSZ", "@LIST.TXT"}, 0, "", [](const RunSettings& s) {
             // The "@" itself is removed, and only the name after it is stored.
             EXPECT_TRUE(s.useListFile);
             EXPECT_EQ(s.fileSpec, "LIST.TXT");
         }},
        {"@ after DSZ, bad path", {"DSZ", "@A*B\\LIST.TXT"}, 48, "", nullptr},
        {"@FL= list file", {"@FL=LIST.TXT"}, 0, "", [](const RunSettings& s) {
             EXPECT_TRUE(s.useListFile);
             EXPECT_EQ(s.fileSpec, "LIST.TXT");
         }},
        {"@FL= bad path", {"@FL=LISTFILE12.TXT"}, 43, "", nullptr},
        {"names are appended", {"FNM=a.zip", "FNM=B.Zip"}, 0, "", [](const RunSettings& s) {
             // A second FNM= adds its name directly to the first, with no separator. Both strings
             // are built this way, one in upper case and one with the letters as typed.
             EXPECT_EQ(s.fileSpec, "A.ZIPB.ZIP");
             EXPECT_EQ(s.fileSpecAsTyped, "a.zipB.Zip");
         }},
        {"plain name in DSZ mode", {"DSZ", "a.zip"}, 0, "", [](const RunSettings& s) {
             EXPECT_EQ(s.fileSpec, "A.ZIP");
             EXPECT_EQ(s.fileSpecAsTyped, "a.zip");
             EXPECT_FALSE(s.useListFile);
         }},
        {"plain name without DSZ", {"A.ZIP"}, 3, "", nullptr},
        {"missing plain name in DSZ mode", {"DSZ", "NOFILE.ZIP"}, 3, "", nullptr},
        {"unknown word", {"SZ", "BOGUS"}, 3, "", nullptr},
        {"question mark not first", {"SZ", "?"}, 3, "", nullptr},
        {"com port", {"COM=2"}, 0, "", [](const RunSettings& s) { EXPECT_EQ(s.comPort, 2); }},
        {"com port too high", {"COM=37"}, 33, "COM", nullptr},
        {"com port zero", {"COM=0"}, 33, "COM", nullptr},
        {"adding keywords add each time", {"GID", "GID", "GRL"}, 0, "",
         [](const RunSettings& s) { EXPECT_EQ(s.protocolOptions, 6); }},
        {"8K blocks", {"Z8K"}, 0, "", [](const RunSettings& s) {
             EXPECT_TRUE(s.zmodem8K);
             EXPECT_EQ(s.protocolOptions, 0x8000);
         }},
        {"flow keywords", {"HUD", "HRA", "HSA", "HCA"}, 0, "", [](const RunSettings& s) {
             // The values of the four keywords add up to 225.
             EXPECT_EQ(s.flowOptions, 1 + 32 + 64 + 128);
         }},
        {"clear-option keywords", {"RPG", "RD", "EPP", "ROC", "DMC", "RMO"}, 0, "",
         [](const RunSettings& s) { EXPECT_EQ(s.portOptionsToClear, 1 + 2 + 4 + 16 + 32 + 64); }},
        {"line keywords", {"IDT", "IRT", "N1K"}, 0, "", [](const RunSettings& s) {
             // These words only switch off settings that LoadDefaults turns on, so the row means
             // something only because the defaults are loaded before the parse.
             EXPECT_FALSE(s.initialDtr);
             EXPECT_FALSE(s.initialRts);
             EXPECT_FALSE(s.allow1K);
         }},
        {"zmodem flags", {"ZOV", "ZKN", "RZR"}, 0, "", [](const RunSettings& s) {
             EXPECT_TRUE(s.zmodemOverride);
             EXPECT_TRUE(s.zmodemSkipNoFile);
             EXPECT_TRUE(s.zmodemRecover);
         }},
        {"a valued keyword matches anywhere", {"XXSI=12"}, 0, "", [](const RunSettings& s) {
             // "SI=" is found at the third character and the "XX" before it is ignored.
             EXPECT_EQ(s.statusInterval, 12);
         }},
        {"the first error ends parsing", {"SX", "RX", "BD=999999"}, 1, "", nullptr},
        {"negative value", {"DTT=-1"}, 21, "DTT", nullptr},
    };
    for (const ParseCase& c : cases) {
        // Adds the row's id to each failure below, including those raised inside its check
        // function.
        SCOPED_TRACE(c.id);
        // Each row starts from the same process-wide options, so a row that uses IDC cannot affect
        // the rows after it.
        Program().defaultPortOptions = savedOptions_;
        RunSettings s;
        LoadDefaults(s);
        EXPECT_EQ(ParseParameters(s, c.parameters), c.error);
        // Rows without a label make no claim about errorLabel.
        if (!c.label.empty()) {
            EXPECT_EQ(s.errorLabel, c.label);
        }
        // This depends on the expected error and not on the returned one. A check function given
        // to a row that expects an error would be skipped without notice.
        if (c.error == 0 && c.check) c.check(s);
    }
}

// Every numeric keyword: its label, its bounds and its error number.
TEST_F(ParseTable, NumericRanges) {
    struct Range {
        const char* keyword;
        const char* label;
        // Both bounds are inclusive. They are 32 bits wide because 115200 does not fit in 16.
        int32_t low, high;
        uint8_t error;
    };
    const Range ranges[] = {
        {"DHW=", "DHW", 0, 65535, 19}, {"DHR=", "DHR", 0, 65535, 20},
        {"DTT=", "DTT", 0, 65535, 21}, {"SI=", "SI", 0, 65535, 22},
        {"BFC=", "BFC", 0, 255, 23},   {"GHO=", "GHO", 0, 255, 24},
        {"TD=", "td", 0, 255, 25},     {"OH=", "OH", 0, 65535, 28},
        {"STD=", "STD", 0, 65535, 29}, {"SAB=", "SAB", 0, 115200, 30},
        {"SOO=", "SOO", 0, 2, 31},     {"COM=", "COM", 1, 36, 33},
        {"BD=", "BD", 0, 115200, 34},  {"INP=", "INP", 0, 65535, 37},
        {"OTB=", "OTB", 0, 65535, 38}, {"STB=", "STB", 1, 2, 40},
        {"DTB=", "DTB", 5, 8, 41},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.keyword);
        // Tests both sides of each bound. For COM= the values are 0, 1, 36 and 37, of which the
        // first and last must fail with 33.
        for (int32_t value : {r.low - 1, r.low, r.high, r.high + 1}) {
            // Defaults are not loaded, since the bounds do not depend on them.
            RunSettings s;
            std::vector<std::string> p{std::string(r.keyword) + std::to_string(value)};
            bool inside = value >= r.low && value <= r.high;
            EXPECT_EQ(ParseParameters(s, p), inside ? 0 : r.error) << value;
            // The label is expected for accepted values too, so a filled errorLabel does not by
            // itself mean that parsing failed.
            EXPECT_EQ(s.errorLabel, r.label);
        }
    }
}

TEST_F(ParseTable, IdcRaisesTheDefaultPortOptions) {
    RunSettings s;
    std::vector<std::string> p{"IDC", "IDC"};
    ASSERT_EQ(ParseParameters(s, p), 0);
    // IDC is given twice but the options rise by 16 once, unlike GID, which adds on each use. The
    // change goes to the program state and not to the RunSettings object.
    EXPECT_EQ(Program().defaultPortOptions, savedOptions_ + 16);
}

TEST_F(ParseTable, ComPortFromTheEnvironment) {
    ::setenv("QMXTESTPORT", "2", 1);
    RunSettings s;
    // The variable is set under an upper-case name and still found, so the name is upper-cased
    // before the lookup.
    std::vector<std::string> p{"com=%qmxtestport%"};
    ASSERT_EQ(ParseParameters(s, p), 0);
    EXPECT_EQ(s.comPort, 2);

    // Stored without a range check.
    ::setenv("QMXTESTPORT", "40", 1);
    // The same word is parsed again in the loop below with other values in the variable. A literal
    // COM=40 would be refused with error 33.
    std::vector<std::string> high{"COM=%QMXTESTPORT%"};
    ASSERT_EQ(ParseParameters(s, high), 0);
    EXPECT_EQ(s.comPort, 40);

    // Above 36 however large: COM1 in the driver, never the port a byte would wrap to
    // (256 is not "no port", 258 not COM2).
    for (const char* value : {"256", "258", "70000"}) {
        ::setenv("QMXTESTPORT", value, 1);
        ASSERT_EQ(ParseParameters(s, high), 0);
        // Only "above 36" is required, so the parser may store a large number as it is or cap it,
        // as long as it does not wrap into the valid ports.
        EXPECT_GT(s.comPort, 36) << value;
    }

    // Without a closing "%" the name runs to the end.
    ::setenv("QMXTESTPORT", "3", 1);
    std::vector<std::string> open{"COM=%QMXTESTPORT"};
    ASSERT_EQ(ParseParameters(s, open), 0);
    EXPECT_EQ(s.comPort, 3);

    ::unsetenv("QMXTESTPORT");
    std::vector<std::string> missing{"COM=%QMXTESTPORT%"};
    ASSERT_EQ(ParseParameters(s, missing), 0);
    // The previous parse left 3 here, so this shows that an unset variable stores 0 instead of
    // keeping the old port.
    EXPECT_EQ(s.comPort, 0);
}

TEST(IrqVectorTable, LowAndHighLines) {
    EXPECT_EQ(IrqVector(0), 0x08);
    EXPECT_EQ(IrqVector(7), 0x0F);
    EXPECT_EQ(IrqVector(8), 0x70);
    EXPECT_EQ(IrqVector(9), 0x71);
    EXPECT_EQ(IrqVector(15), 0x77);
}

class PathCheck : public InTempDirectory {};

TEST_F(PathCheck, ResultCodes) {
    MakeFile("EXISTS.TXT");
    // SUB must exist before the next call, which creates a file inside it.
    fs::create_directory(dir_ / "SUB");
    MakeFile("SUB/IN.TXT");
    struct Case {
        const char* path;
        uint8_t result;
    };
    // 0 is an existing file, 254 an existing directory and 255 a well-formed name that does not
    // exist yet. The low numbers tell what is wrong: 1 the drive, 2 a directory name, 3 a
    // directory that does not exist, 4 no name at the end, 5 a wildcard or second dot, 6 a name
    // over eight characters, 7 an extension over three.
    const Case cases[] = {
        {"1:\\X", 1},          {"AB:\\X", 1},          {"C\\:X", 1},
        {"\\A.B\\X", 2},       {"SUB+\\X", 2},         {"NOSUCH\\X", 3},
        {"", 4},               {"SUB\\", 4},           {"A*B", 5},
        {"A?B.TXT", 5},        {"A.B.C", 5},           {"ABCDEFGHI", 6},
        {"A.ABCD", 7},         {"ABCDEFGH.ABC", 255},  {"EXISTS.TXT", 0},
        {"exists.txt", 0},     {"SUB", 254},           {"SUB\\IN.TXT", 0},
        {"SUB\\NEW.TXT", 255},
    };
    for (const Case& c : cases) EXPECT_EQ(ValidatePath(c.path), c.result) << c.path;
    // The check leaves the current directory where it was.
    EXPECT_EQ(fs::current_path(), dir_);
}

TEST_F(PathCheck, FileExistsCountsFilesDirectoriesAndWildcards) {
    MakeFile("ONE.ZIP");
    fs::create_directory(dir_ / "DIR");
    EXPECT_TRUE(FileExists("ONE.ZIP"));
    // The file was made as ONE.ZIP, so the lookup has to ignore case even where the host's file
    // system does not.
    EXPECT_TRUE(FileExists("one.zip"));
    EXPECT_TRUE(FileExists("DIR"));
    // A pattern counts as existing when at least one entry fits it, here ONE.ZIP.
    EXPECT_TRUE(FileExists("*.ZIP"));
    EXPECT_FALSE(FileExists("TWO.ZIP"));
    EXPECT_FALSE(FileExists("*.ARC"));
}

TEST(ErrorScreenTexts, EveryNumber) {
    struct Case {
        uint8_t number;
        const char* type;
        const char* solution;
    };
    // The label "L" shows up only in the range errors, and the code 8 only in the text for number
    // 42. Numbers 26 and 27 name their keyword in fixed text, so they do not depend on the label.
    const Case cases[] = {
        {1, "Multi Protocols Specified", "Specify 1 Protocol."},
        {2, "Multi ZModem Management Options", "Specify 1 File Management Option."},
        {3, "Invalid Parameter", "Check For Command Line Errors."},
        {19, "Range Error - L", "Valid Range is 0 - 65535"},
        {20, "Range Error - L", "Valid Range is 0 - 65535"},
        {21, "Range Error - L", "Valid Range is 0 - 65535"},
        {22, "Range Error - L", "Valid Range is 0 - 65535"},
        {23, "Range Error - L", "Valid Range is 0 - 255"},
        {24, "Range Error - L", "Valid Range is 0 - 255"},
        {25, "Range Error - L", "Valid Range is 0 - 255"},
        {26, "Invalid Path - DD", "Enter a Valid Path."},
        {27, "Invalid Path and Filename Specified - FLN", "Enter a Valid Path and Filename."},
        {28, "Range Error - L", "Valid Range is 0 - 65535"},
        {29, "Range Error - L", "Valid Range is 0 - 65535"},
        {30, "Range Error - L", "Valid range is 0 - 115200"},
        {31, "Range Error - L", "Valid range is 0 - 2"},
        {33, "Range Error - L", "Valid range is 1 - 36"},
        {34, "Range Error - L", "Valid range is 0 - 115200"},
        {35, "Range Error - L", "Specify a IRQ Value in the range of 0 - 15"},
        {36, "Range Error - L", "Specify a Valid Hexadecimal Value for the Base Address."},
        {37, "Range Error - L", "Valid Range is 0 - 65535"},
        {38, "Range Error - L", "Valid Range is 0 - 65535"},
        {39, "Range Error - L",
         "Specify NoParity, OddParity, EvenParity, MarkParity, or SpaceParity"},
        {40, "Range Error - L", "Valid range is 1 - 2"},
        {41, "Range Error - L", "Valid range is 5 - 8"},
        {42, "Protocol Setup Failed, Error = 8", ""},
        {43, "Invalid path or filename - @FL", "Check Path and Filename."},
        {45, "No Carrier ...", "Check that the proper comport was selected."},
        {47, "Use With DSZ Standards", "Use the dsz command."},
        {48, "Invalid path or filename - @/dsz mode", "Check Path and Filename."},
        {50, "DSZLOG environment variable does not exist.",
         "Set the DSZLOG environment variable"},
    };
    for (const Case& c : cases) {
        // The number is cast to int for the failure message, because a uint8_t would be printed as
        // a character.
        EXPECT_EQ(CommandLineErrorType(c.number, "L", 8), c.type) << int(c.number);
        EXPECT_EQ(CommandLineErrorSolution(c.number), c.solution) << int(c.number);
    }
}

}  // namespace
}  // namespace qmx
