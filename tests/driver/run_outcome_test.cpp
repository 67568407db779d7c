// The run's result from what happened to its files, and the hook that counts them whether or
// not a log was asked for.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver/run_outcome.h"
#include "driver/run_settings.h"
#include "driver/transfer_log.h"
#include "platform/program_state.h"
#include "support/temp_dir.h"
#include "tests/driver/fake_line.h"
#include "tests/driver/fake_protocol.h"

namespace qmx {
namespace {

TEST(RunResult, FromTheFilesAndTheFlags) {
    struct Case {
        const char* name;
        RunOutcome outcome;
        RunResult result;
        int exitCode;
    };
    const Case cases[] = {
        {"one file whole", {1, 0, 0, false, false}, RunResult::kEveryFileWent, 0},
        {"a batch, one failed", {2, 1, 0, false, false}, RunResult::kSomeFailed, 1},
        {"a batch, one skipped", {2, 0, 1, false, false}, RunResult::kSomeFailed, 1},
        {"nothing offered", {0, 0, 0, false, false}, RunResult::kNoneMoved, 2},
        {"the only file skipped", {0, 0, 1, false, false}, RunResult::kNoneMoved, 2},
        {"the only file failed", {0, 1, 0, false, false}, RunResult::kNoneMoved, 2},
        {"carrier lost in the second file", {1, 1, 0, true, false}, RunResult::kCarrierLost, 3},
        {"carrier lost before any file", {0, 0, 0, true, false}, RunResult::kCarrierLost, 3},
        // The caller hung up once the last file was in: nothing was lost.
        {"carrier lost after every file", {2, 0, 0, true, false}, RunResult::kEveryFileWent, 0},
        {"Esc after a whole file", {1, 1, 0, true, true}, RunResult::kLocalAbort, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResultOf(c.outcome), c.result);
        EXPECT_EQ(ResultModeExitCode(ResultOf(c.outcome)), c.exitCode);
    }
}

// Without FLN= or DSZ the hook writes no line anywhere, but every end still counts.
TEST(RecordFileEvent, CountsWithoutALog) {
    test::TempDir dir("qmx_outcome");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const DriverState saved = Driver();
    Driver() = DriverState{};
    testing::FakeLine line;
    testing::FakeProtocol p(line.port);
    p.fileName = "A.BIN";
    for (LogKind kind : {lkReceiveStart, lkReceiveOk, lkReceiveStart, lkReceiveFail,
                         lkReceiveSkip, lkTransmitOk})
        RecordFileEvent(p, kind);
    Driver().carrierLost = true;
    const RunOutcome o = OutcomeOfRun();
    EXPECT_EQ(o.filesOk, 2u);
    EXPECT_EQ(o.filesFailed, 1u);
    EXPECT_EQ(o.filesSkipped, 1u);
    EXPECT_TRUE(o.carrierLost);
    EXPECT_FALSE(o.localAbort);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // not even QMX.LOG
    Driver() = saved;
    std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qmx
