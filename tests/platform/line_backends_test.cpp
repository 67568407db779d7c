// Every host line carries all 256 byte values both ways over a real channel of the host, and
// loses its carrier when the other end goes away.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial_driver.h"
#include "serial_test_support.h"

namespace qmx {
namespace {

using namespace serialtest;

// Reads exactly `n` bytes from `fd` (blocking, bounded by a poll time-out per read).
std::vector<uint8_t> ReadExactly(int fd, size_t n, int timeoutMs = 5000) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        uint8_t buf[4096];
        ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool WriteFully(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Driver side of an echo: takes `n` bytes through the idle-waiting loop, gives them back.
// Returns what it received.
std::vector<uint8_t> EchoThroughDriver(uint16_t port, size_t n, int maxIdleWaits = 2000) {
    std::vector<uint8_t> got;
    for (int i = 0; i < maxIdleWaits && got.size() < n; ++i) {
        ReadAvailable(port, got, n);
        if (got.size() < n) IdleWait();
    }
    WriteAll(port, got);
    Call(port, 0x08);
    return got;
}

class LineBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSerialDriver();
        UseHostClock();
        unsetenv("QMX_COM1");
    }
    void TearDown() override {
        ResetSerialDriver();
        unsetenv("QMX_COM1");
    }
};

TEST_F(LineBackendTest, StdioInAChildCarriesAllBytesAndLosesCarrierAtEndOfInput) {
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        unsetenv("QMX_COM1");
        if (!Open(0) || !Carrier(0)) _exit(10);
        std::vector<uint8_t> got = EchoThroughDriver(0, 256);
        if (got != AllByteValues()) _exit(11);
        // The parent closes our input next: the carrier must go.
        for (int i = 0; i < 2000 && Carrier(0); ++i) IdleWait();
        if (Carrier(0)) _exit(12);
        Close(0);
        _exit(0);
    }
    close(toChild[0]);
    close(fromChild[1]);
    ASSERT_TRUE(WriteFully(toChild[1], AllByteValues()));
    EXPECT_EQ(ReadExactly(fromChild[0], 256), AllByteValues());
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no open, 11: bytes differ, 12: carrier stayed";
    close(fromChild[0]);
}

}  // namespace
}  // namespace qmx
