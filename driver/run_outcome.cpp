/*
 * Keeps the count of a run's file ends and derives its result from them. CountFileEnd gathers
 * while files end, OutcomeOfRun adds the two flags, and ResultOf weighs the record in a fixed
 * order whose result gives the exit code and the words.
 */
#include "driver/run_outcome.h"

#include "driver/run_settings.h"

namespace qmx {

void CountFileEnd(RunOutcome& outcome, LogKind kind) {
    switch (kind) {
        case lkReceiveOk:
        case lkTransmitOk: ++outcome.filesOk; break;
        case lkReceiveFail:
        case lkTransmitFail: ++outcome.filesFailed; break;
        case lkReceiveSkip:
        case lkTransmitSkip: ++outcome.filesSkipped; break;
        case lkReceiveStart:
        case lkTransmitStart: break;
    }
}

RunOutcome OutcomeOfRun() {
    const DriverState& run = Driver();
    // This is a copy, so setting the flags below leaves the driver's own record unchanged.
    RunOutcome outcome = run.outcome;
    outcome.carrierLost = run.carrierLost;
    outcome.localAbort = run.userAborted;
    return outcome;
}

RunResult ResultOf(const RunOutcome& o) {
    if (o.localAbort) return RunResult::kLocalAbort;
    // One skipped file is enough to make this false: 3 good and 1 skipped give kSomeFailed, or
    // kCarrierLost if the carrier went too.
    const bool everyFileWent = o.filesOk > 0 && o.filesFailed == 0 && o.filesSkipped == 0;
    // A caller who hangs up once the last file is in has lost nothing.
    if (o.carrierLost && !everyFileWent) return RunResult::kCarrierLost;
    if (everyFileWent) return RunResult::kEveryFileWent;
    if (o.filesOk > 0) return RunResult::kSomeFailed;
    return RunResult::kNoneMoved;
}

int ResultModeExitCode(RunResult result) {
    switch (result) {
        case RunResult::kEveryFileWent: return 0;
        case RunResult::kSomeFailed: return 1;
        case RunResult::kNoneMoved: return 2;
        case RunResult::kCarrierLost: return 3;
        case RunResult::kLocalAbort: return 255;
    }
    // An enum can hold a value outside its list; such a value counts as no file moved.
    return 2;
}

std::string_view RunResultWords(RunResult result) {
    switch (result) {
        case RunResult::kEveryFileWent: return "every file went";
        case RunResult::kSomeFailed: return "some files failed or were skipped";
        case RunResult::kNoneMoved: return "no file moved";
        case RunResult::kCarrierLost: return "carrier lost";
        case RunResult::kLocalAbort: return "aborted at the console";
    }
    return "";
}

}  // namespace qmx
