#include "platform/exit_path.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace qmx {

namespace {

// Written only before the count that publishes them, so a signal handler that reads the
// table sees complete entries. The count is lock-free, hence usable from a signal handler.
ExitHandler handlers[kMaxExitHandlers] = {};
std::atomic<size_t> handlerCount{0};
std::atomic<bool> installed{false};

static_assert(std::atomic<size_t>::is_always_lock_free);

void RunAtExit() { RunExitHandlers(); }

// The signals that end a process by default and can be answered in good order: another
// process asks us to end (or a limit ran out), and the running transfer can still cancel,
// log and clean up. SIGXFSZ is not among them: it is ignored, and the write past the limit
// fails (EFBIG) as a full disk does, which the transfer already handles.
constexpr int kEndingSignals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGIO
    SIGIO,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// Faults of the program itself: nothing can go on after them, so the clean-up (port closed,
// terminal restored) runs and the program ends by the same signal at once.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerOwnsFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitizerOwnsFaults = true;
#else
constexpr bool kSanitizerOwnsFaults = false;
#endif
#else
constexpr bool kSanitizerOwnsFaults = false;
#endif

// Calls `f` for every ending signal, the real-time ones (which end a process by default too)
// included.
template <typename F>
void ForEachEndingSignal(F f) {
    for (int s : kEndingSignals) f(s);
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) f(s);
#endif
}

std::atomic<bool> deferring{false};
std::atomic<int> pendingSignal{0};
std::atomic<bool> endingFromSignal{false};

static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void EndBySignal(int signalNumber, bool inHandler) {
    if (inHandler) endingFromSignal.store(true);
    RunExitHandlers();
    // End as the signal would have ended the program, so the calling program sees it.
    signal(signalNumber, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signalNumber);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

// Set while the alarm that bounds a deferred signal's grace runs.
std::atomic<bool> graceRunning{false};

void OnEndingSignal(int signalNumber) {
    // While a transfer runs, the first signal only asks it to end: its abort check sees the
    // request, and it cancels, logs and cleans up as after Esc. A second signal, or a
    // transfer that has not ended in time, ends the program here and now.
    if (deferring.load()) {
        int none = 0;
        if (pendingSignal.compare_exchange_strong(none, signalNumber)) {
            graceRunning.store(true);
            alarm(kDeferredSignalGraceSeconds);
            return;
        }
    }
    // The grace's own alarm ends the program as the signal that waited would have.
    const int pending = pendingSignal.load();
    if (signalNumber == SIGALRM && graceRunning.load() && pending != 0) signalNumber = pending;
    EndBySignal(signalNumber, true);
}

void OnFaultSignal(int signalNumber) { EndBySignal(signalNumber, true); }

// An abort from inside (a failed allocation nobody checked, std::terminate) skips atexit:
// the clean-up runs here so that the terminal is not left raw, then the abort goes on. The
// handlers do only what is safe there, as in a signal handler.
[[noreturn]] void OnTerminate() {
    endingFromSignal.store(true);
    RunExitHandlers();
    std::abort();
}

}  // namespace

void InstallExitPath() {
    if (installed.exchange(true)) return;
    std::atexit(RunAtExit);
    std::set_terminate(OnTerminate);
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    // While the clean-up runs, a second ending signal waits instead of cutting it short.
    ForEachEndingSignal([&](int s) { sigaddset(&action.sa_mask, s); });
    // A signal the calling program told us to ignore stays ignored (nohup, a BBS that
    // shields its children from its own Ctrl-C); SIGALRM also bounds a deferred signal's
    // grace, so it is always ours. Each handler is set and the one it replaced read in one
    // call, an ignored one put back; the signals wait meanwhile, so one that came while our
    // handler stood in for SIG_IGN is dropped when SIG_IGN is back, as it would have been.
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    ForEachEndingSignal([&](int s) { sigaddset(&blocked, s); });
    sigprocmask(SIG_BLOCK, &blocked, &before);
    ForEachEndingSignal([&](int s) {
        struct sigaction previous {};
        sigaction(s, &action, &previous);
        if (previous.sa_handler == SIG_IGN && s != SIGALRM) sigaction(s, &previous, nullptr);
    });
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (!kSanitizerOwnsFaults) {
        // A sanitizer build keeps its own fault reports.
        struct sigaction fault {};
        fault.sa_handler = OnFaultSignal;
        sigemptyset(&fault.sa_mask);
        for (int s : kFaultSignals) sigaction(s, &fault, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

bool AddExitHandler(ExitHandler handler) {
    if (handler == nullptr) return false;
    InstallExitPath();
    size_t count = handlerCount.load();
    if (count >= kMaxExitHandlers) return false;
    handlers[count] = handler;
    handlerCount.store(count + 1);
    return true;
}

void RemoveExitHandler(ExitHandler handler) {
    size_t count = handlerCount.load();
    for (size_t i = count; i-- > 0;) {
        if (handlers[i] != handler) continue;
        for (size_t j = i; j + 1 < count; ++j) handlers[j] = handlers[j + 1];
        handlerCount.store(count - 1);
        return;
    }
}

void RunExitHandlers() {
    // Each handler is taken off the table before it runs, so a nested run (a handler that
    // ends the program, a signal during the clean-up) goes on with the others only.
    size_t count = handlerCount.load();
    while (count > 0) {
        if (!handlerCount.compare_exchange_weak(count, count - 1)) continue;
        ExitHandler handler = handlers[count - 1];
        handler();
        count = handlerCount.load();
    }
}

void DeferEndingSignals(bool defer) {
    InstallExitPath();
    deferring.store(defer);
}

int PendingEndingSignal() { return pendingSignal.load(); }

void EndForPendingSignal() {
    const int signalNumber = pendingSignal.load();
    if (signalNumber == 0) return;
    alarm(0);
    graceRunning.store(false);
    deferring.store(false);
    EndBySignal(signalNumber, false);
}

bool EndingFromSignal() { return endingFromSignal.load(); }

void ExitProgram(int code) {
    RunExitHandlers();
    std::exit(code & 0xFF);
}

}  // namespace qmx
