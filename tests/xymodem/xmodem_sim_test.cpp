// XMODEM between our own transmitter and receiver on the simulated line: every variant,
// clean and under line faults.
#include <gtest/gtest.h>

#include "xy_sim.h"

namespace qmx {
namespace {

using namespace test;

struct Variant {
    const char* name;
    bool use1K;
    bool useG;
    bool receiverChecksum;  // the receiver starts with NAK instead of "C"
    uint8_t blockWait;      // 0: the default
    ProtocolKind senderKind;
    CheckKind check;
    uint16_t lastBlockLength;  // block length the sender ends with
};

const Variant kVariants[] = {
    {"checksum", false, false, true, 0, pkXmodem, ckChecksum, 128},
    {"crc", false, false, false, 0, pkXmodemCrc, ckCrc16, 128},
    {"1k", true, false, false, 0, pkXmodem1K, ckCrc16, 1024},
    {"1k_checksum", true, false, true, 0, pkXmodem1K, ckChecksum, 1024},
    {"g", false, true, false, 0, pkXmodem1KG, ckCrc16, 1024},
    {"relaxed", false, false, false, kRelaxedBlockWait, pkXmodemCrc, ckCrc16, 128},
};

// One XMODEM transfer of `data` from side 0 to side 1.
struct XmodemRun {
    SimRunResult result;
    uint16_t txStatus = 0, rxStatus = 0;
    std::vector<LogEntry> txLog, rxLog;
    std::vector<uint8_t> received;
    bool receivedExists = false;
    ProtocolKind txKind = pkXmodem;
    CheckKind txCheck = ckNone;
    uint16_t txBlockLength = 0;
    uint16_t txErrors = 0, rxErrors = 0;
    std::string traces;
};

XmodemRun RunXmodem(const Variant& v, const std::vector<uint8_t>& data, const SimLineConfig& line,
                    uint64_t limit = Seconds(3600)) {
    TempDir dir;
    WriteFile(dir / "SRC.BIN", data);
    XmodemRun run;
    SimPair pair(line);
    auto tx = pair.On(0, [&] { return std::make_unique<XmodemProtocol>(pair.port(0), v.use1K, v.useG); });
    auto rx = pair.On(1, [&] { return std::make_unique<XmodemProtocol>(pair.port(1), v.use1K, v.useG); });
    std::unique_ptr<SendList> list;
    pair.On(0, [&] {
        tx->SetLogHook(RecordLog);
        tx->SetStateTrace(RecordTrace);
        if (v.blockWait != 0) tx->SetBlockWait(v.blockWait);
        list = std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "SRC.BIN").string()});
        return 0;
    });
    pair.On(1, [&] {
        rx->SetLogHook(RecordLog);
        rx->SetStateTrace(RecordTrace);
        if (v.blockWait != 0) rx->SetBlockWait(v.blockWait);
        if (v.receiverChecksum) rx->checkKind = ckChecksum;
        rx->SetDestDirectory(dir.str());
        rx->SetReceiveName("DST.BIN");
        return 0;
    });
    run.result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), limit);
    run.txStatus = pair.side(0).state.status;
    run.rxStatus = pair.side(1).state.status;
    run.txLog = pair.side(0).log;
    run.rxLog = pair.side(1).log;
    run.txKind = tx->GetProtocolKind();
    run.txCheck = tx->GetCheckKind();
    run.txBlockLength = tx->GetBlockLength();
    run.txErrors = tx->GetTotalErrors();
    run.rxErrors = rx->GetTotalErrors();
    run.traces = pair.Traces();
    run.receivedExists = fs::exists(dir / "DST.BIN");
    if (run.receivedExists) run.received = ReadFile(dir / "DST.BIN");
    list.reset();
    return run;
}

std::vector<LogKind> Kinds(const std::vector<LogEntry>& log) {
    std::vector<LogKind> k;
    for (const auto& e : log) k.push_back(e.kind);
    return k;
}

SimLineConfig CleanLine(uint64_t seed = 1) {
    SimLineConfig c;
    c.seed = seed;
    return c;
}

TEST(XmodemSim, EveryVariantMovesFilesOfEveryShapeIntact) {
    const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 40000};
    for (const Variant& v : kVariants) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(v.name) + " size " + std::to_string(size));
            const auto data = RandomBytes(size, static_cast<uint32_t>(size * 7 + 1));
            XmodemRun run = RunXmodem(v, data, CleanLine());
            ASSERT_TRUE(run.result.bothDone) << run.traces;
            EXPECT_EQ(run.txStatus, scOk);
            EXPECT_EQ(run.rxStatus, scOk);
            EXPECT_EQ(Kinds(run.txLog), (std::vector<LogKind>{lkTransmitStart, lkTransmitOk}));
            EXPECT_EQ(Kinds(run.rxLog), (std::vector<LogKind>{lkReceiveStart, lkReceiveOk}));
            EXPECT_EQ(run.txKind, v.senderKind);
            EXPECT_EQ(run.txCheck, v.check);
            EXPECT_EQ(run.txErrors, 0);
            ASSERT_TRUE(run.receivedExists);
            EXPECT_TRUE(PaddedCopyOf(data, run.received));
            // Whole blocks of the size the sender used: an empty file sends no block at all.
            EXPECT_EQ(run.received.size() % v.lastBlockLength, 0u);
            if (size == 0) {
                EXPECT_TRUE(run.received.empty());
            }
        }
    }
}

TEST(XmodemSim, A128ByteFileIn1KBlocksIsOneStxBlockPaddedWith896FillBytes) {
    const auto data = RandomBytes(128, 5);
    XmodemRun run = RunXmodem(kVariants[2], data, CleanLine());
    ASSERT_TRUE(run.result.bothDone);
    ASSERT_EQ(run.received.size(), 1024u);
    EXPECT_TRUE(PaddedCopyOf(data, run.received));
}

TEST(XmodemSim, BlockNumbersWrapFrom255To0) {
    // 300 blocks of 128 bytes: numbers 1..255, then 0..44.
    const auto data = RandomBytes(300 * 128, 9);
    SimLineConfig line = CleanLine();
    TempDir dir;
    WriteFile(dir / "SRC.BIN", data);
    SimPair pair(line);
    auto tx = pair.On(0, [&] { return std::make_unique<XmodemProtocol>(pair.port(0), false, false); });
    auto rx = pair.On(1, [&] { return std::make_unique<XmodemProtocol>(pair.port(1), false, false); });
    auto list = pair.On(0, [&] {
        return std::make_unique<SendList>(*tx, std::vector<std::string>{(dir / "SRC.BIN").string()});
    });
    pair.On(1, [&] {
        rx->SetDestDirectory(dir.str());
        rx->SetReceiveName("DST.BIN");
        return 0;
    });
    auto result = pair.Run(TransmitSteps(*tx), ReceiveSteps(*rx), Seconds(3600));
    ASSERT_TRUE(result.bothDone);
    EXPECT_EQ(pair.side(1).state.status, scOk);
    EXPECT_EQ(ReadFile(dir / "DST.BIN"), data);
    EXPECT_EQ(rx->blockNumber, 301);  // the next block expected: 301, 45 on the wire
}

// ---------------------------------------------------------------------------------------
// Faults on the line. Every run must end either with a correct file logged as received, or
// with the failure logged on both sides. A wrong file logged as success can only come from
// damage the block check cannot see; such runs are counted apart.

struct FaultTally {
    int clean = 0;      // success, correct data, no error on the way
    int recovered = 0;  // success, correct data, after errors
    int failed = 0;     // failure logged
    int undetected = 0; // success logged with wrong data
    int other = 0;      // anything else: a hang, a missing log, a success with a failure log
};

void Tally(FaultTally& t, const XmodemRun& run, const std::vector<uint8_t>& data, const std::string& id) {
    const auto rxKinds = Kinds(run.rxLog);
    const auto txKinds = Kinds(run.txLog);
    const bool rxOk = rxKinds == std::vector<LogKind>{lkReceiveStart, lkReceiveOk};
    const bool rxFail = rxKinds == std::vector<LogKind>{lkReceiveStart, lkReceiveFail};
    if (!run.result.bothDone) {
        ++t.other;
        ADD_FAILURE() << id << ": did not end\n" << run.traces;
        return;
    }
    if (rxOk) {
        if (run.rxStatus != scOk) {
            ++t.other;
            ADD_FAILURE() << id << ": receive logged ok with status " << run.rxStatus;
        } else if (PaddedCopyOf(data, run.received)) {
            if (run.txErrors + run.rxErrors > 0)
                ++t.recovered;
            else
                ++t.clean;
        } else {
            ++t.undetected;
        }
        return;
    }
    if (rxFail) {
        ++t.failed;
        EXPECT_NE(run.rxStatus, scOk) << id;
        // The sender has either logged its failure or believes the end went through; it
        // never logs success for a file whose receiver failed before the end.
        if (txKinds.size() == 2 && txKinds[1] == lkTransmitOk) {
            ++t.other;
            ADD_FAILURE() << id << ": sender logged success, receiver failure\n" << run.traces;
        }
        return;
    }
    ++t.other;
    ADD_FAILURE() << id << ": receive log " << rxKinds.size() << " entries";
}

struct FaultCase {
    const char* name;
    int variant;  // index into kVariants
    double bitErrorRate, dropRate, insertRate, burstRate;
    int runs;
    int minRecovered;  // at least so many runs recover from errors
};

// Every failure seen in these runs is the receiver's cancel on a block number that does not
// fit (9904): a damaged number or complement, a block start made up by garbage, or, with
// 128-byte blocks, a sender one reply out of step after its resend crossed the receiver's NAK
// (both time-outs run out in the same tick when a block takes less than a tick to send).
const FaultCase kFaultCases[] = {
    {"crc_bit_errors", 1, 2e-5, 0, 0, 0, 12, 9},
    {"checksum_bit_errors", 0, 2e-5, 0, 0, 0, 12, 8},
    {"1k_bit_errors", 2, 1e-5, 0, 0, 0, 12, 10},
    {"crc_drops", 1, 0, 2e-4, 0, 0, 12, 0},
    {"1k_drops", 2, 0, 1e-4, 0, 0, 12, 10},
    {"crc_inserted_bytes", 1, 0, 0, 2e-4, 0, 12, 6},
    {"crc_garbage_bursts", 1, 0, 0, 0, 1e-4, 12, 2},
    {"1k_garbage_bursts", 2, 0, 0, 0, 5e-5, 12, 3},
};

TEST(XmodemSim, FaultyLinesRecoverOrFailLoudly) {
    const auto data = RandomBytes(60000, 77);
    for (const FaultCase& fc : kFaultCases) {
        FaultTally tally;
        for (int seed = 1; seed <= fc.runs; ++seed) {
            SimLineConfig line = CleanLine(static_cast<uint64_t>(seed) * 1000 + 17);
            for (SimDirectionConfig* d : {&line.aToB, &line.bToA}) {
                // A line that holds little, as a UART does: the transmit buffer empties as
                // the bytes go out, not at once.
                d->lineBufferBytes = 16;
                d->faults.bitErrorRate = fc.bitErrorRate;
                d->faults.dropRate = fc.dropRate;
                d->faults.insertRate = fc.insertRate;
                d->faults.burstRate = fc.burstRate;
            }
            const std::string id = std::string(fc.name) + " seed " + std::to_string(seed);
            XmodemRun run = RunXmodem(kVariants[fc.variant], data, line);
            Tally(tally, run, data, id);

        }
        SCOPED_TRACE(fc.name);
        std::cout << fc.name << ": clean " << tally.clean << ", recovered " << tally.recovered
                  << ", failed " << tally.failed << ", undetected " << tally.undetected << "\n";
        EXPECT_EQ(tally.other, 0);
        EXPECT_GE(tally.recovered, fc.minRecovered);
        // CRC-16 misses about one damaged block in 65536; the checksum one in 256. Neither
        // should show in runs of this size; a checksum miss is still allowed for.
        if (kVariants[fc.variant].check == ckCrc16)
            EXPECT_EQ(tally.undetected, 0);
        else
            EXPECT_LE(tally.undetected, 1);
    }
}

TEST(XmodemSim, GStopsAtTheFirstDamagedBlockAndNeverLogsAShortFileAsReceived) {
    const auto data = RandomBytes(60000, 78);
    FaultTally tally;
    for (int seed = 1; seed <= 16; ++seed) {
        SimLineConfig line = CleanLine(static_cast<uint64_t>(seed) * 31 + 5);
        line.aToB.faults.bitErrorRate = 1e-5;
        XmodemRun run = RunXmodem(kVariants[4], data, line);
        Tally(tally, run, data, "g seed " + std::to_string(seed));
        if (!Kinds(run.rxLog).empty() && Kinds(run.rxLog).back() == lkReceiveFail) {
            EXPECT_EQ(run.rxErrors, 1) << "one error ends a G transfer";
        }
    }
    std::cout << "g: clean " << tally.clean << ", failed " << tally.failed << ", undetected "
              << tally.undetected << "\n";
    EXPECT_EQ(tally.other, 0);
    EXPECT_EQ(tally.undetected, 0);
    EXPECT_GT(tally.failed, 0);  // the rate is high enough that some runs are hit
}

TEST(XmodemSim, LostCarrierMidFileEndsBothSidesWithTheFailureLogged) {
    for (const Variant& v : {kVariants[1], kVariants[2], kVariants[4]}) {
        SCOPED_TRACE(v.name);
        const auto data = RandomBytes(50000, 3);
        SimLineConfig line = CleanLine();
        line.carrierLossAtMicros = static_cast<int64_t>(Seconds(2));  // about 22000 bytes in
        XmodemRun run = RunXmodem(v, data, line, Seconds(600));
        ASSERT_TRUE(run.result.bothDone) << run.traces;
        EXPECT_EQ(Kinds(run.txLog), (std::vector<LogKind>{lkTransmitStart, lkTransmitFail}));
        EXPECT_EQ(Kinds(run.rxLog), (std::vector<LogKind>{lkReceiveStart, lkReceiveFail}));
        EXPECT_EQ(ErrorBase(run.txStatus), scCancelRequested);
        EXPECT_EQ(ErrorBase(run.rxStatus), scCancelRequested);
        // The receiver deleted its partial file itself (the test's log hook deletes nothing).
        EXPECT_FALSE(run.receivedExists);
        // Both ended soon after the loss, not after their time-outs.
        EXPECT_LT(run.result.elapsedMicros, Seconds(4));
    }
}

}  // namespace
}  // namespace qmx
