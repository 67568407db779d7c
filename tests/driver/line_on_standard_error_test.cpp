// Standard error on the line itself: a board that hands its socket over as descriptors 0, 1
// and 2 gets not one byte of the console in the session, and the transfer goes through.
#include <gtest/gtest.h>

#include <string>

#include "support/board_session.h"
#include "support/temp_dir.h"

namespace {

using qmx::test::BoardSession;
using qmx::test::ConsolePhraseIn;
using qmx::test::SessionChannel;
using qmx::test::TempDir;

bool HaveLrzsz() { return std::system("command -v sz >/dev/null && command -v rz >/dev/null") == 0; }

// A run that writes console text on its way: a DSZLOG it cannot write ("Cannot write the log")
// and, with no display drawn, the closing "Status:" line. With standard error a file of its
// own the text is there; with standard error the socket, none of it is in the session.
TEST(LineOnStandardError, NoConsoleTextEntersTheSession) {
    if (!HaveLrzsz()) GTEST_SKIP() << "lrzsz is not installed";
    struct Case {
        const char* name;
        SessionChannel channel;
        bool consoleSeen;  // the texts reach standard error as a file of its own
    };
    const Case cases[] = {
        {"socket on 0, 1 and 2", SessionChannel::kSocketOnStdio, false},
        {"socket on a descriptor, standard error a file", SessionChannel::kSocketAsDescriptor, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("qmx_stderr_line");
        dir.Write("up/ONE.BIN", std::string(20000, 'x') + "end");
        std::filesystem::create_directories(dir / "peer");
        BoardSession session;
        session.channel = c.channel;
        session.programDir = (dir / "up").string();
        session.program = {QMX_BINARY, "DSZ", "SZ", "ONE.BIN"};
        session.env = {"DSZLOG=" + dir.str() + "/NODIR/DSZ.LOG"};
        if (c.channel == SessionChannel::kSocketAsDescriptor) session.env.push_back("QMX_COM1=fd:3");
        session.peer = "rz -q";
        session.peerDir = (dir / "peer").string();
        const auto end = session.Run();
        EXPECT_FALSE(end.timedOut);
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_EQ(end.peerStatus, 0);
        // rz writes an all upper-case name in lower case.
        EXPECT_TRUE(dir.Read("peer/one.bin") == dir.Read("up/ONE.BIN"));
        EXPECT_EQ(ConsolePhraseIn(end.wire), "");
        EXPECT_EQ(end.stderrText.find("Cannot write the log") != std::string::npos, c.consoleSeen)
            << end.stderrText;
    }
}

// A line that cannot be opened is told on standard error, unless that is the session: a
// board's socket on 0, 1 and 2 with a LINE= that names no open descriptor.
TEST(LineOnStandardError, ALineThatCannotOpenSaysSoOffTheSession) {
    struct Case {
        const char* name;
        SessionChannel channel;
        bool reasonSeen;
    };
    const Case cases[] = {
        {"socket on 0, 1 and 2", SessionChannel::kSocketOnStdio, false},
        {"standard error a file", SessionChannel::kSocketAsDescriptor, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("qmx_stderr_line");
        dir.Write("ONE.BIN", "x");
        BoardSession session;
        session.channel = c.channel;
        session.programDir = dir.str();
        session.peerDir = dir.str();
        session.program = {QMX_BINARY, "BBS", "SZ", "FNM=ONE.BIN", "LINE=99"};
        session.peer = "cat >/dev/null";
        const auto end = session.Run();
        EXPECT_EQ(end.exitCode, 2);  // the result mode: no file moved
        EXPECT_EQ(ConsolePhraseIn(end.wire), "");
        EXPECT_EQ(end.stderrText.find("the line cannot be opened") != std::string::npos,
                  c.reasonSeen)
            << end.stderrText;
    }
}

// Output and errors on one pipe (qmx 2>&1 | less, to read the help) are no line until a line
// opens there: the help comes through. On a socket that is standard input, output and error,
// the help screen stays off it.
TEST(LineOnStandardError, TheHelpThroughASharedPipeButNotIntoASocket) {
    TempDir dir("qmx_stderr_line");
    const std::string command = "cd '" + dir.str() + "' && '" + QMX_BINARY +
                                "' </dev/null 2>&1 | cat >help.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(dir.Read("help.txt").find("Command Summary Listing"), std::string::npos);

    BoardSession session;
    session.programDir = dir.str();
    session.peerDir = dir.str();
    session.program = {QMX_BINARY};
    session.peer = "cat >/dev/null";
    const auto end = session.Run();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.wire.find("Command Summary"), std::string::npos);
}

}  // namespace
