#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "testing/console_grid.h"
#include "platform/console_terminal.h"
#include "platform/exit_path.h"
#include "platform/program_state.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

TEST(Cp437, GlyphsBecomeTheirUnicodeCharacters) {
    struct Case {
        std::string cp437;
        std::string utf8;
    } cases[] = {
        {"\xB0", "\u2591"},  // the progress bar's light shade
        {"\xB2", "\u2593"},  // and its dark shade
        {"\xB1\xDB", "\u2592\u2588"},
        {"\xC4\xCD\xB3\xBA", "\u2500\u2550\u2502\u2551"},
        {"\xDA\xBF\xC0\xD9\xC9\xBB\xC8\xBC", "\u250C\u2510\u2514\u2518\u2554\u2557\u255A\u255D"},
        {"\x80\x81\x82\x9B\x9E\x9F", "\u00C7\u00FC\u00E9\u00A2\u20A7\u0192"},
        {"\xE0\xE1\xE3\xF8\xFB\xFD\xFE\xFF", "\u03B1\u00DF\u03C0\u00B0\u221A\u00B2\u25A0\u00A0"},
        {"\x01\x1A\x1B\x7F", "\u263A\u2192\u2190\u2302"},  // glyphs, not controls
        {"Plain ASCII 123 ~", "Plain ASCII 123 ~"},
        {"a\r\nb\bc\a", "a\r\nb\bc\a"},  // the four controls stay controls
    };
    for (const Case& c : cases) EXPECT_EQ(Cp437ToUtf8(c.cp437), c.utf8) << c.utf8;
}

class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<const char*> names) : names_(std::move(names)) {
        for (const char* name : names_) {
            const char* v = getenv(name);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (saved_[i]) {
                setenv(names_[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(names_[i]);
            }
        }
    }

private:
    std::vector<const char*> names_;
    std::vector<std::optional<std::string>> saved_;
};

TEST(Locale, Utf8IsFoundInTheFirstSetVariable) {
    struct Case {
        const char* lcAll;
        const char* lcCtype;
        const char* lang;
        bool utf8;
    } cases[] = {
        {nullptr, nullptr, "en_US.UTF-8", true},
        {nullptr, nullptr, "de_DE.utf8", true},
        {nullptr, nullptr, "C", false},
        {nullptr, nullptr, nullptr, false},
        {nullptr, "C.UTF-8", "C", true},
        {"C", "C.UTF-8", "en_US.UTF-8", false},  // LC_ALL overrides the others
        {"", "C.UTF-8", nullptr, true},          // an empty value counts as unset
        {nullptr, nullptr, "en_US.ISO-8859-1", false},
    };
    for (const Case& c : cases) {
        ScopedEnv env({"LC_ALL", "LC_CTYPE", "LANG"});
        if (c.lcAll) setenv("LC_ALL", c.lcAll, 1);
        if (c.lcCtype) setenv("LC_CTYPE", c.lcCtype, 1);
        if (c.lang) setenv("LANG", c.lang, 1);
        EXPECT_EQ(LocaleIsUtf8(), c.utf8) << (c.lcAll ? c.lcAll : "-") << " "
                                          << (c.lcCtype ? c.lcCtype : "-") << " "
                                          << (c.lang ? c.lang : "-");
    }
}

TEST(GridConsole, WritesWhereTheCursorIsAndWrapsAndScrolls) {
    GridConsole grid;
    grid.GotoXY(10, 3);
    grid.Write("Hello");
    EXPECT_EQ(grid.Row(3), std::string(9, ' ') + "Hello");
    EXPECT_EQ(grid.CursorColumn(), 15);
    grid.GotoXY(0, 3);    // out of range: ignored
    grid.GotoXY(81, 3);
    grid.GotoXY(1, 26);
    EXPECT_EQ(grid.CursorColumn(), 15);
    EXPECT_EQ(grid.CursorRow(), 3);
    grid.GotoXY(12, 3);
    grid.ClearToEndOfRow();
    EXPECT_EQ(grid.Row(3), std::string(9, ' ') + "He");

    // The last column moves the cursor to the next row at once.
    grid.GotoXY(78, 5);
    grid.Write("abcd");
    EXPECT_EQ(grid.RawRow(5).substr(77), "abc");
    EXPECT_EQ(grid.Row(6), "d");
    EXPECT_EQ(grid.CursorColumn(), 2);
    EXPECT_EQ(grid.CursorRow(), 6);

    grid.Write("\rX\r\nnext\bT");
    EXPECT_EQ(grid.Row(6), "X");
    EXPECT_EQ(grid.Row(7), "nexT");

    // A line feed on the last row scrolls everything up one row.
    grid.GotoXY(1, 25);
    grid.Write("bottom\r\nnew");
    EXPECT_EQ(grid.Row(24), "bottom");
    EXPECT_EQ(grid.Row(25), "new");
    EXPECT_EQ(grid.Row(6), "nexT");
    EXPECT_EQ(grid.Row(2), std::string(9, ' ') + "He");

    grid.Write("\xB0\xB2");
    EXPECT_EQ(grid.At(4, 25), 0xB0);
    EXPECT_EQ(grid.At(5, 25), 0xB2);

    grid.ClearScreen();
    EXPECT_EQ(grid.Text(), "");
    EXPECT_EQ(grid.CursorColumn(), 1);
    EXPECT_EQ(grid.CursorRow(), 1);
}

TEST(GridConsole, KeysLinesAndTones) {
    GridConsole grid;
    EXPECT_FALSE(grid.KeyPressed());
    EXPECT_EQ(grid.ReadLine(), "");  // no keyboard input: at once, empty
    grid.QueueKeys("x\x1b");
    EXPECT_TRUE(grid.KeyPressed());
    EXPECT_EQ(grid.ReadKey(), 'x');
    EXPECT_EQ(grid.ReadKey(), 0x1B);
    EXPECT_FALSE(grid.KeyPressed());
    EXPECT_EQ(grid.ReadKey(), 0);
    EXPECT_EQ(grid.ReadsWithoutKey(), 1);

    grid.ClearScreen();
    grid.QueueKeys("ab\bc\rrest");
    EXPECT_EQ(grid.ReadLine(), "ac");
    EXPECT_EQ(grid.Row(1), "ac");  // echoed, then the next line
    EXPECT_EQ(grid.CursorRow(), 2);
    EXPECT_EQ(grid.ReadKey(), 'r');

    grid.Tone(800, 250);
    EXPECT_EQ(grid.Tones(), (std::vector<GridConsole::ToneRecord>{{800, 250}}));
}

TEST(GridConsole, NothingIsShownWhileTheLineIsTheTerminal) {
    GridConsole grid;
    EXPECT_TRUE(grid.DrawsScreen());
    grid.QueueKeys("k");
    grid.SetLineIsTerminal(true);
    EXPECT_FALSE(grid.DrawsScreen());
    grid.Write("hidden");
    grid.ClearScreen();
    EXPECT_FALSE(grid.KeyPressed());
    EXPECT_EQ(grid.Text(), "");
    EXPECT_EQ(grid.Writes(), 0);
    grid.SetLineIsTerminal(false);
    EXPECT_TRUE(grid.KeyPressed());
    grid.Write("shown");
    EXPECT_EQ(grid.Row(1), "shown");
}

// Reads what a console wrote to the pipe so far.
std::string Drain(int fd) {
    std::string out;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return out;
}

class PipeConsole : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }
    std::unique_ptr<Console> Make(ConsoleForm form, bool utf8, int keyboard = -1) {
        ConsoleOptions options;
        options.form = form;
        options.outputFd = fds_[1];
        options.keyboardFd = keyboard;
        options.utf8 = utf8;
        return MakeHostConsole(options);
    }
    int fds_[2];
};

// The terminal form keeps the screen in memory: nothing reaches the terminal before a
// refresh, and a refresh sends the rows that changed in one write, with the cursor last.
TEST_F(PipeConsole, AnsiFormSendsChangedRowsAtARefresh) {
    auto console = Make(ConsoleForm::kAnsiTerminal, true);
    EXPECT_TRUE(console->DrawsScreen());
    struct Step {
        const char* what;
        void (*act)(Console&);
        std::string bytes;
    } steps[] = {
        {"nothing before a refresh", [](Console& c) { c.ClearScreen(); c.GotoXY(5, 3); c.Write("\xB2\xB2\xB0"); },
         ""},
        {"clear, the row, the cursor",
         [](Console& c) { c.Present(); },
         "\x1b[2J\x1b[3;1H    \u2593\u2593\u2591\x1b[K\x1b[3;8H"},
        {"nothing changed, nothing sent", [](Console& c) { c.Present(); }, ""},
        {"out-of-range goto ignored, escape is a glyph",
         [](Console& c) { c.GotoXY(81, 3); c.Write("\x1b[2J"); c.Present(); },
         "\x1b[3;1H    \u2593\u2593\u2591\u2190[2J\x1b[K\x1b[3;12H"},
        {"clear to the end of the row", [](Console& c) { c.GotoXY(6, 3); c.ClearToEndOfRow(); c.Present(); },
         "\x1b[3;1H    \u2593\x1b[K\x1b[3;6H"},
        {"a full row needs no clear; the 81st character wraps",
         [](Console& c) { c.GotoXY(79, 1); c.Write("xyz"); c.Present(); },
         "\x1b[1;1H" + std::string(78, ' ') + "xy\x1b[2;1Hz\x1b[K\x1b[2;2H"},
        {"tone after the screen", [](Console& c) { c.WriteLine("ok"); c.Tone(800, 250); },
         "\x1b[2;1Hzok\x1b[K\x1b[3;1H\a"},
    };
    for (const Step& step : steps) {
        step.act(*console);
        EXPECT_EQ(Drain(fds_[0]), step.bytes) << step.what;
    }
    EXPECT_EQ(console->CursorColumn(), 1);
    EXPECT_EQ(console->CursorRow(), 3);

    console->SetLineIsTerminal(true);
    EXPECT_FALSE(console->DrawsScreen());
    console->ClearScreen();
    console->Write("into the line");
    console->Tone(800, 250);
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "");
    console->SetLineIsTerminal(false);
    console->Write("back");
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "\x1b[3;1Hback\u2593\x1b[K\x1b[3;5H");
}

// What was drawn before the line opened on the console's own terminal (the start-up clear)
// never reaches the terminal, which is now the line.
TEST_F(PipeConsole, AnsiFormDropsWhatPrecedesTheLineOnItsTerminal) {
    auto console = Make(ConsoleForm::kAnsiTerminal, true);
    console->ClearScreen();
    console->SetLineIsTerminal(true);
    console->Present();
    console->SetLineIsTerminal(false);
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "");
}

// However often the display is redrawn, the terminal gets at most one refresh per tenth of a
// second, and the last one shows the last redraw.
TEST_F(PipeConsole, AnsiFormRefreshesAtMostTenTimesASecond) {
    UseVirtualClock(5'000'000);
    auto console = Make(ConsoleForm::kAnsiTerminal, true);
    auto redraw = [&](int i) {
        console->GotoXY(1, 5);
        console->ClearToEndOfRow();
        console->Write("redraw " + std::to_string(i));
        console->Update();
    };
    for (int i = 1; i <= 1000; ++i) redraw(i);
    EXPECT_EQ(Drain(fds_[0]), "\x1b[5;1Hredraw 1\x1b[K\x1b[5;9H");
    AdvanceVirtualClock(99'999);
    redraw(1001);
    EXPECT_EQ(Drain(fds_[0]), "");
    AdvanceVirtualClock(1);
    EXPECT_FALSE(console->KeyPressed());  // the waits' key check catches the screen up
    EXPECT_EQ(Drain(fds_[0]), "\x1b[5;1Hredraw 1001\x1b[K\x1b[5;12H");
    UseHostClock();
}

// Parked, the terminal's cursor stays where it was put, below the display, whatever the
// redraws do; the park's end leaves it there unless the program's cursor went lower.
TEST_F(PipeConsole, AnsiFormParksTheCursorBelowTheDisplay) {
    auto console = Make(ConsoleForm::kAnsiTerminal, true);
    console->GotoXY(1, 1);
    console->Write("a");
    console->ParkCursor(9);
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "\x1b[1;1Ha\x1b[K\x1b[9;1H");
    console->GotoXY(1, 2);
    console->Write("b");
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "\x1b" "7\x1b[2;1Hb\x1b[K\x1b" "8");
    console->GotoXY(1, 9);
    console->ParkCursor(0);
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "");
    console->ParkCursor(9);
    console->GotoXY(1, 12);
    console->ParkCursor(0);
    console->Present();
    EXPECT_EQ(Drain(fds_[0]), "\x1b[12;1H");
}

TEST_F(PipeConsole, AnsiFormWithoutUtf8WritesPlainAscii) {
    auto console = Make(ConsoleForm::kAnsiTerminal, false);
    console->Write("\xB2\xB0\xC4\xB3\xC9\x82\x1b\x07");
    EXPECT_EQ(Drain(fds_[0]), "\x1b[1;1H#.-|+??\x1b[K\x1b[1;8H\a");
}

TEST_F(PipeConsole, PlainFormPassesTextAsLines) {
    auto console = Make(ConsoleForm::kPlainLines, true);
    EXPECT_FALSE(console->DrawsScreen());
    console->ClearScreen();
    console->WriteLine("");
    console->WriteLine("QMX has detected a command line error!!!!!!");
    console->Write("Type       : ");
    console->Write("Range Error - BD");
    console->WriteLine("");
    console->GotoXY(1, 10);
    console->Write("Status: ");
    console->GotoXY(30, 10);  // a move ends the line in progress
    console->Write("\xB2\xB0 done\r");
    console->Write("over\n");
    console->ClearToEndOfRow();
    EXPECT_EQ(Drain(fds_[0]),
              "\n"
              "QMX has detected a command line error!!!!!!\n"
              "Type       : Range Error - BD\n"
              "Status: \n"
              "\u2593\u2591 done\n"
              "over\n");
    console->Write("tail");
    console.reset();  // the last partial line is not lost
    EXPECT_EQ(Drain(fds_[0]), "tail\n");
}

TEST_F(PipeConsole, SilentFormShowsNothing) {
    auto console = Make(ConsoleForm::kSilent, true);
    console->ClearScreen();
    console->Write("x");
    console->Tone(1, 1);
    EXPECT_FALSE(console->DrawsScreen());
    EXPECT_FALSE(console->KeyPressed());
    EXPECT_EQ(console->ReadLine(), "");
    EXPECT_EQ(Drain(fds_[0]), "");
}

// A pseudo terminal stands for the controlling terminal: the test types on the master side.
class PtyKeyboard : public PipeConsole {
protected:
    void SetUp() override {
        PipeConsole::SetUp();
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
    }
    void TearDown() override {
        close(slave_);
        close(master_);
        PipeConsole::TearDown();
    }
    void Type(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
        pollfd p{slave_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);  // the pty has passed the bytes on
    }
    termios Mode() {
        termios mode{};
        tcgetattr(slave_, &mode);
        return mode;
    }
    int master_ = -1;
    int slave_ = -1;
};

// A terminal narrower and lower than the screen gets each row cut at its edge (nothing wraps
// into the next row) and no row below its last.
TEST_F(PtyKeyboard, NarrowTerminalCutsRowsInsteadOfWrapping) {
    winsize size{};
    size.ws_col = 40;
    size.ws_row = 10;
    ASSERT_EQ(ioctl(slave_, TIOCSWINSZ, &size), 0);
    ConsoleOptions options;
    options.form = ConsoleForm::kAnsiTerminal;
    options.outputFd = slave_;
    auto console = MakeHostConsole(options);
    console->GotoXY(1, 1);
    console->Write(std::string(60, 'a'));
    console->GotoXY(1, 2);
    console->Write("short");
    console->GotoXY(1, 12);
    console->Write("below the terminal");
    console->Present();
    EXPECT_EQ(Drain(master_),
              "\x1b[1;1H" + std::string(40, 'a') + "\x1b[2;1Hshort\x1b[K\x1b[10;19H");
}

TEST_F(PtyKeyboard, KeysAreRawUnechoedAndModesComeBack) {
    const termios before = Mode();
    ASSERT_TRUE(before.c_lflag & ECHO);
    {
        auto console = Make(ConsoleForm::kAnsiTerminal, true, slave_);
        EXPECT_FALSE(Mode().c_lflag & (ECHO | ICANON));
        EXPECT_TRUE(Mode().c_lflag & ISIG);  // Ctrl-C still ends the program
        EXPECT_FALSE(console->KeyPressed());

        struct Case {
            std::string typed;
            std::vector<uint8_t> keys;
        } cases[] = {
            {"a", {'a'}},
            {"\x1b", {0x1B}},               // Esc alone: the abort key
            {"\x1b[A", {0, 72}},            // cursor up
            {"\x1b[B\x1b[D", {0, 80, 0, 75}},
            {"\x1bOP", {0, 59}},            // F1
            {"\x1b[5~", {0, 73}},           // page up
            {"\x1b[1;5C", {0, 77}},         // ctrl-right: the arrow without its modifier
            {"\n", {'\r'}},                 // Enter
            {"\x7f", {'\b'}},               // Backspace
            {std::string(1, '\0'), {0, 3}},   // Ctrl-@: an extended key, both halves there
        };
        for (const Case& c : cases) {
            Type(c.typed);
            std::vector<uint8_t> got;
            while (console->KeyPressed()) got.push_back(console->ReadKey());
            EXPECT_EQ(got, c.keys) << c.typed.size() << " bytes";
        }
        Drain(fds_[0]);
        Type("hel\x7flo\r");
        EXPECT_EQ(console->ReadLine(), "helo");
        // Echoed on the screen, not by the tty, each key as it comes.
        const std::string echo = Drain(fds_[0]);
        EXPECT_EQ(echo.rfind("\x1b[1;1Hh\x1b[K\x1b[1;2H", 0), 0u) << echo;
        const std::string last = "\x1b[1;1Hhelo\x1b[K\x1b[1;5H\x1b[2;1H";
        ASSERT_GE(echo.size(), last.size());
        EXPECT_EQ(echo.substr(echo.size() - last.size()), last);

        console->SetLineIsTerminal(true);
        Type("z");
        EXPECT_FALSE(console->KeyPressed());  // the line's bytes are not taken as keys
        console->SetLineIsTerminal(false);
        EXPECT_TRUE(console->KeyPressed());
    }
    EXPECT_EQ(Mode().c_lflag, before.c_lflag);
    EXPECT_EQ(Mode().c_iflag, before.c_iflag);
}

TEST_F(PtyKeyboard, RestoreTerminalPutsModesBackWhileTheConsoleLives) {
    const termios before = Mode();
    auto console = Make(ConsoleForm::kPlainLines, false, slave_);
    EXPECT_NE(Mode().c_lflag, before.c_lflag);
    RestoreTerminal();
    EXPECT_EQ(Mode().c_lflag, before.c_lflag);
    console->Tone(800, 250);  // the plain form rings the keyboard's terminal
    char bell = 0;
    pollfd p{master_, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(read(master_, &bell, 1), 1);
    EXPECT_EQ(bell, '\a');
}

TEST(ConsoleTerminal, PipesAreNotTheConsolesTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(IsConsoleTerminal(fds[0]));
    EXPECT_FALSE(IsConsoleTerminal(fds[1]));
    close(fds[0]);
    close(fds[1]);
}

TEST(ConsoleScreen, FallsBackToSilenceUntilOneIsInstalled) {
    Console* saved = Program().console;
    Program().console = nullptr;
    EXPECT_EQ(&Screen(), &SilentConsole());
    EXPECT_FALSE(Screen().DrawsScreen());
    GridConsole grid;
    Program().console = &grid;
    Screen().Write("via Screen");
    EXPECT_EQ(grid.Row(1), "via Screen");
    Program().console = saved;
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// InstallConsole looks at the process's own standard error, so it runs in a child that has
// left the controlling terminal (no keyboard) and whose standard error the test chose.
struct InstallEnd {
    std::string output;
    int status;
};

InstallEnd InstallInChild(int stderrFd, int readFd, const char* lang, void (*body)()) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(stderrFd, 2);
        setenv("LANG", lang, 1);
        unsetenv("LC_ALL");
        unsetenv("LC_CTYPE");
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return InstallEnd{Drain(readFd), status};
}

TEST(InstallConsole, StandardErrorNotATerminalGivesPlainLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    InstallEnd end = InstallInChild(fds[1], fds[0], "C.UTF-8", [] {
        Console& console = InstallConsole();
        if (&Screen() != &console || console.DrawsScreen() || console.KeyPressed()) _exit(3);
        if (!console.ReadLine().empty()) _exit(4);  // no keyboard: at once
        Screen().GotoXY(10, 10);
        Screen().WriteLine("Error during processing \xB2");
        Screen().Write("no line end");
        ExitProgram(0);  // the exit path still ends the last line
    });
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
    EXPECT_EQ(end.output, "Error during processing \u2593\nno line end\n");
    close(fds[0]);
    close(fds[1]);
}

TEST(InstallConsole, StandardErrorATerminalIsDrawnWithAnsi) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    InstallEnd end = InstallInChild(slave, master, "C", [] {
        Console& console = InstallConsole();
        if (!console.DrawsScreen()) _exit(3);
        // Standard error's terminal is the console's: a stdio line on it must say so.
        if (!IsConsoleTerminal(2)) _exit(4);
        int fds[2];
        if (pipe(fds) != 0 || IsConsoleTerminal(fds[0])) _exit(5);
        console.GotoXY(2, 3);
        console.Write("\xB2");  // not a UTF-8 locale: plain ASCII
        ExitProgram(0);          // the exit path sends what was drawn last
    });
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
    EXPECT_EQ(end.output, "\x1b[3;1H #\x1b[K\x1b[3;3H");
    close(slave);
    close(master);
}

}  // namespace
}  // namespace qmx

#include "platform/line_fd.h"

namespace qmx {
namespace {

TEST(InstallConsole, StdioLineOnTheConsolesTerminalSilencesIt) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    static std::string slaveName;
    slaveName = ptsname(master);
    static int masterFd;
    masterFd = master;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The pty becomes this child's controlling terminal and all of its standard streams,
        // as for a user who runs the program from a shell on the line's terminal.
        setsid();
        int slave = open(slaveName.c_str(), O_RDWR);
        if (slave < 0) _exit(2);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        Console& console = InstallConsole();
        if (!console.DrawsScreen()) _exit(3);
        if (write(masterFd, "k", 1) != 1) _exit(4);
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || !console.KeyPressed() || console.ReadKey() != 'k') _exit(5);
        {
            std::string reason;
            auto line = OpenStdioLine(reason);
            if (!line) _exit(6);
            if (console.DrawsScreen()) _exit(7);
            if (write(masterFd, "z", 1) != 1) _exit(8);
            if (poll(&p, 1, 5000) != 1) _exit(9);
            if (console.KeyPressed()) _exit(10);  // the line's byte stays the line's
            console.Write("never on the line");
        }
        if (!console.DrawsScreen()) _exit(11);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = Drain(master);
    EXPECT_EQ(out.find("never"), std::string::npos);
    close(master);
}

}  // namespace
}  // namespace qmx
