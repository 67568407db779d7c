// The built qmx against hostile and broken peers, as real processes over a socket pair: the
// peer is tests/hostile/hostile_peer.py, one behaviour per row. Each row must end by itself
// within its time-out plus a small allowance, at bounded memory, with the right log line and
// the local file as the rules leave it. Time-outs that would take minutes are shortened with
// DHW= and DHR=.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/file_times.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

struct HostileRow {
    const char* name;
    const char* row;       // the peer's behaviour (hostile_peer.py)
    const char* args;      // qmx's command line
    double limitSeconds;   // its time-out plus the allowance
    const char* logLine;   // the whole log (FLN= or DSZLOG), "" for none, null for any
    const char* oldFile;   // X.BIN before the run, left as it is; null for none
    const char* note;      // what the peer must report, null for anything
    const char* said = nullptr;  // the last line on qmx's console, null for anything
    int64_t oldTime = 0;         // X.BIN's date (seconds since 1970), 0 for a year ago
    const char* fileAfter = nullptr;  // X.BIN after the run, null for oldFile unchanged
    int64_t timeAfter = 0;       // X.BIN's date after the run, 0 for any
    int32_t sourceBytes = 0;     // SRC.BIN's size, 0 for the usual 20 KiB
    double cpuSeconds = 0;       // qmx's processor time allowed, 0 for any
    // A file the run must leave: NAME=BYTES of the byte FILL (for X.BIN in place of fileAfter).
    const char* made = nullptr;
    char fill = 0;
    int exitCode = 0;            // qmx's exit: -N when it ends by signal N, as the shell says
    bool partialGone = false;    // no X.BIN after the run (a failed receive's partial deleted)
    const char* consoleHolds = nullptr;  // a line qmx's console must hold, null for none
};

// 1 January 2025, 2030, 2040, 2050 and 2106, 00:00 UTC, as hostile_peer.py has them.
constexpr int64_t k2025 = 1735689600;
constexpr int64_t k2050 = 2524608000;
constexpr int64_t k2106 = 4291747200;

// A sender's file: 20 blocks of 1K.
constexpr const char* kSource = "SRC.BIN";

const HostileRow kRows[] = {
    // 1: bytes without end that never make a frame; the wait runs from the last frame.
    {"garbage_rz", "garbage_rz", "RZ DHW=18 DHR=3 FLN=qmx.log", 9, "", nullptr, nullptr},
    {"garbage_ry", "garbage_ry", "RY DHW=18 DHR=3 FLN=qmx.log", 11, "", nullptr, nullptr},
    // The last line on the console is qmx's own reason for the end of the RX.
    {"garbage_rx", "garbage_rx", "RX FNM=X.BIN DHW=18 FLN=qmx.log", 31,
     "Xmodem receive aborted X.BIN\r\n", nullptr, nullptr, "Status: Unexpected char during protocol"},
    {"garbage_sz", "garbage_sz", "SZ FNM=SRC.BIN DHW=18 DHR=3 FLN=qmx.log", 9,
     "Zmodem transmit aborted SRC.BIN\r\n", nullptr, nullptr},
    {"garbage_sx", "garbage_sx", "SX FNM=SRC.BIN DHW=18 DHR=3 FLN=qmx.log", 9,
     "Xmodem transmit aborted SRC.BIN\r\n", nullptr, nullptr},
    // The batch handshake comes before any file, so no file is named in a log line.
    {"garbage_sy", "garbage_sy", "SY FNM=SRC.BIN DHW=18 DHR=3 FLN=qmx.log", 9, "", nullptr,
     nullptr},
    // 2: ZRPOS 0 for every subpacket.
    {"zrpos_zero", "zrpos_zero", "SZ FNM=SRC.BIN FLN=qmx.log", 6,
     "Zmodem transmit aborted SRC.BIN\r\n", nullptr, nullptr},
    // 3: the same block, header or offer again and again, or subpackets of nothing.
    {"xmodem_block1_again", "xmodem_block1_again", "RX FNM=X.BIN FLN=qmx.log", 6,
     "Xmodem receive aborted X.BIN\r\n", nullptr, nullptr},
    {"ymodem_header_again", "ymodem_header_again", "RY FLN=qmx.log", 6,
     "Ymodem receive aborted X.BIN\r\n", nullptr, nullptr},
    {"zfile_again", "zfile_again", "RZ FLN=qmx.log", 6, "Zmodem receive aborted X.BIN\r\n",
     nullptr, nullptr},
    {"empty_zcrcg", "empty_zcrcg", "RZ FLN=qmx.log", 6, "Zmodem receive aborted X.BIN\r\n",
     nullptr, nullptr},
    // 4: a DO/DONT, WILL/WONT storm on a telnet line while nothing is read (peak RSS below).
    {"telnet_flip_storm", "telnet_flip_storm", "RZ DHW=18 DHR=3 FLN=qmx.log", 9, "", nullptr,
     nullptr},
    // 5: 31 pauses in the attention string, and the line drops during them.
    {"attention_pauses", "attention_pauses", "RZ FLN=qmx.log", 10,
     "Zmodem receive aborted X.BIN\r\n", nullptr, nullptr},
    // 6: a sender's rule outside 1..7 protects the user's file.
    {"rule_8", "rule_8", "RZ FLN=qmx.log", 6, "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP"},
    {"rule_80h", "rule_80h", "RZ FLN=qmx.log", 6, "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP"},
    {"rule_88h", "rule_88h", "RZ FLN=qmx.log", 6, "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP"},
    {"rule_48h", "rule_48h", "RZ FLN=qmx.log", 6, "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP"},
    // 7: the sender's resume yields to the receiver's own protect rule.
    {"zcresum_with_zov", "zcresum_with_zov", "RZ ZOV ZF7 FLN=qmx.log", 6,
     "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP"},
    // 12: dates past 2038 are ordered as dates (a 32-bit signed time took 2050 for older
    // than 2030, and 2040 or 2106 for older than 2025). The offers are no longer than the file.
    {"date_2030_over_2050_zf5", "date_2030_zf5", "RZ FLN=qmx.log", 6,
     "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP", nullptr, k2050},
    {"date_2030_over_2050_zf1", "date_2030_zf1", "RZ FLN=qmx.log", 6,
     "Zmodem receive skipped X.BIN\r\n", "old", "ZSKIP", nullptr, k2050},
    {"date_2040_over_2025_zf5", "date_2040_zf5", "RZ FLN=qmx.log", 6,
     "Zmodem receive X.BIN\r\n", "old", "ZRPOS", nullptr, k2025, "SS"},
    {"date_2106_over_2025_zf5", "date_2106_zf5", "RZ FLN=qmx.log", 6,
     "Zmodem receive X.BIN\r\n", "old", "ZRPOS", nullptr, k2025, "SS", k2106},
    // 13: a receiver's ZCRC requests: the check of the file is made once for the offer and
    // the requests are bounded (each one read the whole file: 1000 of them on this 4 MiB
    // file took 9.4 s of processor time, on 300 MB 665 s).
    {"zcrc_flood", "zcrc_flood", "SZ FNM=SRC.BIN FLN=qmx.log", 6,
     "Zmodem transmit aborted SRC.BIN\r\n", nullptr, "answers=20",
     "Status: Too many errors received during protocol", 0, nullptr, 0, 4 << 20, 1.0},
    // 14: ZFILE A, a damaged subpacket of A's data, ZFILE B and B's data: B is B (it was
    // logged as A received, A holding B's bytes).
    {"ab_offer", "ab_offer", "RZ FLN=qmx.log", 6,
     "Zmodem receive aborted A.BIN\r\nZmodem receive B.BIN\r\n", nullptr, nullptr, nullptr,
     0, nullptr, 0, 0, 0, "B.BIN=2000", 'B'},
    // 15: a sender's resume into a file this run did not start is taken only when the part
    // held is the start of the sender's file (its ZCRC answer): else the rule decides, and
    // a sender naming none protects the file (it was appended to).
    {"resume_other_file", "resume_other_file", "RZ FLN=qmx.log", 6,
     "Zmodem receive skipped X.BIN\r\n", "SOMEONE ELSES UPLOAD", "ZCRC,ZSKIP"},
    {"resume_own_prefix", "resume_own_prefix", "RZ FLN=qmx.log", 6,
     "Zmodem receive X.BIN\r\n", "SSSSSSSSSSSSSSSSSSSS", "ZCRC,ZRPOS20", nullptr, 0, nullptr, 0,
     0, 0, "X.BIN=5000", 'S'},
    // 8: a file whose data ends short of the size its offer claimed is not logged received
    // (the DSZLOG line once claimed 9999999 bytes; then 3000, a success): another file's data
    // that lost its own offer looks so.
    {"claims_more", "claims_more", "DSZ RZ", 6, "Zmodem receive aborted X.BIN\r\n", nullptr,
     nullptr},
    // C1 controls (9Bh, U+009B) and bidirectional overrides (U+202E) in a peer's name are
    // "_" in the log, as ESC is.
    {"c1_names", "c1_names", "DSZ RZ", 6,
     "Z   3000 115200 bps     0 cps   0 errors     0  1024 X_2J_[1M_GPJ.BIN\r\n", nullptr,
     nullptr},
    // 10: a G sender whose receiver asks "C" sends acknowledged blocks, and logs so.
    {"g_sender_meets_c", "g_sender_meets_c", "SXG FNM=SRC.BIN FLN=qmx.log", 15,
     "Xmodem1K transmit SRC.BIN\r\n", nullptr, "blocks=20,streamed=0"},
    {"g_batch_sender_meets_c", "g_batch_sender_meets_c", "SYG FNM=SRC.BIN FLN=qmx.log", 15,
     "Ymodem transmit SRC.BIN\r\n", nullptr, "blocks=20,streamed=0"},
    // 11: a sender that answers every ZRPOS with a ZDATA header and then stops; the receiver
    // gives up after its error limit and says why.
    {"zdata_then_stall", "zdata_then_stall", "RZ DHW=3 FLN=qmx.log", 8,
     "Zmodem receive aborted X.BIN\r\n", nullptr, "positions=11", "Status: Timed out waiting for data"},
    // A signal that ends a process by default, mid-file: the transfer ends through its abort
    // path (the aborted line logged, the partial deleted, the terminal's modes put back) and
    // qmx then ends by that signal. Before, each one killed qmx on the spot.
    {.name = "signal_usr1", .row = "signal_usr1", .args = "RY FLN=qmx.log", .limitSeconds = 12,
     .logLine = "Ymodem receive aborted X.BIN\r\n", .oldFile = nullptr, .note = "tty=kept",
     .exitCode = -SIGUSR1, .partialGone = true},
    {.name = "signal_alrm", .row = "signal_alrm", .args = "RY FLN=qmx.log", .limitSeconds = 12,
     .logLine = "Ymodem receive aborted X.BIN\r\n", .oldFile = nullptr, .note = "tty=kept",
     .exitCode = -SIGALRM, .partialGone = true},
    {.name = "signal_xcpu", .row = "signal_xcpu", .args = "RY FLN=qmx.log", .limitSeconds = 12,
     .logLine = "Ymodem receive aborted X.BIN\r\n", .oldFile = nullptr, .note = "tty=kept",
     .exitCode = -SIGXCPU, .partialGone = true},
    // The file-size limit (ulimit -f) passed: a full disk (EFBIG), not SIGXFSZ's kill.
    {.name = "file_size_limit", .row = "file_size_limit", .args = "RY FLN=qmx.log",
     .limitSeconds = 12, .logLine = "Ymodem receive aborted X.BIN\r\n", .oldFile = nullptr,
     .note = "tty=kept", .partialGone = true},
    // Without FLN= or DSZ a failed receive's partial goes all the same (the line hung up).
    {.name = "hangup_no_log", .row = "hangup_no_log", .args = "RY", .limitSeconds = 8,
     .logLine = "", .oldFile = nullptr, .note = nullptr, .partialGone = true},
    // Without FLN= or DSZ, SIGTERM, SIGHUP or SIGINT mid-file: the partial goes too, and qmx
    // ends by the signal.
    {.name = "sigterm_no_log", .row = "sigterm_no_log", .args = "RY", .limitSeconds = 8,
     .logLine = "", .oldFile = nullptr, .note = nullptr, .exitCode = -SIGTERM, .partialGone = true},
    {.name = "sighup_no_log", .row = "sighup_no_log", .args = "RY", .limitSeconds = 8,
     .logLine = "", .oldFile = nullptr, .note = nullptr, .exitCode = -SIGHUP, .partialGone = true},
    {.name = "sigint_no_log", .row = "sigint_no_log", .args = "RY", .limitSeconds = 8,
     .logLine = "", .oldFile = nullptr, .note = nullptr, .exitCode = -SIGINT, .partialGone = true},
    // Two SIGTERMs at once: the second ends qmx before the transfer could answer the first
    // (whether the aborted line is written depends on that race), and the exit path deletes
    // the partial it holds. Before, the partial stayed under its name.
    {.name = "sigterm_twice", .row = "sigterm_twice", .args = "RY FLN=qmx.log", .limitSeconds = 8,
     .logLine = nullptr, .oldFile = nullptr, .note = nullptr, .exitCode = -SIGTERM,
     .partialGone = true},
    // YMODEM names of no file: each refused and logged (the console says why), its data taken
    // into nothing, the batch goes on. Before, the first ended the batch with nothing logged.
    {.name = "ymodem_names_of_nothing", .row = "ymodem_names_of_nothing",
     .args = "RY TD=0 FLN=qmx.log", .limitSeconds = 8,
     .logLine = "Ymodem receive skipped .\r\nYmodem receive skipped ..\r\n"
                "Ymodem receive skipped \\\r\nYmodem receive skipped C:\r\n"
                "Ymodem receive X.BIN\r\n",
     .oldFile = nullptr, .note = nullptr, .made = "X.BIN=2048", .fill = 'N',
     .consoleHolds = "Refused ..: the name names no file (a directory, a drive or nothing)."},
    // No "OO" after our ZFIN: the wait for it is the handshake wait (1 s here), not 60 s.
    {.name = "zfin_without_oo", .row = "zfin_without_oo", .args = "RZ DHW=18 FLN=qmx.log",
     .limitSeconds = 5, .logLine = "Zmodem receive X.BIN\r\n", .oldFile = nullptr,
     .note = nullptr, .made = "X.BIN=3000", .fill = 'S'},
    // Data past the largest file the DOS face takes (2 GiB - 1), by a resume 1000 bytes short
    // of it: the words name the limit, not a full disk.
    {.name = "past_2gib", .row = "past_2gib", .args = "RZ RZR FLN=qmx.log", .limitSeconds = 6,
     .logLine = "Zmodem receive aborted X.BIN\r\n", .oldFile = nullptr, .note = "zrpos=2147482647",
     .consoleHolds = "Cannot write X.BIN: it reached 2147483647 bytes, the most a transfer can carry."},
    // Ctrl-@ (a NUL byte) typed on qmx's keyboard mid-file: the transfer goes on.
    {.name = "nul_key", .row = "nul_key", .args = "RY FLN=qmx.log", .limitSeconds = 8,
     .logLine = "Ymodem receive X.BIN\r\n", .oldFile = nullptr, .note = "tty=kept",
     .made = "X.BIN=20480", .fill = 'N'},
};

// Peak resident memory allowed: the program's own is about 15 MiB.
constexpr long kRssLimitKb = 64 * 1024;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HostilePeers : public ::testing::TestWithParam<HostileRow> {
protected:
    void SetUp() override {
        if (std::system("python3 -c pass >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "python3 is not installed";
        dir = fs::temp_directory_path() /
              ("qmx-hostile-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(dir, ec);
    }
    fs::path dir;
};

TEST_P(HostilePeers, EndsInTimeWithTheRightLog) {
    const HostileRow& k = GetParam();
    {
        std::mt19937 rng(18);
        std::ofstream src(dir / kSource, std::ios::binary);
        for (int i = 0; i < 20 * 1024; ++i) src.put(static_cast<char>(rng()));
    }
    if (k.oldFile != nullptr) {
        std::ofstream(dir / "X.BIN", std::ios::binary) << k.oldFile;
        if (k.oldTime != 0) {
            test::SetMtime(dir / "X.BIN", k.oldTime);
        } else {
            fs::last_write_time(dir / "X.BIN", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
        }
    }
    const std::string command = "QMX_HOSTILE_CAP=" + std::to_string(k.limitSeconds + 30) +
                                " QMX_HOSTILE_SOURCE_BYTES=" + std::to_string(k.sourceBytes) +
                                " python3 '" QMX_SOURCE_DIR "/tests/hostile/hostile_peer.py' " +
                                k.row + " '" QMX_BINARY "' '" + dir.string() + "' 10 " + k.args;
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buffer[512] = {};
    std::string report;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) report += buffer;
    ASSERT_EQ(pclose(out), 0) << report;

    double elapsed = -1;
    long rssKb = -1;
    int exitCode = -1;
    int killed = -1;
    double cpu = -1;
    char note[256] = {};
    ASSERT_EQ(std::sscanf(report.c_str(),
                          "elapsed=%lf rss_kb=%ld exit=%d killed=%d cpu=%lf note=%255s", &elapsed,
                          &rssKb, &exitCode, &killed, &cpu, note),
              6)
        << report;
    std::printf("%s: %.2f s, peak RSS %ld KiB, exit %d\n", k.name, elapsed, rssKb, exitCode);
    EXPECT_EQ(killed, 0) << "qmx did not end by itself: " << report;
    EXPECT_LE(elapsed, k.limitSeconds) << report;
    EXPECT_LE(rssKb, kRssLimitKb) << report;
    EXPECT_EQ(exitCode, k.exitCode) << report;
    const fs::path log = std::string(k.args).rfind("DSZ", 0) == 0 ? dir / "dsz.log" : dir / "QMX.LOG";
    if (k.logLine != nullptr) {
        EXPECT_EQ(ReadAll(log), k.logLine) << report;
    }
    const bool madeHere = k.made != nullptr && std::string(k.made).rfind("X.BIN=", 0) == 0;
    if (k.oldFile != nullptr && !madeHere) {
        EXPECT_EQ(ReadAll(dir / "X.BIN"), k.fileAfter != nullptr ? k.fileAfter : k.oldFile)
            << "the user's file";
    }
    if (k.partialGone) {
        EXPECT_FALSE(fs::exists(dir / "X.BIN")) << "the partial file";
    }
    if (k.cpuSeconds != 0) {
        EXPECT_LE(cpu, k.cpuSeconds) << report;
    }
    if (k.made != nullptr) {
        const std::string made = k.made;
        const std::string name = made.substr(0, made.find('='));
        const size_t bytes = std::stoul(made.substr(made.find('=') + 1));
        EXPECT_EQ(ReadAll(dir / name), std::string(bytes, k.fill)) << name;
    }
    if (k.timeAfter != 0) {
        EXPECT_EQ(test::Mtime(dir / "X.BIN"), k.timeAfter) << "dated as the offer";
    }
    if (k.note != nullptr) {
        EXPECT_EQ(std::string(note), k.note);
    }
    if (k.said != nullptr) {
        std::string console = ReadAll(dir / "qmx.err");
        while (!console.empty() && (console.back() == '\n' || console.back() == '\r'))
            console.pop_back();
        EXPECT_EQ(console.substr(console.rfind('\n') + 1), k.said) << console;
    }
    if (k.consoleHolds != nullptr) {
        const std::string console = ReadAll(dir / "qmx.err");
        EXPECT_NE(console.find(k.consoleHolds), std::string::npos) << console;
    }
    if (std::string(k.row) == "attention_pauses") {
        double after = -1;
        ASSERT_EQ(std::sscanf(note, "after_hangup=%lf", &after), 1) << report;
        EXPECT_LE(after, 3.0) << "a lost carrier ends the pauses";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HostileRow>& i) { return i.param.name; });

}  // namespace
}  // namespace qmx
