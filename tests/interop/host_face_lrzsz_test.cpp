// The sz/rz face run as a program, with lrzsz's command lines, against lrzsz itself (run as a
// black-box peer) both ways and against itself: each row is a sender's and a receiver's
// command line joined back to back by pipes, the files each side starts with, and what the
// receiving directory must hold afterwards, with both exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

bool HaveLrzsz() { return std::system("command -v sz >/dev/null && command -v rb >/dev/null") == 0; }

struct Ended {
    int sender = -1;
    int receiver = -1;
};

pid_t Start(const fs::path& dir, const std::string& command, int in, int out, int err) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 256; ++fd) close(fd);
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

int ExitOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Runs the two command lines, each in its directory, the sender's output the receiver's
// input and back; their standard error goes to send.err and receive.err in `logs`. `watch`
// is asked now and then while both run, and a true answer kills the receiver with SIGKILL
// (the crash a resume starts from). A pair still running after two minutes is killed, so a
// hang fails the row instead of the whole run.
Ended RunPair(const fs::path& sendDir, const std::string& sender, const fs::path& receiveDir,
              const std::string& receiver, const fs::path& logs,
              const std::function<bool()>& watch = nullptr) {
    int toReceiver[2], toSender[2];
    if (pipe(toReceiver) != 0 || pipe(toSender) != 0) return {};
    const int sendErr = open((logs / "send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int receiveErr = open((logs / "receive.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t s = Start(sendDir, sender, toSender[0], toReceiver[1], sendErr);
    // exec: the kill must reach the receiver itself, not a shell waiting for it.
    const pid_t r = Start(receiveDir, "exec " + receiver, toReceiver[0], toSender[1], receiveErr);
    for (int fd : {toReceiver[0], toReceiver[1], toSender[0], toSender[1], sendErr, receiveErr})
        close(fd);
    Ended ended;
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool killed = false;
    while (ended.sender < 0 || ended.receiver < 0) {
        if (ended.sender < 0 && waitpid(s, &status, WNOHANG) == s) ended.sender = ExitOf(status);
        if (ended.receiver < 0 && waitpid(r, &status, WNOHANG) == r) ended.receiver = ExitOf(status);
        if (!killed && ended.receiver < 0 && watch && watch()) {
            kill(r, SIGKILL);
            killed = true;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            if (ended.sender < 0) kill(s, SIGKILL);
            if (ended.receiver < 0) kill(r, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ended;
}

class FaceAgainstLrzsz : public ::testing::Test {
public:
    void SetUp() override {
        if (!HaveLrzsz()) GTEST_SKIP() << "lrzsz is not installed";
        if (std::system("command -v pv >/dev/null") != 0) GTEST_SKIP() << "pv is not installed";
        bin_ = tmp_.path() / "bin";
        fs::create_directories(bin_);
        for (const char* name : {"sz", "rz", "sb", "rb", "sx", "rx"})
            fs::create_symlink(QMX_BINARY, bin_ / name);
    }
    // "face:" before a command line runs it as the face; anything else is lrzsz's.
    std::string Line(const std::string& command) const {
        if (command.rfind("face:", 0) == 0) return bin_.string() + "/" + command.substr(5);
        return command;
    }

    test::TempDir tmp_{"qmx-face-"};
    fs::path bin_;
};

struct Row {
    const char* id;
    std::string sender;    // run in send/
    std::string receiver;  // run in receive/
    std::map<std::string, std::string> sendFiles;
    std::map<std::string, std::string> receiveFiles;  // there before the run
    std::map<std::string, std::string> expected;      // in receive/ afterwards ("" absent)
    int senderExit = 0;
    int receiverExit = 0;
};

const std::string kData = Random(70000, 7);
const std::string kSmall = Random(3000, 8);
// Long enough for the subpackets of -4 and -8 to grow all the way on a clean line.
const std::string kGrowth = Random(8u << 20, 12);

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The data lengths of a ZMODEM sender's subpackets that follow another subpacket (ZDLE and
// a frame end "h" to "k"; each ZDLE pair is one byte, the 4 bytes after a frame end its
// CRC-32); the first after a header, which has the header in front, is left out.
std::vector<size_t> SubpacketLengths(const std::string& wire) {
    std::vector<size_t> lengths;
    long count = 0;
    bool afterSubpacket = false;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\x18' && i + 1 < wire.size()) {
            const char next = wire[++i];
            if (next >= 'h' && next <= 'k') {
                if (afterSubpacket && count > 0) lengths.push_back(static_cast<size_t>(count));
                afterSubpacket = next == 'i' || next == 'j';
                count = -4;
                continue;
            }
        }
        ++count;
    }
    return lengths;
}

// The rows that hold for every pairing: run face->lrzsz, lrzsz->face and face->face.
std::vector<Row> BothWaysRows() {
    const std::string unix_text = "line one\nline two\n";
    return {
        {"zmodem batch", "sz -q a.bin 'B name.TXT'", "rz -q", {{"a.bin", kData}, {"B name.TXT", kSmall}},
         {}, {{"a.bin", kData}, {"B name.TXT", kSmall}}},
        {"zmodem empty file", "sz -q empty", "rz -q", {{"empty", ""}}, {}, {{"empty", ""}}},
        // "\" and ":" are bytes of a host name: no directory "a", no drive "c:".
        {"names keep \\ and :", "sz -q 'a\\b:c' 'c:x'", "rz -q", {{"a\\b:c", kSmall}, {"c:x", kData}},
         {}, {{"a\\b:c", kSmall}, {"c:x", kData}, {"b:c", ""}, {"x", ""}}},
        {"ymodem names keep \\ and :", "sb -q 'a\\b:c' 'c:x'", "rb -q",
         {{"a\\b:c", kSmall}, {"c:x", kData}}, {}, {{"a\\b:c", kSmall}, {"c:x", kData}, {"x", ""}}},
        {"binary", "sz -b -q a.bin", "rz -b -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"escape all", "sz -e -q a.bin", "rz -e -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"8k", "sz -8 -q a.bin", "rz -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"start 8k", "sz --start-8k -q a.bin", "rz -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"crc16", "sz -o -q a.bin", "rz -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"tuning accepted", "sz -q -l 1024 -L 512 -w 4096 -B 8192 -T -t 100 a.bin",
         "rz -q -B 65536 -t 100 -O -w 4096", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"overwrite", "sz -q -y a.bin", "rz -q -y", {{"a.bin", kData}}, {{"a.bin", "old"}},
         {{"a.bin", kData}}},
        {"protect by default", "sz -q a.bin", "rz -q", {{"a.bin", kData}}, {{"a.bin", "old"}},
         {{"a.bin", "old"}}},
        {"protect asked", "sz -q -p a.bin", "rz -q -p", {{"a.bin", kData}}, {{"a.bin", "old"}},
         {{"a.bin", "old"}}},
        {"receiver appends", "sz -q a.bin", "rz -q -+", {{"a.bin", "BBB"}}, {{"a.bin", "AAA"}},
         {{"a.bin", "AAABBB"}}},
        {"receiver resumes", "sz -q -r a.bin", "rz -q -r", {{"a.bin", kData}},
         {{"a.bin", kData.substr(0, 30000)}}, {{"a.bin", kData}}},
        {"full path kept below", "sz -q -f sub/c.bin", "rz -q", {{"sub/c.bin", kSmall}}, {},
         {{"sub/c.bin", kSmall}}},
        {"verbose stays off the line", "sz -vv a.bin", "rz -v", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"ymodem batch", "sb -q a.bin 'B name.TXT'", "rb -q", {{"a.bin", kData}, {"B name.TXT", kSmall}},
         {}, {{"a.bin", kData}, {"B name.TXT", kSmall}}},
        {"ymodem 1k", "sb -k -q a.bin", "rb -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"ymodem empty", "sb -q empty", "rb -q", {{"empty", ""}}, {}, {{"empty", ""}}},
        {"sz --ymodem", "sz --ymodem -q a.bin", "rz --ymodem -q", {{"a.bin", kSmall}}, {},
         {{"a.bin", kSmall}}},
        {"xmodem crc 1k", "sx -k -q a.bin", "rx -c -q out.bin", {{"a.bin", std::string(2048, 'x')}},
         {}, {{"out.bin", std::string(2048, 'x')}}},
        {"ascii to unix", "sz -a -q t.txt", "rz -q", {{"t.txt", unix_text}}, {},
         {{"t.txt", unix_text}}},
        {"4k", "sz -4 -q a.bin", "rz -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        // lrzsz's sz takes --zmodem but not the -Z its page lists (its rz takes -Z).
        {"-O -k --zmodem on the sender", "sz -O -k --zmodem -q a.bin", "rz -Z -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"xmodem by option", "sz -X -q a.bin", "rz -X -q out.bin", {{"a.bin", std::string(1024, 'v')}},
         {}, {{"out.bin", std::string(1024, 'v')}}},
        {"delay startup", "sz --delay-startup 1 -q a.bin", "rz --delay-startup 1 -q",
         {{"a.bin", kSmall}}, {}, {{"a.bin", kSmall}}},
        {"receiver renames", "sz -q a.bin", "rz -q -E", {{"a.bin", kData}}, {{"a.bin", "old"}},
         {{"a.bin", "old"}, {"a.bin.0", kData}}},
        {"receiver -D keeps nothing", "sz -q a.bin", "rz -q -D", {{"a.bin", kData}}, {},
         {{"a.bin", ""}}},
        {"receiver o-sync", "sz -q a.bin", "rz -q --o-sync", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"restricted, keep-uppercase", "sz -q UP.TXT", "rz -q -R --keep-uppercase",
         {{"UP.TXT", kSmall}}, {}, {{"UP.TXT", kSmall}}},
        {"unrestricted full path", "sz -q -f sub/c.bin", "rz -q -U", {{"sub/c.bin", kSmall}}, {},
         {{"sub/c.bin", kSmall}}},
        // With -U the receiver lets the sender's rule for an existing file stand.
        {"sender -y, receiver -U", "sz -q -y a.bin", "rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "old"}}, {{"a.bin", kData}}},
        {"sender -+, receiver -U", "sz -q -+ a.bin", "rz -q -U", {{"a.bin", "BBB"}},
         {{"a.bin", "AAA"}}, {{"a.bin", "AAABBB"}}},
        {"sender -N, receiver -U: longer taken", "sz -q -N a.bin", "rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "short"}}, {{"a.bin", kData}}},
        {"sender -p, receiver -U", "sz -q -p a.bin", "rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "old"}}, {{"a.bin", "old"}}},
        {"sender -Y, receiver -U: absent skipped", "sz -q -Y a.bin", "rz -q -U", {{"a.bin", kData}},
         {}, {{"a.bin", ""}}},
        {"sender -r, receiver -U", "sz -q -r a.bin", "rz -q -U", {{"a.bin", kData}},
         {{"a.bin", kData.substr(0, 30000)}}, {{"a.bin", kData}}},
    };
}

void CheckRow(const Row& row, const std::string& receiver, const fs::path& receive, Ended ended,
              const fs::path& logs) {
    // lrzsz's rb writes one last ACK after the end of the batch and dies of SIGPIPE when
    // the sender has closed the pipe by then (as the timing falls): its files are whole.
    if (receiver.rfind("rb ", 0) == 0 && ended.receiver == 128 + SIGPIPE) ended.receiver = 0;
    // lrzsz's rz, cancelled, may still write its own answer once the sender is gone, and then
    // dies of SIGPIPE instead of its 128 (as the timing falls).
    if (row.receiverExit == 128 && receiver.rfind("rz ", 0) == 0 && ended.receiver == 128 + SIGPIPE)
        ended.receiver = 128;
    EXPECT_EQ(ended.sender, row.senderExit) << Slurp(logs / "send.err");
    EXPECT_EQ(ended.receiver, row.receiverExit) << Slurp(logs / "receive.err");
    for (const auto& [name, bytes] : row.expected) {
        SCOPED_TRACE(name);
        if (bytes.empty() && !fs::exists(receive / name)) continue;
        ASSERT_TRUE(fs::exists(receive / name)) << Slurp(logs / "receive.err");
        EXPECT_TRUE(Slurp(receive / name) == bytes)
            << "size " << fs::file_size(receive / name) << " expected " << bytes.size();
    }
}

// Runs every row in a directory of its own; returns each row's directory by its id.
std::map<std::string, fs::path> RunRows(const FaceAgainstLrzsz& t, const fs::path& root,
                                        const std::vector<Row>& rows,
                                        const std::string& senderPrefix,
                                        const std::string& receiverPrefix) {
    std::map<std::string, fs::path> dirs;
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + " [" + senderPrefix + row.sender + " | " +
                     receiverPrefix + row.receiver + "]");
        const fs::path dir = root / std::to_string(n++);
        dirs[row.id] = dir;
        fs::create_directories(dir / "send");
        fs::create_directories(dir / "receive");
        for (const auto& [name, bytes] : row.sendFiles) Put(dir / "send" / name, bytes);
        for (const auto& [name, bytes] : row.receiveFiles) Put(dir / "receive" / name, bytes);
        const Ended ended = RunPair(dir / "send", t.Line(senderPrefix + row.sender), dir / "receive",
                                    t.Line(receiverPrefix + row.receiver), dir);
        CheckRow(row, receiverPrefix + row.receiver, dir / "receive", ended, dir);
        if (std::string(row.id).rfind("verbose", 0) == 0 && senderPrefix == "face:") {
            EXPECT_NE(Slurp(dir / "send.err").find("a.bin: 70000/70000 100%"), std::string::npos)
                << Slurp(dir / "send.err");
        }
    }
    return dirs;
}

TEST_F(FaceAgainstLrzsz, FaceSendsToLrzsz) {
    auto rows = BothWaysRows();
    // lrzsz's rz in its restricted default keeps an existing file whatever the sender asks;
    // the receiver's own -+ and -r are what change it, as in the other pairings.
    RunRows(*this, tmp_.path() / "to-lrzsz", rows, "face:", "");
}

TEST_F(FaceAgainstLrzsz, LrzszSendsToFace) {
    RunRows(*this, tmp_.path() / "from-lrzsz", BothWaysRows(), "", "face:");
}

TEST_F(FaceAgainstLrzsz, FaceSendsToFace) {
    RunRows(*this, tmp_.path() / "face-face", BothWaysRows(), "face:", "face:");
}

// What only one pairing shows: the face's receiving rules against lrzsz's sender (which can
// offer any name), the options whose effect is on one side, and the exit codes.
TEST_F(FaceAgainstLrzsz, OneSidedRows) {
    const std::string dos_text = "line one\r\nline two\r\n\x1a\x1a";
    const std::vector<Row> rows = {
        {"restricted names refused", "sz -q -f ../up.bin /etc/hostname ok.bin", "face:rz -q",
         {{"../up.bin", kSmall}, {"ok.bin", kSmall}}, {},
         {{"ok.bin", kSmall}, {"up.bin", ""}, {"etc/hostname", ""}}},
        // YMODEM cannot skip a file: the refused one is taken into nothing and the batch
        // goes on with the next.
        {"ymodem restricted name refused, batch goes on", "sb -q -f ../up.bin /etc/hostname ok.bin",
         "face:rb -q", {{"../up.bin", kSmall}, {"ok.bin", kData}}, {},
         {{"ok.bin", kData}, {"up.bin", ""}, {"etc/hostname", ""}, {"hostname", ""}}},
        {"-U takes them, kept below", "sz -q -f ../up.bin", "face:rz -q -U",
         {{"../up.bin", kSmall}}, {}, {{"up.bin", kSmall}}},
        {"-RR: no subdirectory, no dot name", "sz -q -f sub/c.bin .dot ok.bin", "face:rz -q -RR",
         {{"sub/c.bin", kSmall}, {".dot", kSmall}, {"ok.bin", kSmall}}, {},
         {{"sub/c.bin", ""}, {"c.bin", ""}, {".dot", ""}, {"ok.bin", kSmall}}},
        {"rename", "sz -q a.bin", "face:rz -q -E", {{"a.bin", kData}}, {{"a.bin", "old"}},
         {{"a.bin", "old"}, {"a.bin.0", kData}}},
        {"sender asks rename", "face:sz -q -E a.bin", "face:rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "old"}}, {{"a.bin", "old"}, {"a.bin.0", kData}}},
        {"sender asks append", "face:sz -q -+ a.bin", "face:rz -q -U", {{"a.bin", "BBB"}},
         {{"a.bin", "AAA"}}, {{"a.bin", "AAABBB"}}},
        {"sender newer: older kept", "face:sz -q -n a.bin", "face:rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "newer"}}, {{"a.bin", "newer"}}},
        {"sender -N: longer taken", "face:sz -q -N a.bin", "face:rz -q -U", {{"a.bin", kData}},
         {{"a.bin", "short"}}, {{"a.bin", kData}}},
        {"sender -Y: absent skipped", "face:sz -q -Y a.bin", "face:rz -q -U", {{"a.bin", kData}}, {},
         {{"a.bin", ""}}},
        {"lrzsz ascii to face", "sz -a -q t.txt", "face:rz -q", {{"t.txt", "line one\nline two\n"}},
         {}, {{"t.txt", "line one\nline two\n"}}},
        {"face rz -a strips", "sz -q t.txt", "face:rz -a -q", {{"t.txt", dos_text}}, {},
         {{"t.txt", "line one\nline two\n"}}},
        {"rz -D keeps nothing", "sz -q a.bin", "face:rz -q -D", {{"a.bin", kData}}, {}, {{"a.bin", ""}}},
        {"rz options taken", "sz -q a.bin",
         "face:rz -q --o-sync -C --keep-uppercase -R -T -8 --delay-startup 1 --syslog",
         {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"sb -a sends CR LF", "face:sb -a -q t.txt", "rb -q", {{"t.txt", "line one\nline two\n"}}, {},
         {{"t.txt", "line one\r\nline two\r\n"}}},
        {"sz -u unlinks", "face:sz -q -u a.bin", "rz -q", {{"a.bin", kSmall}}, {}, {{"a.bin", kSmall}}},
        {"sz -4 and -k", "face:sz -q -4 -k a.bin", "rz -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"rb from lrzsz sb -k", "sb -k -q a.bin", "face:rb -q", {{"a.bin", kData}}, {}, {{"a.bin", kData}}},
        {"rx checksum from lrzsz sx", "sx -q a.bin", "face:rx -q out.bin",
         {{"a.bin", std::string(1280, 'y')}}, {}, {{"out.bin", std::string(1280, 'y')}}},
        {"sx to lrzsz rx", "face:sx -q a.bin", "rx -q out.bin", {{"a.bin", std::string(1280, 'z')}},
         {}, {{"out.bin", std::string(1280, 'z')}}},
        // Exit codes as lrzsz's (measured against it): no file that can be read cancels the
        // session, 128 on both sides; one that cannot among others is said and fails the
        // sender alone (1); a cancel from the other side is 128.
        {"sz nothing to send: cancelled", "face:sz -q none.bin", "face:rz -q", {}, {}, {{"none.bin", ""}},
         128, 128},
        {"sz nothing to send, lrzsz rz", "face:sz -q none.bin", "rz -q", {}, {}, {{"none.bin", ""}},
         128, 128},
        {"sz one missing among others", "face:sz -q none.bin a.bin", "rz -q", {{"a.bin", kSmall}}, {},
         {{"a.bin", kSmall}}, 1, 0},
        {"rz cancelled by the sender", "printf '\\030\\030\\030\\030\\030\\030\\030\\030\\030\\030'; sleep 1",
         "face:rz -q", {}, {}, {}, 0, 128},
        // The sender that sends nothing leaves the receiver without a session: 128, as lrzsz's.
        {"remote command never sent", "face:sz -c 'touch ../receive/ran'", "face:rz -q -C", {}, {},
         {{"ran", ""}}, 1, 128},
        {"unknown option", "face:sz --bogus a.bin", "face:rz -Q", {{"a.bin", kSmall}}, {},
         {{"a.bin", ""}}, 2, 2},
        {"help and version", "face:sz --help >/dev/null", "face:rz --version >/dev/null", {}, {}, {}, 0, 0},
        {"bundles as boards write them", "face:sz -q8OT a.bin", "face:rz -bCErRZq", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"xmodem by option", "face:sz --xmodem -q a.bin", "face:rz -X -c -q out.bin",
         {{"a.bin", std::string(1024, 'w')}}, {}, {{"out.bin", std::string(1024, 'w')}}},
        {"stop-at closer than ten seconds", "true", "face:rz -q --stop-at +9", {}, {}, {}, 0, 2},
        {"timesync said, transfer goes on", "face:sz -q a.bin", "face:rz -q -S", {{"a.bin", kSmall}},
         {}, {{"a.bin", kSmall}}},
        {"immediate command never sent", "face:sz -i 'touch ../receive/ran'", "face:rz -q", {}, {},
         {{"ran", ""}}, 1, 128},
        {"frame length", "face:sz -q -l 4096 a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"window", "face:sz -q -w 16384 a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"no frame length", "face:sz -q a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"turbo", "face:sz -q -T a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"try 8k grows", "face:sz -q -8 g.bin | tee ../wire.bin", "rz -q", {{"g.bin", kGrowth}}, {},
         {{"g.bin", kGrowth}}},
        {"try 4k grows", "face:sz -q -4 g.bin | tee ../wire.bin", "rz -q", {{"g.bin", kGrowth}}, {},
         {{"g.bin", kGrowth}}},
        {"start 8k", "face:sz -q --start-8k a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"packet length", "face:sz -q -L 512 a.bin | tee ../wire.bin", "rz -q", {{"a.bin", kData}}, {},
         {{"a.bin", kData}}},
        {"tcp said unsupported", "face:sz --tcp a.bin", "face:rz --tcp-server", {{"a.bin", kSmall}}, {},
         {}, 1, 1},
    };
    const auto dir = RunRows(*this, tmp_.path() / "one-sided", rows, "", "");
    // The sender's -u removed what went through; the refusals were said on standard error.
    EXPECT_FALSE(fs::exists(dir.at("sz -u unlinks") / "send" / "a.bin"));
    const std::string refusals = Slurp(dir.at("restricted names refused") / "receive.err");
    EXPECT_NE(refusals.find("refused ../up.bin"), std::string::npos) << refusals;
    EXPECT_NE(refusals.find("refused /etc/hostname"), std::string::npos) << refusals;
    const std::string ymodemRefusals =
        Slurp(dir.at("ymodem restricted name refused, batch goes on") / "receive.err");
    EXPECT_NE(ymodemRefusals.find("refused ../up.bin"), std::string::npos) << ymodemRefusals;
    EXPECT_NE(Slurp(dir.at("tcp said unsupported") / "send.err").find("--tcp is not supported"),
              std::string::npos);
    EXPECT_NE(Slurp(dir.at("timesync said, transfer goes on") / "receive.err")
                  .find("timesync is not supported"),
              std::string::npos);
    // -l: the sender waits for an acknowledgement (a ZCRCW subpacket end, ZDLE "k") after
    // each 4096 bytes of the 70000; -w 16384 asks for one on the way (ZCRCQ, ZDLE "j")
    // every 4096 bytes and never stops to wait, as lrzsz's -w does; without them only the
    // file's header waits.
    auto ends = [&](const char* row, const char* end) {
        return Count(Slurp(dir.at(row) / "wire.bin"), std::string("\x18") + end);
    };
    EXPECT_GE(ends("frame length", "k"), 17u);
    EXPECT_GE(ends("window", "j"), 16u);
    EXPECT_LE(ends("window", "k"), 1u);
    EXPECT_LE(ends("no frame length", "k"), 1u);
    EXPECT_EQ(ends("no frame length", "j"), 0u);
    EXPECT_NE(Slurp(dir.at("unknown option") / "send.err").find("sz: unrecognized option '--bogus'"),
              std::string::npos);
    EXPECT_NE(Slurp(dir.at("sz one missing among others") / "send.err")
                  .find("sz: Cannot send none.bin: there is no such file."),
              std::string::npos);

    // -T: DLE and 90h go plain (ZDLE "P" and ZDLE D0h are their escapes), as lrzsz's -T
    // sends them; without it both are escaped.
    const std::string plain = Slurp(dir.at("no frame length") / "wire.bin");
    const std::string turbo = Slurp(dir.at("turbo") / "wire.bin");
    EXPECT_GT(Count(plain, "\x18P") + Count(plain, "\x18\xd0"), 100u);
    EXPECT_EQ(Count(turbo, "\x18P") + Count(turbo, "\x18\xd0"), 0u);
    EXPECT_LT(turbo.size(), plain.size());

    // -8 and -4 start at 1 KiB and grow to 8 and 4 KiB (never past 4 with -4); --start-8k
    // starts at 8 KiB; -L 512 keeps them at 512; without them the subpackets stay at 1 KiB.
    struct Growth {
        const char* row;
        size_t first, largest;
    };
    for (const Growth g : {Growth{"try 8k grows", 1024, 8192}, Growth{"try 4k grows", 1024, 4096},
                           Growth{"start 8k", 8192, 8192}, Growth{"packet length", 512, 512},
                           Growth{"no frame length", 1024, 1024}}) {
        SCOPED_TRACE(g.row);
        const std::vector<size_t> lengths = SubpacketLengths(Slurp(dir.at(g.row) / "wire.bin"));
        ASSERT_GT(lengths.size(), 2u);
        EXPECT_EQ(lengths.front(), g.first);
        EXPECT_EQ(*std::max_element(lengths.begin(), lengths.end()), g.largest);
    }
}

// sz -w N: with no acknowledgement coming (a receiver that answers the offer and then says
// nothing), the sender stops once N bytes are out unacknowledged, and gives up after -t.
TEST_F(FaceAgainstLrzsz, WindowHoldsWithoutAcknowledgements) {
    const fs::path dir = tmp_.path() / "window";
    fs::create_directories(dir / "send");
    fs::create_directories(dir / "receive");
    Put(dir / "send" / "a.bin", kData);
    // ZRINIT (CANFDX, CANOVIO, CANFC32; no buffer limit), then ZRPOS 0 once the offer came.
    const std::string receiver =
        "sh -c '(printf \"**\\030B0100000023be50\\r\\n\\021\"; sleep 1; "
        "printf \"**\\030B0900000000a87c\\r\\n\\021\"; sleep 4) & exec cat > ../wire.bin'";
    const Ended ended = RunPair(dir / "send", Line("face:sz -q -w 4096 -t 20 a.bin"), dir / "receive",
                                receiver, dir);
    EXPECT_EQ(ended.sender, 128) << Slurp(dir / "send.err");
    const std::string wire = Slurp(dir / "wire.bin");
    // 4 KiB of data and its escapes, the offer and the headers: far from the 70000 bytes.
    EXPECT_GT(wire.size(), 4096u);
    EXPECT_LT(wire.size(), 8000u) << "the window did not hold";
}

// A receiver whose disk fills (a file-size limit; SIGXFSZ ignored, so the write comes up
// short) keeps a true prefix whatever -B holds back, and fails: mid-file as a full disk
// (the session cancelled), or, when the whole file was held, at its end with exit 1.
TEST_F(FaceAgainstLrzsz, BufferedReceiverOnAFullDiskKeepsATruePrefix) {
    const std::string data = Random(1'000'003, 21);
    struct Case {
        const char* buffer;
        int receiverExit;
        const char* said;
    };
    for (const Case c : {Case{"", 128, "the disk is full"}, Case{"-B 65536", 128, "the disk is full"},
                         Case{"-B auto", 1, "could not be written; the file is short"}}) {
        SCOPED_TRACE(c.buffer);
        const fs::path dir = tmp_.path() / (std::string("full") + c.buffer);
        fs::create_directories(dir / "send");
        fs::create_directories(dir / "receive");
        Put(dir / "send" / "a.bin", data);
        const std::string receiver = "sh -c 'trap \"\" XFSZ; ulimit -f 100; exec " +
                                     Line("face:rz -q ") + c.buffer + "'";
        const Ended ended =
            RunPair(dir / "send", Line("face:sz -q a.bin"), dir / "receive", receiver, dir);
        const std::string said = Slurp(dir / "receive.err");
        EXPECT_EQ(ended.receiver, c.receiverExit) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        const std::string kept = Slurp(dir / "receive" / "a.bin");
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LT(kept.size(), data.size());
        EXPECT_TRUE(kept == data.substr(0, kept.size())) << "not a prefix of the file";
    }
}

// --stop-at +N ends the session N seconds on (a receiver waiting for a sender that never
// speaks here) with lrzsz's exit code for a session that did not end as a batch.
TEST_F(FaceAgainstLrzsz, StopAtEndsTheSession) {
    const fs::path dir = tmp_.path() / "stop-at";
    fs::create_directories(dir / "send");
    fs::create_directories(dir / "receive");
    const auto start = std::chrono::steady_clock::now();
    const Ended ended = RunPair(dir / "send", "sleep 12", dir / "receive", Line("face:rz -q --stop-at +10"), dir);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ended.receiver, 128) << Slurp(dir / "receive.err");
    EXPECT_GE(seconds, 10);
    EXPECT_NE(Slurp(dir / "receive.err").find("stopped at the time --stop-at gave"), std::string::npos);
}

// A 5 GiB file (sparse: no room taken) is more than ZMODEM's 32-bit positions carry: the face
// refuses to send it, and refuses lrzsz's offer of it (lrzsz offers it with its true size),
// each before anything is written and with one line that says why.
TEST_F(FaceAgainstLrzsz, FilesAboveFourGibibytesAreRefusedWithTheirReason) {
    const struct {
        const char* sender;
        const char* receiver;
        int senderExit, receiverExit;
        const char* saidIn;  // the log that has the words
        const char* words;
    } cases[] = {
        // Nothing left to send: the session is cancelled (as lrzsz's with no file it can read).
        {"face:sz -q big.bin", "face:rz -q", 128, 128, "send.err",
         "sz: Cannot send big.bin: it is larger than 4294967295 bytes, the most a transfer can carry."},
        {"face:sb -q big.bin", "face:rb -q", 128, 128, "send.err",
         "sb: Cannot send big.bin: it is larger than 4294967295 bytes, the most a transfer can carry."},
        // ZMODEM skips the file; a skip fails nobody.
        {"sz -q big.bin", "face:rz -q", 0, 0, "receive.err",
         "Refused big.bin: the sender's file is larger than 4294967295 bytes, the most a "
         "transfer can carry."},
        // YMODEM cannot skip one: the batch ends.
        {"sb -q big.bin", "face:rb -q", 128, 128, "receive.err",
         "Refused big.bin: the sender's file is larger than 4294967295 bytes, the most a "
         "transfer can carry."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " | " + c.receiver);
        const fs::path dir = tmp_.path() / ("above-4g-" + std::to_string(n++));
        fs::create_directories(dir / "send");
        fs::create_directories(dir / "receive");
        Put(dir / "send" / "big.bin", "");
        fs::resize_file(dir / "send" / "big.bin", 5ULL << 30);
        const Ended ended = RunPair(dir / "send", Line(c.sender), dir / "receive", Line(c.receiver), dir);
        EXPECT_EQ(ended.sender, c.senderExit) << Slurp(dir / "send.err");
        EXPECT_EQ(ended.receiver, c.receiverExit) << Slurp(dir / "receive.err");
        EXPECT_TRUE(!fs::exists(dir / "receive" / "big.bin") ||
                    fs::file_size(dir / "receive" / "big.bin") == 0);
        EXPECT_NE(Slurp(dir / c.saidIn).find(c.words), std::string::npos) << Slurp(dir / c.saidIn);
    }
}

// A receiver killed with SIGKILL part-way leaves a partial file; the same command lines with
// -r finish it from where it stopped, both ways.
TEST_F(FaceAgainstLrzsz, ResumeAfterKill) {
    const std::string big = Random(8u << 20, 9);
    struct Case {
        const char* sender;
        const char* receiver;
    };
    for (const Case c : {Case{"sz -q -r big.bin", "face:rz -q -r"},
                         Case{"face:sz -q -r big.bin", "rz -q -r"}}) {
        SCOPED_TRACE(c.receiver);
        const fs::path dir = tmp_.path() / (std::string("resume-") + (c.receiver[0] == 'f' ? "face" : "lrzsz"));
        fs::create_directories(dir / "send");
        fs::create_directories(dir / "receive");
        Put(dir / "send" / "big.bin", big);
        const fs::path partial = dir / "receive" / "big.bin";
        // The first run's data goes through pv at 2 MB/s, so that the kill at 1 MiB comes
        // well before the end.
        const Ended first = RunPair(dir / "send", Line(c.sender) + " | pv -q -L 2m", dir / "receive",
                                    Line(c.receiver), dir,
                                    [&] {
                                        std::error_code ec;
                                        return fs::file_size(partial, ec) >= (1u << 20) && !ec;
                                    });
        // The first run's sender status is pv's; the second run's are the programs' own.
        EXPECT_EQ(first.receiver, 128 + SIGKILL);
        const uintmax_t kept = fs::file_size(partial);
        ASSERT_GT(kept, 0u);
        ASSERT_LT(kept, big.size());
        const Ended second = RunPair(dir / "send", Line(c.sender), dir / "receive", Line(c.receiver), dir);
        EXPECT_EQ(second.sender, 0) << Slurp(dir / "send.err");
        EXPECT_EQ(second.receiver, 0) << Slurp(dir / "receive.err");
        EXPECT_TRUE(Slurp(partial) == big);
    }
}

// A receiver whose standard error is its line, a terminal (as when rz runs in a login session
// with nothing redirected): its progress line would go into the data on the line, so none is
// drawn while the transfer runs.
TEST_F(FaceAgainstLrzsz, NoProgressOnTheLineWhenStandardErrorIsIt) {
    const fs::path dir = tmp_.path() / "pty";
    fs::create_directories(dir / "send");
    fs::create_directories(dir / "receive");
    const std::string data = Random(8u << 20, 11);
    Put(dir / "send" / "p.bin", data);
    int master = -1;
    const pid_t face = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(face, 0);
    if (face == 0) {
        if (chdir((dir / "receive").c_str()) != 0) _exit(126);
        const std::string rz = (bin_ / "rz").string();
        execl(rz.c_str(), "rz", "-vv", static_cast<char*>(nullptr));
        _exit(127);
    }
    int toPeer[2], fromPeer[2];
    ASSERT_EQ(pipe(toPeer), 0);
    ASSERT_EQ(pipe(fromPeer), 0);
    const int err = open((dir / "send.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t peer = Start(dir / "send", "exec sz -q p.bin", toPeer[0], fromPeer[1], err);
    close(toPeer[0]);
    close(fromPeer[1]);
    close(err);
    // Relay between the terminal and lrzsz's sz, counting the progress texts that come out
    // of the terminal with the receiver's data.
    size_t progressSeen = 0;
    std::string tail;
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{master, POLLIN, 0}, {fromPeer[0], POLLIN, 0}};
        if (poll(fds, 2, 20000) <= 0) break;
        if (fds[0].revents != 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + std::string(buffer, n);
            for (size_t at = tail.find("p.bin: "); at != std::string::npos;
                 at = tail.find("p.bin: ", at + 1))
                ++progressSeen;
            if (write(toPeer[1], buffer, n) != n) break;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = read(fromPeer[0], buffer, sizeof buffer);
            if (n <= 0) break;
            if (write(master, buffer, n) != n) break;
        }
    }
    close(toPeer[1]);
    close(fromPeer[0]);
    int status = 0;
    waitpid(peer, &status, 0);
    EXPECT_EQ(ExitOf(status), 0) << Slurp(dir / "send.err");
    waitpid(face, &status, 0);
    close(master);
    EXPECT_EQ(ExitOf(status), 0);
    EXPECT_EQ(progressSeen, 0u);
    EXPECT_TRUE(Slurp(dir / "receive" / "p.bin") == data);
}

}  // namespace
}  // namespace qmx
