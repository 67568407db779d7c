// The port object over the serial driver stand-in and the simulated line: what the port
// layer does with a driver that really moves bytes, and the exit clean-up on the real ways
// the program ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/exit_path.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "port/fossil_layer.h"
#include "port/port_object.h"
#include "port/port_registry.h"
#include "port_test_fossil.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

class PortLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous = SwitchProgramState(&state);
        ResetSerialDriver();
        UseVirtualClock(10'000'000);
    }
    void TearDown() override {
        a.Close();
        b.Close();
        ResetSerialDriver();
        UseHostClock();
        SwitchProgramState(previous);
    }

    void Connect(uint32_t charsPerSecond = 0, uint16_t txRing = 0) {
        SimLineConfig config;
        config.aToB.charsPerSecond = charsPerSecond;
        config.bToA.charsPerSecond = charsPerSecond;
        config.txRingBytes = txRing;
        // The line itself holds little, so what is not sent yet stays in the ring.
        config.aToB.lineBufferBytes = 16;
        config.bToA.lineBufferBytes = 16;
        line = &ConnectSimulated(0, 1, config);
        ASSERT_EQ(a.Open(0, 4096, 4096), &a);
        ASSERT_EQ(b.Open(1, 4096, 4096), &b);
    }

    void Settle(uint64_t micros = 20000) {
        for (uint64_t t = 0; t < micros; t += 100) {
            AdvanceVirtualClock(100);
            ServiceVirtualTimePorts();
        }
    }

    ProgramState state;
    ProgramState* previous = nullptr;
    SimLine* line = nullptr;
    PortObject a, b;
};

TEST_F(PortLineTest, LinesWithoutARateOpenAtTheirOwnRateOrTheDefault) {
    Connect(1152);  // the simulated line's rate is its character rate x 10
    EXPECT_EQ(a.record->baud, 11520);
    EXPECT_EQ(a.record->options, 0xA077);
    EXPECT_TRUE(a.CarrierPresent());
}

TEST_F(PortLineTest, StringsCrossAndReadsRunDry) {
    Connect();
    a.WriteString("hello\rworld");
    ASSERT_EQ(state.status, 0);
    Settle();
    std::string s;
    b.ClearOptions(optKeepTerminator);
    b.ReadString(s, 0, CharSet{'\r'});
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(s, "hello");
    b.ReadString(s, 0, CharSet{'\r'});
    EXPECT_EQ(state.status, 12924);
    EXPECT_EQ(s, "world");
    uint8_t buffer[16];
    uint16_t count = 9;
    b.ReadBytes(buffer, 16, count, {});
    EXPECT_EQ(state.status, 12922);
    EXPECT_EQ(count, 0);
}

TEST_F(PortLineTest, BlocksCrossWithEveryByteValue) {
    Connect();
    EXPECT_TRUE(a.record->driverBlockCalls);  // the stand-in has the FOSSIL block calls
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    uint16_t written = 0;
    a.WriteBytesUnbuffered(all.data(), 256, written);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(written, 256);
    Settle();
    EXPECT_EQ(b.InputCount(), 256);
    std::vector<uint8_t> got(256);
    uint16_t count = 0;
    b.ReadBytesUpTo(got.data(), 256, count, {});
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(count, 256);
    EXPECT_EQ(got, all);
}

TEST_F(PortLineTest, TheRoomCheckWaitsForAnAlmostEmptyTransmitRing) {
    Connect(100, 1000);  // 100 characters a second, a 1000-byte transmit ring
    a.ClearOptions(optNoRoomCheck);
    std::vector<uint8_t> data(200, 'x');
    uint16_t written = 0;
    a.WriteBytes(data.data(), 200, written);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(written, 200);
    EXPECT_GT(a.OutputCount(), 100);  // most of it still queued in the ring
    a.WriteBytes(data.data(), 1, written);
    EXPECT_EQ(state.status, 12921);
    EXPECT_EQ(written, 0);
    Settle(3'000'000);  // the line has had time for all of it
    a.WriteBytes(data.data(), 1, written);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(written, 1);
}

PortObject* abortPort = nullptr;
TEST_F(PortLineTest, ABlockLargerThanTheRingWaitsForRoomAndLosesNothing) {
    Connect(20000, 1000);  // a 1000-byte transmit ring behind a paced line
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    uint16_t written = 0;
    a.WriteBytesUnbuffered(data.data(), static_cast<uint16_t>(data.size()), written);
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(written, data.size());
    std::vector<uint8_t> got;
    for (int round = 0; round < 2000 && got.size() < data.size(); ++round) {
        Settle(1000);
        uint8_t buffer[4096];
        uint16_t count = 0;
        b.ReadBytesUpTo(buffer, sizeof buffer, count, {});
        got.insert(got.end(), buffer, buffer + count);
    }
    EXPECT_EQ(got, data);
}

bool CarrierAbortHook() { return !abortPort->CarrierPresent(); }

TEST_F(PortLineTest, ALostCarrierEndsAWaitAsUserAbort) {
    Connect();
    abortPort = &b;
    b.SetAbortHook(CarrierAbortHook);
    EventTimer timer;
    StartTimer(timer, 182);
    EXPECT_FALSE(b.TimedOutOrAborted(timer));
    line->DropCarrier();
    Settle();
    EXPECT_FALSE(b.CarrierPresent());
    EXPECT_TRUE(b.TimedOutOrAborted(timer));
    EXPECT_EQ(state.status, scUserAbort);
}

TEST_F(PortLineTest, FlowControlAndLineSettingsReachTheDriver) {
    Connect();
    a.EnableRtsCts(409 * 9, 409, 10);
    EXPECT_EQ(state.status, 0);
    EXPECT_TRUE(a.RtsCtsEnabled());
    a.SetDtr(true);
    a.SetRts(true);
    EXPECT_EQ(a.ModemLineBits(), 0x03);
    a.SetLineParams(9600, 0, 8, 1);
    // The simulated line answers 00h for its port, so the record takes the settings.
    EXPECT_EQ(state.status, 0);
    EXPECT_EQ(a.record->baud, 9600);
}

// ---- the exit clean-up on real program ends ----

// Counts 05h calls of the scripted driver; the count is printed by an exit handler that
// was registered before the registry's, so it runs after the clean-up.
int deinitCalls = 0;
FossilDriverEntry realEntry = nullptr;
void CountingEntry(FossilRegisters& regs) {
    if (regs.ah() == kFossilDeinit) ++deinitCalls;
    realEntry(regs);
}
void PrintDeinitCount() { std::fprintf(stderr, "deinit calls: %d;\n", deinitCalls); }

// Leaves COM4 open, ready for an ending.
void OpenAndLeaveOpen(test::PortTestFossil& fossil, PortObject& port) {
    (void)fossil;
    realEntry = SetFossilDriver(CountingEntry);
    AddExitHandler(PrintDeinitCount);
    InitPortRegistry();
    FossilLayer::Init();
    if (port.Open(3, 1024, 1024) == nullptr) std::_Exit(99);
}


TEST(PortExitDeathTest, EarlyExitClosesTheOpenPortOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::PortTestFossil fossil;
            static PortObject port;
            OpenAndLeaveOpen(fossil, port);
            ExitProgram(3);
        },
        ::testing::ExitedWithCode(3), "deinit calls: 1;");
}

TEST(PortExitDeathTest, NormalEndAfterCloseSendsNoSecondDeinit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::PortTestFossil fossil;
            static PortObject port;
            OpenAndLeaveOpen(fossil, port);
            port.Close();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "deinit calls: 1;");
}

TEST(PortExitDeathTest, AnEndingSignalClosesTheOpenPortOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test::PortTestFossil fossil;
            static PortObject port;
            OpenAndLeaveOpen(fossil, port);
            std::raise(SIGTERM);
        },
        ::testing::KilledBySignal(SIGTERM), "deinit calls: 1;");
}

}  // namespace
}  // namespace qmx
