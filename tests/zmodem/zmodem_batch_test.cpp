// Whole batches between our own sender and receiver on the simulated line: clean lines,
// 8K subpackets, faults of every kind, cancels, lost carrier, crash recovery and the use of
// the line.
#include <gtest/gtest.h>

#include "tests/zmodem/zmodem_sim.h"

namespace qmx {
namespace {

using namespace test;

// One clean-line batch. The name is used both for the simulator and as the gtest case name, so it
// must be unique and hold only characters gtest allows in a test name.
struct BatchCase {
    const char* name;
    // One file per entry, sent in this order as f0.bin, f1.bin and so on; an entry of 0 makes an
    // empty file, which must still arrive and be logged.
    std::vector<size_t> sizes;
    // Line speed in characters per second, not bits: 11520 is a 115200 bps line at ten bits a
    // character, 240 a 2400 bps one.
    uint32_t cps;
    bool txBig;  // the 8K option on each side
    bool rxBig;
};

class ZmodemBatch : public ::testing::TestWithParam<BatchCase> {};

// Writes the files, offers them all before the run starts, then compares content, file time and
// log counts on the receiving side. The run must be finished before the logs and files mean
// anything, hence the ASSERT on bothDone.
TEST_P(ZmodemBatch, ArrivesByteExactWithTimes) {
    const BatchCase& k = GetParam();
    ZmodemSim sim(k.name);
    std::vector<Bytes> contents;
    for (size_t i = 0; i < k.sizes.size(); ++i) {
        // Each file gets its own seed, so two files swapped or written under the wrong name would
        // differ even where their sizes are equal.
        contents.push_back(RandomBytes(k.sizes[i], static_cast<uint32_t>(100 + i)));
        const std::string n = "f" + std::to_string(i) + ".bin";
        WriteFile(sim.SendPath(n), contents.back());
        // Times lie two hours apart: f0 gets 1600000000, f1 1600007200, f2 1600014400. All are
        // even seconds, so a DOS file time, which counts in steps of two seconds, can hold them
        // exactly.
        SetMtime(sim.SendPath(n), 1600000000 + 2 * static_cast<int64_t>(i) * 3600);
    }
    sim.Connect(CleanLine(k.cps), k.txBig ? opZmodem8K : 0, k.rxBig ? opZmodem8K : 0);
    for (size_t i = 0; i < k.sizes.size(); ++i) sim.Offer("f" + std::to_string(i) + ".bin");
    const SimRunResult r = sim.Run();
    ASSERT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    EXPECT_EQ(sim.txStatus, 0);
    EXPECT_EQ(sim.rxStatus, 0);
    for (size_t i = 0; i < k.sizes.size(); ++i) {
        const std::string n = "f" + std::to_string(i) + ".bin";
        // Stops here when the file is missing, so the checks below do not report a read of
        // nothing.
        ASSERT_TRUE(fs::exists(sim.RecvPath(n))) << n;
        EXPECT_EQ(ReadFile(sim.RecvPath(n)), contents[i]) << n;
        EXPECT_EQ(Mtime(sim.RecvPath(n)), 1600000000 + 2 * static_cast<int64_t>(i) * 3600) << n;
    }
    EXPECT_EQ(Count(sim.txLog, lkTransmitOk), k.sizes.size());
    EXPECT_EQ(Count(sim.rxLog, lkReceiveOk), k.sizes.size());
    EXPECT_EQ(Count(sim.rxLog, lkReceiveFail), 0u);
    // Nothing disturbs this line, so a single counted error means that one side misread or refused
    // something sound.
    EXPECT_EQ(sim.tx->GetTotalErrors(), 0);
}

// The sizes sit on and beside the subpacket lengths: 1023, 1024 and 1025 around 1K, 8191, 8192 and
// 8193 around 8K. The zero in the middle of "ten" checks that an empty file does not end the batch
// early.
INSTANTIATE_TEST_SUITE_P(
    Clean, ZmodemBatch,
    ::testing::Values(BatchCase{"one", {5000}, 11520, false, false},
                      BatchCase{"empty", {0}, 11520, false, false},
                      BatchCase{"exact1024", {1024}, 11520, false, false},
                      BatchCase{"exact8192", {8192}, 11520, false, false},
                      BatchCase{"ten", {1, 100, 1023, 1025, 4096, 0, 8191, 8193, 20000, 77},
                                11520, false, false},
                      BatchCase{"large", {600000}, 11520, false, false},
                      BatchCase{"big8k", {100000, 8192, 0}, 11520, true, true},
                      // 8K from a sender into a receiver without the option: taken as sent,
                      // without a single repositioning (the receiver once refused them).
                      BatchCase{"big8kIntoPlain", {100000, 8192, 30000}, 11520, true, false},
                      BatchCase{"slow2400", {3000}, 240, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

using namespace test;

// ---- faults on the line: every run ends byte-exact through ZRPOS recovery ---------------

struct FaultCase {
    // Joined with the seed to label both the simulator and the test, as in "drops13" and
    // "drops_seed13".
    const char* name;
    SimFaultPlan forward;  // sender to receiver
    SimFaultPlan back;     // receiver to sender
};

SimFaultPlan Faults(double bitErrors, double drops, double inserts, double bursts,
                    double stalls = 0.0) {
    SimFaultPlan f;
    f.bitErrorRate = bitErrors;
    f.dropRate = drops;
    f.insertRate = inserts;
    f.burstRate = bursts;
    f.stallRate = stalls;
    f.stallMinMicros = 200'000;
    f.stallMaxMicros = 3'000'000;
    return f;
}

// Seeds 1..10, and after them seeds that once failed (a header that lost its first digit
// read as ZCAN; a ZRPOS answered twice, the second cutting the first's frame short; ZRPOS
// retries sent in one burst).
const uint64_t kFaultSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 17, 19, 20, 22, 23, 24, 30};

// Each fault case runs with each seed: 7 cases by 19 seeds give 133 tests.
class ZmodemFaults : public ::testing::TestWithParam<std::tuple<FaultCase, uint64_t>> {};

// The seed drives both the file contents and the line's faults, so a failing name such as
// "mixed_seed13" is enough to repeat the same run. The batch mixes a long file, an empty one, one
// that is no multiple of 1K and one of exactly 1K.
TEST_P(ZmodemFaults, BatchArrivesByteExact) {
    const auto& [k, seed] = GetParam();
    ZmodemSim sim(std::string(k.name) + std::to_string(seed));
    const std::vector<size_t> sizes = {40000, 0, 7000, 1024};
    std::vector<Bytes> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Seed 3 gives content seeds 30 to 33. With fewer than ten files, no two runs with
        // different seeds share a content seed.
        contents.push_back(RandomBytes(sizes[i], static_cast<uint32_t>(seed * 10 + i)));
        WriteFile(sim.SendPath("f" + std::to_string(i)), contents.back());
        // A fixed time, so that the seed alone decides every byte on the line.
        SetMtime(sim.SendPath("f" + std::to_string(i)), 1500000000);
    }
    SimLineConfig line = CleanLine(11520, seed);
    // Direction A to B carries the file data, B to A the receiver's replies; swapping the two
    // would turn "backOnly" into a test of damaged data.
    line.aToB.faults = k.forward;
    line.bToA.faults = k.back;
    sim.Connect(line);
    for (size_t i = 0; i < sizes.size(); ++i) sim.Offer("f" + std::to_string(i));
    const SimRunResult r = sim.Run();
    ASSERT_TRUE(r.bothDone) << "timed out " << r.timedOut << " stuck " << r.stuck;
    EXPECT_EQ(sim.txStatus, 0);
    EXPECT_EQ(sim.rxStatus, 0);
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string n = "f" + std::to_string(i);
        ASSERT_TRUE(fs::exists(sim.RecvPath(n))) << n;
        // Compared inside EXPECT_TRUE so that a failure names the file instead of printing its
        // bytes.
        EXPECT_TRUE(ReadFile(sim.RecvPath(n)) == contents[i]) << n << " differs";
    }
    // Exactly one success per file: a file received twice or logged as failed before a retry would
    // show here. The error total is left unchecked, since repairs are expected on this line.
    EXPECT_EQ(Count(sim.rxLog, lkReceiveOk), sizes.size());
    EXPECT_EQ(Count(sim.rxLog, lkReceiveFail), 0u);
}

// Bit error rates are per bit: at 2e-5 the 40000-byte file, 320000 bits, meets about six errors.
// "garbage" and "stalls" use a rate ten times higher on the way back, where far fewer bytes pass.
// "backOnly" leaves the data untouched, so whatever goes wrong starts with a damaged reply.
const FaultCase kFaultCases[] = {
    {"bitErrors", Faults(2e-5, 0, 0, 0), Faults(2e-5, 0, 0, 0)},
    {"drops", Faults(0, 2e-4, 0, 0), Faults(0, 2e-4, 0, 0)},
    {"inserts", Faults(0, 0, 2e-4, 0), Faults(0, 0, 2e-4, 0)},
    {"garbage", Faults(0, 0, 0, 1e-4), Faults(0, 0, 0, 1e-3)},
    {"stalls", Faults(0, 0, 0, 0, 1e-4), Faults(0, 0, 0, 0, 1e-3)},
    {"mixed", Faults(1e-5, 1e-4, 1e-4, 5e-5, 5e-5), Faults(1e-5, 1e-4, 1e-4, 5e-5, 5e-5)},
    {"backOnly", Faults(0, 0, 0, 0), Faults(1e-3, 1e-2, 1e-2, 1e-2)},
};

// Combine hands each test a tuple of case and seed, which the name function takes apart again by
// position.
INSTANTIATE_TEST_SUITE_P(Line, ZmodemFaults,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases),
                                            ::testing::ValuesIn(kFaultSeeds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_seed" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Bit errors of 5e-5 (one subpacket in three of 1K hit): each ZRPOS halves the block, the
// runs between errors are too short to pay for a longer one, and the file arrives whole.
class ZmodemShrink : public ::testing::TestWithParam<bool> {};

// The hook samples the sender's block length before each of its steps, which shows how the length
// moves during the run and not just where it ends.
TEST_P(ZmodemShrink, RecoveryRepositionsAndShrinksBlocks) {
    const bool big = GetParam();
    const uint16_t largest = big ? ZmodemProtocol::kBigBlockLength : ZmodemProtocol::kBlockLength;
    ZmodemSim sim(big ? "recovery8k" : "recovery");
    const Bytes data = RandomBytes(60000, 5);
    WriteFile(sim.SendPath("a"), data);
    SimLineConfig line = CleanLine(11520, 9);
    line.aToB.faults = Faults(5e-5, 0, 0, 0);
    sim.Connect(line, big ? opZmodem8K : 0);
    sim.Offer("a");
    // Starts at the top of the range, so the minimum can only move down from the length the sender
    // may use.
    uint16_t smallest = largest;
    uint16_t largestAfterSmallest = 0;
    sim.beforeTxStep = [&] {
        smallest = std::min(smallest, sim.tx->blockLength);
        // Counts only from the moment the smallest length has been seen, so the large blocks at
        // the start of the file do not enter the maximum.
        if (smallest == ZmodemProtocol::kSmallestBlockLength)
            largestAfterSmallest = std::max(largestAfterSmallest, sim.tx->blockLength);
    };
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == data);
    EXPECT_GT(sim.tx->GetTotalErrors(), 0) << "the plan damaged some subpackets";
    // This check also gives the next one its meaning: had the smallest length never been reached,
    // largestAfterSmallest would still be 0 and pass.
    EXPECT_EQ(smallest, ZmodemProtocol::kSmallestBlockLength) << "each ZRPOS halves the block";
    EXPECT_LT(largestAfterSmallest, 1024) << "a run of a few KB does not pay for 1K again";
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZmodemShrink, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "k8" : "k1"; });

// ---- cancel, abort and lost carrier ------------------------------------------------------

TEST(ZmodemCancel, ReceiverAbortSendsCancelAndKeepsThePartialFile) {
    ZmodemSim sim("rxabort");
    const Bytes data = RandomBytes(200000, 1);
    WriteFile(sim.SendPath("a"), data);
    sim.Connect(CleanLine(11520));
    sim.Offer("a");
    // The hook runs before each receiver step, so the abort comes at the first step past 50000
    // bytes, well inside the 200000-byte file. Setting the flag again on later steps changes
    // nothing.
    sim.beforeRxStep = [&] {
        if (sim.rx->fileOffset > 50000) sim.abortRx = true;
    };
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_EQ(sim.rxStatus, scCancelRequested);
    EXPECT_EQ(sim.txStatus, scRemoteCancel) << "five CAN end the sender";
    EXPECT_EQ(Count(sim.rxLog, lkReceiveFail), 1u);
    EXPECT_EQ(Count(sim.txLog, lkTransmitFail), 1u);
    ASSERT_TRUE(fs::exists(sim.RecvPath("a")));
    const auto partial = fs::file_size(sim.RecvPath("a"));
    EXPECT_GT(partial, 50000u);
    EXPECT_LT(partial, 200000u);
    // The size alone would not do: the kept bytes must be the true beginning of the file, or a
    // later resume would build on wrong data.
    EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == Bytes(data.begin(), data.begin() + partial));
}

// The mirror of the test above: the side that aborts ends with scCancelRequested, the other with
// scRemoteCancel.
TEST(ZmodemCancel, SenderAbortEndsTheReceiverWithCancel) {
    ZmodemSim sim("txabort");
    WriteFile(sim.SendPath("a"), RandomBytes(200000, 2));
    sim.Connect(CleanLine(11520));
    sim.Offer("a");
    sim.beforeTxStep = [&] {
        if (sim.tx->fileOffset > 80000) sim.abortTx = true;
    };
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_EQ(sim.txStatus, scCancelRequested);
    EXPECT_EQ(sim.rxStatus, scRemoteCancel) << "the CAN run inside the data cancels";
    EXPECT_EQ(Count(sim.rxLog, lkReceiveFail), 1u);
    EXPECT_TRUE(fs::exists(sim.RecvPath("a"))) << "a partial ZMODEM file stays";
}

TEST(ZmodemCancel, LostCarrierKeepsThePartialFile) {
    ZmodemSim sim("carrier");
    const Bytes data = RandomBytes(300000, 3);
    WriteFile(sim.SendPath("a"), data);
    SimLineConfig line = CleanLine(11520);
    // The limit counts everything on the line, headers, check values and escapes included. So less
    // than 100000 bytes of file can have arrived, which is the upper bound checked below.
    line.aToB.faults.carrierLossAfterBytes = 100000;
    sim.Connect(line);
    sim.Offer("a");
    ASSERT_TRUE(sim.Run().bothDone);
    // Both sides report the same status here, unlike the aborts above, where the peer ends with
    // scRemoteCancel.
    EXPECT_EQ(sim.rxStatus, scCancelRequested);
    EXPECT_EQ(sim.txStatus, scCancelRequested);
    EXPECT_EQ(Count(sim.rxLog, lkReceiveFail), 1u);
    EXPECT_EQ(Count(sim.txLog, lkTransmitFail), 1u);
    ASSERT_TRUE(fs::exists(sim.RecvPath("a")));
    const auto partial = fs::file_size(sim.RecvPath("a"));
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 100000u);
    EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == Bytes(data.begin(), data.begin() + partial));
}

// ---- crash recovery ----------------------------------------------------------------------

TEST(ZmodemRecovery, ReceiverRecoverResumesAtTheOldLength) {
    const Bytes data = RandomBytes(250000, 4);
    ZmodemSim first("crash1");
    first.keepFiles = true;
    WriteFile(first.SendPath("a"), data);
    SimLineConfig line = CleanLine(11520);
    line.aToB.faults.carrierLossAfterBytes = 120000;
    first.Connect(line);
    first.Offer("a");
    ASSERT_TRUE(first.Run().bothDone);
    // Copied now because the simulator that owns the path is destroyed before the directory is
    // removed at the end.
    const fs::path root = first.root;
    const auto partial = fs::file_size(first.RecvPath("a"));
    // Both bounds are needed: an empty or complete file would leave nothing to resume, and the
    // subtraction in the line-use check below is unsigned and must not wrap.
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, data.size());
    const Bytes kept = ReadFile(first.RecvPath("a"));
    first.~ZmodemSim();
    new (&first) ZmodemSim("crash-unused");  // the object must still be destroyed once

    ZmodemSim second("crash2");
    WriteFile(second.SendPath("a"), data);
    // The second simulator has its own directories, so the partial file is carried over by hand
    // before the receiver starts.
    WriteFile(second.RecvPath("a"), kept);
    second.Connect(CleanLine(11520));
    // Side 1 is the receiver and side 0 the sender; the option is set within that side's own
    // program state, before the run.
    second.pair.On(1, [&] { second.rx->SetRecoverOption(true); });
    second.Offer("a");
    ASSERT_TRUE(second.Run().bothDone);
    EXPECT_EQ(second.rxStatus, 0);
    EXPECT_EQ(second.rx->GetStartOffset(), static_cast<int32_t>(partial));
    EXPECT_EQ(second.tx->GetStartOffset(), static_cast<int32_t>(partial)) << "ZRPOS old length";
    EXPECT_TRUE(ReadFile(second.RecvPath("a")) == data);
    // With 110000 bytes kept of 250000, fewer than 145000 may cross: the 140000 missing ones and
    // 5000 for framing. A transfer restarted from zero would go far beyond that.
    EXPECT_LT(second.simLine->Stats(SimLine::kAToB).bytesCarried, data.size() - partial + 5000)
        << "only the rest crossed the line";
    std::error_code ec;
    fs::remove_all(root, ec);
}

// Only the sender has the recover option here; the receiver's is left alone, so the resume at
// 30000 must come from what the sender asks for.
TEST(ZmodemRecovery, SenderRecoverAsksTheReceiverToResume) {
    const Bytes data = RandomBytes(90000, 6);
    ZmodemSim sim("sendresume");
    WriteFile(sim.SendPath("a"), data);
    WriteFile(sim.RecvPath("a"), Bytes(data.begin(), data.begin() + 30000));
    sim.Connect(CleanLine(11520));
    sim.pair.On(0, [&] { sim.tx->SetRecoverOption(true); });
    sim.Offer("a");
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_EQ(sim.rxStatus, 0);
    EXPECT_EQ(sim.tx->GetStartOffset(), 30000);
    EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == data);
}

// ---- use of the line ---------------------------------------------------------------------

class ZmodemLineUse : public ::testing::TestWithParam<uint32_t> {};

// Measures the share of the elapsed time in which the sender's direction carried characters. Over
// about 100 seconds, 98 % leaves some 2 seconds for the opening, the closing and every pause
// between.
TEST_P(ZmodemLineUse, CleanLineIsBusyAtLeast98Percent) {
    const uint32_t bps = GetParam();
    // Ten bits a character, start and stop bit included: 2400 bps gives 240 characters a second
    // and a 24000-byte file, 115200 bps gives 11520 and 1152000 bytes.
    const uint32_t cps = bps / 10;
    ZmodemSim sim("busy" + std::to_string(bps));
    // About 100 s of line time, so the hand-shakes at both ends weigh what they do in use.
    const Bytes data = RandomBytes(static_cast<size_t>(cps) * 100, bps);
    WriteFile(sim.SendPath("a"), data);
    sim.Connect(CleanLine(cps));
    sim.Offer("a");
    ASSERT_TRUE(sim.Run().bothDone);
    // A busy figure says nothing about a transfer that went wrong, so the content is settled
    // first.
    ASSERT_TRUE(ReadFile(sim.RecvPath("a")) == data);
    const double busy = static_cast<double>(sim.simLine->BusyMicros(SimLine::kAToB)) /
                        static_cast<double>(sim.simLine->ElapsedMicros());
    EXPECT_GE(busy, 0.98) << "line busy " << busy * 100 << " %";
    // Kept in the test report even when the check passes, so that a slow decline towards the limit
    // can be seen.
    RecordProperty("busyPercent", std::to_string(busy * 100));
}

INSTANTIATE_TEST_SUITE_P(Rates, ZmodemLineUse,
                         ::testing::Values(2400u, 9600u, 19200u, 38400u, 57600u, 115200u));

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

using namespace test;

// A hundred characters of text (a banner, CR LF, an echoed command) before the receiver's
// first ZRINIT are passed over: the sender starts on the invitation, without a second
// request, and the file arrives byte-exact.
TEST(ZmodemBanner, TextBeforeTheInvitationIsPassedOver) {
    const std::string banner =
        "boot monitor 2.4 (c) 1994\r\nram ok, flash ok\r\n> rz\r\n*** ready for the file ***\r\n"
        "waiting for sender.\r\n";
    // Holds the text to the hundred characters described above if someone edits it.
    ASSERT_EQ(banner.size(), 100u);
    ZmodemSim sim("banner");
    const Bytes data = RandomBytes(30000, 5);
    WriteFile(sim.SendPath("f.bin"), data);
    sim.Connect(CleanLine(11520));
    // Written through the receiver's own port before Run begins, so the text travels the simulated
    // line to the sender as any reply would.
    sim.pair.On(1, [&] { sim.rxPort.WriteString(banner); });
    sim.Offer("f.bin");
    const SimRunResult r = sim.Run();
    ASSERT_TRUE(r.bothDone);
    EXPECT_EQ(sim.txStatus, 0);
    EXPECT_EQ(sim.rxStatus, 0);
    EXPECT_EQ(ReadFile(sim.RecvPath("f.bin")), data);
    // Passing over the text must not count as an error, although none of it is a valid header.
    EXPECT_EQ(sim.tx->GetTotalErrors(), 0);
}

}  // namespace
}  // namespace qmx
