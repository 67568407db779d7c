// Every host line carries all 256 byte values both ways over a real channel of the host, and
// loses its carrier when the other end goes away.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/exit_path.h"
#include "platform/serial_driver.h"
#include "serial_test_support.h"
#include "testing/test_entry.h"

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

// Forks a child whose standard input and output are pipes from and to us; in the parent,
// `toChild[1]` writes its input and `fromChild[0]` reads its output (the other ends are
// closed). Returns the child's process number (0 in the child, -1 when it failed).
pid_t ForkOnPipes(int toChild[2], int fromChild[2]) {
    if (pipe(toChild) != 0) return -1;
    if (pipe(fromChild) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        unsetenv("QMX_COM1");
        return 0;
    }
    close(toChild[0]);
    close(fromChild[1]);
    return pid;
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
    pid_t pid = ForkOnPipes(toChild, fromChild);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!Open(0) || !Carrier(0)) _exit(10);
        std::vector<uint8_t> got = EchoThroughDriver(0, 256);
        if (got != AllByteValues()) _exit(11);
        // The parent closes our input next: the carrier must go.
        for (int i = 0; i < 2000 && Carrier(0); ++i) IdleWait();
        if (Carrier(0)) _exit(12);
        Close(0);
        _exit(0);
    }
    ASSERT_TRUE(WriteFully(toChild[1], AllByteValues()));
    EXPECT_EQ(ReadExactly(fromChild[0], 256), AllByteValues());
    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no open, 11: bytes differ, 12: carrier stayed";
    close(fromChild[0]);
}


// Waits in the driver's idle loop until the carrier goes; false when it stays.
bool CarrierGoes(uint16_t port, int maxWaits = 400) {
    for (int i = 0; i < maxWaits; ++i) {
        // Whatever is still received is read first, as a protocol would.
        std::vector<uint8_t> scrap;
        ReadAvailable(port, scrap, 1 << 20);
        if (!Carrier(port)) return true;
        IdleWait();
    }
    return !Carrier(port);
}

uint16_t BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int LoopbackListener() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A line whose other end the test holds as a descriptor.
struct PeerLine {
    std::string value;  // for QMX_COM1
    int peer = -1;      // the test's end
    int keep = -1;      // a descriptor to close after the test (the driver's end of fd:)
};

struct PeerCase {
    const char* name;
    std::function<bool(PeerLine&)> make;  // may also open the port itself (listen)
    bool opensItself = false;
};

const PeerCase kPeerCases[] = {
    {"fd (socketpair)",
     [](PeerLine& l) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
         l.value = "fd:" + std::to_string(sv[0]);
         l.keep = sv[0];
         l.peer = sv[1];
         return true;
     }},
    {"fd (a pty slave handed over)",
     [](PeerLine& l) {
         int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
         int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (slave < 0) return false;
         termios mode{};
         tcgetattr(slave, &mode);
         cfmakeraw(&mode);
         tcsetattr(slave, TCSANOW, &mode);
         l.value = "fd:" + std::to_string(slave);
         l.keep = slave;
         l.peer = master;
         return true;
     }},
    {"tty (pty pair)",
     [](PeerLine& l) {
         int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
         l.value = std::string("tty:") + ptsname(master);
         l.peer = master;
         return true;
     }},
    {"tty locked at a rate",
     [](PeerLine& l) {
         int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
         l.value = std::string("tty:") + ptsname(master) + ",57600";
         l.peer = master;
         return true;
     }},
    {"tcp (loopback)",
     [](PeerLine& l) {
         int listener = LoopbackListener();
         if (listener < 0) return false;
         l.value = "tcp:127.0.0.1:" + std::to_string(BoundPort(listener));
         setenv("QMX_COM1", l.value.c_str(), 1);
         if (!Open(0)) return false;
         l.peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
         close(listener);
         return l.peer >= 0;
     },
     true},
    {"listen (loopback, accept one)",
     [](PeerLine& l) {
         int probe = LoopbackListener();
         if (probe < 0) return false;
         uint16_t port = BoundPort(probe);
         close(probe);
         l.value = "listen:" + std::to_string(port);
         setenv("QMX_COM1", l.value.c_str(), 1);
         int peer = -1;
         std::thread dialer([&peer, port] {
             for (int i = 0; i < 500 && peer < 0; ++i) {
                 peer = ConnectLoopback(port);
                 if (peer < 0) usleep(10'000);
             }
         });
         bool opened = Open(0);
         dialer.join();
         l.peer = peer;
         return opened && peer >= 0;
     },
     true},
};

class PeerLineTest : public LineBackendTest, public ::testing::WithParamInterface<int> {};

TEST_P(PeerLineTest, CarriesAllBytesBothWaysAndLosesCarrierWhenThePeerCloses) {
    const PeerCase& c = kPeerCases[GetParam()];
    SCOPED_TRACE(c.name);
    PeerLine l;
    ASSERT_TRUE(c.make(l)) << "could not set up " << c.name;
    if (!c.opensItself) {
        setenv("QMX_COM1", l.value.c_str(), 1);
        ASSERT_TRUE(Open(0)) << l.value;
    }
    EXPECT_TRUE(Carrier(0));
    Info info = ReadInfo(0);
    EXPECT_EQ(info.params >> 5, 1) << "no rate or a locked rate: rate code 1";
    if (l.value.find(",57600") != std::string::npos) {
        EXPECT_EQ(LineRate(0), 57600);
    }

    ASSERT_TRUE(WriteFully(l.peer, AllByteValues()));
    EXPECT_EQ(EchoThroughDriver(0, 256), AllByteValues());
    EXPECT_EQ(ReadExactly(l.peer, 256), AllByteValues());

    close(l.peer);
    EXPECT_TRUE(CarrierGoes(0)) << "the carrier stayed after the peer closed";
    Close(0);
    if (l.keep >= 0) {
        EXPECT_GE(fcntl(l.keep, F_GETFL), 0) << "a handed-over descriptor stays open";
        close(l.keep);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, PeerLineTest,
                         ::testing::Range(0, static_cast<int>(std::size(kPeerCases))));

TEST_F(LineBackendTest, ExecRunsThePeerThroughTheShellAndLosesCarrierWhenItExits) {
    setenv("QMX_COM1", "exec:cat", 1);
    ASSERT_TRUE(Open(0));
    ASSERT_TRUE(WriteAll(0, AllByteValues()));
    std::vector<uint8_t> back;
    for (int i = 0; i < 2000 && back.size() < 256; ++i) {
        ReadAvailable(0, back, 256);
        if (back.size() < 256) IdleWait();
    }
    EXPECT_EQ(back, AllByteValues()) << "cat echoes what the line sends";
    Close(0);

    // A peer that writes and exits: its last bytes are read before the carrier goes.
    setenv("QMX_COM1", "exec:printf 'last words'; exit 3", 1);
    ASSERT_TRUE(Open(0));
    std::vector<uint8_t> words;
    bool carrierWhileUnread = true;
    for (int i = 0; i < 400 && words.size() < 10; ++i) {
        IdleWait();
        if (!HasInput(0)) continue;
        carrierWhileUnread = carrierWhileUnread && Carrier(0);
        ReadAvailable(0, words, 10);
    }
    EXPECT_EQ(std::string(words.begin(), words.end()), "last words");
    EXPECT_TRUE(carrierWhileUnread);
    EXPECT_TRUE(CarrierGoes(0));
    Close(0);
}

TEST_F(LineBackendTest, ExecPeerDoesNotInheritTheLinesThatStartPeers) {
    // A peer that is itself qmx must speak on its standard input and output, not start a
    // peer of its own from the same variable.
    setenv("QMX_COM2", "exec:true", 1);
    setenv("QMX_COM3", "tcp:127.0.0.1:9", 1);
    setenv("QMX_COM1", "exec:echo \"[$QMX_COM1|$QMX_COM2|$QMX_COM3]\"", 1);
    ASSERT_TRUE(Open(0));
    const std::string expected = "[||tcp:127.0.0.1:9]\n";
    std::vector<uint8_t> got;
    for (int i = 0; i < 400 && got.size() < expected.size(); ++i) {
        IdleWait();
        ReadAvailable(0, got, expected.size());
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), expected);
    Close(0);
    unsetenv("QMX_COM2");
    unsetenv("QMX_COM3");
}

TEST_F(LineBackendTest, AClosedLineNeitherKillsNorBlocksTheWriter) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // nobody will ever read the line's output
    // A pipe's write end handed over as the line: a write gets EPIPE (SIGPIPE would kill).
    setenv("QMX_COM1", ("fd:" + std::to_string(fds[1])).c_str(), 1);
    ASSERT_TRUE(Open(0));
    std::vector<uint8_t> block(70000, 0x41);
    WriteAll(0, block);  // more than the ring: the waiting transmit meets the closed line
    EXPECT_FALSE(Carrier(0));
    Close(0);
    close(fds[1]);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(LineBackendTest, TelnetPassesFFIntactAndAnswersOptions) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0]) + ",telnet").c_str(), 1);
    ASSERT_TRUE(Open(0));

    // From the peer: a binary request, every byte value with IAC doubled, a NOP and a
    // subnegotiation inside the data, and one more request for an option we refuse.
    std::vector<uint8_t> wire = {0xFF, 0xFD, 0x00};  // IAC DO BINARY
    for (int i = 0; i < 256; ++i) {
        wire.push_back(static_cast<uint8_t>(i));
        if (i == 0xFF) wire.push_back(0xFF);
        if (i == 100) wire.insert(wire.end(), {0xFF, 0xF1});                    // IAC NOP
        if (i == 200) wire.insert(wire.end(), {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0});  // SB .. SE
    }
    wire.insert(wire.end(), {0xFF, 0xFD, 0x18});  // IAC DO TERMINAL-TYPE
    ASSERT_TRUE(WriteFully(sv[1], wire));
    EXPECT_EQ(EchoThroughDriver(0, 256), AllByteValues());

    std::vector<uint8_t> expected = {0xFF, 0xFB, 0x00, 0xFF, 0xFC, 0x18};  // WILL BINARY, WONT TT
    for (int i = 0; i < 256; ++i) {
        expected.push_back(static_cast<uint8_t>(i));
        if (i == 0xFF) expected.push_back(0xFF);
    }
    EXPECT_EQ(ReadExactly(sv[1], expected.size()), expected);
    close(sv[1]);
    EXPECT_TRUE(CarrierGoes(0));
    Close(0);
    close(sv[0]);
}

// Captures what the driver writes on standard error while `body` runs.
std::string CaptureStderr(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    int saved = dup(2);
    dup2(fds[1], 2);
    body();
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    close(fds[0]);
    return text;
}

TEST_F(LineBackendTest, ABadValueFailsInitialiseWithOneLineOfReason) {
    struct Case {
        const char* value;
        const char* mentions;  // a word the reason must contain
    } cases[] = {
        {"nonsense", "nonsense"},
        {"tcp:nohostport", "tcp"},
        {"tcp:127.0.0.1:0", "tcp: port 0 is out of range (1 to 65535)"},
        {"tcp:127.0.0.1:99999", "tcp: port 99999 is out of range (1 to 65535)"},
        {"fd:abc", "fd"},
        {"fd:987", "987"},
        {"tty:/dev/does-not-exist", "does-not-exist"},
        {"tty:/dev/null", "/dev/null"},
        {"tty:/dev/ptmx,12345", "12345"},
        {"tty:relative", "path"},
        {"listen:99999", "listen: port 99999 is out of range (1 to 65535)"},
        {"exec:", "command"},
    };
    for (const Case& c : cases) {
        ResetSerialDriver();
        setenv("QMX_COM1", c.value, 1);
        FossilRegisters first, second;
        std::string said = CaptureStderr([&] {
            first = Call(0, 0x04);
            second = Call(0, 0x04);
        });
        EXPECT_NE(first.ax, 0x1954) << c.value;
        EXPECT_NE(second.ax, 0x1954) << c.value;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.value << ": " << said;
        EXPECT_NE(said.find(c.mentions), std::string::npos) << c.value << ": " << said;
        EXPECT_NE(said.find("COM1"), std::string::npos) << said;
    }
}


TEST_F(LineBackendTest, DeviceTakesLineSettingsFlowControlAndKeepsALockedRate) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int look = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // to read the settings
    ASSERT_GE(look, 0);
    auto mode = [look] {
        termios t{};
        tcgetattr(look, &t);
        return t;
    };

    setenv("QMX_COM1", ("tty:" + slave).c_str(), 1);
    ASSERT_TRUE(Open(0));
    termios t = mode();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    Call(0, 0x00, 0xBA);  // 2400 bits per second, even parity, 7 data bits, 1 stop bit
    t = mode();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B2400));
    // A pty keeps 8 data bits and no parity whatever it is told; a serial device takes them.
    EXPECT_EQ(ReadInfo(0).params >> 5, 5) << "an unlocked device reports its rate code";
    EXPECT_EQ(LineRate(0), 2400);

    Call(0, 0x0F, 0x02);
    EXPECT_NE(mode().c_cflag & CRTSCTS, 0u);
    Call(0, 0x0F, 0x00);
    EXPECT_EQ(mode().c_cflag & CRTSCTS, 0u);
    Close(0);

    setenv("QMX_COM1", ("tty:" + slave + ",57600").c_str(), 1);
    ASSERT_TRUE(Open(0));
    EXPECT_EQ(cfgetospeed(&(t = mode())), static_cast<speed_t>(B57600));
    Call(0, 0x00, 0xE3);  // 9600 8N1: the rate stays locked
    t = mode();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(ReadInfo(0).params >> 5, 1) << "a locked rate reports code 1";
    EXPECT_EQ(LineRate(0), 57600);
    Close(0);
    close(look);
    close(master);
}

// The line's terminal stays in the mode QMX set while the line is open. A peer sharing the pty
// that changes it (sz switches on XON/XOFF, which would take those bytes out of the data and
// make the line discipline look at every byte) is set back at a later look; a mode QMX sets
// itself through the driver is the one kept.
TEST_F(LineBackendTest, ATerminalLineKeepsTheModeItSetAgainstAPeerSharingIt) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    int peer = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // the other process
    ASSERT_GE(peer, 0);
    auto iflag = [peer] {
        termios t{};
        tcgetattr(peer, &t);
        return t.c_iflag;
    };
    auto peerSets = [peer](tcflag_t on, tcflag_t off) {
        termios t{};
        tcgetattr(peer, &t);
        t.c_iflag = (t.c_iflag | on) & ~off;
        tcsetattr(peer, TCSANOW, &t);
    };
    auto later = [] {
        AdvanceVirtualClock(1'000'000);
        Call(0, 0x03);  // a look at the line
    };

    UseVirtualClock(5'000'000);
    setenv("QMX_COM1", ("tty:" + slave).c_str(), 1);
    ASSERT_TRUE(Open(0));
    ASSERT_EQ(iflag() & (IXON | ICRNL), 0u);

    peerSets(IXON | ICRNL, 0);
    later();
    EXPECT_EQ(iflag() & (IXON | ICRNL), 0u) << "the peer's XON/XOFF and CR mapping set back";

    Call(0, 0x0F, 0x09);  // XON/XOFF both ways, asked for through the driver
    later();
    EXPECT_EQ(iflag() & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF)) << "ours is kept";
    peerSets(0, IXON);
    later();
    EXPECT_NE(iflag() & IXON, 0u) << "and put back when the peer takes it away";

    Close(0);
    close(peer);
    close(master);
}

// While the caller takes input, or has just handed output to the line, the idle wait comes
// back at once instead of waiting for the tick.
TEST_F(LineBackendTest, IdleWaitComesBackAtOnceWhileTheCallerReadsOrSends) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    ASSERT_TRUE(Open(0));
    ASSERT_TRUE(WriteFully(sv[1], {1, 2, 3, 4, 5, 6}));
    for (int i = 0; i < 200 && !HasInput(0); ++i) IdleWait();
    ASSERT_TRUE(HasInput(0));

    // One byte taken per idle wait: each comes back at once while bytes are left.
    const int32_t start = ReadTickCounter();
    for (int i = 0; i < 5; ++i) {
        Call(0, 0x02);
        IdleWait();
    }
    EXPECT_LE(ReadTickCounter() - start, 1);
    Call(0, 0x02);
    ASSERT_FALSE(HasInput(0));

    // Output handed to the line: the wait that sends it comes back at once.
    const int32_t sendStart = ReadTickCounter();
    for (int i = 0; i < 5; ++i) {
        Call(0, 0x01, 0x55);
        IdleWait();
    }
    EXPECT_LE(ReadTickCounter() - sendStart, 1);
    EXPECT_EQ(ReadExactly(sv[1], 5), std::vector<uint8_t>(5, 0x55));
    Close(0);
    close(sv[0]);
    close(sv[1]);
}

// Input the caller leaves in the ring (a step waiting out a delay reads nothing) does not
// make the idle wait come back at once: it waits for new input or the tick, or the step loop
// would spin for the whole delay.
TEST_F(LineBackendTest, IdleWaitWaitsForTheTickWhileInputIsLeftUntaken) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    ASSERT_TRUE(Open(0));
    ASSERT_TRUE(WriteFully(sv[1], {7, 8, 9}));
    for (int i = 0; i < 200 && !HasInput(0); ++i) IdleWait();
    ASSERT_TRUE(HasInput(0));
    Call(0, 0x02);  // the caller takes one, then leaves the rest
    IdleWait();     // taken since the last wait: back at once
    const int32_t start = ReadTickCounter();
    IdleWait();
    IdleWait();  // each of these ends at a tick boundary, so a tick has begun since `start`
    EXPECT_GE(ReadTickCounter() - start, 1);
    EXPECT_EQ(Call(0, 0x02).ax & 0xFF, 8);  // the input is still there, in order
    Close(0);
    close(sv[0]);
    close(sv[1]);
}

// A line that streams one way is looked at again after a short pause, not at the peer's
// every write or read. Once a pause finds that nothing moved, the idle wait waits for the
// line or the tick again: a stream that stopped must not wake a waiting side every 100 us.
// Over pipes (standard input and output of a child), as a transfer between programs has it.
TEST_F(LineBackendTest, AStreamThatStopsEndsThePausesOfTheIdleWait) {
    constexpr size_t kStream = 40960;  // beyond the run that counts as a stream
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "sending into a pipe nobody reads" : "receiving what came");
        int toChild[2], fromChild[2];
        pid_t pid = ForkOnPipes(toChild, fromChild);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!Open(0)) _exit(10);
            if (sending) {
                // The pipe and then the ring fill up.
                for (int i = 0; i < 1 << 20 && Call(0, 0x0B, 'x').ax == 1; ++i) {
                }
            } else {
                std::vector<uint8_t> got;
                for (int i = 0; i < 5000 && got.size() < kStream; ++i) {
                    ReadAvailable(0, got, kStream);
                    if (got.size() < kStream) IdleWait();
                }
                if (got.size() != kStream) _exit(11);
            }
            // The first wait may pause; the ones after it end at tick boundaries.
            const int32_t start = ReadTickCounter();
            for (int i = 0; i < 3; ++i) IdleWait();
            _exit(ReadTickCounter() - start >= 1 ? 0 : 12);
        }
        if (!sending) {
            ASSERT_TRUE(WriteFully(toChild[1], std::vector<uint8_t>(kStream, 0x41)));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no open, 11: input lost, 12: no tick waited";
        close(toChild[1]);
        close(fromChild[0]);
    }
}

TEST_F(LineBackendTest, IdleWaitUnderTheVirtualClockNeitherBlocksNorMovesTime) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    ASSERT_TRUE(Open(0));
    UseVirtualClock(5'000'000);
    for (int i = 0; i < 1000; ++i) IdleWait();  // would take a minute if each waited a tick
    EXPECT_EQ(ClockMicros(), 5'000'000u);
    ASSERT_TRUE(WriteFully(sv[1], {0x42}));
    bool seen = false;
    for (int i = 0; i < 100000 && !seen; ++i) {
        IdleWait();  // moves what has arrived even so
        seen = HasInput(0);
    }
    EXPECT_TRUE(seen);
    UseHostClock();
    Close(0);
    close(sv[0]);
    close(sv[1]);
}

// A caller that polls seldom, between delays of its own, sees at its very next call what has
// arrived meanwhile, and that the line went away.
TEST_F(LineBackendTest, ASeldomPollSeesInputAndCarrierAtOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
    ASSERT_TRUE(Open(0));
    auto pause = [] {  // a short busy pause: more than the driver's quiet interval
        uint64_t start = ClockMicros();
        while (ClockMicros() - start < 200) {
        }
    };
    EXPECT_FALSE(HasInput(0));
    ASSERT_TRUE(WriteFully(sv[1], {0x33}));
    pause();
    EXPECT_TRUE(HasInput(0)) << "the first poll after the pause";
    EXPECT_EQ(Call(0, 0x02).al(), 0x33);
    close(sv[1]);
    pause();
    EXPECT_FALSE(Carrier(0)) << "the first carrier test after the pause";
    Close(0);
    close(sv[0]);
}

// At program end the lines are put back as found; closing a port after that does not wait to
// drain output into a descriptor that may block now.
TEST_F(LineBackendTest, ClosingAfterTheExitPathPutTheLineBackDoesNotWait) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QMX_COM1", ("fd:" + std::to_string(sv[0])).c_str(), 1);
        if (!Open(0)) _exit(10);
        // Nobody reads the other end: the socket and the ring fill up.
        for (int i = 0; i < 1 << 22 && Call(0, 0x0B, 'x').ax == 1; ++i) {
        }
        if (ReadInfo(0).txFree != 0) _exit(11);
        RunExitHandlers();
        alarm(5);  // a close that waits to drain would take ten seconds
        Close(0);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    close(sv[0]);
    close(sv[1]);
}
}  // namespace
}  // namespace qmx
