/*
 * Sends bytes between two serial ports joined by a simulated line and checks what comes out: the
 * data, its timing, the injected faults, the loss of carrier and the trace. Bytes written to one
 * port cross as the virtual clock moves and the ports are serviced, and are then collected from
 * the other port. The timing tests repeat clock, service and read in steps of 100 us, which sets
 * how finely an arrival can be measured. Driver and clock are shared by the whole process, so each
 * test starts from a reset, and tests that make several runs reset again before each one.
 */
#include "testing/sim_line.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/serial_driver.h"
#include "serial_test_support.h"
#include "testing/test_entry.h"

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
        // Time moves in whole steps of 100 us, so a duration that is no multiple of 100 is rounded
        // up. A byte is seen at most one step after it arrives.
        for (uint64_t t = 0; t < micros; t += 100) {
            AdvanceVirtualClock(100);
            ServiceVirtualTimePorts();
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
    // RunFor reads port 1 only. What B sent has been waiting in A's ring meanwhile, and one read
    // collects it.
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
    ServiceVirtualTimePorts();
    std::vector<uint8_t> got;
    RunFor(4000, 1, got, data.size());
    EXPECT_TRUE(got.empty()) << "nothing arrives before the latency and one character time";
    RunFor(2000, 1, got, data.size());  // 6 ms: the first byte is 1 ms + 5 ms on the way
    EXPECT_EQ(got.size(), 1u);
    // This brings the total to 506 ms. Less the 5 ms of latency, that leaves 501 ms, or 501
    // characters at one a millisecond.
    RunFor(500'000, 1, got, data.size());
    EXPECT_NEAR(static_cast<double>(got.size()), 501.0, 1.0);
}


// Sends `data` from A to B over a line of `config`, servicing every 100 us, and returns what
// B received within `micros`.
std::vector<uint8_t> Carry(const SimLineConfig& config, const std::vector<uint8_t>& data,
                           uint64_t micros, std::string* trace = nullptr,
                           SimDirectionStats* stats = nullptr) {
    // Each run starts from the same clock and a fresh driver. Without this, two runs with the same
    // seed could not be compared trace for trace.
    ResetSerialDriver();
    UseVirtualClock(10'000'000);
    SimLine& line = ConnectSimulated(0, 1, config);
    Open(0);
    Open(1);
    WriteAll(0, data);
    std::vector<uint8_t> got;
    for (uint64_t t = 0; t < micros; t += 100) {
        AdvanceVirtualClock(100);
        ServiceVirtualTimePorts();
        ReadAvailable(1, got, 1 << 20);
    }
    // Trace and counters are copied out here, while this run's line is still the connected one;
    // the next call resets the driver.
    if (trace != nullptr) *trace = line.Trace();
    if (stats != nullptr) *stats = line.Stats(SimLine::kAToB);
    return got;
}

// The step of 31 is odd, so all 256 values appear before any repeats: 7, 38, 69 and so on.
// Neighbours always differ, which makes a dropped or inserted byte visible.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
    return v;
}

TEST_F(SimLineTest, FaultsFollowTheSeedAndAreCountedAsTheyHappen) {
    struct Case {
        const char* name;
        SimFaultPlan plan;
    };
    // Each case turns on a single kind of fault, so a failure points at that kind.
    std::vector<Case> cases;
    {
        SimFaultPlan p;
        p.bitErrorRate = 1e-3;
        cases.push_back({"bit errors", p});
    }
    {
        SimFaultPlan p;
        p.dropRate = 0.01;
        cases.push_back({"dropped bytes", p});
    }
    {
        SimFaultPlan p;
        p.insertRate = 0.01;
        cases.push_back({"inserted bytes", p});
    }
    {
        SimFaultPlan p;
        p.burstRate = 0.002;
        p.burstMinBytes = 5;
        p.burstMaxBytes = 20;
        cases.push_back({"garbage bursts", p});
    }
    {
        SimFaultPlan p;
        p.stallRate = 0.002;
        p.stallMinMicros = 1000;
        p.stallMaxMicros = 5000;
        cases.push_back({"stalls", p});
    }
    const std::vector<uint8_t> data = Pattern(8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLineConfig config;
        config.seed = 42;
        config.trace = true;
        // 8000 bytes take 80 ms at this rate. About 16 stalls averaging 3 ms add some 48 ms, so
        // the 200 ms given to each run leave time for everything to arrive.
        config.aToB.charsPerSecond = 100'000;
        config.aToB.faults = c.plan;
        std::string traceA, traceB, traceC;
        SimDirectionStats sa, sb, sc;
        std::vector<uint8_t> a = Carry(config, data, 200'000, &traceA, &sa);
        std::vector<uint8_t> b = Carry(config, data, 200'000, &traceB, &sb);
        // Only the seed changes for the third run, so a different trace can come from nothing
        // else.
        config.seed = 43;
        std::vector<uint8_t> other = Carry(config, data, 200'000, &traceC, &sc);
        EXPECT_EQ(a, b) << "the same seed gives the same line";
        EXPECT_EQ(traceA, traceB);
        EXPECT_NE(traceA, traceC) << "another seed gives another line";
        if (c.plan.stallRate > 0.0) {
            EXPECT_EQ(a, data) << "a stall delays, it changes nothing";
            EXPECT_GT(sa.stalls, 5u) << "about 16 expected";
        } else {
            EXPECT_NE(a, data) << "the faults changed something";
        }
        EXPECT_EQ(sa.bytesAccepted, data.size());
        // Bit errors and stalls leave the length alone; the other kinds must account for every
        // byte of difference. With 80 bytes dropped, for example, 7920 arrive.
        EXPECT_EQ(a.size(), data.size() - sa.dropped + sa.inserted + sa.garbageBytes);
        EXPECT_EQ(sa.bytesDelivered, a.size());
    }
}

TEST_F(SimLineTest, BitErrorsComeAtTheirRate) {
    SimLineConfig config;
    config.seed = 7;
    config.aToB.charsPerSecond = 0;
    // Without pacing and with a line buffer far larger than the data, all 30000 bytes cross within
    // the 1 ms that Carry is given.
    config.aToB.lineBufferBytes = 1 << 20;
    config.aToB.faults.bitErrorRate = 1e-3;
    SimDirectionStats stats;
    std::vector<uint8_t> data = Pattern(30000);
    std::vector<uint8_t> got = Carry(config, data, 1000, nullptr, &stats);
    ASSERT_EQ(got.size(), data.size());
    uint64_t flipped = 0;
    // The XOR leaves a 1 for each bit that changed and the popcount adds them up. It pairs bytes
    // by position, hence the length check before it.
    for (size_t i = 0; i < got.size(); ++i) flipped += __builtin_popcount(got[i] ^ data[i]);
    EXPECT_EQ(flipped, stats.bitErrors);
    // The spread of such a count is about the square root of 240, or 15.5, so 60 either way is
    // nearly four times the spread.
    EXPECT_NEAR(static_cast<double>(flipped), 240.0, 60.0) << "240000 bits at 1e-3";
}

TEST_F(SimLineTest, PlannedStallHoldsTheLineAndBusyTimeCountsOnlyCharacters) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 1000;
    // The second number is a length, not an end time.
    config.aToB.faults.stalls.push_back(SimWindow{100'000, 300'000});  // 0.1 s .. 0.4 s
    ResetSerialDriver();
    UseVirtualClock(0);
    SimLine& line = ConnectSimulated(0, 1, config);
    Open(0);
    Open(1);
    WriteAll(0, Pattern(500));
    ServiceVirtualTimePorts();
    std::vector<uint8_t> got;
    uint64_t lastArrival = 0;
    for (uint64_t t = 0; t < 1'000'000; t += 100) {
        AdvanceVirtualClock(100);
        ServiceVirtualTimePorts();
        size_t before = got.size();
        ReadAvailable(1, got, 1000);
        // The clock has already moved in this pass, so the time of arrival is `t + 100`, not `t`.
        if (got.size() != before) lastArrival = t + 100;
        if (t + 100 == 300'000) {
            EXPECT_EQ(got.size(), 100u) << "nothing moves during the stall";
        }
    }
    EXPECT_EQ(got.size(), 500u);
    EXPECT_NEAR(static_cast<double>(lastArrival), 800'000.0, 200.0) << "500 ms + 300 ms stalled";
    // Busy time is 500 characters of 1 ms each. The 300 ms stall lengthens the transfer to 800 ms
    // but is not counted here.
    EXPECT_NEAR(static_cast<double>(line.BusyMicros(SimLine::kAToB)), 500'000.0, 1000.0);
    EXPECT_EQ(line.BusyMicros(SimLine::kBToA), 0u);
    EXPECT_EQ(line.ElapsedMicros(), 1'000'000u);
}

TEST_F(SimLineTest, CarrierDropsAtThePlannedMomentOrAfterAByteCount) {
    for (bool byTime : {true, false}) {
        SCOPED_TRACE(byTime ? "at a moment" : "after a byte count");
        SimLineConfig config;
        config.aToB.charsPerSecond = 1000;
        if (byTime) {
            // Byte 250 is complete at 250 ms and byte 251 at 251 ms. A moment halfway between them
            // lets exactly 250 bytes through, the same as the byte count in the other case.
            config.carrierLossAtMicros = 250'500;
        } else {
            config.aToB.faults.carrierLossAfterBytes = 250;
        }
        ResetSerialDriver();
        UseVirtualClock(0);
        SimLine& line = ConnectSimulated(0, 1, config);
        Open(0);
        Open(1);
        WriteAll(0, Pattern(1000));
        ServiceVirtualTimePorts();
        std::vector<uint8_t> got;
        uint64_t lostAt = 0;
        for (uint64_t t = 0; t < 1'000'000; t += 100) {
            AdvanceVirtualClock(100);
            ServiceVirtualTimePorts();
            // The read comes before the carrier check because the driver keeps reporting a carrier
            // while received bytes are unread.
            ReadAvailable(1, got, 1000);
            if (lostAt == 0 && !Carrier(1)) lostAt = t + 100;
        }
        std::vector<uint8_t> sent = Pattern(1000);
        EXPECT_EQ(got, std::vector<uint8_t>(sent.begin(), sent.begin() + 250));
        // The tolerance covers both cases: the byte count can drop the carrier some 500 us before
        // the planned moment, and the step adds up to 100 us.
        EXPECT_NEAR(static_cast<double>(lostAt), 250'500.0, 600.0);
        EXPECT_FALSE(line.Carrier());
        EXPECT_FALSE(Carrier(0));
    }
}

TEST_F(SimLineTest, TraceShowsBothDirectionsAndCanBeDumped) {
    SimLineConfig config;
    config.trace = true;
    config.aToB.charsPerSecond = 0;
    config.bToA.charsPerSecond = 0;
    // A rate of 1.0 makes the result predictable whatever the seed: 0x0F always arrives as 0xF0.
    config.bToA.faults.bitErrorRate = 1.0;  // every bit flipped
    SimLine& line = ConnectSimulated(0, 1, config);
    Open(0);
    Open(1);
    WriteAll(0, {0x41});
    WriteAll(1, {0x0F});
    ServiceVirtualTimePorts();
    std::string trace = line.Trace();
    EXPECT_NE(trace.find("A>B byte         41"), std::string::npos) << trace;
    EXPECT_NE(trace.find("B>A bit-error    F0 (was 0F)"), std::string::npos) << trace;
    std::string path = ::testing::TempDir() + "/sim_trace.txt";
    ASSERT_TRUE(line.DumpTrace(path));
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The file is read back in one piece of at most 255 bytes. A change that makes this trace
    // longer needs a larger buffer, or the comparison fails.
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), trace);
}

}  // namespace
}  // namespace qmx
