// Plain words beside a file-system failure inside a transfer: what the host can tell about
// the file (a directory missing or not a directory, a file too large to carry, a directory
// in the way), once per text, below the status rows; and from the real program, beside the
// log line it keeps as it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "driver/plain_words.h"
#include "driver/run_settings.h"
#include "testing/console_grid.h"
#include "platform/dos_files.h"
#include "platform/program_state.h"
#include "tests/driver/fake_line.h"
#include "tests/driver/fake_protocol.h"
#include "support/whole_file.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

using qmx::test::Slurp;

// The DOS form of a host path: "\" for "/".
std::string Dos(const fs::path& host) {
    std::string text = host.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

class PlainWords : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qmx_words_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "dl" / "TAKEN.BIN");  // a directory where a file goes
        std::ofstream(dir_ / "AFILE") << "x";
        std::ofstream(dir_ / "SMALL.BIN") << "small";
        std::ofstream(dir_ / "RO.BIN") << "read-only";
        fs::permissions(dir_ / "RO.BIN", fs::perms::owner_write | fs::perms::group_write |
                                              fs::perms::others_write,
                        fs::perm_options::remove);
        // A sparse file past the 32-bit limit: it takes no room on the disk.
        std::ofstream(dir_ / "HUGE.BIN").close();
        fs::resize_file(dir_ / "HUGE.BIN", 3ULL << 30);
        // One that has reached the largest file a run takes.
        std::ofstream(dir_ / "EDGE.BIN").close();
        fs::resize_file(dir_ / "EDGE.BIN", kDosMaxFileBytes);
        savedConsole_ = Program().console;
        Program().console = &grid_;
    }
    void TearDown() override {
        Program().console = savedConsole_;
        Driver().protocol = nullptr;
        Driver().directionIndex = 0;
        Driver().plainWordsShown.clear();
        fs::remove_all(dir_);
    }
    std::string D(const std::string& relative) const { return Dos(dir_ / relative); }

    fs::path dir_;
    GridConsole grid_;
    Console* savedConsole_ = nullptr;
};

TEST_F(PlainWords, WhatTheHostTellsAboutTheFile) {
    struct Case {
        uint16_t code;
        bool sending;
        std::string name;      // relative to the test directory
        std::string expected;  // with $ for the test directory's DOS form
    };
    const std::vector<Case> cases = {
        {5, true, "HUGE.BIN",
         "Cannot send $\\HUGE.BIN: it is larger than 2147483647 bytes, the most a transfer can carry."},
        // The class-1 form of a code reported through the port says the same.
        {10005, true, "HUGE.BIN",
         "Cannot send $\\HUGE.BIN: it is larger than 2147483647 bytes, the most a transfer can carry."},
        {5, true, "dl", "Cannot send $\\dl: it is a directory."},
        {2, true, "NOSUCH.BIN", "Cannot send $\\NOSUCH.BIN: there is no such file."},
        {3, true, "nodir\\X.BIN", "Cannot send $\\nodir\\X.BIN: the directory $\\nodir does not exist."},
        {3, false, "nodir\\X.BIN", "Cannot write $\\nodir\\X.BIN: the directory $\\nodir does not exist."},
        {3, false, "AFILE\\X.BIN", "Cannot write $\\AFILE\\X.BIN: $\\AFILE is a file, not a directory."},
        {5, false, "dl\\TAKEN.BIN", "Cannot write $\\dl\\TAKEN.BIN: a directory of that name is in the way."},
        {5, false, "HUGE.BIN", "Cannot write $\\HUGE.BIN: a file of that name is larger than 2147483647 bytes."},
        {5, false, "NEW.BIN", "Cannot write $\\NEW.BIN: writing in $ is not allowed."},
        // A short write: a full disk, or a file stopped at the largest a run takes.
        {scDiskFull, false, "SMALL.BIN", "Cannot write $\\SMALL.BIN: the disk is full."},
        {scDiskFull, false, "EDGE.BIN",
         "Cannot write $\\EDGE.BIN: it reached 2147483647 bytes, the most a transfer can carry."},
        // Nothing to add: codes that are no file-system failure, and a missing name.
        {scTimeout, true, "SMALL.BIN", ""},
        // A received file refused for its name: one already there that the rule keeps, a
        // name that names no file (".." as the sender wrote it).
        {kReportedClass + scFileExists, false, "SMALL.BIN",
         "Refused $\\SMALL.BIN: a file of that name is there and is kept."},
        {kReportedClass + scNoFilename, false, "..",
         "Refused $\\..: the name names no file (a directory, a drive or nothing)."},
        {scFileExists, true, "SMALL.BIN", ""},
        {2, false, "NOSUCH.BIN", ""},
        {5, true, "", ""},
    };
    for (const Case& c : cases) {
        std::string expected = c.expected;
        for (size_t at; (at = expected.find('$')) != std::string::npos;)
            expected.replace(at, 1, Dos(dir_));
        EXPECT_EQ(PlainWordsFor(c.code, c.sending, c.name.empty() ? "" : D(c.name)), expected)
            << c.code << " " << c.name;
    }
}

// A run that takes files up to 4 GiB - 1 names its own limit, and a 3 GiB file is no
// longer too large for it.
TEST_F(PlainWords, TheRunsLargestFileIsTheLimitNamed) {
    struct Restore {
        ~Restore() { Program().largestFile = kDosMaxFileBytes; }
    } restore;
    Program().largestFile = kLargestCarriedFile;
    std::ofstream(dir_ / "FIVE.BIN").close();
    fs::resize_file(dir_ / "FIVE.BIN", 5ULL << 30);
    std::ofstream(dir_ / "FULL.BIN").close();
    fs::resize_file(dir_ / "FULL.BIN", kLargestCarriedFile);
    const struct {
        uint16_t code;
        bool sending;
        const char* name;
        const char* why;
    } cases[] = {
        {5, true, "FIVE.BIN", "it is larger than 4294967295 bytes, the most a transfer can carry"},
        {5, true, "HUGE.BIN", "reading it is not allowed"},
        {scDiskFull, false, "FULL.BIN", "it reached 4294967295 bytes, the most a transfer can carry"},
        {scDiskFull, false, "HUGE.BIN", "the disk is full"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlainWordsFor(c.code, c.sending, D(c.name)),
                  std::string(c.sending ? "Cannot send " : "Cannot write ") + D(c.name) + ": " +
                      c.why + ".")
            << c.code << " " << c.name;
    }
    EXPECT_EQ(PlainWordsFor(kReportedClass + scBadFileSize, false, D("NEW.BIN"), 5LL << 30),
              "Refused " + D("NEW.BIN") +
                  ": the sender's file is larger than 4294967295 bytes, the most a transfer can carry.");
    // The code also ends a file whose data did not end at the size offered: no such words.
    EXPECT_EQ(PlainWordsFor(kReportedClass + scBadFileSize, false, D("NEW.BIN"), 3LL << 30), "");
}

TEST_F(PlainWords, ReadOnlyFileInTheWay) {
    DosSearchRec rec;
    ASSERT_EQ(DosFiles().FindFirst(D("RO.BIN"), faAnyFile, rec), kDosOk);
    if ((rec.attr & faReadOnly) == 0) GTEST_SKIP() << "the host reports no read-only bit here";
    EXPECT_EQ(PlainWordsFor(5, false, D("RO.BIN")),
              "Cannot write " + D("RO.BIN") + ": a read-only file of that name is in the way.");
}

// Below the status rows from row 9, each text once, a second one under the first.
TEST_F(PlainWords, ShownOnceBelowTheStatusRows) {
    testing::FakeLine line;
    testing::FakeProtocol p(line.port);
    Driver().protocol = &p;
    Driver().directionIndex = 0;
    for (int row = 1; row <= 7; ++row) {
        grid_.GotoXY(1, row);
        grid_.Write("status row " + std::to_string(row));
    }

    p.fileName = D("HUGE.BIN");
    ShowPlainWords(5);
    const std::string first = PlainWordsFor(5, true, D("HUGE.BIN"));
    ASSERT_FALSE(first.empty());
    // A long directory wraps the line; its start is on row 9 either way.
    EXPECT_EQ((grid_.Row(9) + grid_.Row(10)).substr(0, first.size()).substr(0, 80), first.substr(0, 80));
    const int writes = grid_.Writes();
    ShowPlainWords(10005);  // the same text again: not shown again
    ShowPlainWords(scTimeout);  // nothing to add
    EXPECT_EQ(grid_.Writes(), writes);

    p.fileName = D("NOSUCH.BIN");
    ShowPlainWords(2);
    const int secondRow = 9 + static_cast<int>((first.size() + 79) / 80);
    EXPECT_EQ(grid_.Row(secondRow).substr(0, 12), "Cannot send ");
    for (int row = 1; row <= 7; ++row) EXPECT_EQ(grid_.Row(row), "status row " + std::to_string(row));
    EXPECT_EQ(Driver().plainWordsShown.size(), 2u);
}

// At the end of the run the cursor goes below the display: row 9 without plain-words lines,
// below them with; on a screen that is not drawn it stays.
TEST_F(PlainWords, CursorLeftBelowTheDisplay) {
    grid_.GotoXY(30, 4);
    LeaveCursorBelowTheDisplay();
    EXPECT_EQ(grid_.CursorRow(), 9);
    EXPECT_EQ(grid_.CursorColumn(), 1);

    Driver().plainWordsShown = {std::string(100, 'x'), "short"};  // 2 rows + 1 row
    grid_.GotoXY(30, 4);
    LeaveCursorBelowTheDisplay();
    EXPECT_EQ(grid_.CursorRow(), 12);

    grid_.GotoXY(5, 20);  // already further down
    LeaveCursorBelowTheDisplay();
    EXPECT_EQ(grid_.CursorRow(), 20);
    EXPECT_EQ(grid_.CursorColumn(), 5);

    grid_.SetLineIsTerminal(true);
    grid_.GotoXY(30, 4);
    const int writes = grid_.Writes();
    LeaveCursorBelowTheDisplay();
    EXPECT_EQ(grid_.Writes(), writes);
    grid_.SetLineIsTerminal(false);
}

TEST_F(PlainWords, NothingWithoutAProtocolObject) {
    Driver().protocol = nullptr;
    ShowPlainWords(5);
    EXPECT_EQ(grid_.Writes(), 0);
}

// The real program: the plain words reach standard error once, and the log line is the
// one the log always writes.
TEST_F(PlainWords, FromTheProgramBesideTheLogLine) {
    if (std::system("command -v rz >/dev/null && command -v sz >/dev/null") != 0)
        GTEST_SKIP() << "lrzsz is not installed";
    struct Case {
        std::string keywords;
        std::string peer;
        std::string words;
        std::string status;  // the status row's last message, a line of its own here
        std::string log;
    };
    // The program takes its parameters in capitals, so its names are in capitals too.
    auto U = [this](const std::string& relative) { return UpperCaseString(D(relative)); };
    const std::vector<Case> cases = {
        {"SZ 'FNM=" + D("HUGE.BIN") + "'", "rz -q -y",
         "Cannot send " + U("HUGE.BIN") + ": it is larger than 2147483647 bytes, the most a transfer can carry.",
         "File access denied", "Zmodem transmit aborted " + U("HUGE.BIN") + "\r\n"},
        {"RZ 'DD=" + D("nodir") + "'", "sz -q SMALL.BIN",
         "Cannot write " + U("nodir") + "\\SMALL.BIN: the directory " + U("nodir") + " does not exist.",
         "Path not found", "Zmodem receive aborted " + U("nodir") + "\\SMALL.BIN\r\n"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "LOG.TXT");
        const std::string command = "cd '" + dir_.string() + "' && QMX_COM1='exec:" + c.peer +
                                    " 2>/dev/null' '" + QMX_BINARY + "' " + c.keywords +
                                    " FLN=LOG.TXT </dev/null >/dev/null 2>err.txt";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::string err = Slurp(dir_ / "err.txt");
        EXPECT_EQ(err, c.words + "\nStatus: " + c.status + "\n") << c.keywords;
        EXPECT_EQ(Slurp(dir_ / "LOG.TXT"), c.log) << c.keywords;
    }
}

}  // namespace
}  // namespace qmx
