// Crash recovery as a user meets it: the receiving qmx (the real program) is killed with
// SIGKILL at random moments of a large ZMODEM file and started again with RZR until the file
// is complete. The sender on the other end of its line (QMX_COM1=exec:...) is a second qmx
// or lrzsz's sz. What the receiver sends is captured on the way (tee), so every run's first
// ZRPOS can be read: it must name the length the file had before that run.
//
//   QMX_CRASH_MB      size of the file in MiB (default 3)
//   QMX_CRASH_KILLS   how many runs are killed before the last one may finish (default 3)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qmx::test::ReadFile;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

std::string ReadText(const fs::path& p) {
    const Bytes b = ReadFile(p);
    return std::string(b.begin(), b.end());
}

std::string Dos(const fs::path& p) {
    std::string s = p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

pid_t ReadPid(const fs::path& p) {
    std::ifstream f(p);
    long pid = 0;
    f >> pid;
    return static_cast<pid_t>(pid);
}

// The position of the first ZRPOS hex header in what the receiver sent: "**", ZDLE, "B",
// the type 09 and the four position bytes, lowest first, as hex digits. -1 when none.
int64_t FirstZrpos(const std::string& sent) {
    const std::string mark = std::string("**\x18") + "B09";
    const size_t at = sent.find(mark);
    if (at == std::string::npos || at + mark.size() + 8 > sent.size()) return -1;
    int64_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        const std::string hex = sent.substr(at + mark.size() + 2 * i, 2);
        pos |= static_cast<int64_t>(std::stoul(hex, nullptr, 16)) << (8 * i);
    }
    return pos;
}

struct Peer {
    const char* name;
    const char* program;  // must be on PATH (empty: our own qmx)
};

class CrashRecovery : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qmxcrash" + std::to_string(std::random_device{}() % 100000000u));
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "in");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The sender's side of the line: writes its own process id, then runs the sender with
    // the receiver's output copied into capture.<run> and the sender's into sent.<run>.
    void WriteLineScript(const Peer& peer) {
        std::ofstream s(dir_ / "line.sh");
        s << "echo $$ > '" << (dir_ / "line.pid").string() << "'\n";
        s << "cd '" << (dir_ / "out").string() << "' || exit 1\n";
        if (std::string(peer.program).empty()) {
            s << "tee '" << (dir_ / "capture.").string() << "'\"$1\" | QMX_COM1=stdio '" << QMX_BINARY
              << "' SZ FNM=BIG.BIN 2>/dev/null | tee '" << (dir_ / "sent.").string() << "'\"$1\"\n";
        } else {
            s << "tee '" << (dir_ / "capture.").string() << "'\"$1\" | " << peer.program
              << " -q BIG.BIN 2>/dev/null | tee '" << (dir_ / "sent.").string() << "'\"$1\"\n";
        }
    }

    // Starts the receiver for run `run`: qmx RZ RZR DD=\...\in FLN=\...\RECV.LOG.
    pid_t StartReceiver(int run) {
        const std::string line = "exec:sh '" + (dir_ / "line.sh").string() + "' " + std::to_string(run);
        const std::string dd = "DD=" + Dos(dir_ / "in");
        const std::string fln = "FLN=" + Dos(dir_ / "RECV.LOG");
        const std::string out = (dir_ / ("receiver." + std::to_string(run))).string();
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(120);
            setenv("QMX_COM1", line.c_str(), 1);
            unsetenv("DSZLOG");
            const int nul = open("/dev/null", O_RDONLY);
            const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (nul < 0 || log < 0) _exit(121);
            dup2(nul, 0);
            dup2(log, 1);
            dup2(log, 2);
            execl(QMX_BINARY, "qmx", "RZ", "RZR", dd.c_str(), fln.c_str(), static_cast<char*>(nullptr));
            _exit(122);
        }
        return pid;
    }

    // After a run: the sender's side ends by itself once its line is gone; if it lingers it
    // is ended, by its own process id.
    void AwaitLineEnd() {
        const pid_t linePid = ReadPid(dir_ / "line.pid");
        for (int i = 0; i < 3000 && Alive(linePid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Alive(linePid)) {
            ADD_FAILURE() << "the sender's side did not end within 30 s of the receiver";
            kill(linePid, SIGKILL);
        }
        fs::remove(dir_ / "line.pid");
    }

    fs::path dir_;
};

TEST_P(CrashRecovery, KilledReceiverResumesAtTheOldLengthUntilTheFileIsExact) {
    const Peer& peer = GetParam();
    if (!std::string(peer.program).empty() && !OnPath(peer.program)) GTEST_SKIP() << peer.program << " not installed";
    const uint64_t size = EnvNumber("QMX_CRASH_MB", 3) * 1024 * 1024 + 12345;
    const uint64_t kills = EnvNumber("QMX_CRASH_KILLS", 3);
    std::mt19937_64 rng(EnvNumber("QMX_CRASH_SEED", 20261222));
    Bytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(rng() >> 32);
    {
        std::ofstream f(dir_ / "out" / "BIG.BIN", std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    WriteLineScript(peer);
    const fs::path target = dir_ / "in" / "BIG.BIN";

    uint64_t killed = 0;
    bool finished = false;
    bool completedByKilledRun = false;
    std::vector<std::string> history;
    for (int run = 0; run < static_cast<int>(kills) + 6 && !finished; ++run) {
        const uint64_t before = fs::exists(target) ? fs::file_size(target) : 0;
        if (before == size) {
            // The kill came after the last write: the file is complete, and another run would
            // only be offered a file it already has.
            finished = true;
            completedByKilledRun = true;
            break;
        }
        // The moment of the kill: a random point of what is still to come.
        const bool mayKill = killed < kills;
        const uint64_t killAt = before + (size - before) * (5 + rng() % 90) / 100;
        const pid_t pid = StartReceiver(run);
        ASSERT_GT(pid, 0);
        int status = 0;
        bool wasKilled = false;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            std::error_code ec;
            const uint64_t now = fs::exists(target, ec) ? fs::file_size(target, ec) : 0;
            if (mayKill && !wasKilled && now >= killAt && now < size) {
                kill(pid, SIGKILL);
                wasKilled = true;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(3)) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                FAIL() << "run " << run << " did not end within 3 minutes";
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        AwaitLineEnd();
        const uint64_t after = fs::exists(target) ? fs::file_size(target) : 0;
        const int64_t zrpos = FirstZrpos(ReadText(dir_ / ("capture." + std::to_string(run))));
        history.push_back("run " + std::to_string(run) + ": " + std::to_string(before) + " -> " +
                          std::to_string(after) + " bytes, ZRPOS " + std::to_string(zrpos) +
                          (wasKilled ? ", killed" : ", exit " + std::to_string(WEXITSTATUS(status))));
        SCOPED_TRACE(history.back());
        // The receiver asked for the rest from the old length: the resume is on the wire.
        EXPECT_EQ(zrpos, static_cast<int64_t>(before));
        // What it kept is the start of the file, never anything else.
        const Bytes got = ReadFile(target);
        ASSERT_LE(got.size(), data.size());
        ASSERT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "the kept part differs from the file";
        if (wasKilled) {
            ++killed;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        finished = got.size() == data.size();
        // Only the rest crossed the line (escaping adds a few per cent to random data).
        const uint64_t sent = fs::file_size(dir_ / ("sent." + std::to_string(run)));
        EXPECT_LT(sent, (size - before) * 11 / 10 + 4096) << "the sender sent more than the rest";
        EXPECT_GE(sent, size - before);
    }
    for (const std::string& h : history) std::cout << peer.name << " " << h << "\n";
    ASSERT_TRUE(finished) << "the file was not complete after " << history.size() << " runs";
    EXPECT_GE(killed, std::min<uint64_t>(kills, 1)) << "no run was caught in the middle of the file";
    EXPECT_TRUE(ReadFile(target) == data);
    // The last run logged the file received; the killed ones could log nothing.
    if (completedByKilledRun) return;
    const std::string log = ReadText(dir_ / "RECV.LOG");
    std::string name = Dos(dir_ / "in" / "BIG.BIN");
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_NE(log.find("Zmodem receive " + name + "\r\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Peers, CrashRecovery,
                         ::testing::Values(Peer{"qmx", ""}, Peer{"sz", "sz"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
