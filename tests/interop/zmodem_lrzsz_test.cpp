// ZMODEM against lrzsz (sz and rz run as black-box peers) over a real byte channel: the
// serial driver's exec line, pipes to the peer's standard input and output. Both directions,
// byte-exact, with the files' times; 8K subpackets, CRC-16 on the sender's request, crash
// recovery from both ends, and a file of 50 MB each way (QMX_INTEROP_BIG=0 leaves it out).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/port_object.h"
#include "protocol/protocol_object.h"
#include "protocol/transfer_files.h"
#include "support/file_times.h"
#include "support/whole_file.h"
#include "testing/test_entry.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using qmx::test::ReadFile;
using qmx::test::WriteFile;
using qmx::test::Mtime;
using qmx::test::SetMtime;

Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    Bytes b(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    for (; i < n; ++i) b[i] = static_cast<uint8_t>(rng());
    return b;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool PeerInstalled() { return std::system("command -v sz >/dev/null && command -v rz >/dev/null") == 0; }

// One side of our own on COM1, with the peer started as the other end of the line.
class ZmodemPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PeerInstalled()) GTEST_SKIP() << "lrzsz is not installed";
        UseHostClock();
        ResetSerialDriver();
        root = fs::temp_directory_path() /
               ("qmx-zpeer-" + std::to_string(std::random_device{}()));
        fs::create_directories(root / "ours");
        fs::create_directories(root / "peer");
        current = this;
        Program().status = 0;
    }
    void TearDown() override {
        zmodem.reset();
        port.Close();
        ResetSerialDriver();
        unsetenv("QMX_COM1");
        std::error_code ec;
        fs::remove_all(root, ec);
        current = nullptr;
    }

    // Opens the line to `command`, run in the peer's directory, and builds our side.
    void Open(const std::string& command, uint16_t options = 0) {
        const std::string line = "exec:cd '" + (root / "peer").string() + "' && exec " + command;
        setenv("QMX_COM1", line.c_str(), 1);
        ASSERT_NE(port.Open(0, 0, 0), nullptr) << "status " << Program().status;
        port.SetAbortHook(&Abort);
        port.SetErrorHook([](void*, uint16_t&) {});
        zmodem.reset(ZmodemProtocol::InitCustom(port, options));
        ASSERT_NE(zmodem, nullptr);
        if (options & opZmodem8K) zmodem->SetBigSubpackets(true);
        zmodem->SetLogHook(&Log);
        zmodem->SetDestDirectory((root / "ours").string());
        if (std::getenv("QMX_ZTRACE") != nullptr) {
            zmodem->SetStateTrace([](const ProtocolObject&, const char*, uint8_t from, uint8_t to) {
                std::fprintf(stderr, "%lld %s -> %s status %u\n",
                             static_cast<long long>(ClockMicros() / 1000), ZmodemStateName(from),
                             ZmodemStateName(to), Program().status);
            });
        }
    }

    void SendOurs(const std::vector<std::string>& names) {
        zmodem->AllocFileList(list, 15000);
        for (const auto& n : names) zmodem->AddFileToList(list, (root / "ours" / n).string());
        zmodem->SetFileList(list);
        zmodem->SetNextFileHook(NextFileFromList);
        zmodem->Transmit();
        status = Program().status;
        zmodem->FreeFileList(list, 15000);
    }

    void ReceiveOurs() {
        zmodem->Receive();
        status = Program().status;
    }

    static bool Abort() {
        if (!current->port.CarrierPresent()) return true;
        return current->abortAfter >= 0 && current->zmodem->bytesTransferred > current->abortAfter;
    }
    static void Log(ProtocolObject& p, LogKind k) {
        auto& z = static_cast<ZmodemProtocol&>(p);
        current->log.push_back(k);
        if (k == lkReceiveStart) current->crc32AtStart.push_back(z.crc32Active);
        if (k == lkReceiveOk || k == lkReceiveFail) current->startOffsets.push_back(z.startOffset);
    }

    static inline ZmodemPeerTest* current = nullptr;
    fs::path root;
    PortObject port;
    std::unique_ptr<ZmodemProtocol> zmodem;
    FileList* list = nullptr;
    std::vector<LogKind> log;
    std::vector<bool> crc32AtStart;
    std::vector<int32_t> startOffsets;
    int64_t abortAfter = -1;
    uint16_t status = 0xFFFF;
};

struct PeerCase {
    const char* name;
    std::vector<size_t> sizes;
    const char* peerOptions;
    bool big;
};

size_t Count(const std::vector<LogKind>& log, LogKind k) {
    size_t n = 0;
    for (LogKind x : log) n += x == k;
    return n;
}

std::vector<size_t> BigSizes() {
    const char* big = std::getenv("QMX_INTEROP_BIG");
    if (big != nullptr && std::string(big) == "0") return {};
    return {50u << 20};
}

const PeerCase kPeerCases[] = {
    {"one", {12345}, "", false},
    {"empty", {0}, "", false},
    {"exact1024", {1024}, "", false},
    {"exact8192", {8192}, "", false},
    {"ten", {1, 10, 100, 1000, 1023, 1025, 5000, 8191, 8193, 65536}, "", false},
    {"large", {3u << 20}, "", false},
};

// ---- lrzsz sends, we receive -------------------------------------------------------------

class ZmodemFromPeer : public ZmodemPeerTest, public ::testing::WithParamInterface<PeerCase> {};

void CheckReceived(ZmodemPeerTest& t, const fs::path& ours, const fs::path& peer,
                   const std::vector<std::string>& names) {
    for (const auto& n : names) {
        const fs::path got = ours / Upper(n);
        ASSERT_TRUE(fs::exists(got)) << n;
        EXPECT_TRUE(ReadFile(got) == ReadFile(peer / n)) << n << " differs";
        // DOS times keep even seconds; the test files have even times.
        EXPECT_EQ(Mtime(got), Mtime(peer / n)) << n;
    }
    (void)t;
}

std::vector<std::string> MakeFiles(const fs::path& dir, const std::vector<size_t>& sizes) {
    std::vector<std::string> names;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = "file" + std::to_string(i) + ".dat";
        WriteFile(dir / n, RandomBytes(sizes[i], static_cast<uint32_t>(i * 7 + sizes[i])));
        SetMtime(dir / n, 1500000000 + 86400 * static_cast<int64_t>(i));
        names.push_back(n);
    }
    return names;
}

TEST_P(ZmodemFromPeer, ByteExact) {
    const PeerCase& k = GetParam();
    const auto names = MakeFiles(root / "peer", k.sizes);
    std::string cmd = std::string("sz -q ") + k.peerOptions;
    for (const auto& n : names) cmd += " " + n;
    Open(cmd, k.big ? opZmodem8K : 0);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkReceiveOk), names.size());
    CheckReceived(*this, root / "ours", root / "peer", names);
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, ZmodemFromPeer, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemPeerTest, FromPeerBigFile) {
    const auto sizes = BigSizes();
    if (sizes.empty()) GTEST_SKIP() << "QMX_INTEROP_BIG=0: the 50 MB case is left out";
    const auto names = MakeFiles(root / "peer", sizes);
    Open("sz -q " + names[0]);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    CheckReceived(*this, root / "ours", root / "peer", names);
}

TEST_F(ZmodemPeerTest, FromPeerWith8KSubpackets) {
    const auto names = MakeFiles(root / "peer", {2u << 20, 100000});
    Open("sz -q -8 " + names[0] + " " + names[1], opZmodem8K);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    CheckReceived(*this, root / "ours", root / "peer", names);
}

TEST_F(ZmodemPeerTest, FromPeerWithCrc16) {
    const auto names = MakeFiles(root / "peer", {200000});
    Open("sz -q -o " + names[0]);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(crc32AtStart.size(), 1u);
    EXPECT_FALSE(crc32AtStart[0]) << "the ZFILE header came with CRC-16";
    CheckReceived(*this, root / "ours", root / "peer", names);
}

// The receiver dies part-way; run again with recovery, the rest follows from the old length.
TEST_F(ZmodemPeerTest, FromPeerCrashRecoveryByReceiver) {
    const auto names = MakeFiles(root / "peer", {1u << 20});
    abortAfter = 300000;
    Open("sz -q " + names[0]);
    ReceiveOurs();
    EXPECT_EQ(status, scCancelRequested);
    EXPECT_EQ(Count(log, lkReceiveFail), 1u);
    const fs::path got = root / "ours" / Upper(names[0]);
    ASSERT_TRUE(fs::exists(got)) << "the partial file stays";
    const int64_t partial = static_cast<int64_t>(fs::file_size(got));
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 1 << 20);

    zmodem.reset();
    port.Close();
    ResetSerialDriver();
    log.clear();
    startOffsets.clear();
    abortAfter = -1;
    Open("sz -q " + names[0]);
    zmodem->SetRecoverOption(true);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(startOffsets.size(), 1u);
    EXPECT_EQ(startOffsets[0], partial) << "asked for ZRPOS at the old length";
    CheckReceived(*this, root / "ours", root / "peer", names);
}

TEST_F(ZmodemPeerTest, FromPeerResumeAskedBySender) {
    const auto names = MakeFiles(root / "peer", {500000});
    const Bytes whole = ReadFile(root / "peer" / names[0]);
    WriteFile(root / "ours" / Upper(names[0]), Bytes(whole.begin(), whole.begin() + 123456));
    Open("sz -q -r " + names[0]);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    ASSERT_EQ(startOffsets.size(), 1u);
    EXPECT_EQ(startOffsets[0], 123456);
    CheckReceived(*this, root / "ours", root / "peer", names);
}

// The same request into a file whose bytes are not the start of the sender's (another
// caller's upload of that name): sz's answer to our ZCRC differs from our check, so the
// existing-file rule decides, and sz's rule of none protects the file.
TEST_F(ZmodemPeerTest, FromPeerResumeIntoAnotherFileIsRefused) {
    const auto names = MakeFiles(root / "peer", {500000});
    const Bytes other = RandomBytes(123456, 99);
    WriteFile(root / "ours" / Upper(names[0]), other);
    Open("sz -q -r " + names[0]);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkReceiveSkip), 1u);
    EXPECT_EQ(Count(log, lkReceiveOk), 0u);
    EXPECT_TRUE(ReadFile(root / "ours" / Upper(names[0])) == other) << "the file is untouched";
}

TEST_F(ZmodemPeerTest, FromPeerExistingFileIsProtectedByDefault) {
    const auto names = MakeFiles(root / "peer", {1000, 2000});
    WriteFile(root / "ours" / Upper(names[0]), Bytes{'o', 'l', 'd'});
    Open("sz -q " + names[0] + " " + names[1]);
    zmodem->SetFileMgmtOptions(false, false, ZMPROT);
    ReceiveOurs();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkReceiveSkip), 1u);
    EXPECT_EQ(ReadFile(root / "ours" / Upper(names[0])), (Bytes{'o', 'l', 'd'}));
    CheckReceived(*this, root / "ours", root / "peer", {names[1]});
}

size_t Occurrences(const Bytes& hay, const std::string& needle) {
    size_t n = 0;
    const std::string h(hay.begin(), hay.end());
    for (size_t at = h.find(needle); at != std::string::npos; at = h.find(needle, at + 1)) ++n;
    return n;
}

// sz -e starting at once, with our receiver's default delay before its first invitation: its
// ZRQINIT waits when the invitation goes out, and gets no second one (which had sz offer a
// file twice and report files skipped that arrived whole). The end is one ZFIN, answered.
// Both directions are copied on the way by tee.
TEST_F(ZmodemPeerTest, FromPeerWithEscapesIsInvitedOnceAndEndsWithOneZfin) {
    const auto names = MakeFiles(root / "peer", {1u << 20, 5000, 7000});
    const uint8_t savedDelay = Program().protocolDelay;
    Program().protocolDelay = 9;
    Open("sh -c 'tee ../to_peer.bin | sz -e " + names[0] + " " + names[1] + " " + names[2] +
         " 2>../sz.err | tee ../from_peer.bin'");
    ReceiveOurs();
    Program().protocolDelay = savedDelay;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkReceiveOk), 3u);
    CheckReceived(*this, root / "ours", root / "peer", names);
    zmodem.reset();
    port.Close();  // the peer's pipeline ends; its copies are complete
    const Bytes toPeer = ReadFile(root / "to_peer.bin");
    const Bytes fromPeer = ReadFile(root / "from_peer.bin");
    EXPECT_EQ(Occurrences(toPeer, "**\x18" "B01"), 4u) << "one ZRINIT for each file and the end";
    EXPECT_EQ(Occurrences(toPeer, "**\x18" "B08"), 1u) << "one ZFIN";
    for (const auto& n : names) EXPECT_EQ(Occurrences(fromPeer, n), 1u) << n << " offered once";
    const Bytes err = ReadFile(root / "sz.err");
    EXPECT_EQ(Occurrences(err, "skipped"), 0u) << std::string(err.begin(), err.end());
}

// ---- we send, lrzsz receives -------------------------------------------------------------

class ZmodemToPeer : public ZmodemPeerTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ZmodemToPeer, ByteExact) {
    const PeerCase& k = GetParam();
    const auto names = MakeFiles(root / "ours", k.sizes);
    Open(std::string("rz -q ") + k.peerOptions, k.big ? opZmodem8K : 0);
    SendOurs(names);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkTransmitOk), names.size());
    for (const auto& n : names) {
        // Names go out in lower case, as the peer then writes them.
        const fs::path got = root / "peer" / n;
        ASSERT_TRUE(fs::exists(got)) << n;
        EXPECT_TRUE(ReadFile(got) == ReadFile(root / "ours" / n)) << n << " differs";
        EXPECT_EQ(Mtime(got), Mtime(root / "ours" / n)) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, ZmodemToPeer, ::testing::ValuesIn(kPeerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZmodemPeerTest, ToPeerWith8KSubpackets) {
    const auto names = MakeFiles(root / "ours", {2u << 20});
    Open("rz -q", opZmodem8K);
    SendOurs(names);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadFile(root / "peer" / names[0]) == ReadFile(root / "ours" / names[0]));
}

TEST_F(ZmodemPeerTest, ToPeerAbortSendsTheCancelThePeerObeys) {
    const auto names = MakeFiles(root / "ours", {4u << 20});
    abortAfter = 200000;
    Open("rz -q");
    const auto start = std::chrono::steady_clock::now();
    SendOurs(names);
    EXPECT_EQ(status, scCancelRequested);
    EXPECT_EQ(Count(log, lkTransmitFail), 1u);
    // The peer ends by itself on the cancel: closing the line does not have to stop it
    // (the line gives a peer 3 s before it ends it).
    zmodem.reset();
    const auto closing = std::chrono::steady_clock::now();
    port.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(2500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const fs::path partial = root / "peer" / names[0];
    if (fs::exists(partial)) {
        EXPECT_LT(fs::file_size(partial), 4u << 20);
    }
}

TEST_F(ZmodemPeerTest, ToPeerBigFile) {
    const auto sizes = BigSizes();
    if (sizes.empty()) GTEST_SKIP() << "QMX_INTEROP_BIG=0: the 50 MB case is left out";
    const auto names = MakeFiles(root / "ours", sizes);
    Open("rz -q");
    SendOurs(names);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ReadFile(root / "peer" / names[0]) == ReadFile(root / "ours" / names[0]));
}

TEST_F(ZmodemPeerTest, ToPeerResumeAskedByUs) {
    const auto names = MakeFiles(root / "ours", {400000});
    const Bytes whole = ReadFile(root / "ours" / names[0]);
    WriteFile(root / "peer" / names[0], Bytes(whole.begin(), whole.begin() + 100000));
    Open("rz -q");
    zmodem->SetRecoverOption(true);
    SendOurs(names);
    EXPECT_EQ(status, 0);
    // The peer resumes at a whole kilobyte at or below its length; the data goes from there.
    EXPECT_GT(zmodem->GetStartOffset(), 0);
    EXPECT_LE(zmodem->GetStartOffset(), 100000);
    EXPECT_TRUE(ReadFile(root / "peer" / names[0]) == whole);
}

TEST_F(ZmodemPeerTest, ToPeerExistingFileSkippedAndBatchGoesOn) {
    const auto names = MakeFiles(root / "ours", {1000, 3000});
    WriteFile(root / "peer" / names[0], Bytes{'k', 'e', 'e', 'p'});
    Open("rz -q");
    SendOurs(names);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Count(log, lkTransmitSkip), 1u);
    EXPECT_EQ(ReadFile(root / "peer" / names[0]), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(ReadFile(root / "peer" / names[1]) == ReadFile(root / "ours" / names[1]));
}

// ---- every lrzsz option that changes the wire, both directions ---------------------------

// A 3 MB file through each framing the peer's options give, into our receiver with and
// without the 8K option, and from our sender with and without it into rz and rz -e. Each
// case is byte-exact and quick: the file goes through without a single repositioning (our
// receiver counts every ZRPOS past the first as an error, our sender every one it obeys),
// and a case that needed minutes (rz -e never taking a header) ends at the limit below.
struct OptionCase {
    const char* name;
    const char* peerOptions;
    bool big;  // the 8K option on our side
};

const size_t kOptionFileBytes = (3u << 20) + 77;
// Far beyond the second or two a case takes, even in the sanitizer build.
const int64_t kOptionCaseLimitMs = 60000;

std::string OptionName(const OptionCase& c) { return std::string(c.name) + (c.big ? "_Z8K" : ""); }

std::vector<OptionCase> WithAndWithout8K(std::initializer_list<std::pair<const char*, const char*>> l) {
    std::vector<OptionCase> v;
    for (const auto& [name, options] : l)
        for (bool big : {false, true}) v.push_back({name, options, big});
    return v;
}

class ZmodemFromPeerOptions : public ZmodemPeerTest,
                              public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ZmodemFromPeerOptions, QuickAndByteExact) {
    const OptionCase& c = GetParam();
    const auto names = MakeFiles(root / "peer", {kOptionFileBytes});
    Open(std::string("sz -q ") + c.peerOptions + " " + names[0], c.big ? opZmodem8K : 0);
    const uint64_t start = ClockMicros();
    ReceiveOurs();
    const int64_t ms = static_cast<int64_t>((ClockMicros() - start) / 1000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
    // A sender that opens with ZSINIT (sz -e) may see our invitation twice on a loaded
    // machine (its ZRQINIT, already on the line when the first went out, is answered too)
    // and then offers the file and starts its data twice: one position refused, once.
    EXPECT_LE(zmodem->GetTotalErrors(), 2) << "repositioned again and again";
    EXPECT_LT(ms, kOptionCaseLimitMs);
    CheckReceived(*this, root / "ours", root / "peer", names);
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, ZmodemFromPeerOptions,
    ::testing::ValuesIn(WithAndWithout8K({{"plain", ""},
                                          {"EscapeAll", "-e"},
                                          {"Grow8K", "-8"},
                                          {"Start8K", "--start-8k"},
                                          {"Try4K", "-4"},
                                          {"Crc16", "-o"},
                                          {"Window256", "-L 256"},
                                          {"Frame2048", "-l 2048"},
                                          {"Window4096", "-w 4096"},
                                          {"EscapeAllCrc16", "-e -o"},
                                          {"EscapeAllGrow8K", "-e -8"}})),
    [](const auto& info) { return OptionName(info.param); });

class ZmodemToPeerOptions : public ZmodemPeerTest,
                            public ::testing::WithParamInterface<OptionCase> {};

TEST_P(ZmodemToPeerOptions, QuickAndByteExact) {
    const OptionCase& c = GetParam();
    const auto names = MakeFiles(root / "ours", {kOptionFileBytes});
    Open(std::string("rz -q ") + c.peerOptions, c.big ? opZmodem8K : 0);
    const uint64_t start = ClockMicros();
    SendOurs(names);
    const int64_t ms = static_cast<int64_t>((ClockMicros() - start) / 1000);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log, (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
    EXPECT_EQ(zmodem->GetTotalErrors(), 0) << "repositioned";
    EXPECT_LT(ms, kOptionCaseLimitMs);
    const fs::path got = root / "peer" / names[0];
    ASSERT_TRUE(fs::exists(got));
    EXPECT_TRUE(ReadFile(got) == ReadFile(root / "ours" / names[0])) << "differs";
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, ZmodemToPeerOptions,
                         ::testing::ValuesIn(WithAndWithout8K({{"plain", ""}, {"EscapeAll", "-e"}})),
                         [](const auto& info) { return OptionName(info.param); });

}  // namespace
}  // namespace qmx
