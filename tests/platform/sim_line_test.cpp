#include "platform/sim_line.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/serial_driver.h"
#include "serial_test_support.h"

namespace qmx {
namespace {

using namespace serialtest;

class SimLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSerialDriver();
        UseVirtualClock(10'000'000);
    }
    void TearDown() override {
        ResetSerialDriver();
        UseHostClock();
    }

    // Moves the clock in small steps, taking what arrives at B.
    void RunFor(uint64_t micros, uint16_t port, std::vector<uint8_t>& got, size_t limit) {
        for (uint64_t t = 0; t < micros; t += 100) {
            AdvanceVirtualClock(100);
            ServiceSimulatedPorts();
            ReadAvailable(port, got, limit);
        }
    }
};

TEST_F(SimLineTest, CarriesEveryByteValueBothWays) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 0;
    config.bToA.charsPerSecond = 0;
    ConnectSimulated(0, 1, config);
    ASSERT_TRUE(Open(0));
    ASSERT_TRUE(Open(1));
    EXPECT_TRUE(Carrier(0));
    EXPECT_TRUE(Carrier(1));
    std::vector<uint8_t> all = AllByteValues();
    ASSERT_TRUE(WriteAll(0, all));
    ASSERT_TRUE(WriteAll(1, all));
    std::vector<uint8_t> atB, atA;
    RunFor(1000, 1, atB, 256);
    ReadAvailable(0, atA, 256);
    EXPECT_EQ(atB, all);
    EXPECT_EQ(atA, all);
}

TEST_F(SimLineTest, PacesBytesAtTheCharacterRate) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 1000;  // one byte a millisecond
    config.aToB.latencyMicros = 5000;
    ConnectSimulated(0, 1, config);
    ASSERT_TRUE(Open(0));
    ASSERT_TRUE(Open(1));
    std::vector<uint8_t> data(2000, 0x55);
    ASSERT_TRUE(WriteAll(0, data));
    ServiceSimulatedPorts();
    std::vector<uint8_t> got;
    RunFor(4000, 1, got, data.size());
    EXPECT_TRUE(got.empty()) << "nothing arrives before the latency and one character time";
    RunFor(2000, 1, got, data.size());  // 6 ms: the first byte is 1 ms + 5 ms on the way
    EXPECT_EQ(got.size(), 1u);
    RunFor(500'000, 1, got, data.size());
    EXPECT_NEAR(static_cast<double>(got.size()), 501.0, 1.0);
}

}  // namespace
}  // namespace qmx
