// The largest file a run takes (Program().largestFile), each protocol on the simulated line:
// a sender refuses a larger file before it offers anything; a receiver that refuses larger
// offers does so before it writes anything (ZMODEM skips the file, YMODEM ends the batch);
// one that does not (the DOS face) stops the data at its limit; a file of exactly the limit
// passes. Offers above 2 GiB come from sparse files, so the sizes on the line are real ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/status_codes.h"
#include "platform/dos_files.h"
#include "support/random_bytes.h"
#include "support/sim_pair.h"
#include "support/temp_dir.h"
#include "support/whole_file.h"
#include "xymodem/xmodem.h"
#include "xymodem/ymodem.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using namespace test;
namespace fs = std::filesystem;

enum class Kind { xmodem1K, ymodem, zmodem };

const char* KindName(Kind k) {
    return k == Kind::xmodem1K ? "xmodem-1k" : k == Kind::ymodem ? "ymodem" : "zmodem";
}

std::unique_ptr<ProtocolObject> Make(Kind k, PortObject& port) {
    switch (k) {
        case Kind::xmodem1K: return std::make_unique<XmodemProtocol>(port, true, false);
        case Kind::ymodem: return std::unique_ptr<ProtocolObject>(YmodemProtocol::Init(port, true, false));
        case Kind::zmodem: return std::unique_ptr<ProtocolObject>(ZmodemProtocol::Init(port));
    }
    return nullptr;
}

struct Limits {
    int64_t sender = kDosMaxFileBytes;
    int64_t receiver = kDosMaxFileBytes;
    bool receiverRefuses = false;
};

struct Outcome {
    bool bothDone = false;
    uint16_t txStatus = 0, rxStatus = 0;
    std::vector<LogEntry> txLog, rxLog;
    std::string traces;
};

// The log as words: "start fail" for lkReceiveStart, lkReceiveFail.
std::string Kinds(const std::vector<LogEntry>& log) {
    static const char* const words[] = {"start", "ok", "fail", "skip", "start", "ok", "fail", "skip"};
    std::string s;
    for (const auto& e : log) s += (s.empty() ? "" : " ") + std::string(words[e.kind & 7]);
    return s;
}

// Sends dir/out/SRC.BIN (already made) to dir/in.
Outcome Transfer(Kind k, const TempDir& dir, const Limits& limits) {
    Outcome out;
    SimPair pair(CleanLine(11520));
    pair.side(0).state.largestFile = limits.sender;
    pair.side(1).state.largestFile = limits.receiver;
    pair.side(1).state.refuseLargerOffers = limits.receiverRefuses;
    std::unique_ptr<ProtocolObject> tx = pair.On(0, [&] { return Make(k, pair.port(0)); });
    std::unique_ptr<ProtocolObject> rx = pair.On(1, [&] { return Make(k, pair.port(1)); });
    EXPECT_TRUE(tx && rx);
    if (!tx || !rx) return out;
    auto list = pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "out" / "SRC.BIN").string()});
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        rx->SetDestDirectory((dir / "in").string());
        if (k == Kind::xmodem1K) rx->SetReceiveName("SRC.BIN");
    });
    out.bothDone = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(1200)).bothDone;
    out.txStatus = ErrorBase(pair.side(0).state.status);
    out.rxStatus = ErrorBase(pair.side(1).state.status);
    out.txLog = pair.side(0).log;
    out.rxLog = pair.side(1).log;
    list.reset();
    return out;
}

class LargestFile : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir / "out");
        fs::create_directory(dir / "in");
    }
    fs::path Source() const { return dir / "out" / "SRC.BIN"; }
    fs::path Received() const { return dir / "in" / "SRC.BIN"; }
    // No disk space is used: only the size is real.
    void MakeSparse(int64_t size) const {
        WriteFile(Source(), std::vector<uint8_t>{});
        fs::resize_file(Source(), static_cast<uintmax_t>(size));
    }

    TempDir dir{"qmx-largest-"};
};

constexpr int64_t k3GiB = int64_t{3} << 30;

TEST_F(LargestFile, ASenderRefusesALargerFileBeforeOfferingIt) {
    // The DOS face's limit, 2 GiB - 1, against a 3 GiB file.
    MakeSparse(k3GiB);
    const struct {
        Kind kind;
        const char* txLog;  // YMODEM skips the file without a line
    } cases[] = {
        {Kind::xmodem1K, "start fail"},
        {Kind::ymodem, ""},
        {Kind::zmodem, "start fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(KindName(c.kind));
        fs::remove(Received());
        const Outcome o = Transfer(c.kind, dir, Limits{});
        ASSERT_TRUE(o.bothDone);
        EXPECT_EQ(Kinds(o.txLog), c.txLog);
        if (c.kind != Kind::ymodem) {
            EXPECT_EQ(o.txStatus, kDosFileTooLarge);
        }
        for (const auto& e : o.rxLog) EXPECT_NE(e.kind, lkReceiveOk);
        // An XMODEM receiver has made its file before anything comes.
        EXPECT_TRUE(!fs::exists(Received()) || fs::file_size(Received()) == 0);
    }
}

TEST_F(LargestFile, AReceiverThatRefusesLargerOffersWritesNothing) {
    // The sender takes 3 GiB; the receiver one byte less, and refuses what is larger.
    MakeSparse(k3GiB);
    const Limits limits{kLargestCarriedFile, k3GiB - 1, true};
    const struct {
        Kind kind;
        const char* txLog;
        uint16_t rxStatus;
    } cases[] = {
        // YMODEM cannot skip one file: the batch ends, its data never started.
        {Kind::ymodem, "", scBadFileSize},
        {Kind::zmodem, "start skip", scOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(KindName(c.kind));
        const Outcome o = Transfer(c.kind, dir, limits);
        ASSERT_TRUE(o.bothDone);
        EXPECT_EQ(Kinds(o.txLog), c.txLog) << o.txStatus;
        ASSERT_EQ(Kinds(o.rxLog), "start skip");
        EXPECT_EQ(o.rxLog[1].status, scBadFileSize);
        EXPECT_EQ(o.rxLog[1].size, k3GiB) << "the size as the offer carried it";
        EXPECT_EQ(o.rxStatus, c.rxStatus);
        EXPECT_FALSE(fs::exists(Received()));
    }
}

TEST_F(LargestFile, WithoutRefusalTheDataStopsAtTheLimit) {
    // A YMODEM or ZMODEM size above the limit reads as none; XMODEM has none.
    const std::vector<uint8_t> data = RandomBytes(6000, 7);
    WriteFile(Source(), data);
    const Limits limits{kLargestCarriedFile, 5000, false};
    for (Kind k : {Kind::xmodem1K, Kind::ymodem, Kind::zmodem}) {
        SCOPED_TRACE(KindName(k));
        fs::remove(Received());
        const Outcome o = Transfer(k, dir, limits);
        ASSERT_TRUE(o.bothDone);
        ASSERT_EQ(Kinds(o.rxLog), "start fail");
        EXPECT_EQ(o.rxLog[1].status, scDiskFull);
        // The sender hears of it: the XMODEM machine writes its last data before it
        // acknowledges the end, and a ZMODEM receiver still holds the sender at the end of the
        // file.
        if (k != Kind::ymodem) {
            EXPECT_EQ(Kinds(o.txLog), "start fail");
        }
        EXPECT_NE(o.txStatus, scOk);
        if (k != Kind::zmodem) {
            // What an XMODEM or YMODEM receive wrote before it failed is deleted.
            EXPECT_FALSE(fs::exists(Received()));
            continue;
        }
        // ZMODEM keeps its partial for a resume: the limit's worth, no more.
        const std::vector<uint8_t> got = ReadFile(Received());
        ASSERT_EQ(got.size(), 5000u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
}

TEST_F(LargestFile, AFileOfExactlyTheLimitPasses) {
    // A whole number of 1K blocks, so that XMODEM's padding adds nothing.
    const std::vector<uint8_t> data = RandomBytes(6144, 9);
    WriteFile(Source(), data);
    const Limits limits{6144, 6144, true};
    for (Kind k : {Kind::xmodem1K, Kind::ymodem, Kind::zmodem}) {
        SCOPED_TRACE(KindName(k));
        fs::remove(Received());
        const Outcome o = Transfer(k, dir, limits);
        ASSERT_TRUE(o.bothDone);
        EXPECT_EQ(o.txStatus, scOk);
        EXPECT_EQ(Kinds(o.rxLog), "start ok");
        EXPECT_EQ(ReadFile(Received()), data);
    }
}

}  // namespace
}  // namespace qmx
