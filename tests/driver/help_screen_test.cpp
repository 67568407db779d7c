// The help screen, the port error lines and the command-line error screen, on the grid
// console.
#include <gtest/gtest.h>

#include <string>

#include "driver/help_screen.h"
#include "driver/run_settings.h"
#include "testing/console_grid.h"
#include "platform/program_state.h"

namespace qmx {
namespace {

// Points the shared program state at an in-memory grid, so the screen functions under test draw
// where a test can read back text, cursor row and tones. SetUp saves the previous console and
// TearDown puts it back while the grid, a member of the fixture, still exists. The suites derived
// from this fixture cover what the grid can show after a call. The help text itself needs a
// recording console instead, since that screen ends by clearing what it drew. The error tests pass
// their input through the shared status, the call's arguments or both.
class OnGrid : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Program().console;
        Program().console = &grid_;
    }
    void TearDown() override {
        Program().console = saved_;
        // The status is shared by the whole process, so a value such as the 8 set by a test here
        // would otherwise reach the next one.
        Program().status = 0;
    }
    GridConsole grid_;
    Console* saved_ = nullptr;
};

class HelpScreen : public OnGrid {};

TEST_F(HelpScreen, WaitsForEnterThenClears) {
    // Queued before the call, because ShowHelp reads a line before it returns.
    grid_.QueueKeys("\r");
    ShowHelp();
    EXPECT_EQ(grid_.Text(), "");
    // The Enter was consumed, not left for the next reader.
    EXPECT_FALSE(grid_.KeyPressed());
}

// A console that keeps every text written, to read the help screen as it was before the
// final clear.
class Recorder final : public Console {
public:
    // Clears and line reads leave markers in the same string as the text, so one comparison also
    // checks their order.
    void ClearScreen() override { text += "<clear>"; }
    void GotoXY(int, int) override {}
    void ClearToEndOfRow() override {}
    void Write(std::string_view t) override { text += t; }
    int CursorColumn() const override { return 1; }
    int CursorRow() const override { return 1; }
    bool KeyPressed() override { return false; }
    uint8_t ReadKey() override { return 0; }
    // Returns an empty line at once, so ShowHelp runs through without any queued keys.
    std::string ReadLine() override {
        text += "<readline>";
        return {};
    }
    void Tone(unsigned hz, unsigned ms) override {
        text += "<tone " + std::to_string(hz) + " " + std::to_string(ms) + ">";
    }
    std::string text;
};

TEST(HelpScreenText, LayoutInOrder) {
    Recorder recorder;
    Console* saved = Program().console;
    Program().console = &recorder;
    ShowHelp();
    // Restored before the recorder, a local, goes out of scope and leaves the shared pointer
    // dangling.
    Program().console = saved;

    // The fixed screen: each row's entries start in columns 1, 26 and 49, nothing follows the
    // third.
    const std::string expected =
        "<clear>Quillmark (Lite) Protocol Module Version 1.01e (Fossil)\r\n"
        "\r\n"
        "Command Summary Listing\r\n"
        "\r\n"
        "sxr - send relax xmodem  sx  - send xmodem      sxc - send xmodem crc\r\n"
        "sxk - send xmodem 1k     sxg - send xmodem 1kG  rxr - recv relax xmodem\r\n"
        "rx  - recv xmodem        rxg - recv xmodem 1kG  rxk - recv zmodem 1k\r\n"
        "rxc - recv xmodem crc    sy  - send ymodem      syg - send ymodemg\r\n"
        "syh - send ymodemg btch  ry  - recv ymodem      ryg - recv ymodemg\r\n"
        "ryh - recv ymodemg btch  n1k - no 1k blocks     nrx - no relaxed blocks\r\n"
        "sz  - send zmodem        rz  - receive zmodem   rzr - zmodem recover\r\n"
        "zf1 - writenewerlonger   zf2 - writecrc         zf3 - writeappend\r\n"
        "zf4 - writeclobber       zf5 - writenewer       zf6 - writedifferent\r\n"
        "zf7 - writeprotect       z8k - 8k Zmodem Pkts   zkn - skip no file\r\n"
        "zov - override trans     dd  - destination dir  sab - set actual bps\r\n"
        "@fl - path/name file lst com - comport number   bd  - baud override\r\n"
        "irq - irq/base override  fnm - filename         par - parity type\r\n"
        "stb - stop bits          dtb - databits         dsz - use dsz standards\r\n"
        "\r\n"
        "For Greater Detail Refer To The Documentation\r\n"
        "\r\n"
        "Press Enter to Continue.......<readline><clear>";
    EXPECT_EQ(recorder.text, expected);
}

class PortOpenError : public OnGrid {};

TEST_F(PortOpenError, ExactCodesOnly) {
    struct Case {
        uint16_t status;
        // Empty when the status must print nothing.
        const char* text;
    };
    const Case cases[] = {
        {8, "Not Enough Memory to Initialize Port"},
        {2900, "Too Many Ports Opened"},
        {8900, "Out-of-range port number"},
        {8901, "Buffer Size Incorrect"},
        {8902, "Port not open"},
        {8903, "Invalid Baud Rate for current port"},
        {8904, "General programming error"},
        {8905, "No device layer installed"},
        {8906, "No UART Chip."},
        {8907, "Invalid Parity Specified"},
        {8909, "No end of list marker found in file list"},
        {8910, "Operation only allowed on buffered ports"},
        {8911, "Function not supported by device-layer"},
        {2950, ""},   // no FOSSIL driver answering
        {18911, ""},  // the 10000-plus form matches no row
        {8908, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        // A fresh grid for each case makes every message start on row 1.
        GridConsole grid;
        Program().console = &grid;
        Program().status = c.status;
        ShowPortOpenError();
        EXPECT_EQ(grid.Row(1), c.text) << c.status;
        // Tells silence from a blank line: status 8 prints a line and moves the cursor to row 2,
        // while 8908 leaves it on row 1.
        EXPECT_EQ(grid.CursorRow(), c.text[0] ? 2 : 1) << c.status;
    }
    // The last case's grid is already gone, so the pointer goes back to the fixture's own.
    Program().console = &grid_;
}

class ErrorScreen : public OnGrid {};

TEST_F(ErrorScreen, LayoutAndTone) {
    ShowCommandLineError(34, "BD");
    EXPECT_EQ(grid_.Text(),
              "\n"
              "QMX has detected a command line error!!!!!!\n"
              "\n"
              "Type       : Range Error - BD\n"
              "\n"
              "Solution   : Valid range is 0 - 115200");
    // Stops the test here if no tone was recorded, before the next line indexes the first one.
    ASSERT_EQ(grid_.Tones().size(), 1u);
    EXPECT_EQ(grid_.Tones()[0], (GridConsole::ToneRecord{800, 250}));
    // The last empty line leaves the cursor two rows below the solution.
    EXPECT_EQ(grid_.CursorRow(), 8);
}

TEST_F(ErrorScreen, SetupFailureShowsStatusAndNoSolution) {
    // Set before the call, because the message for error 42 prints the current status.
    Program().status = 8;
    ShowCommandLineError(42, "");
    EXPECT_EQ(grid_.Row(4), "Type       : Protocol Setup Failed, Error = 8");
    EXPECT_EQ(grid_.Row(6), "Solution   :");
    // Row drops trailing blanks, so the space after the colon, the 13th character, shows only in
    // the raw row.
    EXPECT_EQ(grid_.RawRow(6).substr(0, 13), "Solution   : ");
}

}  // namespace
}  // namespace qmx
