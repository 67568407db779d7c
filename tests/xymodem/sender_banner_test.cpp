// Our XMODEM and YMODEM senders against our receivers when text comes before the receiver's
// first request (a boot loader's banner, CR LF, an echoed command): the sender passes over it
// and starts on that request, whether the text arrives while it waits or was already waiting
// when it started; a wait still ends at its time-out while such text keeps arriving.
#include <gtest/gtest.h>

#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

// A hundred characters with no start character in them (no "C", "G", NAK or CAN).
const std::string kBanner =
    "boot monitor 2.4 (c) 1994\r\nram ok, flash ok\r\n> rx f.bin\r\nsend the file now.\r\n"
    "waiting for sender...\r\n";

struct BannerCase {
    const char* name;  // the sender's keyword
    bool ymodem;
    bool use1K, useG;
    bool receiverChecksum;  // the receiver asks with NAK
};

const BannerCase kCases[] = {
    {"SX", false, false, false, true},  {"SXC", false, false, false, false},
    {"SXK", false, true, false, false}, {"SY", true, true, false, false},
    {"SYG", true, true, true, false},
};

// Seconds the sender starts after the receiver: 0, the text arrives while it waits; 2, the
// text and the request wait unread when it starts.
class SenderBanner : public ::testing::TestWithParam<std::tuple<BannerCase, int>> {};

ProtocolObject* Build(const BannerCase& c, PortObject& port) {
    if (c.ymodem) return YmodemProtocol::Init(port, c.use1K, c.useG);
    return new XmodemProtocol(port, c.use1K, c.useG);
}

TEST_P(SenderBanner, StartsOnTheRequestAndTheFileArrivesByteExact) {
    const auto& [c, startAfter] = GetParam();
    ASSERT_EQ(kBanner.size(), 100u);
    TempDir dir;
    fs::create_directories(dir / "in");
    const auto data = RandomBytes(5000, 7);
    WriteFile(dir / "F.BIN", data);
    SimPair pair(SimLineConfig{});
    std::unique_ptr<ProtocolObject> tx(pair.On(0, [&] { return Build(c, pair.port(0)); }));
    std::unique_ptr<ProtocolObject> rx(pair.On(1, [&] { return Build(c, pair.port(1)); }));
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    std::unique_ptr<SendList> list;
    pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        list = std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "F.BIN").string()});
        return 0;
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        if (c.receiverChecksum) rx->checkKind = ckChecksum;
        rx->SetDestDirectory((dir / "in").string());
        rx->SetReceiveName("F.BIN");
        pair.port(1).WriteString(kBanner);
        return 0;
    });
    const uint64_t begin = ClockMicros();
    auto sends = TransmitSteps(*tx);
    auto sender = [&]() -> int {
        if (ClockMicros() - begin < Seconds(startAfter)) return srIdle;
        return sends();
    };
    const SimRunResult r = pair.Run(sender, ReceiveSteps(*rx), Seconds(600));
    ASSERT_TRUE(r.bothDone);
    EXPECT_EQ(pair.side(0).state.status, scOk);
    EXPECT_EQ(pair.side(1).state.status, scOk);
    // The receiver never had to ask again, and the sender's first wait was its only one.
    EXPECT_EQ(rx->GetTotalErrors(), 0);
    EXPECT_EQ(tx->GetTotalErrors(), 0);
    const std::vector<uint8_t> got = ReadFile(dir / "in" / "F.BIN");
    if (c.ymodem) {
        EXPECT_EQ(got, data);
    } else {
        EXPECT_TRUE(PaddedCopyOf(data, got));
    }
    list.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SenderBanner,
    ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(0, 2)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == 0 ? "_TextWhileWaiting" : "_TextWaitingAtStart");
    });

// Text that keeps coming and never holds a request ends the handshake after its tries, each
// wait as long as on a silent line: stray characters neither count as tries nor lengthen a wait.
TEST(SenderBanner, EndlessTextEndsTheHandshakeOnTime) {
    for (const bool ymodem : {false, true}) {
        SCOPED_TRACE(ymodem ? "SY" : "SX");
        TempDir dir;
        WriteFile(dir / "F.BIN", RandomBytes(300, 3));
        SimPair pair(SimLineConfig{});
        const BannerCase c{"", ymodem, false, false, false};
        std::unique_ptr<ProtocolObject> tx(pair.On(0, [&] { return Build(c, pair.port(0)); }));
        std::unique_ptr<SendList> list;
        pair.On(0, [&] {
            list = std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "F.BIN").string()});
            return 0;
        });
        // The other end prints a line of text every half second.
        EventTimer next;
        StartTimer(next, 0);
        auto talker = [&]() -> int {
            if (TimerExpired(next)) {
                pair.port(1).WriteString("no sender here\r\n");
                StartTimer(next, 9);
            }
            return srIdle;
        };
        const uint64_t begin = ClockMicros();
        uint64_t ended = 0;
        auto sends = TransmitSteps(*tx);
        auto sender = [&]() -> int {
            const int r = sends();
            if (r == srDone && ended == 0) ended = ClockMicros();
            return r;
        };
        pair.Run(sender, talker, Seconds(1200));
        ASSERT_NE(ended, 0u) << "the sender never gave up";
        EXPECT_EQ(pair.side(0).state.status, scTimeout);
        // Ten waits of handshakeWait ticks, within a tick or two each.
        const double waits = static_cast<double>(ended - begin) / 1e6 / (182 / 18.2);
        EXPECT_NEAR(waits, 10.0, 0.3) << (ended - begin) / 1000 << " ms";
        list.reset();
    }
}

}  // namespace
}  // namespace qmx
