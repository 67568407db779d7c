// Measures the serial driver's idle wait on a real descriptor line: the processor time an
// idle polling loop uses over a stretch of wall time, and how soon it sees a byte the peer
// writes. Run through bench/idle-wait (it builds this against the platform library).
//
//   idle_wait_bench [seconds]
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/serial_driver.h"
#include "bench_clock.h"
#include "testing/test_entry.h"

using namespace qmx;

using qmx::bench::Now;
using qmx::bench::CpuSeconds;

namespace {

FossilRegisters Call(uint8_t function, uint8_t al = 0) {
    FossilRegisters r;
    r.ax = static_cast<uint16_t>((function << 8) | al);
    r.dx = 0;
    Interrupt14(r);
    return r;
}

struct Figures {
    double wall = 0, cpu = 0;
    long loops = 0, bytes = 0;
    std::vector<double> latencies;
};

// The step loop of a waiting transfer: look for input, and when there is none, idle-wait.
// The peer sends one byte (its send time) every `gap` seconds.
Figures QuietLine(double seconds, double gap, bool outputStuck) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    if (outputStuck) {
        int small = 4096;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    pid_t peer = fork();
    if (peer == 0) {
        close(sv[0]);
        double end = Now() + seconds;
        while (Now() < end) {
            timespec pause{static_cast<time_t>(gap), static_cast<long>((gap - static_cast<long>(gap)) * 1e9)};
            nanosleep(&pause, nullptr);
            double t = Now();
            if (write(sv[1], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) break;
        }
        _exit(0);
    }
    close(sv[1]);
    std::string value = "fd:" + std::to_string(sv[0]);
    setenv("QMX_COM1", value.c_str(), 1);
    if (Call(0x04).ax != 0x1954) {
        fprintf(stderr, "the line did not open\n");
        exit(1);
    }
    if (outputStuck) {
        // Fill the line and the ring: output stays pending, the peer never reads it.
        while (Call(0x0B, 'x').ax == 1) {
        }
    }
    Figures f;
    double start = Now();
    double cpu0 = CpuSeconds();
    std::vector<uint8_t> partial;
    while (Now() - start < seconds) {
        ++f.loops;
        if (Call(0x03).ah() & 0x01) {
            partial.push_back(Call(0x02).al());
            ++f.bytes;
            if (partial.size() == sizeof(double)) {
                double sent;
                memcpy(&sent, partial.data(), sizeof sent);
                f.latencies.push_back(Now() - sent);
                partial.clear();
            }
            continue;
        }
        IdleWait();
    }
    f.wall = Now() - start;
    f.cpu = CpuSeconds() - cpu0;
    Call(0x09);
    ResetSerialDriver();
    close(sv[0]);
    kill(peer, SIGTERM);
    waitpid(peer, nullptr, 0);
    return f;
}

void Report(const char* name, const Figures& f) {
    std::vector<double> l = f.latencies;
    std::sort(l.begin(), l.end());
    double worst = l.empty() ? 0 : l.back();
    double median = l.empty() ? 0 : l[l.size() / 2];
    printf("%-34s wall %.2f s  cpu %.4f s (%.3f %%)  loop turns %ld  bytes seen %ld\n", name,
           f.wall, f.cpu, 100.0 * f.cpu / f.wall, f.loops, f.bytes);
    printf("%-34s byte seen after: median %.3f ms, worst %.3f ms (one tick is 54.9 ms)\n", "",
           median * 1e3, worst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    Report("idle line, a byte every 0.5 s", QuietLine(seconds, 0.5, false));
    Report("output stuck on a full line", QuietLine(seconds, 0.5, true));
    return 0;
}
