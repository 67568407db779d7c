// The host side of failure, with the real program at both ends: the disk filling up while a
// file comes in, a destination the receiver may not write, a file removed while it is sent,
// and the line lost on every kind of backend (the peer process killed, the socket closed,
// the pty closed). Each must end with exit code 0, the log line of an aborted file, the
// partial file kept or deleted as the protocol's rule says, and the terminal as it was.
//
// The two programs run as separate processes over a real byte channel, so these tests wait
// on the host: a small shell watcher acts when the received file has grown past a size.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A loopback TCP port that was free a moment ago.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

int ExitCodeIn(const fs::path& path) {
    const std::string text = Slurp(path);
    return text.empty() ? -1 : std::stoi(text);
}

// Once the file $1 has $2 bytes: kills the pid written in the file $3, or with $4 "remove"
// or "truncate" removes the file $3 or cuts it to nothing.
const char* const kWatcher = R"sh(#!/bin/sh
i=0
while [ $i -lt 3000 ]; do
  if [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ]; then
    case "$4" in
      remove) rm -f "$3" ;;
      truncate) : >"$3" ;;
      *) [ -s "$3" ] && kill -9 "$(cat "$3")" || { sleep 0.01; i=$((i+1)); continue; } ;;
    esac
    exit 0
  fi
  sleep 0.01
  i=$((i+1))
done
exit 1
)sh";

class HostFailure : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qmx_hostfail_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "in");
        // Others may enter (a receiver run as another user needs to).
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(dir_ / "watch.sh") << kWatcher;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "ro", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }

    std::string MakeFile(const std::string& name, size_t size) {
        std::string data(size, '\0');
        std::mt19937 random(static_cast<uint32_t>(size));
        for (char& c : data) c = static_cast<char>(random());
        std::ofstream(dir_ / "out" / name, std::ios::binary) << data;
        return data;
    }

    // Runs a shell script in the test directory with Q naming the program; true when the
    // shell itself ran.
    bool Sh(const std::string& script) {
        // T bounds every outer program, so that no failure can hang the test.
        std::ofstream(dir_ / "run.sh") << "export Q='" << QMX_BINARY << "'\nT='timeout -k 5 120'\ncd '" << dir_.string()
                                       << "' || exit 99\n" << script << "\n";
        return std::system(("bash '" + (dir_ / "run.sh").string() + "' >/dev/null 2>&1").c_str()) == 0;
    }

    fs::path dir_;
};

// The receiver may write only so much (the file-size limit of its process, its signal
// ignored, so a write past it is a short write): the receive is aborted and logged so, the
// sender is cancelled and logs its abort; ZMODEM keeps the partial file for a later resume,
// YMODEM deletes it.
TEST_F(HostFailure, DiskFullWhileReceiving) {
    struct Case {
        const char* send;
        const char* receive;
        const char* name;
        bool keepsPartial;
    };
    const Case cases[] = {{"SZ", "RZ", "Zmodem", true}, {"SY", "RY", "Ymodem", false}};
    const std::string data = MakeFile("MID.BIN", 3000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        fs::remove(dir_ / "out" / "SEND.LOG");
        fs::remove(dir_ / "recv.log");
        // dash counts the limit in 512-byte blocks: 1024000 bytes.
        ASSERT_TRUE(Sh(std::string("cd out\n") +
                       "QMX_COM1=\"exec:cd ../in && trap '' XFSZ && ulimit -f 2000 && "
                       "QMX_COM1=stdio DSZLOG=../recv.log $Q " + c.receive +
                       " DSZ 2>../recv.err; echo \\$? >../recv.rc\" $T $Q " + c.send +
                       " FNM=MID.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc"));
        EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.name) + " transmit aborted MID.BIN\r\n");
        EXPECT_EQ(Slurp(dir_ / "recv.log"), std::string(c.name) + " receive aborted MID.BIN\r\n");
        const fs::path partial = dir_ / "in" / "MID.BIN";
        if (c.keepsPartial) {
            ASSERT_TRUE(fs::exists(partial));
            const std::string got = Slurp(partial);
            EXPECT_GT(got.size(), 0u);
            EXPECT_LE(got.size(), 1024000u);
            EXPECT_EQ(got, data.substr(0, got.size()));
        } else {
            EXPECT_FALSE(fs::exists(partial));
        }
        EXPECT_EQ(fs::file_size(dir_ / "out" / "MID.BIN"), data.size());
    }
}

// A destination the receiver may not write (a directory of another owner, the receiver run
// as "nobody"): nothing is created, the sender is cancelled and logs its abort, the receiver
// logs the file it could not take, and both end with 0.
TEST_F(HostFailure, ReadOnlyDestination) {
    if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
    struct Case {
        const char* send;
        const char* receive;
        const char* name;
        const char* receiverLine;
    };
    const Case cases[] = {
        {"SZ", "RZ", "Zmodem", "Zmodem receive aborted MID.BIN\r\n"},
        // YMODEM logs a file it never created as skipped (a failure would delete by name).
        {"SY", "RY", "Ymodem", "Ymodem receive skipped MID.BIN\r\n"},
    };
    MakeFile("MID.BIN", 200000);
    fs::create_directories(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "out" / "SEND.LOG");
        std::ofstream(dir_ / "recv.log").close();
        fs::permissions(dir_ / "recv.log", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        ASSERT_TRUE(Sh(std::string("cd out\n") +
                       "QMX_COM1=\"exec:cd ../ro && QMX_COM1=stdio DSZLOG=../recv.log setpriv "
                       "--reuid=65534 --regid=65534 --clear-groups $Q " + c.receive +
                       " DSZ 2>../recv.err; echo \\$? >../recv.rc\" $T $Q " + c.send +
                       " FNM=MID.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc"));
        EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_TRUE(fs::is_empty(dir_ / "ro"));
        EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.name) + " transmit aborted MID.BIN\r\n");
        EXPECT_EQ(Slurp(dir_ / "recv.log"), c.receiverLine);
    }
}

// A file removed while it is sent: the open file lives on until it is closed, so the whole
// of it arrives, and both sides log success.
TEST_F(HostFailure, FileRemovedWhileItIsSent) {
    const std::string data = MakeFile("BIG.BIN", 8000000);
    ASSERT_TRUE(Sh("sh watch.sh in/BIG.BIN 1000000 out/BIG.BIN remove & \n"
                   "cd out\n"
                   "QMX_COM1=\"exec:cd ../in && QMX_COM1=stdio $Q RZ FLN=RECV.LOG 2>/dev/null\" $T $Q SZ FNM=BIG.BIN FLN=SEND.LOG </dev/null 2>../send.err; "
                   "echo $? >../send.rc\nwait"));
    EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "BIG.BIN"));  // the watcher did act
    EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), "Zmodem transmit BIG.BIN\r\n");
    EXPECT_EQ(Slurp(dir_ / "in" / "RECV.LOG"), "Zmodem receive BIG.BIN\r\n");
    EXPECT_TRUE(Slurp(dir_ / "in" / "BIG.BIN") == data);
}

// A file cut short while it is sent: the sender finds its end before the size it announced,
// which is a read failure: both sides log the file aborted, no success line claims the size.
TEST_F(HostFailure, FileCutShortWhileItIsSent) {
    struct Case {
        const char* send;
        const char* receive;
        const char* name;
    };
    const Case cases[] = {{"SZ", "RZ", "Zmodem"}, {"SY", "RY", "Ymodem"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFile("CUT.BIN", 8000000);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        fs::remove(dir_ / "out" / "SEND.LOG");
        fs::remove(dir_ / "recv.log");
        ASSERT_TRUE(Sh(std::string("sh watch.sh in/CUT.BIN 1000000 out/CUT.BIN truncate &\n") +
                       "cd out\nQMX_COM1=\"exec:cd ../in && QMX_COM1=stdio DSZLOG=../recv.log $Q " +
                       c.receive + " DSZ 2>/dev/null; echo \\$? >../recv.rc\" $T $Q " + c.send +
                       " FNM=CUT.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc\nwait"));
        EXPECT_EQ(fs::file_size(dir_ / "out" / "CUT.BIN"), 0u);  // the watcher did act
        EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.name) + " transmit aborted CUT.BIN\r\n");
        EXPECT_EQ(Slurp(dir_ / "recv.log"), std::string(c.name) + " receive aborted CUT.BIN\r\n");
    }
}

// The line lost in the middle of a file, on every kind of backend, with the receiver on a
// terminal of its own: the receive is aborted and logged so, the partial file kept, exit 0,
// and the terminal's settings are what they were before the run.
TEST_F(HostFailure, LostLineOnEveryBackend) {
    if (!fs::exists("/usr/bin/script") || !fs::exists("/usr/bin/socat") || !fs::exists("/usr/bin/ss"))
        GTEST_SKIP() << "needs script, socat and ss";
    const std::string data = MakeFile("BIG.BIN", 20000000);
    const int port = FreePort();
    ASSERT_NE(port, 0);
    struct Case {
        const char* backend;
        std::string start;  // starts the sender side and writes the pid to kill to sender.pid
        std::string line;   // the receiver's QMX_COM1
    };
    const std::string sender = "QMX_COM1=stdio exec $Q SZ FNM=BIG.BIN 2>/dev/null";
    const Case cases[] = {
        // The sender is the receiver's exec: child, killed.
        {"exec", "", "exec:cd ../out && echo \\$\\$ >../sender.pid && " + sender},
        // The sender connects over TCP, is killed, its socket closed by the system.
        {"tcp",
         "(for i in $(seq 6000); do ss -Hltn 'sport = :" + std::to_string(port) +
             "' | grep -q LISTEN && break; sleep 0.01; done; cd out && QMX_COM1=tcp:127.0.0.1:" +
             std::to_string(port) + " exec $Q SZ FNM=BIG.BIN </dev/null 2>/dev/null) & echo $! >sender.pid",
         "listen:127.0.0.1:" + std::to_string(port)},
        // The sender sits behind the master of a pty that socat holds; socat killed closes it.
        {"pty",
         "socat PTY,link=" + dir_.string() + "/ttyQ,raw,echo=0 SYSTEM:\"cd " + dir_.string() + "/out && " + sender +
             "\" 2>/dev/null & echo $! >sender.pid\n"
             "for i in $(seq 6000); do [ -e ttyQ ] && break; sleep 0.01; done",
         "tty:" + dir_.string() + "/ttyQ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        for (const char* f : {"recv.log", "recv.rc", "sender.pid", "before.txt", "after.txt"})
            fs::remove(dir_ / f);
        // The receiver runs under script, whose pty is its console; stty shows the settings.
        std::ofstream(dir_ / "receiver.sh")
            << "cd in\nstty -g >../before.txt\n"
            << "QMX_COM1=\"" << c.line << "\" DSZLOG=../recv.log timeout -k 5 120 '" << QMX_BINARY
            << "' RZ DSZ 2>../recv.err\necho $? >../recv.rc\nstty -g >../after.txt\n";
        ASSERT_TRUE(Sh(c.start + "\nsh watch.sh in/BIG.BIN 1000000 sender.pid &\n"
                       "script -qec 'sh receiver.sh' /dev/null </dev/null\nwait"));
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_EQ(Slurp(dir_ / "recv.log"), "Zmodem receive aborted BIG.BIN\r\n")
            << "receiver said: " << Slurp(dir_ / "recv.err");
        const std::string got = Slurp(dir_ / "in" / "BIG.BIN");
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), data.size());
        EXPECT_TRUE(got == data.substr(0, got.size()));
        const std::string before = Slurp(dir_ / "before.txt");
        EXPECT_FALSE(before.empty());
        EXPECT_EQ(Slurp(dir_ / "after.txt"), before);
    }
}

// The other direction on the exec: line: the receiver killed while we send. The transmit is
// aborted and logged so, and the sender ends with 0.
TEST_F(HostFailure, ReceiverKilledWhileSending) {
    MakeFile("BIG.BIN", 20000000);
    ASSERT_TRUE(Sh("sh watch.sh in/BIG.BIN 1000000 receiver.pid &\n"
                   "cd out\n"
                   "QMX_COM1=\"exec:cd ../in && echo \\$\\$ >../receiver.pid && QMX_COM1=stdio "
                   "exec $Q RZ 2>/dev/null\" $T $Q SZ FNM=BIG.BIN FLN=SEND.LOG </dev/null "
                   "2>../send.err; echo $? >../send.rc\nwait"));
    EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
    EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), "Zmodem transmit aborted BIG.BIN\r\n");
    EXPECT_LT(fs::file_size(dir_ / "in" / "BIG.BIN"), 20000000u);
}

}  // namespace
