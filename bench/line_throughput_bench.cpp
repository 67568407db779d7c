// Measures how fast bytes cross the serial driver one character call at a time over a pipe:
// transmit (01h per byte, the peer discarding) and receive (03h + 02h per byte, the peer
// writing as fast as it can). Run through bench/line-throughput.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/serial_driver.h"
#include "bench_clock.h"
#include "testing/test_entry.h"

using namespace qmx;

using qmx::bench::Now;
using qmx::bench::CpuSeconds;

namespace {

// One register block for every call, as the FOSSIL layer keeps it (building a fresh block
// per call costs more than the call).
FossilRegisters regs;

inline const FossilRegisters& Call(uint8_t function, uint8_t al = 0) {
    regs.ax = static_cast<uint16_t>((function << 8) | al);
    regs.dx = 0;
    Interrupt14(regs);
    return regs;
}

void Open(const std::string& value) {
    setenv("QMX_COM1", value.c_str(), 1);
    if (Call(0x04).ax != 0x1954) {
        fprintf(stderr, "no line\n");
        exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t total = static_cast<size_t>(argc > 1 ? atol(argv[1]) : 512) << 20;

    // Transmit: the line is a pipe to a child that discards.
    {
        int p[2];
        if (pipe(p) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            close(p[1]);
            std::vector<char> buf(1 << 16);
            while (read(p[0], buf.data(), buf.size()) > 0) {
            }
            _exit(0);
        }
        close(p[0]);
        Open("fd:" + std::to_string(p[1]));
        double start = Now();
        double cpu0 = CpuSeconds();
        for (size_t i = 0; i < total; ++i) {
            const FossilRegisters& r = Call(0x01, static_cast<uint8_t>(i));
            if ((r.ah() & 0x07) == 0x07) {
                fprintf(stderr, "transmit failed at %zu\n", i);
                return 1;
            }
        }
        Call(0x08);
        double t = Now() - start;
        double cpu = CpuSeconds() - cpu0;
        printf("transmit, 01h per byte:       %8.1f MB/s wall, %6.2f ns of processor per byte\n",
               static_cast<double>(total) / t / 1e6, cpu * 1e9 / static_cast<double>(total));
        ResetSerialDriver();
        close(p[1]);
        waitpid(child, nullptr, 0);
    }
    // Receive: the line is a pipe from a child that writes as fast as it can.
    {
        int p[2];
        if (pipe(p) != 0) return 1;
        pid_t child = fork();
        if (child == 0) {
            close(p[0]);
            std::vector<char> buf(1 << 16, 'z');
            for (;;) {
                if (write(p[1], buf.data(), buf.size()) <= 0) break;
            }
            _exit(0);
        }
        close(p[1]);
        Open("fd:" + std::to_string(p[0]));
        double start = Now();
        double cpu0 = CpuSeconds();
        size_t got = 0;
        uint64_t sum = 0;
        while (got < total) {
            if (Call(0x03).ah() & 0x01) {
                sum += Call(0x02).al();
                ++got;
            } else {
                IdleWait();
            }
        }
        double t = Now() - start;
        double cpu = CpuSeconds() - cpu0;
        printf("receive, 03h + 02h per byte:  %8.1f MB/s wall, %6.2f ns of processor per byte "
               "(check %llu)\n",
               static_cast<double>(total) / t / 1e6, cpu * 1e9 / static_cast<double>(total),
               static_cast<unsigned long long>(sum % 7));
        ResetSerialDriver();
        close(p[0]);
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    return 0;
}
