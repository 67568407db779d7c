#include "platform/exit_path.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "platform/held_partial.h"

namespace qmx {
namespace {

// The exit path is process-wide, so every case runs in a child of its own; the handlers
// report to the parent through a pipe.
int reportFd = -1;
int faultToRaise = 0;

void Report(char letter) {
    if (write(reportFd, &letter, 1) != 1) _exit(99);
}
void HandlerA() { Report('A'); }
void HandlerB() { Report('B'); }
void HandlerC() { Report('C'); }
void HandlerThatExits() {
    Report('X');
    ExitProgram(42);  // a clean-up that ends the program again must not start over
}

struct ChildEnd {
    std::string reports;
    int status;
};

using ChildBody = void (*)();

ChildEnd RunChild(ChildBody body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reportFd = fds[1];
        // Whatever the test runner ignores, the child starts from the defaults.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGXCPU,
                      SIGXFSZ})
            signal(s, SIG_DFL);
        body();
        _exit(98);  // the body must end the program itself
    }
    close(fds[1]);
    ChildEnd end{{}, 0};
    char buffer[64];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) end.reports.append(buffer, size_t(n));
    close(fds[0]);
    waitpid(pid, &end.status, 0);
    return end;
}

void RegisterAB() {
    ASSERT_TRUE(AddExitHandler(HandlerA));
    ASSERT_TRUE(AddExitHandler(HandlerB));
}

TEST(ExitPath, EveryRoadRunsEachHandlerOnceLastFirst) {
    struct Case {
        const char* road;
        ChildBody body;
        std::string reports;
        int exitCode;    // -1 when the child ends by a signal
        int signalNumber;
    } cases[] = {
        {"ExitProgram", [] { RegisterAB(); ExitProgram(7); }, "BA", 7, 0},
        {"exit()", [] { RegisterAB(); std::exit(3); }, "BA", 3, 0},
        {"ExitProgram after an explicit run",
         [] { RegisterAB(); RunExitHandlers(); AddExitHandler(HandlerC); ExitProgram(0); },
         "BAC", 0, 0},
        {"handler that exits again",
         [] { AddExitHandler(HandlerA); AddExitHandler(HandlerThatExits); AddExitHandler(HandlerB);
              ExitProgram(5); },
         "BXA", 42, 0},
        {"removed handler",
         [] { RegisterAB(); RemoveExitHandler(HandlerA); ExitProgram(1); }, "B", 1, 0},
        {"exit code is a byte", [] { RegisterAB(); ExitProgram(255 + 256); }, "BA", 255, 0},
        {"SIGTERM", [] { RegisterAB(); kill(getpid(), SIGTERM); pause(); }, "BA", -1, SIGTERM},
        {"SIGINT", [] { RegisterAB(); kill(getpid(), SIGINT); pause(); }, "BA", -1, SIGINT},
        {"SIGHUP", [] { RegisterAB(); kill(getpid(), SIGHUP); pause(); }, "BA", -1, SIGHUP},
        // The other signals that end a process by default end it the same way.
        {"SIGUSR1", [] { RegisterAB(); kill(getpid(), SIGUSR1); pause(); }, "BA", -1, SIGUSR1},
        {"SIGALRM", [] { RegisterAB(); kill(getpid(), SIGALRM); pause(); }, "BA", -1, SIGALRM},
        {"SIGXCPU", [] { RegisterAB(); kill(getpid(), SIGXCPU); pause(); }, "BA", -1, SIGXCPU},
        {"a real-time signal", [] { RegisterAB(); kill(getpid(), SIGRTMIN + 1); pause(); }, "BA",
         -1, SIGRTMIN + 1},
        // What the calling program ignores stays ignored (SIGALRM, which bounds a deferred
        // signal's grace, excepted).
        {"an inherited SIG_IGN",
         [] { signal(SIGINT, SIG_IGN); RegisterAB(); kill(getpid(), SIGINT); Report('L');
              ExitProgram(4); },
         "LBA", 4, 0},
        // A write past the file-size limit fails instead (EFBIG), which the transfer handles.
        {"SIGXFSZ is ignored",
         [] { RegisterAB(); kill(getpid(), SIGXFSZ); Report('L'); ExitProgram(6); }, "LBA", 6, 0},
        // An abort from inside skips atexit; the clean-up runs all the same.
        {"std::terminate", [] { RegisterAB(); std::terminate(); }, "BA", -1, SIGABRT},
        // (in a thread of its own: the test body would catch it)
        {"a failed allocation nobody caught",
         [] { RegisterAB(); std::thread([] { throw std::bad_alloc(); }).join(); }, "BA", -1,
         SIGABRT},
        // During a transfer the first signal waits for the transfer to end its own way.
        {"deferred SIGTERM",
         [] { RegisterAB(); DeferEndingSignals(true); kill(getpid(), SIGTERM);
              Report(PendingEndingSignal() == SIGTERM ? 'P' : 'N'); EndForPendingSignal(); },
         "PBA", -1, SIGTERM},
        {"deferred SIGUSR1",
         [] { RegisterAB(); DeferEndingSignals(true); kill(getpid(), SIGUSR1);
              Report(PendingEndingSignal() == SIGUSR1 ? 'P' : 'N'); EndForPendingSignal(); },
         "PBA", -1, SIGUSR1},
        {"deferred SIGALRM",
         [] { RegisterAB(); DeferEndingSignals(true); kill(getpid(), SIGALRM);
              Report(PendingEndingSignal() == SIGALRM ? 'P' : 'N'); EndForPendingSignal(); },
         "PBA", -1, SIGALRM},
        // The grace's alarm ends the program as the signal that waited.
        {"grace over",
         [] { RegisterAB(); DeferEndingSignals(true); kill(getpid(), SIGTERM); Report('P');
              kill(getpid(), SIGALRM); pause(); },
         "PBA", -1, SIGTERM},
        {"a second signal while one waits",
         [] { RegisterAB(); DeferEndingSignals(true); kill(getpid(), SIGHUP); Report('P');
              kill(getpid(), SIGINT); pause(); },
         "PBA", -1, SIGINT},
        {"none pending", [] { RegisterAB(); DeferEndingSignals(true); DeferEndingSignals(false);
                              EndForPendingSignal(); ExitProgram(4); },
         "BA", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        ChildEnd end = RunChild(c.body);
        EXPECT_EQ(end.reports, c.reports) << c.road;
        if (c.exitCode >= 0) {
            ASSERT_TRUE(WIFEXITED(end.status)) << c.road;
            EXPECT_EQ(WEXITSTATUS(end.status), c.exitCode) << c.road;
        } else {
            ASSERT_TRUE(WIFSIGNALED(end.status)) << c.road;
            EXPECT_EQ(WTERMSIG(end.status), c.signalNumber) << c.road;
        }
    }
}

TEST(ExitPath, SignalDuringCleanUpRunsTheRestOnceAndEnds) {
    // A clean-up stuck on a dead line must not keep the program from ending on SIGTERM:
    // the signal cuts the running handler short, runs the others once and ends.
    ChildEnd end = RunChild([] {
        AddExitHandler(HandlerA);
        AddExitHandler([] {
            Report('T');
            kill(getpid(), SIGTERM);
            Report('U');
        });
        ExitProgram(0);
    });
    EXPECT_EQ(end.reports, "TA");
    ASSERT_TRUE(WIFSIGNALED(end.status));
    EXPECT_EQ(WTERMSIG(end.status), SIGTERM);
}

TEST(ExitPath, ClosedPipeIsNotTheEndOfTheProgram) {
    ChildEnd end = RunChild([] {
        InstallExitPath();
        int fds[2];
        if (pipe(fds) != 0) _exit(97);
        close(fds[0]);
        const ssize_t n = write(fds[1], "x", 1);
        Report(n < 0 && errno == EPIPE ? 'P' : 'p');
        ExitProgram(0);
    });
    EXPECT_EQ(end.reports, "P");
    ASSERT_TRUE(WIFEXITED(end.status));
    EXPECT_EQ(WEXITSTATUS(end.status), 0);
}

// A fault of the program's own cannot be answered in good order: the clean-up runs (the
// terminal restored, the port closed) and the program ends by the fault. A sanitizer build
// leaves faults to the sanitizer's report.
TEST(ExitPath, FaultRunsTheCleanUpAndEndsByIt) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reports faults";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    GTEST_SKIP() << "the sanitizer reports faults";
#endif
#endif
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        faultToRaise = fault;
        ChildEnd end = RunChild([] {
            RegisterAB();
            DeferEndingSignals(true);  // not even during a transfer does a fault wait
            raise(faultToRaise);
        });
        EXPECT_EQ(end.reports, "BA") << fault;
        ASSERT_TRUE(WIFSIGNALED(end.status)) << fault;
        EXPECT_EQ(WTERMSIG(end.status), fault);
    }
}

// An XMODEM or YMODEM partial the program holds when it ends without the receive's own
// clean-up (a second ending signal during a transfer, a fault, any exit) is deleted, but
// only while its name still names that open file.
std::string heldDir;

int OpenHeld(const char* name) {
    const int fd = open((heldDir + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "partial", 7) != 7) _exit(97);
    return fd;
}
void TwoSignals() {
    DeferEndingSignals(true);
    raise(SIGTERM);
    raise(SIGTERM);
}

TEST(ExitPath, AHeldPartialGoesWhenTheProgramEndsInItsMiddle) {
    char pattern[] = "/tmp/qmx-heldXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    heldDir = pattern;
    struct Case {
        const char* how;
        ChildBody body;
        bool partialGone;
    } cases[] = {
        {"a second signal", [] { HoldPartial(OpenHeld("F.BIN")); TwoSignals(); }, true},
        {"an exit", [] { HoldPartial(OpenHeld("F.BIN")); ExitProgram(3); }, true},
        {"released first", [] { HoldPartial(OpenHeld("F.BIN")); ReleasePartial(); TwoSignals(); },
         false},
        // Another file renamed over the partial: the name is no longer the partial's.
        {"another file in its place",
         [] {
             HoldPartial(OpenHeld("F.BIN"));
             close(OpenHeld("OTHER"));
             rename((heldDir + "/OTHER").c_str(), (heldDir + "/F.BIN").c_str());
             TwoSignals();
         },
         false},
        // Its descriptor closed and the number taken by another file (the log, say).
        {"the descriptor reused",
         [] {
             const int fd = OpenHeld("PART.BIN");
             HoldPartial(fd);
             close(fd);
             if (OpenHeld("F.BIN") != fd) _exit(96);
             TwoSignals();
         },
         false},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_UNDEFINED__)
        {"a fault", [] { HoldPartial(OpenHeld("F.BIN")); raise(SIGSEGV); }, true},
#endif
    };
    for (const Case& c : cases) {
        unlink((heldDir + "/F.BIN").c_str());
        const ChildEnd end = RunChild(c.body);
        EXPECT_TRUE(WIFSIGNALED(end.status) || WEXITSTATUS(end.status) == 3) << c.how;
        EXPECT_EQ(access((heldDir + "/F.BIN").c_str(), F_OK) != 0, c.partialGone) << c.how;
    }
    for (const char* name : {"F.BIN", "PART.BIN"}) unlink((heldDir + "/" + name).c_str());
    rmdir(heldDir.c_str());
}

TEST(ExitPath, TableRefusesBeyondItsSize) {
    ChildEnd end = RunChild([] {
        for (size_t i = 0; i < kMaxExitHandlers; ++i) {
            if (!AddExitHandler(HandlerA)) _exit(96);
        }
        Report(AddExitHandler(HandlerB) ? 'y' : 'n');
        RemoveExitHandler(HandlerA);
        Report(AddExitHandler(HandlerB) ? 'y' : 'n');
        std::exit(0);
    });
    EXPECT_EQ(end.reports, "ny" "B" + std::string(kMaxExitHandlers - 1, 'A'));
}

}  // namespace
}  // namespace qmx
