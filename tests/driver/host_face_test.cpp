// The sz/rz face's own rules: which offered names it refuses, the rename, the text
// conversions of -a, the progress line, and the protocol each command line runs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "driver/host_face.h"
#include "driver/progress_line.h"
#include "driver/run_settings.h"
#include "protocol/protocol_object.h"

namespace qmx {
namespace {

TEST(FaceNames, RestrictedRefusesWhatLeavesOrHides) {
    struct Case {
        const char* offered;
        int restricted;
        bool unrestricted;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"file.bin", 0, false, false},
        {"My File ñ.TXT", 0, false, false},
        {"sub/dir/file", 0, false, false},
        {"../x", 0, false, true},
        {"a/../../x", 0, false, true},
        {"/etc/x", 0, false, true},
        {"\\etc\\x", 0, false, false},  // one name: "\\" is a byte of it, not a separator
        {"..\\x", 0, false, false},
        {"..", 0, false, true},
        {"..x", 0, false, false},  // a name, not a parent
        {"/etc/x", 0, true, false},  // -U: taken (and still kept below the destination)
        {"../x", 1, true, false},
        {".hidden", 1, false, false},
        {".hidden", 2, false, true},
        {"sub/file", 2, false, true},
        {"sub/.git/config", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        FaceSettings s;
        s.restricted = c.restricted;
        s.unrestricted = c.unrestricted;
        EXPECT_EQ(!RestrictedNameRefusal(s, c.offered).empty(), c.refused);
    }
}

std::set<std::string> gTaken;
bool Taken(const std::string& name) { return gTaken.count(name) != 0; }

TEST(FaceNames, RenameTakesTheFirstFreeNumber) {
    gTaken = {"a.txt.0", "a.txt.1"};
    EXPECT_EQ(RenamedName("a.txt", Taken), "a.txt.2");
    gTaken.clear();
    for (int n = 0; n < 1000; ++n) gTaken.insert("b." + std::to_string(n));
    EXPECT_EQ(RenamedName("b", Taken), "");
}

TEST(FaceText, AsciiConversionsBothWays) {
    EXPECT_EQ(FromDosText("one\r\ntwo\r\n\x1a\x1a\x1a"), "one\ntwo\n");
    EXPECT_EQ(FromDosText("a\rb\x1a" "after"), "ab");
    EXPECT_EQ(FromDosText(""), "");
    EXPECT_EQ(ToDosText("one\ntwo\n"), "one\r\ntwo\r\n");
    EXPECT_EQ(ToDosText("kept\r\n"), "kept\r\n");
    EXPECT_EQ(ToDosText("\n\n"), "\r\n\r\n");
    EXPECT_EQ(FromDosText(ToDosText("round\ntrip\n")), "round\ntrip\n");
}

TEST(FaceProgress, LineShowsBytesPercentRateAndTimeLeft) {
    struct Case {
        ProgressFigures f;
        const char* line;
    };
    const std::vector<Case> cases = {
        {{"a.bin", 1048576, 4194304, 0, 1.0}, "a.bin: 1048576/4194304 25% 1.0 MiB/s 0:03 left"},
        {{"a.bin", 4194304, 4194304, 0, 2.0}, "a.bin: 4194304/4194304 100% 2.0 MiB/s 0:00 left"},
        {{"a.bin", 4194303, 4194304, 0, 0.0}, "a.bin: 4194303/4194304 99%"},
        {{"s", 512, 0, 0, 1.0}, "s: 512 512 B/s"},
        // A resume counts the rate from where it began.
        {{"r", 3000, 4000, 2000, 1.0}, "r: 3000/4000 75% 1000 B/s 0:01 left"},
        {{"big", 3221225472LL, 3221225472LL * 2, 0, 100.0},
         "big: 3221225472/6442450944 50% 30.7 MiB/s 1:40 left"},
        {{"slow", 10, 1000000, 0, 10.0}, "slow: 10/1000000 0% 1 B/s 277:46:30 left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ProgressLine(c.f), c.line);
    }
    EXPECT_EQ(RateText(1536.0), "1.5 KiB/s");
    EXPECT_EQ(ClockText(3725), "1:02:05");
}

TEST(FaceSettingsToEngine, EachNameRunsItsProtocolAndDirection) {
    struct Case {
        FaceName face;
        std::vector<std::string> words;
        uint8_t protocol;
        bool sending;
    };
    const std::vector<Case> cases = {
        {FaceName::kSz, {"f"}, pkZmodem, true},
        {FaceName::kRz, {}, pkZmodem, false},
        {FaceName::kSb, {"f"}, pkYmodem, true},
        {FaceName::kRb, {}, pkYmodem, false},
        {FaceName::kSx, {"f"}, pkXmodemCrc, true},
        {FaceName::kSx, {"-k", "f"}, pkXmodem1K, true},
        {FaceName::kRx, {"f"}, pkXmodem, false},
        {FaceName::kRx, {"-c", "f"}, pkXmodemCrc, false},
        {FaceName::kSz, {"--xmodem", "f"}, pkXmodemCrc, true},
        {FaceName::kRb, {"-Z"}, pkZmodem, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FaceNameText(c.face)) + " " + std::to_string(c.words.size()));
        FaceSettings f;
        ASSERT_EQ(ParseFaceCommandLine(c.face, c.words, f).exitCode, 0);
        RunSettings s;
        FaceToRunSettings(f, s);
        EXPECT_EQ(s.protocolChoice, c.protocol);
        EXPECT_EQ(s.sending, c.sending);
    }
    FaceSettings f;
    ASSERT_EQ(ParseFaceCommandLine(FaceName::kSz, std::vector<std::string>{"-t", "100", "-8", "f"}, f)
                  .exitCode,
              0);
    RunSettings s;
    FaceToRunSettings(f, s);
    EXPECT_EQ(s.transferTimeout, 182);  // ten seconds in ticks
    EXPECT_TRUE(s.zmodem8K);
    ASSERT_EQ(ParseFaceCommandLine(FaceName::kSb, std::vector<std::string>{"f"}, f).exitCode, 0);
    FaceToRunSettings(f, s);
    EXPECT_FALSE(s.allow1K);  // sb sends 128-byte blocks unless -k
}

}  // namespace
}  // namespace qmx
