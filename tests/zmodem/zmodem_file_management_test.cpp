// The receiver's file-management decision, rule by rule, and what it leaves on disk: every
// rule of ZF1, the skip bit, append, and resume by either side's request. Then the same
// options over the simulated line: override, the sender's rule, no rule, a skip in a batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/status_codes.h"
#include "platform/clock.h"
#include "platform/program_state.h"
#include "support/memory_port.h"
#include "testing/test_entry.h"
#include "tests/zmodem/zmodem_sim.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {
namespace {

using namespace test;

constexpr int64_t kT = 1600000000;  // even, as DOS times are
// 1 January of 2025, 2030, 2040, 2050 and 2106, 00:00 UTC: the last three pass 2^31 s, the
// last is near 2^32.
constexpr int64_t k2025 = 1735689600;
constexpr int64_t k2030 = 1893456000;
constexpr int64_t k2040 = 2208988800;
constexpr int64_t k2050 = 2524608000;
constexpr int64_t k2106 = 4291747200;

// What has become of the local file after the decision. Only skipped, appended and resumed change
// what the test expects; created and overwritten both start at 0 and end as a plain copy of the
// sender's file.
enum class Mode { skipped, created, overwritten, appended, resumed };

// One row gives the state PrepareWriting finds and the outcome it must reach. The override flag
// stands last with a default, so only the rows that test it name it.
struct RuleCase {
    const char* name;
    uint8_t management;  // ZF1 as the receiver ends up with it
    bool recover;        // the receiver's own recover option
    uint8_t conversion;  // ZF0 from the sender
    bool exists;
    // For a resumed row this must not exceed senderSize, because the local file is then cut from
    // the sender's first localSize bytes.
    int32_t localSize;
    int64_t localTime;
    int32_t senderSize;
    int64_t senderTime;
    // Zero means the file is taken. The skipped rows expect either scCantOverwrite or, with the
    // skip bit and no local file, scFileDoesNotExist.
    uint16_t status;
    Mode mode;
    bool overrideRule = false;  // the receiver's own rule in force (ZOV)
};

const RuleCase kRules[] = {
    // A rule outside 1..7 protects: cut to its low bits it read as none and overwrote.
    {"none_protects", 0, false, 0, true, 500, kT, 300, kT - 100, scCantOverwrite, Mode::skipped},
    {"rename8_protects", 8, false, 0, true, 500, kT, 300, kT + 100, scCantOverwrite, Mode::skipped},
    {"skipbitNone_protects", ZMSKNOLOC, false, 0, true, 500, kT, 300, kT + 100, scCantOverwrite, Mode::skipped},
    {"skipbitRename_protects", ZMSKNOLOC | 8, false, 0, true, 500, kT, 300, kT + 100, scCantOverwrite, Mode::skipped},
    {"bit40Rename_protects", 0x48, false, 0, true, 500, kT, 300, kT + 100, scCantOverwrite, Mode::skipped},
    {"rename8_absent", 8, false, 0, false, 0, 0, 300, kT, 0, Mode::created},
    {"newl_newer", ZMNEWL, false, 0, true, 500, kT, 300, kT + 100, 0, Mode::overwritten},
    {"newl_olderLonger", ZMNEWL, false, 0, true, 500, kT, 900, kT - 100, 0, Mode::overwritten},
    {"newl_olderShorter", ZMNEWL, false, 0, true, 500, kT, 300, kT - 100, scCantOverwrite, Mode::skipped},
    {"newl_sameSameSize", ZMNEWL, false, 0, true, 500, kT, 500, kT, scCantOverwrite, Mode::skipped},
    {"crc_newer", ZMCRC, false, 0, true, 500, kT, 500, kT + 2, 0, Mode::overwritten},
    {"crc_older", ZMCRC, false, 0, true, 500, kT, 900, kT - 2, scCantOverwrite, Mode::skipped},
    {"append_exists", ZMAPND, false, 0, true, 1000, kT, 700, kT, 0, Mode::appended},
    {"append_absent", ZMAPND, false, 0, false, 0, 0, 700, kT, 0, Mode::created},
    {"clobber", ZMCLOB, false, 0, true, 500, kT + 5000, 300, kT, 0, Mode::overwritten},
    {"newer_newer", ZMNEW, false, 0, true, 500, kT, 300, kT + 2, 0, Mode::overwritten},
    {"newer_same", ZMNEW, false, 0, true, 500, kT, 900, kT, scCantOverwrite, Mode::skipped},
    {"newer_older", ZMNEW, false, 0, true, 500, kT, 900, kT - 2, scCantOverwrite, Mode::skipped},
    // Dates past 2038 order as dates: a 32-bit signed time made 2050 older than 2030.
    {"newer_2030OverA2050", ZMNEW, false, 0, true, 500, k2050, 300, k2030, scCantOverwrite, Mode::skipped},
    {"newl_2030OverA2050", ZMNEWL, false, 0, true, 500, k2050, 300, k2030, scCantOverwrite, Mode::skipped},
    {"crc_2030OverA2050", ZMCRC, false, 0, true, 500, k2050, 300, k2030, scCantOverwrite, Mode::skipped},
    {"newer_2040OverA2025", ZMNEW, false, 0, true, 500, k2025, 300, k2040, 0, Mode::overwritten},
    {"newl_2040OverA2025", ZMNEWL, false, 0, true, 500, k2025, 300, k2040, 0, Mode::overwritten},
    {"newer_2106OverA2050", ZMNEW, false, 0, true, 500, k2050, 300, k2106, 0, Mode::overwritten},
    {"newer_2050OverA2106", ZMNEW, false, 0, true, 500, k2106, 300, k2050, scCantOverwrite, Mode::skipped},
    {"diff_2106Same", ZMDIFF, false, 0, true, 500, k2106, 500, k2106, scCantOverwrite, Mode::skipped},
    {"diff_same", ZMDIFF, false, 0, true, 500, kT, 500, kT, scCantOverwrite, Mode::skipped},
    {"diff_size", ZMDIFF, false, 0, true, 500, kT, 501, kT, 0, Mode::overwritten},
    {"diff_time", ZMDIFF, false, 0, true, 500, kT, 500, kT - 2, 0, Mode::overwritten},
    {"protect_exists", ZMPROT, false, 0, true, 500, kT, 300, kT + 100, scCantOverwrite, Mode::skipped},
    {"protect_absent", ZMPROT, false, 0, false, 0, 0, 300, kT, 0, Mode::created},
    {"skipbit_absent", ZMSKNOLOC | ZMCLOB, false, 0, false, 0, 0, 300, kT, scFileDoesNotExist, Mode::skipped},
    {"skipbit_exists", ZMSKNOLOC | ZMCLOB, false, 0, true, 500, kT, 300, kT, 0, Mode::overwritten},
    {"skipbit_protect", ZMSKNOLOC | ZMPROT, false, 0, true, 500, kT, 300, kT, scCantOverwrite, Mode::skipped},
    {"recover_shorter", ZMPROT, true, 0, true, 1000, kT, 5000, kT, 0, Mode::resumed},
    {"recover_notShorter", ZMPROT, true, 0, true, 5000, kT, 5000, kT, scCantOverwrite, Mode::skipped},
    {"recover_longerClobber", ZMCLOB, true, 0, true, 6000, kT, 5000, kT, 0, Mode::overwritten},
    {"recover_absent", ZMPROT, true, 0, false, 0, 0, 5000, kT, 0, Mode::created},
    {"zcresum_shorter", ZMPROT, false, ZCRESUM, true, 1000, kT, 5000, kT, 0, Mode::resumed},
    // The sender's resume yields to the receiver's own rule; the receiver's recover does not.
    {"zcresum_overrideProtect", ZMPROT, false, ZCRESUM, true, 1000, kT, 5000, kT, scCantOverwrite, Mode::skipped, true},
    {"zcresum_overrideNewer", ZMNEW, false, ZCRESUM, true, 1000, kT, 5000, kT + 2, 0, Mode::overwritten, true},
    {"recover_override", ZMPROT, true, ZCRESUM, true, 1000, kT, 5000, kT, 0, Mode::resumed, true},
    {"zcresum_absentSkipBit", ZMSKNOLOC | ZMCLOB, false, ZCRESUM, false, 0, 0, 5000, kT, scFileDoesNotExist, Mode::skipped},
};

class ZmodemFileRules : public ::testing::TestWithParam<RuleCase> {
protected:
    void SetUp() override {
        UseVirtualClock(9ull * 3600 * 1000000);
        z.reset(ZmodemProtocol::Init(port));
        ASSERT_NE(z, nullptr);
    }
    void TearDown() override {
        z.reset();
        UseHostClock();
    }
    MemoryPort port;
    std::unique_ptr<ZmodemProtocol> z;
    TempDir scratch{"qmx-zrules-"};
    const fs::path& dir = scratch.path();
};

TEST_P(ZmodemFileRules, DecidesAndWrites) {
    const RuleCase& k = GetParam();
    const Bytes sender = RandomBytes(static_cast<size_t>(k.senderSize), 1);
    // A local file that is the start of the sender's (so a resume is checkable), or other data.
    Bytes local = RandomBytes(static_cast<size_t>(k.localSize), 2);
    if (k.mode == Mode::resumed) local.assign(sender.begin(), sender.begin() + k.localSize);
    const fs::path path = dir / "X.BIN";
    if (k.exists) {
        WriteFile(path, local);
        SetMtime(path, k.localTime);
    }
    z->fileName = path.string();
    z->fileSize = k.senderSize;
    z->offerTime = k.senderTime;
    z->managementOption = k.management;
    z->conversionOption = k.conversion;
    z->recoverFiles = k.recover;
    z->overrideManagement = k.overrideRule;
    z->PrepareWriting();
    ASSERT_EQ(ErrorBase(Program().status), k.status);
    if (k.mode == Mode::skipped) {
        EXPECT_FALSE(z->fileOpen);
        EXPECT_EQ(z->workBuffer, nullptr);
        EXPECT_EQ(fs::exists(path), k.exists);
        if (k.exists) {
            EXPECT_EQ(ReadFile(path), local) << "a refused file is not touched";
        }
        return;
    }
    ASSERT_TRUE(z->fileOpen);
    const int32_t start = k.mode == Mode::resumed ? k.localSize : 0;
    EXPECT_EQ(z->fileOffset, start) << "the ZRPOS the receiver will send";
    EXPECT_EQ(z->GetStartOffset(), start);
    // The data the sender sends from that position, in subpackets of 1000.
    for (int32_t at = start; at < k.senderSize; at += 1000) {
        const uint16_t n = static_cast<uint16_t>(std::min<int32_t>(1000, k.senderSize - at));
        ASSERT_TRUE(z->WriteFileBlock(sender.data() + at, n));
        z->fileOffset += n;
    }
    z->FinishWriting();
    EXPECT_FALSE(z->fileOpen);
    Bytes expected = sender;
    if (k.mode == Mode::appended) {
        expected = local;
        expected.insert(expected.end(), sender.begin(), sender.end());
    }
    EXPECT_TRUE(ReadFile(path) == expected) << "file content after " << k.name;
    EXPECT_EQ(Mtime(path), k.senderTime) << "stamped with the sender's time";
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ZmodemFileRules, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the options over the line -----------------------------------------------------------

struct LineRuleCase {
    const char* name;
    // An int rather than a byte, so that -1 (set nothing) stays distinct from 0, which is set and
    // means that the sender names no rule.
    int senderRule;          // -1: the sender's default
    bool receiverOverride;   // ZOV
    // Set in each case, also without the override. There the sender's rule wins, as in
    // senderClobber, where this ZMPROT does not stop the file.
    uint8_t receiverRule;
    bool expectTaken;
};

class ZmodemLineRules : public ::testing::TestWithParam<LineRuleCase> {};

// The receiver holds a three-byte "a" that is 1000 seconds older than the sender's. ZMNEW and
// ZMCLOB therefore take the file and ZMPROT refuses it, so the outcome shows whose rule was
// applied.
TEST_P(ZmodemLineRules, SenderRuleOrOverride) {
    const LineRuleCase& k = GetParam();
    ZmodemSim sim(k.name);
    const Bytes fresh = RandomBytes(3000, 8);
    WriteFile(sim.SendPath("a"), fresh);
    SetMtime(sim.SendPath("a"), kT);
    WriteFile(sim.RecvPath("a"), Bytes{'o', 'l', 'd'});
    SetMtime(sim.RecvPath("a"), kT - 1000);
    WriteFile(sim.SendPath("b"), RandomBytes(500, 9));
    sim.Connect(CleanLine(11520));
    // Side 0 is the sender and side 1 the receiver. The rules are set after Connect and before
    // Run, so they are in place when the first file is offered.
    sim.pair.On(0, [&] {
        if (k.senderRule >= 0) sim.tx->SetFileMgmtOptions(false, false, static_cast<uint8_t>(k.senderRule));
    });
    sim.pair.On(1, [&] { sim.rx->SetFileMgmtOptions(k.receiverOverride, false, k.receiverRule); });
    sim.Offer("a");
    sim.Offer("b");
    ASSERT_TRUE(sim.Run().bothDone);
    // A skipped file is no error: the sender ends with status 0 whichever way the case goes.
    EXPECT_EQ(sim.txStatus, 0);
    if (k.expectTaken) {
        EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == fresh);
        // Two, because "b" has no counterpart at the receiver and is taken along with "a".
        EXPECT_EQ(Count(sim.txLog, lkTransmitOk), 2u);
    } else {
        EXPECT_EQ(ReadFile(sim.RecvPath("a")), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(Count(sim.txLog, lkTransmitSkip), 1u);
        EXPECT_EQ(Count(sim.rxLog, lkReceiveSkip), 1u);
    }
    EXPECT_TRUE(fs::exists(sim.RecvPath("b"))) << "the batch goes on after a skip";
}

INSTANTIATE_TEST_SUITE_P(
    Options, ZmodemLineRules,
    ::testing::Values(
        // The sender's default rule is ZMNEW: its copy is newer, so it is taken.
        LineRuleCase{"senderDefaultNewer", -1, false, ZMPROT, true},
        // A sender that names no rule (0): the receiver takes ZMPROT.
        LineRuleCase{"senderNone", 0, false, ZMCLOB, false},
        LineRuleCase{"senderClobber", ZMCLOB, false, ZMPROT, true},
        LineRuleCase{"overrideProtect", ZMCLOB, true, ZMPROT, false},
        LineRuleCase{"overrideClobber", ZMPROT, true, ZMCLOB, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Our sender's resume request (its recover option) into a file the receiver did not start
// in this run: the receiver's ZCRC of the length it holds is answered by the sender, and
// the resume goes ahead only when the part held is the start of the sender's file. Else
// the rule decides: the sender's ZMNEW with an older copy there replaces it, with no rule
// (ZMPROT) it is kept.
struct ResumeCase {
    const char* name;
    bool prefixMatches;
    uint8_t senderRule;
    const char* outcome;  // "resumed", "replaced", "kept"
};

class ZmodemSenderResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ZmodemSenderResume, TakenOnlyOverItsOwnStart) {
    const ResumeCase& k = GetParam();
    ZmodemSim sim(k.name);
    const Bytes whole = RandomBytes(20000, 21);
    WriteFile(sim.SendPath("a"), whole);
    SetMtime(sim.SendPath("a"), kT);
    const Bytes held = k.prefixMatches ? Bytes(whole.begin(), whole.begin() + 7000)
                                       : RandomBytes(7000, 22);
    WriteFile(sim.RecvPath("a"), held);
    SetMtime(sim.RecvPath("a"), kT - 1000);
    sim.Connect(CleanLine(11520));
    sim.pair.On(0, [&] {
        sim.tx->SetRecoverOption(true);
        sim.tx->SetFileMgmtOptions(false, false, k.senderRule);
    });
    sim.Offer("a");
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_EQ(sim.txStatus, 0);
    const std::string outcome = k.outcome;
    if (outcome == "kept") {
        EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == held);
        EXPECT_EQ(Count(sim.rxLog, lkReceiveSkip), 1u);
    } else {
        EXPECT_TRUE(ReadFile(sim.RecvPath("a")) == whole);
        EXPECT_EQ(Count(sim.rxLog, lkReceiveOk), 1u);
        // A resume sends only what the receiver lacks.
        EXPECT_EQ(sim.tx->GetStartOffset(), outcome == "resumed" ? 7000 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZmodemSenderResume,
    ::testing::Values(ResumeCase{"matching", true, ZMPROT, "resumed"},
                      ResumeCase{"otherNoRule", false, ZMPROT, "kept"},
                      ResumeCase{"otherNewer", false, ZMNEW, "replaced"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZmodemLineRules, RefusedByTheAcceptHookIsSkipped) {
    ZmodemSim sim("accepthook");
    WriteFile(sim.SendPath("a"), RandomBytes(100, 1));
    WriteFile(sim.SendPath("b"), RandomBytes(100, 2));
    sim.Connect(CleanLine(11520));
    sim.pair.On(1, [&] {
        // Returning false refuses the file. The hook compares with "A" although "a" was offered,
        // because the receiver has the name in capitals by the time the hook sees it.
        sim.rx->SetAcceptFileHook([](ProtocolObject& p) { return p.GetFileNameOnly() != "A"; });
    });
    sim.Offer("a");
    sim.Offer("b");
    ASSERT_TRUE(sim.Run().bothDone);
    EXPECT_FALSE(fs::exists(sim.RecvPath("a")));
    EXPECT_TRUE(fs::exists(sim.RecvPath("b")));
    EXPECT_EQ(Count(sim.txLog, lkTransmitSkip), 1u);
}

}  // namespace
}  // namespace qmx
