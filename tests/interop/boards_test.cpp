// Each board's guide line, run as that board runs it (its channel, its substitutions, its
// DSZLOG), against lrzsz as the caller, with the result read by that board's own rules: in
// every case the board must conclude what really happened to the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/board_session.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qmx::test::BoardSession;
using qmx::test::ConsolePhraseIn;
using qmx::test::SessionChannel;
using qmx::test::SessionEnd;
using qmx::test::TempDir;

constexpr int kSocketDescriptor = 5;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string BaseName(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::vector<std::string> LogLines(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// ---------------------------------------------------------------------------------------
// The boards' own rules, as their sources state them.

enum class Direction { kDownload, kUpload };  // the caller's view

// What the board concludes: the files it credits as moved.
using Credited = std::set<std::string>;  // lower-case base names

// Synchronet: the last word is a serial number; after code, bytes, rate, "bps", cps,
// "cps", errors, "errors", flows and block size the rest is the name, compared by its
// base name; code E, L or s, or a byte count of 0, is a failed file.
Credited SynchronetReads(const std::vector<std::string>& lines, Direction) {
    Credited credited;
    for (const std::string& line : lines) {
        std::vector<std::string> w = Words(line);
        if (w.size() < 12) continue;
        w.pop_back();  // serial
        std::string name;
        for (size_t i = 10; i < w.size(); ++i) name += (i > 10 ? " " : "") + w[i];
        const char code = w[0][0];
        const bool failed = code == 'E' || code == 'L' || code == 's' || std::stoll(w[1]) == 0;
        if (!failed) credited.insert(Lower(BaseName(name)));
    }
    return credited;
}

// WWIV: blanks and tabs split the line; word 4 is the cps, word 10 the name; the first
// letter says uploaded (Z r R B H), downloaded (z s S b h Q) or error (E e L l U).
Credited WwivReads(const std::vector<std::string>& lines, Direction direction) {
    Credited credited;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = Words(line);
        if (w.size() < 11) continue;
        const std::string up = "ZrRBH", down = "zsSbhQ";
        const char code = w[0][0];
        // The cps word must be the number it stands for, however fast the line.
        EXPECT_TRUE(std::all_of(w[4].begin(), w[4].end(), ::isdigit)) << line;
        const bool counted = direction == Direction::kUpload ? up.find(code) != std::string::npos
                                                             : down.find(code) != std::string::npos;
        if (counted) credited.insert(Lower(BaseName(w[10])));
    }
    return credited;
}

// ---------------------------------------------------------------------------------------
// The boards: how each runs the guide's line.

enum class Rules { kSynchronet, kWwiv, kExitCode };

struct Board {
    const char* name;
    const char* guide;
    SessionChannel channel;
    bool setsDszlog;
    Rules rules;
};

const Board kBoards[] = {
    {"Synchronet", "synchronet.md", SessionChannel::kSocketAsDescriptor, true, Rules::kSynchronet},
    {"WWIV", "wwiv.md", SessionChannel::kSocketAsDescriptor, true, Rules::kWwiv},
    {"ENiGMA", "enigma.md", SessionChannel::kPty, false, Rules::kExitCode},
    {"Mystic", "mystic.md", SessionChannel::kSocketOnStdio, false, Rules::kExitCode},
    {"ViSiON3", "vision3.md", SessionChannel::kPipesOnStdio, false, Rules::kExitCode},
    {"Talisman", "talisman.md", SessionChannel::kSocketAsDescriptor, false, Rules::kExitCode},
};

// The guide's lines by name ("download", "batch upload", ...), each as its words; for
// ENiGMA the send and receive command and argument arrays of its configuration.
std::map<std::string, std::vector<std::string>> GuideLines(const std::string& guide) {
    std::ifstream in(std::string(QMX_SOURCE_DIR) + "/docs/guides/" + guide);
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, std::string> enigma;
    const std::regex keyed(
        "^(download|batch download|upload|batch upload|download, telnet):\\s+(.+)$");
    const std::regex config("^\\s*(sendCmd|sendArgs|recvCmd|recvArgs):\\s*(.+)$");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, keyed) && !lines.count(m[1])) lines[m[1]] = Words(m[2]);
        if (std::regex_match(line, m, config)) enigma[m[1]] = m[2];
    }
    if (!enigma.empty()) {
        auto args = [&](const std::string& key) {
            std::vector<std::string> words;
            const std::regex quoted("\"([^\"]*)\"");
            const std::string& text = enigma[key];
            for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted);
                 it != std::sregex_iterator(); ++it)
                words.push_back((*it)[1]);
            return words;
        };
        std::vector<std::string> send{enigma["sendCmd"]}, recv{enigma["recvCmd"]};
        for (const std::string& a : args("sendArgs")) send.push_back(a);
        for (const std::string& a : args("recvArgs")) recv.push_back(a);
        lines["download"] = lines["batch download"] = send;
        lines["upload"] = lines["batch upload"] = recv;
    }
    return lines;
}

// What a board puts for its specifiers.
struct Substitution {
    std::vector<std::string> files;  // to send, full paths
    std::string listFile;            // the same, one a line
    std::string uploadDir;
    std::string logDir;  // stands for the example log directory of a guide
};

std::vector<std::string> Substitute(const std::vector<std::string>& words,
                                    const Substitution& sub) {
    const std::string socket = std::to_string(kSocketDescriptor);
    const std::string fileOrList = sub.files.size() == 1 ? sub.files[0] : sub.listFile;
    const std::vector<std::pair<std::string, std::string>> single = {
        {"%h", socket}, {"%H", socket}, {"*S", socket}, {"%p", "RLogin"}, {"*N", "1"},
        {"%f", fileOrList}, {"%s", sub.listFile}, {"%g", sub.uploadDir}, {"%3", fileOrList},
        {"%1", fileOrList}, {"*F", fileOrList}, {"{uploadDir}", sub.uploadDir},
        {"{dir}", sub.uploadDir}, {"/srv/talisman/logs", sub.logDir},
    };
    std::vector<std::string> out;
    for (std::string w : words) {
        if (w == "{filePaths}" || w == "{files}") {
            out.insert(out.end(), sub.files.begin(), sub.files.end());
            continue;
        }
        for (const auto& [from, to] : single) {
            for (size_t at; (at = w.find(from)) != std::string::npos;) w.replace(at, from.size(), to);
        }
        out.push_back(w);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The cases.

struct Case {
    const char* name;
    Direction direction;
    bool batch;
    std::vector<std::pair<std::string, size_t>> files;  // name, size; size 0: a directory
    std::string callerHas;  // a name the caller already holds (lrzsz's rz then skips it)
    size_t hangUpAfterBytes;
    size_t arrive;        // how many files the case is to bring through whole
    bool ymodem = false;  // the guide's line with SY/RY for SZ/RZ, as it says
    bool telnet = false;  // the guide's telnet line, to a caller speaking telnet
};

const Case kCases[] = {
    {"good upload", Direction::kUpload, false, {{"UP.BIN", 120000}}, "", 0, 1},
    {"good download", Direction::kDownload, false, {{"GAME.ZIP", 150000}}, "", 0, 1},
    {"batch with one failed file", Direction::kDownload, true,
     {{"A.BIN", 40000}, {"BDIR", 0}, {"C.BIN", 30000}}, "", 0, 1},
    {"lost carrier", Direction::kDownload, false, {{"LONG.BIN", 3000000}}, "", 300000, 0},
    {"skipped existing file", Direction::kDownload, false, {{"HAVE.ZIP", 50000}}, "have.zip", 0, 0},
    {"a 30 MB file", Direction::kDownload, false, {{"BIG.BIN", 30000000}}, "", 0, 1},
    {"a LAN-speed transfer", Direction::kUpload, true, {{"LAN1.BIN", 6000000}, {"LAN2.BIN", 2000000}}, "", 0, 2},
    {"good download, YMODEM", Direction::kDownload, false, {{"NEWS.TXT", 20000}}, "", 0, 1, true},
    // YMODEM carries FFh raw in its blocks (ZMODEM escapes it), and telnet doubles it.
    {"good download, telnet, YMODEM", Direction::kDownload, false, {{"TEL.BIN", 50000}}, "", 0,
     1, true, true},
};

std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string b(n, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Boards : public ::testing::TestWithParam<Board> {};

TEST_P(Boards, ConcludeWhatHappened) {
    if (std::system("command -v sz >/dev/null && command -v rz >/dev/null") != 0)
        GTEST_SKIP() << "lrzsz is not installed";
    const Board& board = GetParam();
    const auto guide = GuideLines(board.guide);
    for (const char* key : {"download", "batch download", "upload", "batch upload"})
        ASSERT_EQ(guide.count(key), 1u) << board.guide << " has no " << key << " line";

    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(board.name) + ": " + c.name);
        TempDir dir("qmx_board");
        const fs::path files = dir / "files", up = dir / "up", caller = dir / "caller";
        for (const fs::path& d : {files, up, caller}) fs::create_directories(d);

        // The originals, on the board's side for a download, the caller's for an upload.
        const fs::path& origin = c.direction == Direction::kDownload ? files : caller;
        std::map<std::string, std::string> original;
        uint32_t seed = 1;
        for (const auto& [name, size] : c.files) {
            if (size == 0) {
                fs::create_directories(origin / name);
                continue;
            }
            original[name] = Bytes(size, seed++);
            std::ofstream(origin / name, std::ios::binary) << original[name];
        }
        if (!c.callerHas.empty()) std::ofstream(caller / c.callerHas) << "the caller's own";

        Substitution sub;
        for (const auto& [name, size] : c.files) sub.files.push_back((files / name).string());
        sub.listFile = (dir / "batch.lst").string();
        {
            std::ofstream list(sub.listFile);
            for (const std::string& f : sub.files) list << f << "\n";
        }
        sub.uploadDir = up.string();
        sub.logDir = (dir / "node").string();
        const std::string key = std::string(c.batch ? "batch " : "") +
                                (c.direction == Direction::kDownload ? "download" : "upload") +
                                (c.telnet ? ", telnet" : "");
        // Only a guide that gives a telnet line of its own is run over telnet.
        if (c.telnet && !guide.count(key)) continue;
        std::vector<std::string> argv = Substitute(guide.at(key), sub);
        ASSERT_EQ(argv[0], "/usr/bin/qmx");
        argv[0] = QMX_BINARY;
        if (c.ymodem) {
            for (std::string& w : argv) {
                if (w == "SZ") w = "SY";
                if (w == "RZ") w = "RY";
            }
        }

        BoardSession session;
        session.channel = board.channel;
        session.descriptor = kSocketDescriptor;
        session.program = argv;
        session.programDir = up.string();  // boards start a receive in the upload directory
        session.peerDir = caller.string();
        session.hangUpAfterBytes = c.hangUpAfterBytes;
        session.telnetCaller = c.telnet;
        const fs::path log = dir / "node" / "dsz.log";
        fs::create_directories(log.parent_path());
        if (board.setsDszlog) session.env.push_back("DSZLOG=" + log.string());
        std::string names;
        for (const auto& [name, size] : c.files) names += " " + name;
        if (c.direction == Direction::kDownload) {
            session.peer = c.ymodem ? "rb -q" : "rz -q";
        } else {
            session.peer = (c.ymodem ? "sb -q" : "sz -q") + names;
        }
        const SessionEnd end = session.Run();
        ASSERT_FALSE(end.timedOut) << end.stderrText;
        EXPECT_EQ(ConsolePhraseIn(end.wire), "");

        // What happened: the files that arrived whole.
        const fs::path& destination = c.direction == Direction::kDownload ? caller : up;
        Credited happened;
        for (const auto& [name, bytes] : original) {
            // rz writes an all upper-case name in lower case.
            const fs::path got = fs::exists(destination / name) ? destination / name
                                                                : destination / Lower(name);
            if (fs::exists(got) && ReadAll(got) == bytes) happened.insert(Lower(name));
        }

        // The case did what it is for (a good transfer went, a cut one did not).
        EXPECT_EQ(happened.size(), c.arrive)
            << "exit " << end.exitCode << " signal " << end.signal << " peer " << end.peerStatus
            << "\n" << end.stderrText << ReadAll(caller / ".peer_stderr");
        const bool allWent = happened.size() == c.files.size();
        // The exit code tells it for every board: 0 only when every file went.
        EXPECT_EQ(end.exitCode == 0, allWent) << "exit " << end.exitCode << "\n"
                                               << end.stderrText;
        Credited concluded;
        switch (board.rules) {
            case Rules::kSynchronet: concluded = SynchronetReads(LogLines(log), c.direction); break;
            case Rules::kWwiv: concluded = WwivReads(LogLines(log), c.direction); break;
            case Rules::kExitCode:
                // A non-zero exit is "the transfer failed", one answer for all its files: right
                // when not all of them went (checked above).
                if (end.exitCode != 0) continue;
                // Exit 0: every queued file sent, or what the upload directory holds received.
                if (c.direction == Direction::kDownload) {
                    for (const auto& [name, size] : c.files) concluded.insert(Lower(name));
                } else {
                    for (const auto& entry : fs::directory_iterator(up))
                        concluded.insert(Lower(entry.path().filename().string()));
                }
                break;
        }
        EXPECT_EQ(concluded, happened) << "exit " << end.exitCode << "\n"
                                       << ReadAll(log) << end.stderrText;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBoard, Boards, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
