// The campaign's classes catch what they claim: runs with faults planted by the harness
// itself (a received file damaged after its success was logged, a partial file put back, the
// user's file touched, an outcome kept from the log, a run given too little time) land in the
// class they belong to, and the same runs without the planted fault do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "campaign.h"

namespace qmx::campaign {
namespace {

constexpr uint64_t kSecond = 1000000;

// A run of one 60000-byte file (three for the batch protocols) on a clean 11520 cps line.
RunPlan CleanPlan(const Variant& v) {
    RunPlan p = PlanRun(v, 7);
    p.fault = FaultKind::clean;
    p.sizes = v.batch ? std::vector<size_t>{60000, 3000, 0} : std::vector<size_t>{60000};
    p.existingSameName = false;
    for (SimDirectionConfig* d : {&p.line.aToB, &p.line.bToA}) {
        d->faults = SimFaultPlan{};
        d->charsPerSecond = 11520;
    }
    p.line.carrierLossAtMicros = -1;
    p.eventAtMicros = -1;
    p.limitMicros = 3600 * kSecond;
    return p;
}

struct Case {
    const char* variant;
    Sabotage sabotage;
    bool loseCarrier;     // at 2 s, in the middle of the first file
    uint64_t limitSeconds;  // 0: the plan's own
    RunClass expected;
    const char* problem;  // a part of the reason given, "" when none is
};

const Case kCases[] = {
    {"xmodem_crc", Sabotage::none, false, 0, RunClass::success, ""},
    {"ymodem", Sabotage::none, false, 0, RunClass::success, ""},
    {"zmodem_crc32", Sabotage::none, false, 0, RunClass::success, ""},
    {"xmodem_crc", Sabotage::none, true, 0, RunClass::failed, ""},
    {"ymodem_g", Sabotage::none, true, 0, RunClass::failed, ""},
    {"zmodem_crc32", Sabotage::none, true, 0, RunClass::failed, ""},
    {"xmodem_crc", Sabotage::damageReceived, false, 0, RunClass::defect, "wrong data"},
    {"zmodem_8k", Sabotage::damageReceived, false, 0, RunClass::defect, "wrong data"},
    {"xmodem_checksum", Sabotage::damageOneBlock, false, 0, RunClass::undetected, "wrong data"},
    {"xmodem_crc", Sabotage::damageOneBlock, false, 0, RunClass::undetected, "wrong data"},
    {"ymodem", Sabotage::damageOneBlock, false, 0, RunClass::undetected, "wrong data"},
    {"zmodem_crc16", Sabotage::damageOneBlock, false, 0, RunClass::undetected, "wrong data"},
    {"zmodem_crc32", Sabotage::damageOneBlock, false, 0, RunClass::defect, "wrong data"},
    {"ymodem", Sabotage::restorePartial, true, 0, RunClass::defect, "left after a failed receive"},
    {"xmodem_1k", Sabotage::restorePartial, true, 0, RunClass::defect, "left after a failed receive"},
    {"zmodem_crc32", Sabotage::restorePartial, true, 0, RunClass::defect, "not the start of the file"},
    {"ymodem", Sabotage::touchUserFile, false, 0, RunClass::defect, "KEEP.DAT was changed"},
    {"zmodem_crc32", Sabotage::hideOutcome, false, 0, RunClass::defect, "never logged"},
    {"xmodem_crc", Sabotage::none, false, 2, RunClass::defect, "did not end"},
};

TEST(CampaignClasses, PlantedFaultsLandInTheirClass) {
    for (const Case& c : kCases) {
        const Variant* v = FindVariant(c.variant);
        ASSERT_NE(v, nullptr) << c.variant;
        RunPlan plan = CleanPlan(*v);
        plan.sabotage = c.sabotage;
        if (c.loseCarrier) {
            plan.fault = FaultKind::carrierLoss;
            plan.line.carrierLossAtMicros = static_cast<int64_t>(2 * kSecond);
        }
        if (c.limitSeconds != 0) plan.limitMicros = c.limitSeconds * kSecond;
        SCOPED_TRACE(plan.Describe() + " sabotage " + std::to_string(static_cast<int>(c.sabotage)));
        const RunOutcome o = RunPlanned(plan);
        std::string problems;
        for (const std::string& p : o.problems) problems += p + "\n";
        EXPECT_EQ(RunClassName(o.cls), std::string(RunClassName(c.expected))) << problems;
        if (*c.problem == '\0') {
            EXPECT_TRUE(o.problems.empty()) << problems;
        } else {
            EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
        }
    }
}

}  // namespace
}  // namespace qmx::campaign
