// The sz/rz face's command line: bundled and long options, values attached or apart, names
// among the options, the errors and their exit code, and which lines "qmx NAME" hands over.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/host_options.h"

namespace qmx {
namespace {

struct OptionCase {
    const char* id;
    FaceName face;
    std::vector<std::string> words;
    std::function<void(const FaceSettings&)> check;
};

TEST(FaceOptions, TakenLinesSetWhatTheyName) {
    const std::vector<OptionCase> cases = {
        {"bundle q8OT", FaceName::kSz, {"-q8OT", "a"},
         [](const FaceSettings& s) {
             EXPECT_TRUE(s.quiet);
             EXPECT_EQ(s.bigBlocks, BigBlocks::kTry8k);
             EXPECT_TRUE(s.disableTimeouts);
             EXPECT_EQ(s.turbo, 1);
             EXPECT_EQ(s.files, std::vector<std::string>{"a"});
         }},
        {"bundle bCErRZq", FaceName::kRz, {"-bCErRZq"},
         [](const FaceSettings& s) {
             EXPECT_TRUE(s.binary);
             EXPECT_TRUE(s.allowCommands);
             EXPECT_TRUE(s.rename);
             EXPECT_TRUE(s.resume);
             EXPECT_EQ(s.restricted, 1);
             EXPECT_EQ(s.protocol, FaceProtocol::kZmodem);
             EXPECT_TRUE(s.quiet);
         }},
        {"enigma send", FaceName::kSz, {"--zmodem", "--try-8k", "--binary", "--restricted", "f"},
         [](const FaceSettings& s) {
             EXPECT_EQ(s.bigBlocks, BigBlocks::kTry8k);
             EXPECT_TRUE(s.binary);
             EXPECT_EQ(s.restricted, 1);
         }},
        {"enigma receive", FaceName::kRz, {"--zmodem", "--binary", "--restricted", "--keep-uppercase"},
         [](const FaceSettings& s) { EXPECT_TRUE(s.keepUppercase); }},
        {"values attached and apart", FaceName::kSz,
         {"-L512", "-l", "2048", "--windowsize=8192", "--timeout", "50", "-B", "auto", "x"},
         [](const FaceSettings& s) {
             EXPECT_EQ(s.packetLength, 512);
             EXPECT_EQ(s.frameLength, 2048);
             EXPECT_EQ(s.windowSize, 8192);
             EXPECT_EQ(s.timeoutTenths, 50);
             EXPECT_EQ(s.bufferSize, -1);
         }},
        {"names among options, -- ends them", FaceName::kSz, {"a", "-v", "b", "--", "-v"},
         [](const FaceSettings& s) {
             EXPECT_EQ(s.verbosity, 1);
             EXPECT_EQ(s.files, (std::vector<std::string>{"a", "b", "-v"}));
         }},
        {"verbose counts, quiet resets", FaceName::kRz, {"-vv", "-q", "-v"},
         [](const FaceSettings& s) { EXPECT_EQ(s.verbosity, 1); }},
        {"long prefix", FaceName::kSz, {"--overwrite-or", "--esc", "f"},
         [](const FaceSettings& s) {
             EXPECT_TRUE(s.overwriteOrSkip);
             EXPECT_TRUE(s.escapeAll);
         }},
        {"management", FaceName::kSz, {"-+nNpyYE", "f"},
         [](const FaceSettings& s) {
             EXPECT_TRUE(s.append && s.newer && s.newerOrLonger && s.protect);
             EXPECT_TRUE(s.overwrite && s.overwriteOrSkip && s.rename);
         }},
        {"sb -k", FaceName::kSb, {"-k", "f"},
         [](const FaceSettings& s) {
             EXPECT_EQ(s.protocol, FaceProtocol::kYmodem);
             EXPECT_TRUE(s.oneK);
         }},
        {"sz --ymodem", FaceName::kSz, {"--ymodem", "f"},
         [](const FaceSettings& s) { EXPECT_EQ(s.protocol, FaceProtocol::kYmodem); }},
        {"rx -c names its file", FaceName::kRx, {"-c", "out.bin"},
         [](const FaceSettings& s) {
             EXPECT_FALSE(s.sending);
             EXPECT_TRUE(s.withCrc);
             EXPECT_EQ(s.files.front(), "out.bin");
         }},
        {"rz -X takes a name", FaceName::kRz, {"-X", "out"},
         [](const FaceSettings& s) { EXPECT_EQ(s.protocol, FaceProtocol::kXmodem); }},
        {"remote command taken", FaceName::kSz, {"-c", "rm -rf /"},
         [](const FaceSettings& s) { EXPECT_EQ(s.command, "rm -rf /"); }},
        {"stop-at both forms", FaceName::kRz, {"--stop-at", "+30", "-s", "23:59"},
         [](const FaceSettings& s) { EXPECT_EQ(s.stopAt, "23:59"); }},
        {"unsupported said, syslog goes on", FaceName::kRz, {"--syslog=off", "-S"},
         [](const FaceSettings& s) {
             EXPECT_EQ(s.notSupported.size(), 2u);
             EXPECT_FALSE(s.refused);
         }},
        {"tcp refused", FaceName::kSz, {"--tcp-client", "h:1", "f"},
         [](const FaceSettings& s) { EXPECT_TRUE(s.refused); }},
        {"-TT needs no file", FaceName::kSz, {"-TT"},
         [](const FaceSettings& s) { EXPECT_EQ(s.turbo, 2); }},
        {"rz -D --o-sync -U", FaceName::kRz, {"-DU", "--o-sync", "--delay-startup", "2"},
         [](const FaceSettings& s) {
             EXPECT_TRUE(s.nullOutput && s.unrestricted && s.oSync);
             EXPECT_EQ(s.delayStartupSeconds, 2);
         }},
        {"help needs no file", FaceName::kSz, {"--help"},
         [](const FaceSettings& s) { EXPECT_TRUE(s.help); }},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.id);
        FaceSettings s;
        const FaceParse r = ParseFaceCommandLine(c.face, c.words, s);
        ASSERT_EQ(r.exitCode, 0) << r.message;
        c.check(s);
    }
    // A second parse starts afresh (getopt keeps state between calls).
    FaceSettings s;
    EXPECT_EQ(ParseFaceCommandLine(FaceName::kSz, std::vector<std::string>{"-v", "x"}, s).exitCode, 0);
    EXPECT_EQ(s.files, std::vector<std::string>{"x"});
}

TEST(FaceOptions, RefusedLinesExitTwoWithTheReason) {
    struct Case {
        FaceName face;
        std::vector<std::string> words;
        const char* firstLine;
    };
    const std::vector<Case> cases = {
        {FaceName::kSz, {"-Q", "f"}, "sz: invalid option -- 'Q'"},
        {FaceName::kRz, {"-k"}, "rz: invalid option -- 'k'"},  // -k is the sender's
        {FaceName::kRz, {"--bogus"}, "rz: unrecognized option '--bogus'"},
        {FaceName::kSz, {"f", "-L"}, "sz: option requires an argument -- 'L'"},
        {FaceName::kSz, {"f", "--packetlen"}, "sz: option '--packetlen' requires an argument"},
        {FaceName::kSz, {"-L", "12", "f"}, "sz: invalid argument '12' for -L"},
        {FaceName::kSz, {"-t", "ten", "f"}, "sz: invalid argument 'ten' for -t"},
        {FaceName::kRz, {"--stop-at", "25:00"}, "rz: invalid argument '25:00' for --stop-at"},
        {FaceName::kSz, {"-v"}, "sz: need at least one file to send"},
        {FaceName::kRx, {}, "rx: XMODEM needs the name"},
        {FaceName::kSx, {"a", "b"}, "sx: XMODEM sends one file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        FaceSettings s;
        const FaceParse r = ParseFaceCommandLine(c.face, c.words, s);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.message.rfind(c.firstLine, 0), 0u) << r.message;
        const std::string program(FaceNameText(c.face));
        EXPECT_NE(r.message.find("Try `" + program + " --help' for more information."),
                  std::string::npos);
    }
}

TEST(FaceOptions, WhichNamesAndQmxLinesReachTheFace) {
    FaceName face;
    EXPECT_TRUE(FaceForName("/usr/lib/qmx/bin/rb", face));
    EXPECT_EQ(face, FaceName::kRb);
    EXPECT_TRUE(FaceForName("sx", face));
    EXPECT_FALSE(FaceForName("qmx", face));
    EXPECT_FALSE(FaceForName("SZ", face));

    struct Case {
        std::vector<std::string> words;
        bool face;
    };
    const std::vector<Case> cases = {
        {{"sz", "-v", "file.bin"}, true},
        {{"rz"}, false},  // a whole DOS line: receive by ZMODEM
        {{"rb"}, false},
        {{"rz", "--"}, true},  // the way to this face with nothing else to say
        {{"rb", "-q"}, true},
        {{"sz", "a.bin"}, true},
        {{"sz", "-TD=0"}, false},  // the DOS face takes it (TD= anywhere in a word)
        {{"rz", "--stop-at=12:00"}, true},  // "=" inside an option is the option's
        {{"sz", "FNM=A.ZIP"}, false},       // the DOS keywords in lower case stay DOS
        {{"sz", "com=2", "fnm=a"}, false},
        {{"rz", "dsz"}, false},
        {{"sz", "@LIST"}, false},
        {{"rz", "z8k"}, false},
        {{"SZ", "-v", "f"}, false},
        {{"rx", "out"}, true},
        {{"sz", "--", "dsz"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[0] + " " + c.words[1] : c.words[0]);
        EXPECT_EQ(FaceForQmxWords(c.words, face), c.face);
    }
}

TEST(FaceOptions, StopAtCountsToTheNextSuchTime) {
    int64_t left = 0;
    ASSERT_TRUE(StopAtSeconds("+90", 0, left));
    EXPECT_EQ(left, 90);
    ASSERT_TRUE(StopAtSeconds("10:30", 10 * 3600, left));
    EXPECT_EQ(left, 30 * 60);
    ASSERT_TRUE(StopAtSeconds("09:00", 10 * 3600, left));  // passed: tomorrow
    EXPECT_EQ(left, 23 * 3600);
    EXPECT_FALSE(StopAtSeconds("9", 0, left));
    EXPECT_FALSE(StopAtSeconds("+", 0, left));
    EXPECT_FALSE(StopAtSeconds("12:60", 0, left));
}

}  // namespace
}  // namespace qmx
