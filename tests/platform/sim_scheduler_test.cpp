/*
 * Runs two step functions against each other on virtual time and checks how the run ends, how long
 * it took and whether it repeats exactly. In the transfer tests the sender fills its ring, the
 * receiver collects the bytes and answers with a 'K', and the sender finishes on that reply or on
 * a time-out. Each step reports working, idle or done, and this tells the scheduler whether to
 * step again, let time pass or count the side as finished. Each side of a transfer has its own
 * program state, which must be the current one whenever it steps. The last two tests use bare
 * lambdas and no line.
 */
#include "testing/sim_scheduler.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "testing/sim_line.h"
#include "serial_test_support.h"
#include "testing/test_entry.h"

namespace qmx {
namespace {

using namespace serialtest;

// The step functions return int, so the enum values are converted once here.
constexpr int kWorking = static_cast<int>(SimStep::working);
constexpr int kIdle = static_cast<int>(SimStep::idle);
constexpr int kDone = static_cast<int>(SimStep::done);

// A small block sender: writes `total` bytes whenever the ring has room, then waits up to
// ten seconds for a 'K'.
struct Sender {
    uint16_t port = 0;
    size_t total = 0;
    size_t sent = 0;
    bool gotReply = false;
    // Negative means not started. The wait begins when the last byte has gone into the ring, not
    // when it has crossed the line.
    int32_t deadline = -1;
    ProgramState* mine = nullptr;
    bool sawOtherState = false;

    int Step() {
        if (&Program() != mine) sawOtherState = true;
        Program().status = 1;
        if (sent < total) {
            size_t room = ReadInfo(port).txFree;
            if (room == 0) return kIdle;
            // Never more than the free room, so the non-waiting transmit below can take every byte
            // and its answer is not checked.
            size_t n = std::min(room, total - sent);
            for (size_t i = 0; i < n; ++i) Call(port, 0x0B, static_cast<uint8_t>(sent + i));
            sent += n;
            return kWorking;
        }
        if (deadline < 0) deadline = ReadTickCounter() + 182;
        // Input is looked at before the deadline, so a reply that is there at the last tick still
        // counts. A time-out also returns done, and only `gotReply` tells the two apart.
        if (HasInput(port)) {
            gotReply = Call(port, 0x02).al() == 'K';
            return kDone;
        }
        return ReadTickCounter() >= deadline ? kDone : kIdle;
    }
};

struct Receiver {
    uint16_t port = 0;
    size_t total = 0;
    std::vector<uint8_t> got;
    ProgramState* mine = nullptr;
    bool sawOtherState = false;

    int Step() {
        if (&Program() != mine) sawOtherState = true;
        Program().status = 2;
        // There is no time-out on this side: if bytes are lost on the way, it stays idle until the
        // run's limit.
        if (!HasInput(port)) return kIdle;
        ReadAvailable(port, got, total);
        if (got.size() >= total) {
            Call(port, 0x01, 'K');
            return kDone;
        }
        return kWorking;
    }
};

class SimSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSerialDriver();
        UseVirtualClock(3'600'000'000ULL);  // 1:00
    }
    void TearDown() override {
        ResetSerialDriver();
        UseHostClock();
    }

    struct Outcome {
        SimRunResult run;
        std::vector<uint8_t> received;
        bool replied;
        uint64_t busyMicros;
    };

    Outcome Transfer(const SimLineConfig& config, size_t total, uint64_t limit) {
        ResetSerialDriver();
        UseVirtualClock(3'600'000'000ULL);
        SimLine& line = ConnectSimulated(0, 1, config);
        ProgramState a, b;
        Sender sender;
        sender.port = 0;
        sender.total = total;
        Receiver receiver;
        receiver.port = 1;
        receiver.total = total;
        sender.mine = &a;
        receiver.mine = &b;
        // Each port is opened under the state of the side that will use it. The first switch
        // returns the state that was current, and it is put back before the scheduler starts.
        ProgramState* outer = SwitchProgramState(&a);
        EXPECT_TRUE(Open(0));
        SwitchProgramState(&b);
        EXPECT_TRUE(Open(1));
        SwitchProgramState(outer);
        SimScheduler scheduler(SimSide{&a, [&] { return sender.Step(); }, nullptr},
                               SimSide{&b, [&] { return receiver.Step(); }, nullptr});
        // Braced initialisers are evaluated from left to right, so the run is over before the
        // received bytes, the reply flag and the busy time are read. Reordering the fields of
        // Outcome would break this.
        Outcome out{scheduler.Run(limit), receiver.got, sender.gotReply,
                    line.BusyMicros(SimLine::kAToB)};
        EXPECT_FALSE(sender.sawOtherState || receiver.sawOtherState)
            << "each side steps with its own program state";
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(b.status, 2);
        EXPECT_EQ(&Program(), outer);
        return out;
    }
};

TEST_F(SimSchedulerTest, RunsBothSidesToTheEndAtTheLineRate) {
    SimLineConfig config;
    config.aToB.charsPerSecond = 11520;
    config.bToA.charsPerSecond = 11520;
    config.aToB.latencyMicros = 2000;
    config.bToA.latencyMicros = 2000;
    const size_t total = 115200;  // ten seconds of line
    // The expected end is 10,000,000 us of characters, about 87 us for the reply and twice 2000 us
    // of latency, together some 10,004,087.
    Outcome out = Transfer(config, total, 600'000'000);
    ASSERT_TRUE(out.run.bothDone);
    EXPECT_TRUE(out.replied);
    ASSERT_EQ(out.received.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(out.received[i], static_cast<uint8_t>(i)) << i;
    // 10 s of characters, the reply's character and two latencies.
    EXPECT_NEAR(static_cast<double>(out.run.elapsedMicros), 10'004'100.0, 3000.0);
    EXPECT_NEAR(static_cast<double>(out.busyMicros) / static_cast<double>(out.run.elapsedMicros),
                1.0, 0.01)
        << "the line carried characters nearly all the time";
}

TEST_F(SimSchedulerTest, TheSameSeedGivesTheSameRunWithFaults) {
    SimLineConfig config;
    config.seed = 99;
    config.aToB.charsPerSecond = 2400;
    // One byte in a thousand of 20000 is about 20 lost, so the receiver cannot reach its total.
    config.aToB.faults.dropRate = 0.001;
    config.aToB.faults.stallRate = 0.001;
    config.aToB.faults.stallMinMicros = 10'000;
    config.aToB.faults.stallMaxMicros = 500'000;
    // The receiver waits for bytes that were dropped: the run ends by the limit.
    Outcome first = Transfer(config, 20000, 120'000'000);
    Outcome second = Transfer(config, 20000, 120'000'000);
    EXPECT_EQ(first.received, second.received);
    EXPECT_EQ(first.run.steps, second.run.steps);
    EXPECT_EQ(first.run.elapsedMicros, second.run.elapsedMicros);
    EXPECT_EQ(first.run.clockMoves, second.run.clockMoves);
    EXPECT_LT(first.received.size(), 20000u);
    EXPECT_FALSE(first.run.bothDone);
}

TEST_F(SimSchedulerTest, MinuteLongWaitsRunOnVirtualTimeTickByTick) {
    // Nothing on the line: a side waiting ten seconds by the tick counter, another for ever.
    int32_t start = ReadTickCounter();
    int32_t doneAt = -1;
    SimScheduler scheduler(
        SimSide{nullptr,
                [&] {
                    // 182 ticks are ten seconds at about 18.2 ticks a second.
                    if (ReadTickCounter() - start < 182) return kIdle;
                    doneAt = ReadTickCounter();
                    return kDone;
                },
                nullptr},
        SimSide{nullptr, [] { return kIdle; }, nullptr});
    SimRunResult run = scheduler.Run(30ULL * 60 * 1'000'000);  // half an hour
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.bothDone);
    EXPECT_EQ(run.elapsedMicros, 30ULL * 60 * 1'000'000);
    EXPECT_EQ(doneAt, start + 182) << "woken at the tick itself, not later";
    // The tick rate is 1675 / 92, about 18.2 a second, which gives some 32,772 clock moves in 1800
    // seconds.
    EXPECT_NEAR(static_cast<double>(run.clockMoves), 30.0 * 60 * 1675 / 92, 3.0)
        << "one move per tick when nothing else happens";
}

TEST_F(SimSchedulerTest, ASideThatNeverLetsGoIsReportedStuck) {
    SimScheduler scheduler(SimSide{nullptr, [] { return kWorking; }, nullptr},
                           SimSide{nullptr, [] { return kDone; }, nullptr});
    // A side that always has work never lets the clock move, so the time limit cannot end this
    // run. The stuck limit does, with no virtual time passed.
    scheduler.SetStuckLimit(10000);
    SimRunResult run = scheduler.Run(1'000'000);
    EXPECT_TRUE(run.stuck);
    EXPECT_EQ(run.elapsedMicros, 0u);
}

}  // namespace
}  // namespace qmx
