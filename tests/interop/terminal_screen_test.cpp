// The status screen as a user sees it: the qmx binary runs in a pane of tmux (a real
// terminal of 80x25) while its line is another program (lrzsz through QMX_COM1=exec:...,
// slowed down by pv so the pane can be read while the file moves). The pane's text is read
// back with capture-pane and every status row is checked where it belongs; the terminal
// settings are compared before and after the run; Esc pressed in the pane ends the run
// with 255.
//
// These run on the host clock: the peer and the terminal are real. The tests need no
// terminal of their own (tmux new-session -d runs detached), and use a private tmux server.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFileSize = 4000000;
const std::string kLight = "\u2591";  // the empty bar (B0h)
const std::string kDark = "\u2593";   // the filled part (B2h)

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

using qmx::test::Slurp;

// Output of a shell command.
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Number of times `piece` repeats at `pos` in `text`.
size_t Repeats(const std::string& text, size_t pos, const std::string& piece) {
    size_t n = 0;
    while (text.compare(pos + n * piece.size(), piece.size(), piece) == 0) ++n;
    return n;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What one capture of the pane shows in the seven status rows.
struct StatusRows {
    std::vector<std::string> rows;  // rows 1..25, trailing blanks kept where written
    int64_t size = -1, transferred = -1, remaining = -1;
    size_t dark = 0, light = 0;
    bool barWellFormed = false;

    explicit StatusRows(const std::string& pane) : rows(Lines(pane)) {
        rows.resize(25);
        std::smatch m;
        static const std::regex guage(R"(^Byte Guage: (\d*) / (\d+) / (\d*)$)");
        if (std::regex_match(rows[1], m, guage)) {
            size = m[1].str().empty() ? 0 : std::stoll(m[1].str());
            transferred = std::stoll(m[2].str());
            remaining = m[3].str().empty() ? 0 : std::stoll(m[3].str());
        }
        const std::string& bar = rows[2];
        if (bar.compare(0, 12, std::string(12, ' ')) == 0) {
            dark = Repeats(bar, 12, kDark);
            light = Repeats(bar, 12 + dark * kDark.size(), kLight);
            barWellFormed = 12 + dark * kDark.size() + light * kLight.size() == bar.size();
        }
    }
    bool MidTransfer() const { return transferred > 0 && remaining > 0 && dark > 0; }
};

struct ScreenCase {
    const char* label;
    std::vector<std::string> keywords;  // qmx's, run in its own directory
    const char* peer;                   // the far end, run in the peer's directory
    const char* protocolRow;            // row 5 as written, trailing blanks included
    int blockLength;
};

// The rate through pv: slow enough that a 4 MB file takes 20 s, so every capture in the
// first seconds is mid-transfer, fast enough that what the pipes hold drains soon after
// an abort.
const std::vector<ScreenCase>& Cases() {
    static const std::vector<ScreenCase> cases = {
        {"ZmodemUpload", {"SZ", "FNM=BIG.BIN", "SI=5"}, "pv -q -L 200k | rz -q -y",
         "Active Protocol: Zmodem Upload Crc32    ", 1024},
        {"ZmodemDownload", {"RZ", "SI=5"}, "sz -q BIG.BIN | pv -q -L 200k",
         "Active Protocol: Zmodem Download Crc32    ", 1024},
        {"YmodemUpload", {"SY", "FNM=BIG.BIN", "SI=5"}, "pv -q -L 200k | rb -q",
         "Active Protocol: Ymodem Upload Crc16    ", 1024},
    };
    return cases;
}

class TerminalScreen : public ::testing::TestWithParam<ScreenCase> {
protected:
    void SetUp() override {
        for (const char* program : {"sz", "rz", "rb"})
            if (!OnPath(program)) GTEST_SKIP() << "lrzsz is not installed";
        if (!OnPath("tmux")) GTEST_SKIP() << "tmux is not installed";
        // pv is part of the host set-up (scripts/setup-host); without it the screen could
        // not be caught mid-transfer, which is a set-up fault, not a reason to pass.
        ASSERT_TRUE(OnPath("pv")) << "pv is missing: run scripts/setup-host";

        const std::string tag = std::to_string(getpid()) + "_" + std::to_string(std::random_device{}());
        dir_ = fs::temp_directory_path() / ("qmx_screen_" + tag);
        fs::create_directories(dir_ / "ours");
        fs::create_directories(dir_ / "peer");
        socket_ = "qmxscreen_" + tag;

        // A private server that reads no configuration, in UTF-8 whatever the caller's
        // locale, detached: no terminal and no standard input are needed.
        const std::string probe = Tmux("new-session -d -s probe -x 80 -y 25 'sleep 30'");
        if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "tmux cannot start a server here";
        std::system(Tmux("kill-session -t probe").c_str());
    }

    void TearDown() override {
        if (!socket_.empty()) std::system(Tmux("kill-server").c_str());
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    std::string Tmux(const std::string& arguments) const {
        return "env -u TMUX LANG=C.UTF-8 LC_ALL=C.UTF-8 tmux -u -f /dev/null -L " + socket_ + " " +
               arguments + " </dev/null >/dev/null 2>&1";
    }

    // Starts qmx in a pane: the script records the terminal settings before and after and
    // the exit code, then keeps the pane open so its last screen can be read.
    // `peer` empty: the line is the pane's own terminal (standard input and output).
    // `waitForGo`: qmx starts once the file "go" exists (after a recorder is attached).
    // `peerSpeaks`: the peer's standard error is the pane's terminal, as it is for a user.
    void StartInPane(const std::vector<std::string>& keywords, const std::string& peer,
                     bool waitForGo = false, bool peerSpeaks = false) {
        std::string qmx = (peer.empty() ? std::string("env -u QMX_COM1")
                                        : "QMX_COM1=" + Quote("exec:cd " + Quote((dir_ / "peer").string()) +
                                                              " && " + peer + (peerSpeaks ? "" : " 2>/dev/null"))) +
                          " " + Quote(QMX_BINARY);
        for (const std::string& k : keywords) qmx += " " + Quote(k);
        std::ofstream script(dir_ / "pane.sh");
        script << "cd " << Quote((dir_ / "ours").string()) << "\n"
               << "stty -g >../stty.before\n";
        if (waitForGo) script << "while [ ! -e ../go ]; do sleep 0.05; done\n";
        // In the background of a shell without job control qmx stays in the terminal's
        // foreground group (it keeps its keyboard); its pid lets a test signal it.
        script << qmx << " </dev/tty &\n"
               << "echo $! >../pid.tmp && mv ../pid.tmp ../pid\n"
               << "wait $!\n"
               << "rc=$?\n"
               // Each result appears whole (written aside, then renamed), the exit code last.
               << "stty -g >../stty.tmp && mv ../stty.tmp ../stty.after\n"
               << "echo $rc >../rc.tmp && mv ../rc.tmp ../rc\n"
               << "exec sleep 600\n";
        script.close();
        const std::string command =
            "new-session -d -s run -x 80 -y 25 " +
            Quote("env TERM=screen LANG=C.UTF-8 LC_ALL=C.UTF-8 bash " + (dir_ / "pane.sh").string());
        ASSERT_EQ(std::system(Tmux(command).c_str()), 0);
    }

    // tmux with its own server and configuration, its output returned.
    std::string TmuxOutput(const std::string& arguments) const {
        return Output("env -u TMUX tmux -u -f /dev/null -L " + socket_ + " " + arguments + " 2>/dev/null");
    }

    // The cursor of the pane as "row column", counted from 1.
    std::string Cursor() const {
        std::istringstream in(TmuxOutput("display -p -t run '#{cursor_y} #{cursor_x}'"));
        int y = -1, x = -1;
        in >> y >> x;
        return std::to_string(y + 1) + " " + std::to_string(x + 1);
    }

    // The pid of the qmx the pane runs, once the pane has written it (0 if not in `seconds`).
    pid_t QmxPid(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(dir_ / "pid")) return static_cast<pid_t>(std::stol(Slurp(dir_ / "pid")));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 0;
    }

    std::string Capture() const {
        // -N keeps the trailing blanks the program wrote (row 1 padded to 12, row 5).
        const std::string command = "env -u TMUX tmux -u -f /dev/null -L " + socket_ +
                                    " capture-pane -p -N -t run 2>/dev/null";
        return Output(command);
    }

    // Polls the pane until `ready` holds for a capture, for at most `seconds`.
    std::string WaitForPane(const std::function<bool(const StatusRows&)>& ready, int seconds) {
        std::string pane;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pane = Capture();
            if (ready(StatusRows(pane))) return pane;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pane;
    }

    // The exit code recorded by the pane, or -1 when the run has not ended within `seconds`.
    int WaitForExit(int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(dir_ / "rc")) return std::stoi(Slurp(dir_ / "rc"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

    void WriteSample(const fs::path& path, int size) {
        std::mt19937 random(12345);
        std::string data(static_cast<size_t>(size), '\0');
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(path, std::ios::binary) << data;
    }

    fs::path dir_;
    std::string socket_;
};

// What is out of place in a capture taken mid-transfer, one line per row; empty when every
// row is where it belongs.
std::vector<std::string> Misplaced(const StatusRows& s, const ScreenCase& c) {
    std::vector<std::string> wrong;
    const auto check = [&wrong](bool ok, const std::string& what) {
        if (!ok) wrong.push_back(what);
    };
    check(s.MidTransfer(), "rows 2 and 3 do not show a transfer in progress");
    check(s.rows[0] == "BIG.BIN     ", "row 1 is not the name padded to 12: '" + s.rows[0] + "'");
    check(s.size == kFileSize && s.transferred + s.remaining == kFileSize, "row 2: " + s.rows[1]);
    check(s.barWellFormed && s.dark + s.light == 49, "row 3 is not a bar of 49: " + s.rows[2]);
    // The dark part is the completed fraction of 49, from the same redraw as row 2.
    check(s.dark >= static_cast<size_t>(49 * s.transferred / kFileSize) && s.dark < 49,
          "row 3 does not show the fraction of row 2: " + s.rows[2]);
    check(s.rows[3].empty() || s.rows[3].rfind("Status: ", 0) == 0, "row 4: " + s.rows[3]);
    check(s.rows[4] == c.protocolRow, "row 5: '" + s.rows[4] + "'");
    const int totalBlocks = kFileSize / c.blockLength + 1;
    check(std::regex_match(s.rows[5], std::regex("^Block Guage: " + std::to_string(c.blockLength) + " / " +
                                                 std::to_string(totalBlocks) + R"( / \d+ / \d+$)")),
          "row 6: " + s.rows[5]);
    check(std::regex_match(s.rows[6], std::regex(R"(^Time Guage: \d\d:\d\d / \d\d:\d\d / \d\d:\d\d$)")),
          "row 7: " + s.rows[6]);
    for (size_t row = 7; row < s.rows.size(); ++row)
        check(s.rows[row].empty(), "row " + std::to_string(row + 1) + ": " + s.rows[row]);
    return wrong;
}

// Mid-transfer every row is where it belongs; Esc in the pane cancels the transfer, the
// program ends with 255 and leaves the terminal as it found it.
TEST_P(TerminalScreen, RowsMidTransferThenEscEndsWith255) {
    const ScreenCase& c = GetParam();
    const bool upload = c.keywords[0][0] == 'S';
    WriteSample(dir_ / (upload ? "ours" : "peer") / "BIG.BIN", kFileSize);
    StartInPane(c.keywords, c.peer);

    // Every redraw clears rows 1, 2, 6 and 7 and writes them again, each piece a write of
    // its own, so a capture can fall inside a redraw and see a row blank or rows of two
    // redraws: captures are taken until one shows a finished redraw. A row that is missing
    // or wrong stays so, and the last capture taken mid-transfer is judged.
    std::string judged;
    WaitForPane(
        [&](const StatusRows& s) {
            if (s.MidTransfer()) judged = Join(s.rows);
            return Misplaced(s, c).empty();
        },
        30);
    ASSERT_EQ(Join(Misplaced(StatusRows(judged), c)), "")
        << "no capture within 30 s showed every row in place; the last mid-transfer:\n" << judged;

    ASSERT_EQ(std::system(Tmux("send-keys -t run Escape").c_str()), 0);
    const int rc = WaitForExit(30);
    EXPECT_EQ(rc, 255) << Capture();
    EXPECT_EQ(Slurp(dir_ / "stty.after"), Slurp(dir_ / "stty.before")) << "terminal settings changed";
    EXPECT_FALSE(Slurp(dir_ / "stty.before").empty());
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, TerminalScreen, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.label; });

// A run to its end at full speed: the last screen shows the whole file moved, the bar full,
// the copy is exact, the exit code 0 and the terminal as it was.
TEST_F(TerminalScreen, CompletedUploadLeavesFullBarAndTerminalAsItWas) {
    constexpr int kSize = 300000;
    WriteSample(dir_ / "ours" / "BIG.BIN", kSize);
    StartInPane({"SZ", "FNM=BIG.BIN"}, "rz -q -y");
    ASSERT_EQ(WaitForExit(60), 0) << Capture();
    const std::string pane = Capture();
    const StatusRows s(pane);

    // Row 1 is not looked at: the last redraw comes after the file list has ended, when the
    // current name is empty again.
    EXPECT_EQ(s.rows[1], "Byte Guage: " + std::to_string(kSize) + " / " + std::to_string(kSize) + " / ");
    EXPECT_TRUE(s.barWellFormed) << pane;
    EXPECT_EQ(s.dark, 49u) << pane;
    EXPECT_EQ(s.rows[4], "Active Protocol: Zmodem Upload Crc32    ");
    EXPECT_EQ(Slurp(dir_ / "stty.after"), Slurp(dir_ / "stty.before"));
    // The program left the cursor below the display (row 9, column 1; tmux counts from 0),
    // where the pane's shell wrote nothing afterwards.
    EXPECT_EQ(Cursor(), "9 1");
    // rz writes an all-capitals name in small letters.
    EXPECT_EQ(Slurp(dir_ / "peer" / "big.bin"), Slurp(dir_ / "ours" / "BIG.BIN"));
}

// A resize mid-transfer: the whole display is sent again, cut at the pane's edge in a
// narrow pane (nothing wraps into the rows below), whole again when the pane is wide again.
TEST_F(TerminalScreen, ResizeMidTransferRedrawsAllSevenRows) {
    const ScreenCase& c = Cases()[0];
    WriteSample(dir_ / "ours" / "BIG.BIN", kFileSize);
    StartInPane(c.keywords, c.peer);
    std::string pane = WaitForPane([&](const StatusRows& s) { return Misplaced(s, c).empty(); }, 30);
    ASSERT_EQ(Join(Misplaced(StatusRows(pane), c)), "") << pane;

    ASSERT_EQ(std::system(Tmux("resize-window -t run -x 50 -y 25").c_str()), 0);
    // The narrow pane: each of the seven rows is the wide row's first 50 columns.
    const auto narrowInPlace = [](const StatusRows& s) {
        const auto starts = [](const std::string& row, const std::string& text) {
            return row.rfind(text, 0) == 0;
        };
        bool ok = starts(s.rows[0], "BIG.BIN") && starts(s.rows[1], "Byte Guage: 4000000 / ") &&
                  s.rows[2].rfind(std::string(12, ' ') + "\u2593", 0) == 0 &&
                  s.rows[4] == std::string("Active Protocol: Zmodem Upload Crc32    ") &&
                  starts(s.rows[5], "Block Guage: 1024 / 3907 / ") &&
                  starts(s.rows[6], "Time Guage: ");
        // The bar is cut: 38 of its 49 cells fit beside its 12 blanks.
        ok = ok && s.dark + s.light == 38;
        for (size_t row = 7; row < s.rows.size(); ++row) ok = ok && s.rows[row].empty();
        return ok;
    };
    pane = WaitForPane(narrowInPlace, 30);
    EXPECT_TRUE(narrowInPlace(StatusRows(pane))) << pane;

    ASSERT_EQ(std::system(Tmux("resize-window -t run -x 80 -y 25").c_str()), 0);
    pane = WaitForPane([&](const StatusRows& s) { return Misplaced(s, c).empty(); }, 30);
    EXPECT_EQ(Join(Misplaced(StatusRows(pane), c)), "") << pane;

    ASSERT_EQ(std::system(Tmux("send-keys -t run Escape").c_str()), 0);
    EXPECT_EQ(WaitForExit(30), 255);
}

// SIGTERM mid-file ends the run as Esc does: the receive is cancelled, the log has the
// aborted line, the partial YMODEM file is deleted, and the cursor is left below the display
// (the shell's next line lands on row 9); the program ends by the signal.
TEST_F(TerminalScreen, SigtermLeavesTheCursorBelowTheDisplayAndLogsTheAbort) {
    WriteSample(dir_ / "peer" / "BIG.BIN", kFileSize);
    StartInPane({"RY", "FLN=LOG.TXT", "SI=5"}, "sb -q BIG.BIN | pv -q -L 200k");
    const std::string pane = WaitForPane([](const StatusRows& s) { return s.MidTransfer(); }, 30);
    ASSERT_TRUE(StatusRows(pane).MidTransfer()) << pane;
    ASSERT_TRUE(fs::exists(dir_ / "ours" / "BIG.BIN"));
    const pid_t pid = QmxPid(10);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(30), 128 + SIGTERM) << Capture();
    EXPECT_EQ(Slurp(dir_ / "ours" / "LOG.TXT"), "Ymodem receive aborted BIG.BIN\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "ours" / "BIG.BIN"));
    EXPECT_EQ(Cursor(), "9 1") << Capture();
    EXPECT_EQ(Slurp(dir_ / "stty.after"), Slurp(dir_ / "stty.before"));
}

// A peer command that cannot start: its shell's words and "No Carrier...." stay on the screen
// below the display after the final redraw, and the cursor is below them.
TEST_F(TerminalScreen, PeerWordsAndNoCarrierStayVisible) {
    WriteSample(dir_ / "ours" / "SMALL.BIN", 1000);
    // The shell stays a second after its words, so that the carrier goes during the transfer
    // and not before its start (which gives the "No Carrier ..." error screen instead).
    StartInPane({"SZ", "FNM=SMALL.BIN"}, "qmxnosuchcommand; exec sleep 1", false, true);
    EXPECT_EQ(WaitForExit(30), 0) << Capture();
    const StatusRows s(Capture());
    EXPECT_EQ(s.rows[3], "Status: Cancel requested");
    EXPECT_EQ(s.rows[7], "No Carrier....");
    EXPECT_NE(s.rows[8].find("qmxnosuchcommand"), std::string::npos) << Join(s.rows);
    EXPECT_EQ(Cursor(), "10 1");
}

// The line is the console's own terminal (qmx run from a shell with no QMX_COM1): what
// reaches that terminal, recorded by tmux from the pane's output, is the protocol's bytes and
// nothing of the screen, from the first byte on.
TEST_F(TerminalScreen, LineOnTheConsolesTerminalGetsNoScreenBytes) {
    WriteSample(dir_ / "ours" / "SMALL.BIN", 1000);
    StartInPane({"SZ", "FNM=SMALL.BIN"}, "", true);
    const fs::path record = dir_ / "record";
    ASSERT_EQ(std::system(Tmux("pipe-pane -o -t run " + Quote("cat >>" + Quote(record.string()))).c_str()), 0);
    std::ofstream(dir_ / "go").put('\n');
    // The sender's first header, then nothing to answer it: Ctrl-X five times (the line's
    // cancel) ends it.
    std::string recorded;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        recorded = fs::exists(record) ? Slurp(record) : "";
        if (recorded.find("rz\r**\x18" "B00") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(std::system(Tmux("send-keys -t run C-x C-x C-x C-x C-x C-x C-x C-x").c_str()), 0);
    EXPECT_EQ(WaitForExit(60), 0) << Capture();
    recorded = Slurp(record);
    // pipe-pane also records what the pane's script wrote before qmx; qmx's part starts at
    // its first byte, "rz\r" and a ZRQINIT header.
    const size_t start = recorded.find("rz\r**\x18" "B00");
    ASSERT_NE(start, std::string::npos) << recorded;
    EXPECT_EQ(recorded.find('\x1b'), std::string::npos) << "screen bytes on the line: " << recorded;
}

}  // namespace
