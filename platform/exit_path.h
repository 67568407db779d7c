// Every way the program ends runs the same clean-up: a normal return from main, ExitProgram
// (the end after an error screen or a fatal file error), exit(), std::terminate (an
// uncaught failed allocation among them), and every signal that ends a process by default:
// the ending signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT and the real-time signals), which a transfer
// answers in good order (below), and the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS, SIGABRT), after which the clean-up runs and the program ends at once; a sanitizer
// build leaves the faults to the sanitizer. The port registry hangs its clean-up here, the
// console its terminal restore. Each handler runs exactly once whatever the road, the last
// registered first. The program still ends as the signal would have ended it. SIGPIPE and
// SIGXFSZ are ignored: a closed line is a lost carrier, and a write past the file-size limit
// fails as a full disk does (a child started for a line should set both back to their
// defaults before exec).
#pragma once

#include <cstddef>

namespace qmx {

using ExitHandler = void (*)();

constexpr size_t kMaxExitHandlers = 16;

// Hooks the exit path into program end (atexit and the signals) and ignores SIGPIPE; the
// first call does it, later ones do nothing. AddExitHandler calls it.
void InstallExitPath();

// Registers a clean-up handler; false when the table is full. A handler may be registered
// again after it has run. Handlers must be safe to run from a signal handler's context as
// far as the host allows: close descriptors and restore terminal modes, nothing more.
bool AddExitHandler(ExitHandler handler);
// Takes back a handler that has not run yet (a console replaced by another, a test).
void RemoveExitHandler(ExitHandler handler);

// Runs every handler not yet run, last registered first. A handler that runs it again (or
// a signal that arrives meanwhile) continues with the remaining ones; none runs twice.
void RunExitHandlers();

// While on, the first ending signal only becomes pending: the running
// transfer's abort check takes it as the local abort and the transfer ends its own way. A
// second such signal, or a transfer not ended within kDeferredSignalGraceSeconds, ends the
// program at once as when off.
constexpr unsigned kDeferredSignalGraceSeconds = 10;
void DeferEndingSignals(bool defer);
// The pending signal's number, 0 for none.
int PendingEndingSignal();
// With a signal pending: runs the handlers and ends the program as that signal does. Returns
// when none is pending.
void EndForPendingSignal();
// True while the handlers run for a signal inside its handler, or for an abort from inside
// (std::terminate): a handler then does only what is safe there.
bool EndingFromSignal();

// Runs the handlers, then ends the program with `code` (0..255, the DOS exit code).
[[noreturn]] void ExitProgram(int code);

}  // namespace qmx
