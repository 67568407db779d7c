// A campaign seed gives the same run whatever ran before it in the process and whenever it
// runs: a defect it finds can be looked at again, and a regression row holds what it holds.
// The seeds are batch runs whose headers carry the files' dates, on lines that lose or damage
// bytes (a header one byte longer moves every later fault), two of them with the user's file
// under the last file's name (the ZMODEM receiver decides on the dates which one stays).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "campaign.h"

namespace qmx::campaign {
namespace {

struct Seed {
    const char* variant;
    uint64_t seed;
};

const Seed kSeeds[] = {
    {"ymodem", 7},           // drops, existing name
    {"ymodem_128", 3},       // garbage
    {"zmodem_crc32", 13},    // bit errors, existing name
    {"zmodem_crc16", 128324},  // drops, existing name: once a success in one test run and a clean failure in the next
};

// Runs of other variants and sizes, to leave whatever state a run may leave behind.
void RunOthers() {
    for (const char* name : {"xmodem_crc", "zmodem_8k", "ymodem_g"}) {
        const Variant* v = FindVariant(name);
        ASSERT_NE(v, nullptr) << name;
        RunVariant(*v, 1, 3, 12000);
    }
}

RunOutcome RunSeed(const Seed& s) {
    RunPlan plan = PlanRun(*FindVariant(s.variant), s.seed);
    plan.hashWire = true;
    return RunPlanned(plan);
}

TEST(CampaignReplay, ASeedGivesTheSameRunAgain) {
    std::vector<RunOutcome> first;
    for (const Seed& s : kSeeds) {
        ASSERT_NE(FindVariant(s.variant), nullptr) << s.variant;
        first.push_back(RunSeed(s));
    }
    RunOthers();
    size_t dated = 0;
    for (size_t i = std::size(kSeeds); i-- > 0;) {
        const Seed& s = kSeeds[i];
        const RunPlan plan = PlanRun(*FindVariant(s.variant), s.seed);
        SCOPED_TRACE(plan.Describe());
        const RunOutcome again = RunSeed(s);
        const RunOutcome& a = first[i];
        EXPECT_EQ(RunClassName(again.cls), std::string(RunClassName(a.cls)));
        EXPECT_EQ(again.problems, a.problems);
        EXPECT_EQ(again.senderStatus, a.senderStatus);
        EXPECT_EQ(again.receiverStatus, a.receiverStatus);
        EXPECT_EQ(again.elapsedMicros, a.elapsedMicros);
        EXPECT_EQ(again.receiverErrors, a.receiverErrors);
        EXPECT_EQ(again.files, a.files);
        EXPECT_EQ(again.wireHash, a.wireHash);
        // The dates on the wire are the seed's, not the host clock's: every file received
        // carries the date its offered file was given.
        ASSERT_EQ(again.receivedDates.size(), plan.fileTimes.size());
        for (size_t f = 0; f < plan.fileTimes.size(); ++f)
            if (again.receivedDates[f] != 0) {
                ++dated;
                EXPECT_EQ(again.receivedDates[f], plan.fileTimes[f]) << "file " << f;
            }
    }
    EXPECT_GT(dated, 0u) << "no file was received to compare its date";
}

}  // namespace
}  // namespace qmx::campaign
