// The fault campaign's share that runs with every build: seeded batches of every variant
// under every kind of fault plan, each run in its class (campaign.h). scripts/run-campaign
// runs the same with more seeds.
//
//   QMX_CAMPAIGN_RUNS   runs per variant (default below)
//   QMX_CAMPAIGN_SEED   the first seed (default 1)
//   QMX_CAMPAIGN_MAX_BYTES  the largest of the random file sizes (default below)
//   QMX_CAMPAIGN_KEEP   set: the run directories stay (to look at one run of a seed)
//   QMX_CAMPAIGN_VERBOSE set: one line for every run
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "campaign.h"
#include "common/block_checks.h"
#include "protocol/protocol_object.h"

namespace qmx::campaign {
namespace {

// The share with every build: a few seconds a variant. The sanitizer build (about ten times
// slower) takes fewer and smaller runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultRuns = 20;
constexpr uint64_t kDefaultMaxBytes = 12000;
#else
constexpr uint64_t kDefaultRuns = 48;
constexpr uint64_t kDefaultMaxBytes = 40000;
#endif

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 10);
}

class Campaign : public ::testing::TestWithParam<Variant> {};

TEST_P(Campaign, EveryRunEndsInItsClass) {
    const Variant& v = GetParam();
    const uint64_t runs = EnvNumber("QMX_CAMPAIGN_RUNS", kDefaultRuns);
    const uint64_t first = EnvNumber("QMX_CAMPAIGN_SEED", 1);
    const size_t maxBytes = static_cast<size_t>(EnvNumber("QMX_CAMPAIGN_MAX_BYTES", kDefaultMaxBytes));
    const bool keep = std::getenv("QMX_CAMPAIGN_KEEP") != nullptr;
    const bool verbose = std::getenv("QMX_CAMPAIGN_VERBOSE") != nullptr;
    Tally t;
    for (uint64_t seed = first; seed < first + runs; ++seed) {
        const RunPlan plan = PlanRun(v, seed, maxBytes);
        const RunOutcome o = RunPlanned(plan, keep);
        if (verbose) {
            std::cout << RunClassName(o.cls) << " " << plan.Describe() << ": sender " << o.senderStatus
                      << ", receiver " << o.receiverStatus << ", " << o.elapsedMicros / 1e6 << " s";
            if (o.abortGraceMicros != 0)
                std::cout << ", ended " << (static_cast<double>(o.elapsedMicros) - plan.eventAtMicros) / 1e6
                          << " s after the Esc (" << o.abortGraceMicros / 1e6 << " s allowed)";
            std::cout << (o.senderOkReceiverFailed ? ", sender credited a file the receiver failed" : "") << "\n";
        }
        t.Add(plan, o);
    }
    std::cout << "campaign " << t.Line(v.name) << "\n";
    for (int f = 0; f < static_cast<int>(FaultKind::count); ++f) {
        const auto& c = t.byFault[f];
        if (c[0] + c[1] + c[2] + c[3] == 0) continue;
        std::cout << "  " << FaultKindName(static_cast<FaultKind>(f)) << ": " << c[0] << " / "
                  << c[1] << " / " << c[2] << " / " << c[3] << "\n";
    }
    for (const std::string& d : t.defects) std::cout << "  " << d << "\n";
    RecordProperty("counts", t.Line(v.name));

    EXPECT_EQ(t.byClass[static_cast<int>(RunClass::defect)], 0u) << "see the runs listed above";
    // Damage a check cannot see: never with CRC-32; with CRC-16 about one damaged block in
    // 65536 slips through, with the 8-bit sum about one in 256 of those that are not single
    // bit errors. Counted against the errors the receivers saw, with room for chance.
    const uint64_t undetected = t.byClass[static_cast<int>(RunClass::undetected)];
    if (v.check == ckCrc32) {
        EXPECT_EQ(undetected, 0u);
    } else if (v.check == ckCrc16) {
        EXPECT_LE(undetected, 1 + t.receiverErrors / 16384);
    } else {
        EXPECT_LE(undetected, 2 + t.receiverErrors / 64);
    }
    // The plans reach both ends: a sizeable share succeeds, and the faults make some fail.
    if (runs >= 20) {
        EXPECT_GE(t.byClass[static_cast<int>(RunClass::success)], runs / 4);
        // Small files end before most of the random moments of a lost carrier or a cancel.
        EXPECT_GE(t.byClass[static_cast<int>(RunClass::failed)], maxBytes >= 40000 ? runs / 10 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Campaign, ::testing::ValuesIn(Variants()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmx::campaign
