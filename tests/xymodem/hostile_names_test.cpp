// Received names from a hostile sender: our YMODEM receiver fed by our own transmitter on the
// simulated line, the name in its header block replaced by the raw bytes of each case of
// tests/protocol/hostile_name_cases.h. Nothing may be created or changed outside the
// destination; each name is taken inside it, or refused with the batch ended.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/protocol/hostile_name_cases.h"
#include "xy_sim.h"

namespace qmx {
namespace {

using namespace xytest;
using test::CutName;
using test::FilesBelow;
using test::FilesOutside;
using test::HostileNameCase;
using test::HostileNameCases;

class YmodemHostileNames : public ::testing::TestWithParam<HostileNameCase> {};

TEST_P(YmodemHostileNames, StayInsideTheDestination) {
    const HostileNameCase& k = GetParam();
    TempDir dir;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "in" / "SUB");
    const std::vector<uint8_t> payload = RandomBytes(300, 5);
    WriteBytes(dir / "out" / "payload.bin", payload);

    SimLineConfig config;
    config.aToB.charsPerSecond = 11520;
    config.bToA.charsPerSecond = 11520;
    SimPair pair(config);
    std::unique_ptr<YmodemProtocol> tx(pair.On(0, [&] { return YmodemProtocol::Init(pair.port(0), true, false); }));
    std::unique_ptr<YmodemProtocol> rx(pair.On(1, [&] { return YmodemProtocol::Init(pair.port(1), true, false); }));
    ASSERT_TRUE(tx && rx);
    auto list = pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "out" / "payload.bin").string()});
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        rx->SetDestDirectory((dir / "in").string());
        if (k.keepPath) rx->SetOptions(opKeepPathIn);
        return 0;
    });

    // The header as a peer could send it: the case's name, the true size, a date.
    std::string text = k.wire;
    text.push_back('\0');
    text += "300 14000000000";
    auto send = TransmitSteps(*tx);
    auto crafted = [&]() -> int {
        if (tx->yState == ysSendHeader) {
            std::memset(tx->headerBuffer, 0, 1024);
            std::memcpy(tx->headerBuffer, text.data(), text.size());
            const bool big = text.size() > 128;
            tx->blockLength = big ? 1024 : 128;
            tx->use1K = big;
            tx->blockStartChar = big ? kStx : kSoh;
        }
        return send();
    };
    const SimRunResult r = pair.Run(crafted, ReceiveSteps(*rx), Seconds(3600));
    ASSERT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    const uint16_t rxStatus = pair.side(1).state.status;
    const std::vector<LogEntry>& rxLog = pair.side(1).log;

    EXPECT_EQ(FilesOutside(dir.path(), {dir / "out", dir / "in"}), std::vector<std::string>{});
    EXPECT_EQ(ReadBytes(dir / "out" / "payload.bin"), payload);

    std::string expected = k.expected;
    const std::string prefix = rx->destDirectory + "\\";
    if (expected == "<cut>") expected = CutName(k.wire, k.keepPath, prefix.size());
    const std::vector<std::string> created = FilesBelow(dir / "in");
    size_t oks = 0;
    for (const LogEntry& e : rxLog) oks += e.kind == lkReceiveOk;
    if (expected.empty()) {
        EXPECT_EQ(created, std::vector<std::string>{});
        // An empty name is the end of the batch (status 0); any other refusal ends it failed.
        if (k.wire.empty()) {
            EXPECT_EQ(rxStatus, 0);
        } else {
            EXPECT_NE(rxStatus, 0);
        }
        EXPECT_EQ(oks, 0u);
    } else {
        ASSERT_EQ(created, std::vector<std::string>{expected});
        EXPECT_EQ(ReadBytes(dir / "in" / expected), payload);  // the padding cut to the size
        EXPECT_EQ(rxStatus, 0);
        ASSERT_EQ(oks, 1u);
        std::string dosName = expected;
        std::replace(dosName.begin(), dosName.end(), '/', '\\');
        EXPECT_EQ(rxLog.back().name, prefix + dosName);
    }
    for (const LogEntry& e : rxLog)
        for (char c : e.name) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << e.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, YmodemHostileNames, ::testing::ValuesIn(HostileNameCases()),
                         [](const auto& info) {
                             std::string n = info.param.label;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace qmx
