// Configuring a protocol object from the run settings.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/run_transfer.h"
#include "driver/run_settings.h"
#include "driver/status_screen.h"
#include "driver/transfer_log.h"
#include "platform/program_state.h"
#include "tests/driver/fake_line.h"
#include "tests/driver/fake_protocol.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using testing::FakeLine;
using testing::FakeProtocol;

// Checks how ConfigureProtocol carries a RunSettings into a protocol object: its fields, its
// hooks, the process-wide Program() and Driver() state, and the file list handed back through the
// last argument. The tests fill in settings, mostly by hand and once through ParseParameters, make
// the call on a FakeProtocol and read the results back. Because the call writes shared state, the
// fixture copies Program() before a test and puts the touched fields back afterwards. Files that
// settings point to live in a temporary directory made for the one test.
class Configure : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Program();
        // The random suffix keeps test processes running at the same time out of each other's
        // directory, which TearDown deletes whole.
        dir_ = fs::temp_directory_path() / ("qmx_cfg_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The list stays null if a test ends before ConfigureProtocol has run. The size given here
        // is the same 15000 used wherever a list is freed in these tests.
        if (list_ != nullptr) protocol_.FreeFileList(list_, 15000);
        Program().protocolDelay = saved_.protocolDelay;
        Program().gmtHourOffset = saved_.gmtHourOffset;
        Program().blockFillChar = saved_.blockFillChar;
        Program().status = 0;
        fs::remove_all(dir_);
    }
    std::string ListText() const { return list_ == nullptr ? "" : std::string(list_->text); }
    std::string Dos(const std::string& name) const {
        std::string path = (dir_ / name).string();
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        return path;
    }

    ProgramState saved_;
    fs::path dir_;
    FakeLine line_;
    // Built on line_.port, so line_ has to stay declared above it: members are constructed in
    // declaration order and destroyed in reverse.
    FakeProtocol protocol_{line_.port};
    FileList* list_ = nullptr;
};

TEST_F(Configure, DefaultsLeaveTheProtocolsOwnValues) {
    RunSettings s;
    s.sending = true;
    s.fileSpec = "A.ZIP";
    // Read before the call, so the test compares against whatever the fake starts with and not
    // against fixed numbers.
    const uint16_t options = protocol_.options;
    const uint16_t cps = protocol_.actualCps;
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(protocol_.options, options);
    EXPECT_EQ(Driver().directionIndex, 0);
    EXPECT_EQ(protocol_.statusHook, &ShowTransferStatus);
    // Counts; neither FLN= nor DSZ: no line, but a failed receive still loses its partial.
    EXPECT_EQ(protocol_.logHook, &RecordFileEvent);
    EXPECT_EQ(protocol_.existingFileRule, efRename);
    EXPECT_EQ(protocol_.transferTimeout, 1092);
    EXPECT_EQ(protocol_.statusInterval, 91);
    EXPECT_EQ(protocol_.handshakeWait, kDefaultHandshakeWait);
    EXPECT_EQ(protocol_.handshakeRetryLimit, kDefaultHandshakeRetryLimit);
    EXPECT_EQ(protocol_.blockOverhead, 0);
    EXPECT_EQ(protocol_.actualCps, cps);
    EXPECT_EQ(Program().protocolDelay, 9);
    EXPECT_EQ(Program().blockFillChar, 0x1A);
    EXPECT_EQ(protocol_.destDirectory, "");
    EXPECT_EQ(protocol_.nextFileHook, &NextFileFromList);
    EXPECT_EQ(ListText(), "A.ZIP");
}

TEST_F(Configure, EverySettingGiven) {
    RunSettings s;
    s.sending = false;
    // The sum sets three separate bits; 1 + 4 = 5 is what has to remain in the protocol's options.
    s.protocolOptions = 1 + 4 + 0x8000;
    s.existingFileRule = 2;
    s.transferTimeout = 500;
    s.statusInterval = 30;
    s.protocolDelay = 4;
    s.destDirectory = "c:\\in";
    s.gmtHourOffset = 5;
    s.blockFillChar = 0x20;
    s.logFileGiven = true;
    s.handshakeWait = 91;
    s.handshakeWaitGiven = true;
    // Larger than the protocol's limit takes: 300 is expected to arrive as 255, not wrapped round
    // to 300 - 256 = 44.
    s.handshakeRetryLimit = 300;
    s.handshakeRetryLimitGiven = true;
    s.blockOverhead = 7;
    s.turnaroundDelay = 20;
    // Ten bits on the line count as one byte, so 2400 bps has to come out as 2400 / 10 = 240 cps.
    s.actualBps = 2400;
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(protocol_.options, 1 + 4);  // the 8000h bit only reaches a constructor
    EXPECT_EQ(Driver().directionIndex, 1);
    EXPECT_EQ(protocol_.existingFileRule, efOverwrite);
    EXPECT_EQ(protocol_.transferTimeout, 500);
    EXPECT_EQ(protocol_.statusInterval, 30);
    EXPECT_EQ(Program().protocolDelay, 4);
    EXPECT_EQ(protocol_.destDirectory, "C:\\IN");
    EXPECT_EQ(Program().gmtHourOffset, 5);
    EXPECT_EQ(Program().blockFillChar, 0x20);
    EXPECT_EQ(protocol_.logHook, &RecordFileEvent);
    EXPECT_EQ(protocol_.handshakeWait, 91);
    EXPECT_EQ(protocol_.handshakeRetryLimit, 255);
    EXPECT_EQ(protocol_.blockOverhead, 7);
    EXPECT_EQ(protocol_.turnaroundDelay, 20);
    EXPECT_EQ(protocol_.actualCps, 240);
}

TEST_F(Configure, HandshakeGivenAtTheParserDefaultStillApplies) {
    RunSettings s;
    // Whether a handshake value is applied hangs on its having been given, not on its differing
    // from a default. Parsing real parameters sets the values and their given marks together, as a
    // user's command line would.
    std::vector<std::string> p{"DHW=182", "DHR=10"};
    ASSERT_EQ(ParseParameters(s, p), 0);
    protocol_.handshakeWait = 1092;  // as ZMODEM has it
    protocol_.handshakeRetryLimit = 3;
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(protocol_.handshakeWait, 182);
    EXPECT_EQ(protocol_.handshakeRetryLimit, 10);

    // The counterpart: with no handshake setting the protocol keeps its own 1092. It needs a list
    // pointer of its own, since list_ already holds the first call's list, which TearDown still
    // has to free.
    FakeProtocol untouched(line_.port);
    untouched.handshakeWait = 1092;
    FileList* list = nullptr;
    RunSettings none;
    ConfigureProtocol(untouched, none, list);
    EXPECT_EQ(untouched.handshakeWait, 1092);
    untouched.FreeFileList(list, 15000);
}

TEST_F(Configure, OverheadAtItsKeptValueIsNotApplied) {
    RunSettings s;
    // 255 and 500 stand for "leave it alone" in these two settings, so the protocol's zeros
    // survive, while the 7 and 20 of EverySettingGiven are taken over.
    s.blockOverhead = 255;
    s.turnaroundDelay = 500;
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(protocol_.blockOverhead, 0);
    EXPECT_EQ(protocol_.turnaroundDelay, 0);
}

TEST_F(Configure, StarSelectsTheMaskQuestionMarkTheList) {
    RunSettings s;
    s.sending = true;
    s.fileSpec = "C:\\OUT\\*.ZIP";
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(protocol_.nextFileHook, &NextFileByMask);
    EXPECT_EQ(protocol_.searchMask, "C:\\OUT\\*.ZIP");

    FakeProtocol other(line_.port);
    FileList* list = nullptr;
    // A question mark alone does not start a mask search. The name goes into the list unexpanded,
    // wildcard included.
    s.fileSpec = "C:\\OUT\\A?.ZIP";
    ConfigureProtocol(other, s, list);
    EXPECT_EQ(other.nextFileHook, &NextFileFromList);
    EXPECT_EQ(std::string(list->text), "C:\\OUT\\A?.ZIP");
    other.FreeFileList(list, 15000);
}

TEST_F(Configure, ListFileOneNameALine) {
    // Binary mode keeps the line ends as written. The text mixes CR LF with a bare LF, has an
    // empty line that must yield no name, and ends at the 1Ah byte, so "ignored" never reaches the
    // list. The temporary stream is closed at the end of this statement, before the file is read.
    std::ofstream(dir_ / "LIST.TXT", std::ios::binary)
        << "C:\\A.ZIP\r\nB.ARC\n\r\nD:\\C.TXT\r\n\x1aignored\r\n";
    RunSettings s;
    s.sending = true;
    s.useListFile = true;
    s.fileSpec = Dos("LIST.TXT");
    ConfigureProtocol(protocol_, s, list_);
    EXPECT_EQ(ListText(), "C:\\A.ZIP;B.ARC;D:\\C.TXT");
    std::string name;
    // Walks the joined text as the transfer would: the name comes back without its semicolon.
    ASSERT_TRUE(NextFileFromList(protocol_, name));
    EXPECT_EQ(name, "C:\\A.ZIP");
}

// A list file is read no further than the list holds: a device that never ends (here
// /dev/zero, whose zero byte ends the text at once) or a file longer than the list costs
// no more than a full list, and what did not fit is said.
TEST_F(Configure, ListFileIsReadNoFurtherThanTheListHolds) {
    struct Case {
        const char* what;
        std::string text;     // the list file's contents; empty: /dev/zero
        size_t names;         // names taken into the list
        uint16_t status;      // the status word after
    };
    std::string many;
    // A line is 14 characters of name plus CR LF, 16 bytes, so the loop stops at 1250 names and
    // 20000 bytes, well past the 15000 the list holds.
    for (int i = 0; many.size() < 20000; ++i) many += "NAME" + std::to_string(100000 + i) + ".BIN\r\n";
    // The explicit length 15 (7 + 1 + 7) keeps the bytes after the zero, which a plain C string
    // would drop. In the last case 15000 / 16 gives 937 names: the limit counts the lines as they
    // stand in the file, 16 bytes each, though a name and its semicolon take 15 in the list.
    const Case cases[] = {
        {"the null device", "", 0, scOk},
        {"names after a zero byte", std::string("A.BIN\r\n\0B.BIN\r\n", 15), 1, scOk},
        {"more than the list holds", many, 15000 / 16, scInsufficientMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSettings s;
        s.sending = true;
        s.useListFile = true;
        if (c.text.empty()) {
            s.fileSpec = "/dev/zero";
        } else {
            std::ofstream(dir_ / "LIST.TXT", std::ios::binary) << c.text;
            s.fileSpec = Dos("LIST.TXT");
        }
        FakeProtocol p(line_.port);
        FileList* list = nullptr;
        ConfigureProtocol(p, s, list);
        // Stops the test before the null pointer would be read on the next line.
        ASSERT_NE(list, nullptr);
        const std::string text = list->text;
        // Names are joined by semicolons, so there is one more name than separators; empty text
        // needs its own answer, or it would count as one name.
        const size_t names = text.empty() ? 0 : 1 + std::count(text.begin(), text.end(), ';');
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(ErrorBase(Program().status), c.status);
        // Every name taken whole: none cut at the capacity.
        if (!text.empty()) {
            // The names here end in .BIN, so a name cut short at the end would show. On failure
            // the last name is printed; with no semicolon, rfind gives npos, and npos + 1 wraps to
            // 0, printing the whole text.
            EXPECT_TRUE(text.ends_with(".BIN")) << text.substr(text.rfind(';') + 1);
        }
        p.FreeFileList(list, 15000);
    }
}

}  // namespace
}  // namespace qmx
