// Measures the port object's own operations over the serial driver and a socket pair held by
// this one process (COM1 and COM2 as the two ends): the block operations (WriteBytesUnbuffered,
// ReadBytesUpTo) as a streaming protocol uses them, and the character operations (WriteChar;
// HasInput + ReadChar). Run through bench/port-throughput.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/port_object.h"
#include "bench_clock.h"

using namespace qmx;

using qmx::bench::Now;

namespace {

void Report(const char* what, double bytes, double seconds) {
    printf("%-34s %8.1f MB/s  %6.2f ns/byte\n", what, bytes / seconds / 1e6,
           seconds * 1e9 / bytes);
}

}  // namespace

int main(int argc, char** argv) {
    const double mib = argc > 1 ? atof(argv[1]) : 256;
    const size_t total = static_cast<size_t>(mib * 1024 * 1024);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    setenv("QMX_COM2", ("fd:" + std::to_string(sv[1])).c_str(), 1);
    PortObject a, b;
    if (a.Open(0, 0, 0) == nullptr || b.Open(1, 0, 0) == nullptr) {
        fprintf(stderr, "open failed: %u\n", Program().status);
        return 1;
    }
    printf("driver block calls: %s\n", a.record->driverBlockCalls ? "yes" : "no");

    const uint16_t kBlock = 8192;
    std::vector<uint8_t> out(kBlock), in(kBlock);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13);

    size_t sent = 0, got = 0;
    double t0 = Now();
    while (got < total) {
        if (sent < total && a.OutputCount() < kBlock) {
            uint16_t written = 0;
            a.WriteBytesUnbuffered(out.data(), kBlock, written);
            sent += written;
        }
        uint16_t count = 0;
        b.ReadBytesUpTo(in.data(), kBlock, count, {});
        got += count;
        if (count == 0) IdleWait();
    }
    Report("blocks (WriteBytesUnbuffered/ReadBytesUpTo)", static_cast<double>(got), Now() - t0);

    sent = got = 0;
    t0 = Now();
    const size_t chars = total / 8;
    while (got < chars) {
        for (int i = 0; i < 4096 && sent < chars; ++i, ++sent) a.WriteChar(static_cast<uint8_t>(sent));
        while (b.HasInput()) {
            uint8_t c = 0;
            b.ReadChar(c);
            ++got;
        }
        if (!b.HasInput()) IdleWait();
    }
    Report("characters (WriteChar/ReadChar)", static_cast<double>(got), Now() - t0);
    return 0;
}
