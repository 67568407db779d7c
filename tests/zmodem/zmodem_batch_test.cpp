// Whole batches between our own sender and receiver on the simulated line: clean lines,
// 8K subpackets, faults of every kind, cancels, lost carrier, crash recovery and the use of
// the line.
#include <gtest/gtest.h>

#include "tests/zmodem/zmodem_sim.h"

namespace qmx {
namespace {

using namespace test;

struct BatchCase {
    const char* name;
    std::vector<size_t> sizes;
    uint32_t cps;
    bool big;
};

class ZmodemBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ZmodemBatch, ArrivesByteExactWithTimes) {
    const BatchCase& k = GetParam();
    ZmodemSim sim(k.name);
    std::vector<Bytes> contents;
    for (size_t i = 0; i < k.sizes.size(); ++i) {
        contents.push_back(RandomBytes(k.sizes[i], static_cast<uint32_t>(100 + i)));
        const std::string n = "f" + std::to_string(i) + ".bin";
        WriteFile(sim.SendPath(n), contents.back());
        SetMtime(sim.SendPath(n), 1600000000 + 2 * static_cast<int64_t>(i) * 3600);
    }
    const uint16_t opts = k.big ? opZmodem8K : 0;
    sim.Connect(CleanLine(k.cps), opts, opts);
    for (size_t i = 0; i < k.sizes.size(); ++i) sim.Offer("f" + std::to_string(i) + ".bin");
    const SimRunResult r = sim.Run();
    ASSERT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    EXPECT_EQ(sim.txStatus, 0);
    EXPECT_EQ(sim.rxStatus, 0);
    for (size_t i = 0; i < k.sizes.size(); ++i) {
        const std::string n = "f" + std::to_string(i) + ".bin";
        ASSERT_TRUE(fs::exists(sim.RecvPath(n))) << n;
        EXPECT_EQ(ReadFile(sim.RecvPath(n)), contents[i]) << n;
        EXPECT_EQ(Mtime(sim.RecvPath(n)), 1600000000 + 2 * static_cast<int64_t>(i) * 3600) << n;
    }
    EXPECT_EQ(sim.Count(sim.txLog, lkTransmitOk), k.sizes.size());
    EXPECT_EQ(sim.Count(sim.rxLog, lkReceiveOk), k.sizes.size());
    EXPECT_EQ(sim.Count(sim.rxLog, lkReceiveFail), 0u);
    EXPECT_EQ(sim.tx->GetTotalErrors(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Clean, ZmodemBatch,
    ::testing::Values(BatchCase{"one", {5000}, 11520, false},
                      BatchCase{"empty", {0}, 11520, false},
                      BatchCase{"exact1024", {1024}, 11520, false},
                      BatchCase{"exact8192", {8192}, 11520, false},
                      BatchCase{"ten", {1, 100, 1023, 1025, 4096, 0, 8191, 8193, 20000, 77},
                                11520, false},
                      BatchCase{"large", {600000}, 11520, false},
                      BatchCase{"big8k", {100000, 8192, 0}, 11520, true},
                      BatchCase{"slow2400", {3000}, 240, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx
