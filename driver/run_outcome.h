// What one run did to its files, and the result and exit code that follow from it.
//
// The log hook counts every file's end here whether or not a log was asked for; the abort
// check's two flags (carrier gone, Esc) complete the record when it is read. A command-line
// face of its own reads OutcomeOfRun() after the transfer and derives its exit code from
// ResultOf().
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_object.h"

namespace qmx {

struct RunOutcome {
    uint32_t filesOk = 0;       // received or sent whole
    uint32_t filesFailed = 0;   // aborted, refused on the way, cut short
    uint32_t filesSkipped = 0;  // not moved: the existing-file rule, or the peer skipped it
    bool carrierLost = false;
    bool localAbort = false;  // Esc at the console
};

// The run's result, one value for each exit code of the result mode.
enum class RunResult : uint8_t {
    kEveryFileWent,  // at least one file, every one of them whole
    kSomeFailed,     // some went, others failed or were skipped
    kNoneMoved,      // no file went (none offered or found, all failed or skipped)
    kCarrierLost,    // the line went away and cost the run a file (or all of them)
    kLocalAbort,     // Esc
};

// Adds a file's end to `outcome`; the two start kinds add nothing.
void CountFileEnd(RunOutcome& outcome, LogKind kind);

// The counts the run's log hook gathered so far, with the abort check's flags.
RunOutcome OutcomeOfRun();

// Esc first, then a lost carrier unless every file had gone by then, then the counts.
RunResult ResultOf(const RunOutcome& outcome);

// The exit codes of the result mode: 0, 1, 2, 3, and 255 as after Esc in the default mode.
int ResultModeExitCode(RunResult result);

// A few words for the result ("every file went", "carrier lost", ...).
std::string_view RunResultWords(RunResult result);

}  // namespace qmx
