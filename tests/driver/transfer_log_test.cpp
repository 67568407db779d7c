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

#include "driver/run_outcome.h"
#include "driver/run_settings.h"
#include "driver/transfer_log.h"
#include "platform/program_state.h"
#include "tests/driver/fake_line.h"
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

// A value that fits keeps the specified columns to the byte; one wider than its column
// widens the line, whole, and stays a word of its own. Before, each was cut: a 30,000,000-byte
// file logged as 3000000, and rate and cps ran together on any fast line.
TEST(DszLine, WideValuesWidenTheLineAndStayApart) {
    struct Case {
        int64_t size;
        int32_t baud;
        double cps;
        uint16_t errors, block;
        const char* expected;
    };
    const Case cases[] = {
        // "115200 bps " is 11 characters: its trailing blank goes, as the cut took it.
        {100, 115200, 11000.4, 3, 8192,
         "Z    100 115200 bps 11000 cps   3 errors     0  8192 F"},
        // A seven-digit size fills its column: as specified, right after the Z.
        {1234567, 2400, 0.5, 0, 128,
         "Z1234567  2400 bps      1 cps   0 errors     0   128 F"},
        {123456789, 2400, 0.5, 0, 128,
         "Z 123456789  2400 bps      1 cps   0 errors     0   128 F"},
        {30000000, 115200, 5460000.0, 0, 1024,
         "Z 30000000 115200 bps 5460000 cps   0 errors     0  1024 F"},
        // A six-digit cps fits its column but would touch the cut rate.
        {3000000, 115200, 546000.0, 0, 1024,
         "Z3000000 115200 bps 546000 cps   0 errors     0  1024 F"},
        {0, 0, 0.0, 65535, 0, "Z      0     0 bps      0 cps 65535 errors     0     0 F"},
        {5, 4000000, 2.0, 0, 128, "Z      5 4000000 bps     2 cps   0 errors     0   128 F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DszLogLine(c.size, c.baud, c.cps, c.errors, c.block, "F"), c.expected);
    }
}

// The result mode: the same columns, a blank wherever two would touch, and the serial field
// after the name: the name is word 10 and the serial the last word, however wide the values.
TEST(ResultLine, WordsStayInPlace) {
    EXPECT_EQ(ResultLogLine('z', 12345, 19200, 1745.0, 0, 1024, "C:\\DL\\FILE.ZIP"),
              "z  12345 19200 bps   1745 cps   0 errors     0  1024 C:\\DL\\FILE.ZIP 0");
    EXPECT_EQ(ResultLogLine('Z', 1234567, 115200, 2000000.0, 12, 8192, "/srv/up/A.BIN"),
              "Z 1234567 115200 bps 2000000 cps  12 errors     0  8192 /srv/up/A.BIN 0");
}

TEST(ResultLine, Letters) {
    struct Case {
        ProtocolKind kind;
        LogKind event;
        bool carrierLost;
        char letter;
    };
    const Case cases[] = {
        {pkZmodem, lkReceiveOk, false, 'Z'},     {pkZmodem, lkTransmitOk, false, 'z'},
        {pkYmodem, lkReceiveOk, false, 'B'},     {pkYmodem, lkTransmitOk, false, 'b'},
        {pkYmodemG, lkReceiveOk, false, 'H'},    {pkYmodemG, lkTransmitOk, false, 'h'},
        {pkXmodem, lkReceiveOk, false, 'R'},     {pkXmodemCrc, lkTransmitOk, false, 'S'},
        {pkXmodem1K, lkReceiveOk, false, 'R'},   {pkXmodem1KG, lkTransmitOk, false, 'S'},
        {pkZmodem, lkReceiveFail, false, 'E'},   {pkYmodem, lkTransmitFail, false, 'E'},
        {pkZmodem, lkTransmitFail, true, 'L'},   {pkXmodem, lkReceiveFail, true, 'L'},
        {pkZmodem, lkReceiveSkip, false, 'E'},   {pkZmodem, lkTransmitSkip, true, 'E'},
        // A file that went whole is whole, whatever the carrier did afterwards.
        {pkZmodem, lkReceiveOk, true, 'Z'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResultLetter(c.kind, c.event, c.carrierLost), c.letter)
            << int(c.kind) << " " << int(c.event) << " " << c.carrierLost;
    }
}

// Peer-chosen bytes that a terminal showing the log would act on become "_", one for each
// character: C0, DEL, C1 (as UTF-8 and as 8-bit bytes) and the bidirectional controls.
TEST(LogSafeText, ControlsBecomeUnderscores) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"PLAIN.ZIP", "PLAIN.ZIP"},
        {"A\x1b[2JB\r\n", "A_[2JB__"},
        {"A\x9b" "2JB", "A_2JB"},                   // CSI as one 8-bit byte
        {"A\xc2\x9b" "2JB", "A_2JB"},               // U+009B as UTF-8
        {"EVIL\xe2\x80\xaeGPJ.EXE", "EVIL_GPJ.EXE"},  // U+202E RIGHT-TO-LEFT OVERRIDE
        {"\xe2\x81\xa6X\xe2\x81\xa9", "_X_"},       // U+2066 .. U+2069 isolates
        {"\xe2\x80\x8fX", "_X"},                     // U+200F RIGHT-TO-LEFT MARK
        // Letters outside ASCII pass: UTF-8 (one whose second byte is 9Bh) and 8-bit.
        {"\xc4\x9b" "\xc3\xa9.TXT", "\xc4\x9b" "\xc3\xa9.TXT"},
        {"CAF\xe9.TXT", "CAF\xe9.TXT"},
        {"\x7f\x80\x9f\xa0", "___\xa0"},
    };
    for (const Case& c : cases) EXPECT_EQ(LogSafeText(c.text), c.expected);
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
        // The whole run record, not only the settings: a lost carrier or the file counts an
        // earlier test left would change the result letters.
        saved_ = Driver();
        Driver() = DriverState{};
        ::unsetenv("DSZLOG");
    }
    void TearDown() override {
        Driver() = saved_;
        ::unsetenv("DSZLOG");
        Program().averageCps = 0;
        fs::remove_all(dir_);
    }
    std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A DOS path of a file in the test directory: absolute host paths are "\"-rooted.
    std::string Dos(const std::string& name) {
        std::string path = (dir_ / name).string();
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }
    fs::path dir_;
    DriverState saved_;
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

// With BBS every event of a file is one result line, to the same log. A file whose data never
// started counts 0 bytes even though the counters still hold the file before.
TEST_F(LogHook, ResultModeWritesOneResultLinePerFile) {
    Driver().settings.dszMode = true;
    Driver().settings.resultMode = true;
    ::setenv("DSZLOG", Dos("dsz.log").c_str(), 1);
    FakeProtocol p(line_.port);
    p.protocolKind = pkYmodem;
    p.blockLength = 1024;
    p.fileName = "GOOD.BIN";
    p.fileSize = 5000;
    RecordFileEvent(p, lkTransmitStart);
    p.bytesTransferred = 5000;
    RecordFileEvent(p, lkTransmitOk);
    p.fileName = "NEVER.BIN";
    RecordFileEvent(p, lkTransmitStart);
    RecordFileEvent(p, lkTransmitFail);
    p.fileName = Dos("PART.BIN");
    p.fileSize = 9000;
    RecordFileEvent(p, lkReceiveStart);
    p.bytesTransferred = 2048;
    Driver().carrierLost = true;
    RecordFileEvent(p, lkReceiveFail);
    p.fileName = "SKIP\x9b.BIN";
    RecordFileEvent(p, lkReceiveSkip);
    EXPECT_EQ(Read(dir_ / "dsz.log"),
              "b   5000 19200 bps      0 cps   0 errors     0  1024 GOOD.BIN 0\r\n"
              "E      0 19200 bps      0 cps   0 errors     0  1024 NEVER.BIN 0\r\n"
              "L   2048 19200 bps      0 cps   0 errors     0  1024 " + Dos("PART.BIN") + " 0\r\n"
              "E      0 19200 bps      0 cps   0 errors     0  1024 SKIP_.BIN 0\r\n");
    Driver() = DriverState{};
}

// The hook touches no received file, whatever the log and the protocol: the file under the
// name is the receiver's business (it deletes a failed partial itself, through its handle,
// before the close); after the close the name may be somebody else's file.
TEST_F(LogHook, NoHookTouchesAFileByItsName) {
    struct Case {
        const char* how;
        void (*hook)(ProtocolObject&, LogKind);
        const char* logName;
    } cases[] = {
        {"no log asked for", RecordFileEvent, nullptr},
        {"a log", WriteTransferLog, "QMX.LOG"},
        {"a log that cannot be opened", WriteTransferLog, "NODIR\\QMX.LOG"},
    };
    for (const Case& c : cases) {
        Driver().settings.logFileGiven = c.logName != nullptr;
        if (c.logName != nullptr) Driver().settings.logFileName = Dos(c.logName);
        for (ProtocolKind kind : {pkXmodem, pkYmodem, pkZmodem}) {
            std::ofstream(dir_ / "PART.ZIP") << "someone's";
            FakeProtocol p(line_.port);
            p.protocolKind = kind;
            p.fileName = Dos("PART.ZIP");
            for (LogKind event : {lkReceiveStart, lkReceiveFail, lkReceiveOk, lkReceiveSkip})
                c.hook(p, event);
            EXPECT_EQ(Read(dir_ / "PART.ZIP"), "someone's") << c.how << ", " << kind;
        }
    }
    EXPECT_EQ(Read(dir_ / "QMX.LOG"), "Xmodem receive aborted " + Dos("PART.ZIP") + "\r\n" +
                                          "Xmodem receive " + Dos("PART.ZIP") + "\r\n" +
                                          "Xmodem receive skipped " + Dos("PART.ZIP") + "\r\n" +
                                          "Ymodem receive aborted " + Dos("PART.ZIP") + "\r\n" +
                                          "Ymodem receive " + Dos("PART.ZIP") + "\r\n" +
                                          "Ymodem receive skipped " + Dos("PART.ZIP") + "\r\n" +
                                          "Zmodem receive aborted " + Dos("PART.ZIP") + "\r\n" +
                                          "Zmodem receive " + Dos("PART.ZIP") + "\r\n" +
                                          "Zmodem receive skipped " + Dos("PART.ZIP") + "\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "NODIR"));
    Driver().outcome = RunOutcome{};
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
