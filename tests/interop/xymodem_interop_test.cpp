// XMODEM and YMODEM against lrzsz (sx, rx, sb, rb) over a real byte channel: the peer runs as
// a child process on the far end of our port's exec: line, both directions, byte-exact.
//
// These run on the host clock (the peer is a real program). Times in YMODEM headers are
// seconds since 1970 taken from the DOS local time with a GMT offset of 0, so the tests run
// with the local time zone set to UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/peer_process.h"
#include "testing/test_entry.h"
#include "xymodem/xy_sim.h"

namespace qmx {
namespace {

using namespace test;
using namespace peertest;

std::vector<LogKind>& Logged() {
    static std::vector<LogKind> kinds;
    return kinds;
}
void RecordKind(ProtocolObject&, LogKind kind) { Logged().push_back(kind); }

// The last changes of state with their times, shown when a case fails.
std::vector<std::string>& RecentStates() {
    static std::vector<std::string> states;
    return states;
}
void KeepTrace(const ProtocolObject&, const char* machine, uint8_t from, uint8_t to) {
    const bool y = machine[0] == 'y';
    auto& v = RecentStates();
    if (v.size() >= 60) v.erase(v.begin());
    v.push_back(std::string(machine) + " " + (y ? YmodemStateName(from) : XmodemStateName(from)) +
                " -> " + (y ? YmodemStateName(to) : XmodemStateName(to)) + " at " +
                std::to_string(ClockMicros() / 1000) + " ms, status " + std::to_string(Program().status));
}
std::string Recent() {
    std::string s;
    for (const auto& line : RecentStates()) s += line + "\n";
    return s;
}

PortObject*& LinePort() {
    static PortObject* port = nullptr;
    return port;
}
bool PeerGone() { return LinePort() != nullptr && !LinePort()->CarrierPresent(); }

class Interop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"sx", "rx", "sb", "rb"})
            if (!HavePeer(p)) GTEST_SKIP() << "lrzsz is not installed";
        setenv("TZ", "UTC", 1);
        tzset();
        UseHostClock();
        ResetSerialDriver();
        Program() = ProgramState{};
        Logged().clear();
        fs::create_directory(dir_ / "peer");
        fs::create_directory(dir_ / "ours");
    }
    void TearDown() override {
        port_.Close();
        LinePort() = nullptr;
        UnassignLine(0);  // a later test of the program opens COM1 on a line of its own
        ResetSerialDriver();
    }

    // Opens COM1 on `command` run in the peer's directory.
    void OpenPeer(const std::string& command) {
        AssignPeer(0, peerDir(), command);
        ASSERT_NE(port_.Open(0, 4096, 4096), nullptr);
        port_.SetErrorHook(SilentErrorHook);
        port_.SetAbortHook(PeerGone);
        LinePort() = &port_;
    }
    // Closes the line (the peer sees the end and is waited for) and gives its exit status.
    int ClosePeer() {
        port_.Close();
        LinePort() = nullptr;
        return PeerExitStatus(peerDir());
    }

    std::string peerDir() const { return (dir_ / "peer").string(); }
    std::string oursDir() const { return (dir_ / "ours").string(); }

    TempDir dir_;
    PortObject port_;
};

struct XCase {
    const char* name;
    bool use1K;
    bool ourChecksum;  // our receiver starts with NAK
    const char* peerOptions;
    CheckKind check;
};

TEST_F(Interop, OurXmodemSenderToRx) {
    const XCase cases[] = {
        {"checksum", false, false, "", ckChecksum},
        {"crc", false, false, "-c", ckCrc16},
        {"1k", true, false, "-c", ckCrc16},
    };
    for (const XCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = RandomBytes(70000 + 77, 21);
        WriteFile(dir_ / "ours" / "SRC.BIN", data);
        fs::remove(dir_ / "peer" / "got.bin");
        Logged().clear();
        OpenPeer(std::string("rx -q ") + c.peerOptions + " got.bin");
        XmodemProtocol tx(port_, c.use1K, false);
        tx.SetLogHook(RecordKind);
        tx.SetStateTrace(KeepTrace);
        SendList list(tx, {oursDir() + "/SRC.BIN"});
        tx.Transmit();
        EXPECT_EQ(Program().status, scOk);
        EXPECT_EQ(tx.GetCheckKind(), c.check);
        EXPECT_EQ(Logged(), (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
        EXPECT_EQ(ClosePeer(), 0) << PeerStderr(peerDir());
        EXPECT_TRUE(PaddedCopyOf(data, ReadFile(dir_ / "peer" / "got.bin")));
    }
}

TEST_F(Interop, SxToOurXmodemReceiver) {
    const XCase cases[] = {
        {"checksum", false, true, "", ckChecksum},
        {"crc", false, false, "", ckCrc16},
        {"1k", true, false, "-k", ckCrc16},
    };
    for (const XCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = RandomBytes(70000 + 33, 22);
        WriteFile(dir_ / "peer" / "src.bin", data);
        fs::remove(dir_ / "ours" / "DST.BIN");
        Logged().clear();
        OpenPeer(std::string("sx -q ") + c.peerOptions + " src.bin");
        XmodemProtocol rx(port_, c.use1K, false);
        rx.SetLogHook(RecordKind);
        if (c.ourChecksum) rx.checkKind = ckChecksum;
        rx.SetDestDirectory(oursDir());
        rx.SetReceiveName("DST.BIN");
        rx.Receive();
        EXPECT_EQ(Program().status, scOk);
        EXPECT_EQ(rx.GetCheckKind(), c.check);
        EXPECT_EQ(rx.GetTotalErrors(), 0);
        EXPECT_EQ(Logged(), (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
        EXPECT_EQ(ClosePeer(), 0) << PeerStderr(peerDir());
        EXPECT_TRUE(PaddedCopyOf(data, ReadFile(dir_ / "ours" / "DST.BIN")));
    }
}

struct Named {
    std::string name;
    size_t size;
    int64_t mtime;
};

const std::vector<Named> kFiles = {
    {"empty.dat", 0, 1500000000},
    {"exact.bin", 1024, 1500000002},
    {"small.txt", 1000, 1500000004},
    {"large.bin", 3 * 1024 * 1024 + 123, 1500000006},
};

void WriteFiles(const fs::path& dir, bool upper) {
    uint32_t seed = 40;
    for (const auto& f : kFiles) {
        std::string n = f.name;
        if (upper) n = UpperCaseString(n);
        WriteFile(dir / n, RandomBytes(f.size, seed++));
        SetMtime(dir / n, f.mtime);
    }
}

void ExpectFiles(const fs::path& dir, bool upper) {
    uint32_t seed = 40;
    for (const auto& f : kFiles) {
        std::string n = f.name;
        if (upper) n = UpperCaseString(n);
        SCOPED_TRACE(n);
        ASSERT_TRUE(fs::exists(dir / n));
        EXPECT_EQ(fs::file_size(dir / n), f.size);
        EXPECT_TRUE(ReadFile(dir / n) == RandomBytes(f.size, seed++));
        EXPECT_EQ(Mtime(dir / n), f.mtime);
    }
}

TEST_F(Interop, OurYmodemSenderToRb) {
    WriteFiles(dir_ / "ours", true);
    OpenPeer("rb -q");
    std::unique_ptr<YmodemProtocol> tx(YmodemProtocol::Init(port_, true, false));
    ASSERT_TRUE(tx);
    tx->SetLogHook(RecordKind);
    tx->SetStateTrace(KeepTrace);
    std::vector<std::string> names;
    for (const auto& f : kFiles) names.push_back(oursDir() + "/" + UpperCaseString(f.name));
    SendList list(*tx, names);
    tx->Transmit();
    EXPECT_EQ(Program().status, scOk);
    EXPECT_EQ(Logged().size(), 2 * kFiles.size());
    for (size_t i = 1; i < Logged().size(); i += 2) EXPECT_EQ(Logged()[i], lkTransmitOk);
    // The closing header is not waited for, so the line may be gone when rb acknowledges
    // it: rb then ends on SIGPIPE (141), after it has closed every file.
    const int peer = ClosePeer();
    EXPECT_TRUE(peer == 0 || peer == 141) << peer << PeerStderr(peerDir());
    ExpectFiles(dir_ / "peer", false);  // rb keeps the lower-case names of the headers
}

struct YCase {
    const char* name;
    const char* peerOptions;
    bool useG;
};

TEST_F(Interop, SbToOurYmodemReceiver) {
    const YCase cases[] = {
        {"128-byte blocks", "", false},
        {"1k blocks", "-k", false},
        {"ymodem-g", "-k", true},
    };
    WriteFiles(dir_ / "peer", false);
    std::string files;
    for (const auto& f : kFiles) files += " " + f.name;
    for (const YCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "ours");
        fs::create_directory(dir_ / "ours");
        Logged().clear();
        OpenPeer(std::string("sb -q ") + c.peerOptions + files);
        std::unique_ptr<YmodemProtocol> rx(YmodemProtocol::Init(port_, true, c.useG));
        ASSERT_TRUE(rx);
        rx->SetLogHook(RecordKind);
        rx->SetStateTrace(KeepTrace);
        rx->SetDestDirectory(oursDir());
        RecentStates().clear();
        rx->Receive();
        EXPECT_EQ(Program().status, scOk) << Recent();
        EXPECT_EQ(rx->GetTotalErrors(), 0);
        EXPECT_EQ(Logged().size(), 2 * kFiles.size());
        for (size_t i = 1; i < Logged().size(); i += 2) EXPECT_EQ(Logged()[i], lkReceiveOk);
        EXPECT_EQ(ClosePeer(), 0) << PeerStderr(peerDir());
        ExpectFiles(dir_ / "ours", true);
    }
}

// ---- the table: every lrzsz option that changes the wire, both directions ----------------

// A file of 3 MB through each pairing, byte-exact and quick: no block is asked for again on
// our side, and a case that needs more than the limit below fails.
const size_t kTableFileBytes = (3u << 20) + 45;
const int64_t kTableCaseLimitMs = 120000;

struct TableCase {
    const char* name;
    const char* peer;  // the lrzsz command with its options
    int ours;          // our side: 0 XMODEM, 1 XMODEM-1K, 2 YMODEM, 3 YMODEM-G
    bool ourChecksum;  // our XMODEM receiver asks with NAK (RX)
    bool weSend;
};

class InteropTable : public Interop, public ::testing::WithParamInterface<TableCase> {};

std::unique_ptr<XmodemProtocol> BuildOurs(PortObject& port, int ours) {
    if (ours >= 2) return std::unique_ptr<XmodemProtocol>(YmodemProtocol::Init(port, true, ours == 3));
    return std::make_unique<XmodemProtocol>(port, ours == 1, false);
}

TEST_P(InteropTable, QuickAndByteExact) {
    const TableCase& c = GetParam();
    const bool ymodem = c.ours >= 2;
    const auto data = RandomBytes(kTableFileBytes, 31);
    const fs::path from = (c.weSend ? dir_ / "ours" : dir_ / "peer") / (c.weSend ? "SRC.BIN" : "src.bin");
    WriteFile(from, data);
    OpenPeer(std::string(c.peer) + (c.weSend ? (ymodem ? "" : " got.bin") : " src.bin"));
    std::unique_ptr<XmodemProtocol> p = BuildOurs(port_, c.ours);
    ASSERT_TRUE(p);
    p->SetLogHook(RecordKind);
    p->SetStateTrace(KeepTrace);
    RecentStates().clear();
    const uint64_t start = ClockMicros();
    if (c.weSend) {
        SendList list(*p, {from.string()});
        p->Transmit();
    } else {
        if (c.ourChecksum) p->checkKind = ckChecksum;
        p->SetDestDirectory(oursDir());
        if (!ymodem) p->SetReceiveName("DST.BIN");
        p->Receive();
    }
    const int64_t ms = static_cast<int64_t>((ClockMicros() - start) / 1000);
    EXPECT_EQ(Program().status, scOk) << Recent();
    EXPECT_EQ(p->GetTotalErrors(), 0) << Recent();
    EXPECT_EQ(Logged(), c.weSend ? (std::vector<LogKind>{lkTransmitStart, lkTransmitOk})
                                 : (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
    EXPECT_LT(ms, kTableCaseLimitMs);
    // rb may end on SIGPIPE (141) after closing its files: the closing header is not waited for.
    const int peer = ClosePeer();
    EXPECT_TRUE(peer == 0 || (c.weSend && ymodem && peer == 141)) << peer << PeerStderr(peerDir());
    const fs::path got = c.weSend ? dir_ / "peer" / (ymodem ? "src.bin" : "got.bin")
                                  : dir_ / "ours" / (ymodem ? "SRC.BIN" : "DST.BIN");
    if (ymodem) {
        EXPECT_TRUE(ReadFile(got) == data);
    } else {
        EXPECT_TRUE(PaddedCopyOf(data, ReadFile(got)));
    }
}

const TableCase kTable[] = {
    // lrzsz sends.
    {"sx_RX", "sx -q", 0, true, false},
    {"sx_RXC", "sx -q", 0, false, false},
    {"sx_RXK", "sx -q", 1, false, false},
    {"sxK_RX", "sx -q -k", 0, true, false},
    {"sxK_RXC", "sx -q -k", 0, false, false},
    {"sxK_RXK", "sx -q -k", 1, false, false},
    {"sb_RY", "sb -q", 2, false, false},
    {"sb_RYG", "sb -q", 3, false, false},
    {"sbK_RY", "sb -q -k", 2, false, false},
    {"sbK_RYG", "sb -q -k", 3, false, false},
    // We send.
    {"SX_rx", "rx -q", 0, false, true},
    {"SX_rxC", "rx -q -c", 0, false, true},
    {"SXK_rx", "rx -q", 1, false, true},
    {"SXK_rxC", "rx -q -c", 1, false, true},
    {"SY_rb", "rb -q", 2, false, true},
    // (rb never asks for G, and a G sender streams whatever the receiver asks with.)
};

INSTANTIATE_TEST_SUITE_P(Lrzsz, InteropTable, ::testing::ValuesIn(kTable),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx
