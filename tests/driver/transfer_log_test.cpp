// The log lines, exact to the column, and what the log hook does to the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "driver/run_settings.h"
#include "driver/transfer_log.h"
#include "platform/program_state.h"
#include "tests/driver/fake_fossil.h"
#include "tests/driver/fake_protocol.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using testing::FakeLine;
using testing::FakeProtocol;

// Pins the text of the two log formats and what AppendTransferLog does with them on disk. The
// first tests call DszLogLine and OwnLogLine directly and compare whole strings. The LogHook tests
// then go through AppendTransferLog, which takes its mode and file name from Driver().settings,
// the DSZLOG variable and the protocol object, and the rate from Program().averageCps. Because
// that state is shared by the process, the fixture saves or resets it around each test and gives
// each one its own directory.
TEST(DszLine, ColumnsOfTheExample) {
    const std::string line = DszLogLine(12345, 19200, 1745.0, 0, 1024, "C:\\DL\\FILE.ZIP");
    EXPECT_EQ(line, "Z  12345 19200 bps   1745 cps   0 errors     0  1024 C:\\DL\\FILE.ZIP");
    // Field by field, columns counted from 1.
    EXPECT_EQ(line.substr(0, 1), "Z");
    EXPECT_EQ(line.substr(1, 7), "  12345");
    EXPECT_EQ(line.substr(8, 1), " ");
    EXPECT_EQ(line.substr(9, 10), "19200 bps ");
    EXPECT_EQ(line.substr(19, 10), "  1745 cps");
    EXPECT_EQ(line.substr(29, 11), "   0 errors");
    EXPECT_EQ(line.substr(40, 7), "     0 ");
    EXPECT_EQ(line.substr(47, 5), " 1024");
    EXPECT_EQ(line.substr(52, 1), " ");
    EXPECT_EQ(line.substr(53), "C:\\DL\\FILE.ZIP");
}

TEST(DszLine, OverlongFieldsAreCut) {
    struct Case {
        int32_t size, baud;
        double cps;
        uint16_t errors, block;
        const char* expected;
    };
    // Each field has a fixed width and is cut on the right, so an overlong value never shifts the
    // columns after it.
    const Case cases[] = {
        // "115200 bps " is 11 characters: the trailing blank is cut.
        {100, 115200, 11000.4, 3, 8192,
         "Z    100 115200 bps 11000 cps   3 errors     0  8192 F"},
        // A size above 9999999 fills its field; the blank still follows.
        {123456789, 2400, 0.5, 0, 128,
         "Z1234567  2400 bps      1 cps   0 errors     0   128 F"},
        // An error count that fills its field loses the end of " errors".
        {0, 0, 0.0, 65535, 0, "Z      0     0 bps      0 cps65535 error     0     0 F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DszLogLine(c.size, c.baud, c.cps, c.errors, c.block, "F"), c.expected);
    }
}

TEST(OwnLine, EventTexts) {
    EXPECT_EQ(OwnLogLine("Zmodem", lkReceiveOk, "C:\\DL\\FILE.ZIP"),
              "Zmodem receive C:\\DL\\FILE.ZIP");
    EXPECT_EQ(OwnLogLine("Ymodem", lkReceiveFail, "C:\\DL\\PART.ZIP"),
              "Ymodem receive aborted C:\\DL\\PART.ZIP");
    EXPECT_EQ(OwnLogLine("Xmodem", lkReceiveSkip, "A"), "Xmodem receive skipped A");
    EXPECT_EQ(OwnLogLine("Xmodem1K", lkTransmitOk, "A"), "Xmodem1K transmit A");
    EXPECT_EQ(OwnLogLine("YmodemG", lkTransmitFail, "A"), "YmodemG transmit aborted A");
    EXPECT_EQ(OwnLogLine("Zmodem", lkTransmitSkip, "A"), "Zmodem transmit skipped A");
    // A start event has no text of its own, so the result is an empty string.
    EXPECT_EQ(OwnLogLine("Zmodem", lkReceiveStart, "A"), "");
    EXPECT_EQ(OwnLogLine("Zmodem", lkTransmitStart, "A"), "");
}

class LogHook : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qmx_log_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        saved_ = Driver().settings;
        // Each test begins from default settings and turns on just the options it needs; DSZLOG is
        // cleared too, so a value from the caller's environment cannot redirect the log.
        Driver().settings = RunSettings{};
        ::unsetenv("DSZLOG");
    }
    void TearDown() override {
        Driver().settings = saved_;
        ::unsetenv("DSZLOG");
        Program().averageCps = 0;
        fs::remove_all(dir_);
    }
    // Binary mode keeps the "\r\n" endings visible to the comparisons. A file that cannot be
    // opened reads as an empty string.
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A DOS path of a file in the test directory: absolute host paths are "\"-rooted.
    std::string Dos(const std::string& name) {
        // The code under test gets this form of the path, while the checks open the same file
        // through dir_.
        std::string path = (dir_ / name).string();
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
    fs::path dir_;
    RunSettings saved_;
    FakeLine line_;
};

TEST_F(LogHook, DszSuccessLineGoesToDszlog) {
    Driver().settings.dszMode = true;
    ::setenv("DSZLOG", Dos("dsz.log").c_str(), 1);
    FakeProtocol p(line_.port);
    p.protocolKind = pkZmodem;
    p.fileName = "C:\\DL\\FILE.ZIP";
    p.fileSize = 12345;
    p.blockLength = 1024;
    // The line takes its rate from this global, not from the protocol object; 1745.2 is logged as
    // 1745.
    Program().averageCps = 1745.2;
    EXPECT_EQ(AppendTransferLog(p, lkReceiveStart), 0);
    EXPECT_EQ(Read(dir_ / "dsz.log"), "");  // the start creates the file, writes nothing
    EXPECT_EQ(AppendTransferLog(p, lkReceiveOk), 0);
    EXPECT_EQ(Read(dir_ / "dsz.log"),
              "Z  12345 19200 bps   1745 cps   0 errors     0  1024 C:\\DL\\FILE.ZIP\r\n");
}

TEST_F(LogHook, OwnLineAppendsToTheLogFile) {
    Driver().settings.logFileGiven = true;
    Driver().settings.logFileName = Dos("OWN.LOG");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the hook appends to it.
    std::ofstream(dir_ / "OWN.LOG") << "earlier\r\n";
    FakeProtocol p(line_.port);
    p.protocolKind = pkXmodem1K;
    p.fileName = "OUT.ZIP";
    EXPECT_EQ(AppendTransferLog(p, lkTransmitOk), 0);
    EXPECT_EQ(AppendTransferLog(p, lkTransmitSkip), 0);
    EXPECT_EQ(Read(dir_ / "OWN.LOG"),
              "earlier\r\nXmodem1K transmit OUT.ZIP\r\nXmodem1K transmit skipped OUT.ZIP\r\n");
}

// Programs sharing one log (several nodes of a BBS): each line lands whole, none is lost.
// Before, the log was sought to its end and then written, and two writers between the seek
// and the write put their lines over each other.
TEST_F(LogHook, WritersAtOnceKeepEveryLineWhole) {
    Driver().settings.dszMode = true;
    ::setenv("DSZLOG", Dos("shared.log").c_str(), 1);
    constexpr int kWriters = 8;
    constexpr int kLines = 200;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Each child inherits the fixture's settings, DSZLOG and fake line as its own copy, so the
        // log file is what the writers share.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FakeProtocol p(line_.port);
            p.protocolKind = pkZmodem;
            // The size identifies the writer, so a line mixed from two writers will not match its
            // own file name.
            p.fileSize = 1000 + w;
            p.blockLength = 1024;
            for (int i = 0; i < kLines; ++i) {
                p.fileName = "W" + std::to_string(w) + "_" + std::to_string(i) + ".BIN";
                if (AppendTransferLog(p, lkReceiveOk) != 0) _exit(1);
            }
            // _exit ends the child at once; returning would run the rest of the test and TearDown
            // in it, deleting the directory while others still write.
            _exit(0);
        }
        children.push_back(pid);
    }
    // All writers must have ended before the log is read, or the counts below would come up short.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream log(Read(dir_ / "shared.log"));
    std::set<std::string> seen;
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        ASSERT_FALSE(line.empty());
        // getline removes the "\n" but leaves the "\r", which must be there and is taken off
        // before the comparison.
        ASSERT_EQ(line.back(), '\r') << "line " << lines;
        line.pop_back();
        const size_t name = line.rfind(' ');
        ASSERT_NE(name, std::string::npos);
        const std::string file = line.substr(name + 1);
        // stoi stops at the underscore: "W3_17.BIN" gives 3, so the line must carry size 1003.
        const int w = std::stoi(file.substr(1));
        EXPECT_EQ(line, DszLogLine(1000 + w, 19200, 0, 0, 1024, file)) << "a torn line";
        seen.insert(file);
    }
    EXPECT_EQ(lines, kWriters * kLines);
    // The names are distinct, so the set shows what the line count cannot: 1600 lines with one
    // written twice would give fewer than 1600 names.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines)) << "lines lost";
}

TEST_F(LogHook, FailedReceiveDeletesThePartialFileExceptForZmodem) {
    Driver().settings.dszMode = true;
    ::setenv("DSZLOG", Dos("dsz.log").c_str(), 1);
    std::ofstream(dir_ / "PART.ZIP") << "partial";
    std::ofstream(dir_ / "KEEP.ZIP") << "partial";
    FakeProtocol p(line_.port);

    p.protocolKind = pkYmodem;
    p.fileName = Dos("PART.ZIP");
    EXPECT_EQ(AppendTransferLog(p, lkReceiveFail), 0);
    EXPECT_FALSE(fs::exists(dir_ / "PART.ZIP"));

    // Zmodem can resume a broken transfer from the part already received, so its partial file must
    // survive.
    p.protocolKind = pkZmodem;
    p.fileName = Dos("KEEP.ZIP");
    EXPECT_EQ(AppendTransferLog(p, lkReceiveFail), 0);
    EXPECT_TRUE(fs::exists(dir_ / "KEEP.ZIP"));

    // Even in DSZ mode a failed receive is logged in the wording of OwnLogLine, not in DSZ
    // columns.
    EXPECT_EQ(Read(dir_ / "dsz.log"), "Ymodem receive aborted " + Dos("PART.ZIP") +
                                          "\r\nZmodem receive aborted " + Dos("KEEP.ZIP") +
                                          "\r\n");
}

TEST_F(LogHook, UnreachableLogFileWritesNothingAndSaysWhy) {
    Driver().settings.logFileGiven = true;
    Driver().settings.logFileName = Dos("NODIR\\QMX.LOG");
    FakeProtocol p(line_.port);
    p.fileName = "A";
    EXPECT_EQ(AppendTransferLog(p, lkReceiveOk), 3);  // path not found
    // The hook reports the missing directory through its return value and does not create it.
    EXPECT_FALSE(fs::exists(dir_ / "NODIR"));
}

}  // namespace
}  // namespace qmx
