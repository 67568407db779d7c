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
#include "support/whole_file.h"

namespace {

namespace fs = std::filesystem;

using qmx::test::Slurp;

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

// The receiver may write only so much, by either limit a host sets: the file-size limit of
// its process (its signal ignored, so a write past it is a short write), or a file system
// of 1 MiB that fills up (a tmpfs in a mount namespace of its own). The receive is aborted
// and logged so, the sender is cancelled and logs its abort; ZMODEM keeps the partial file
// for a later resume, the others delete it.
TEST_F(HostFailure, DiskFullWhileReceiving) {
    struct Case {
        const char* send;
        const char* receive;
        const char* sender;  // the log's protocol names
        const char* receiver;
        bool keepsPartial;
    };
    const Case cases[] = {
        // The sender names what the receiver's first request chose.
        {"SX", "RX", "XmodemCRC", "Xmodem", false},
        {"SXK", "RXK", "Xmodem1K", "Xmodem1K", false},
        {"SXG", "RXG", "Xmodem1KG", "Xmodem1KG", false},
        {"SY", "RY", "Ymodem", "Ymodem", false},
        {"SYG", "RYG", "YmodemG", "YmodemG", false},
        {"SZ", "RZ", "Zmodem", "Zmodem", true},
    };
    struct Limit {
        const char* label;
        const char* wrap;    // what the receiver's shell runs under
        const char* before;  // the receiver's shell, before it
        size_t most;         // what can be written
    };
    // dash counts the file-size limit in 512-byte blocks: 1024000 bytes. The small file
    // system lives only as long as its namespace: the receiver's shell copies out what it
    // holds at the end, for both limits alike.
    const Limit limits[] = {
        {"file-size limit", "", "trap '' XFSZ\nulimit -f 2000\ncd ../in", 1024000},
        {"full file system", "unshare -m ", "mount -t tmpfs -o size=1m tmpfs ../in && cd ../in || exit", 1048576},
    };
    const bool namespaces = std::system("unshare -m sh -c 'mount -t tmpfs tmpfs /mnt' >/dev/null 2>&1") == 0;
    const std::string data = MakeFile("MID.BIN", 3000000);
    for (const Limit& l : limits) {
        if (*l.wrap != '\0' && !namespaces) GTEST_SKIP() << "a file system of its own needs root and unshare";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.receive) + ", " + l.label);
            for (const char* d : {"in", "kept"}) {
                fs::remove_all(dir_ / d);
                fs::create_directories(dir_ / d);
            }
            for (const char* f : {"out/SEND.LOG", "recv.log", "send.rc", "recv.rc"}) fs::remove(dir_ / f);
            std::ofstream(dir_ / "recv.sh") << l.before << "\nQMX_COM1=stdio DSZLOG=../recv.log \"$Q\" " << c.receive
                                            << " FNM=MID.BIN DSZ 2>../recv.err\necho $? >../recv.rc\ncp -a . ../kept/\n";
            ASSERT_TRUE(Sh(std::string("cd out\nQMX_COM1=\"exec:") + l.wrap + "sh ../recv.sh\" $T $Q " + c.send +
                           " FNM=MID.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc"));
            EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
            EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0) << Slurp(dir_ / "recv.err");
            EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.sender) + " transmit aborted MID.BIN\r\n");
            EXPECT_EQ(Slurp(dir_ / "recv.log"), std::string(c.receiver) + " receive aborted MID.BIN\r\n");
            const fs::path partial = dir_ / "kept" / "MID.BIN";
            if (c.keepsPartial) {
                ASSERT_TRUE(fs::exists(partial));
                const std::string got = Slurp(partial);
                EXPECT_GT(got.size(), 0u);
                EXPECT_LE(got.size(), l.most);
                EXPECT_EQ(got, data.substr(0, got.size()));
            } else {
                EXPECT_FALSE(fs::exists(partial));
            }
            EXPECT_EQ(fs::file_size(dir_ / "out" / "MID.BIN"), data.size());
        }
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
        // A destination that cannot be written is no refusal of the file: every protocol logs
        // the file failed.
        {"SZ", "RZ", "Zmodem", "Zmodem receive aborted MID.BIN\r\n"},
        {"SY", "RY", "Ymodem", "Ymodem receive aborted MID.BIN\r\n"},
        {"SYG", "RYG", "YmodemG", "YmodemG receive aborted MID.BIN\r\n"},
        {"SX", "RX", "Xmodem", "Xmodem receive aborted MID.BIN\r\n"},
        {"SXG", "RXG", "Xmodem1KG", "Xmodem1KG receive aborted MID.BIN\r\n"},
    };
    MakeFile("MID.BIN", 200000);
    fs::create_directories(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f : {"out/SEND.LOG", "send.rc", "recv.rc"}) fs::remove(dir_ / f);
        std::ofstream(dir_ / "recv.log").close();
        fs::permissions(dir_ / "recv.log", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        ASSERT_TRUE(Sh(std::string("cd out\n") +
                       "QMX_COM1=\"exec:cd ../ro && QMX_COM1=stdio DSZLOG=../recv.log setpriv "
                       "--reuid=65534 --regid=65534 --clear-groups $Q " + c.receive +
                       " FNM=MID.BIN DSZ 2>../recv.err; echo \\$? >../recv.rc\" $T $Q " + c.send +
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
    struct Case {
        const char* send;
        const char* receive;
        const char* sender;  // the log lines' protocol names
        const char* receiver;
        size_t size;  // large enough to be still on its way when it is removed
    };
    const Case cases[] = {{"SZ", "RZ", "Zmodem", "Zmodem", 8000000},
                          {"SY", "RY", "Ymodem", "Ymodem", 8000000},
                          {"SX", "RX", "XmodemCRC", "Xmodem", 2000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        const std::string data = MakeFile("BIG.BIN", c.size);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        for (const char* f : {"out/SEND.LOG", "send.rc", "recv.rc"}) fs::remove(dir_ / f);
        ASSERT_TRUE(Sh(std::string("sh watch.sh in/BIG.BIN 1000000 out/BIG.BIN remove & \n") +
                       "cd out\nQMX_COM1=\"exec:cd ../in && QMX_COM1=stdio $Q " + c.receive +
                       " FNM=BIG.BIN FLN=RECV.LOG 2>/dev/null; echo \\$? >../recv.rc\" $T $Q " + c.send +
                       " FNM=BIG.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc\nwait"));
        EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_FALSE(fs::exists(dir_ / "out" / "BIG.BIN"));  // the watcher did act
        EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.sender) + " transmit BIG.BIN\r\n");
        EXPECT_EQ(Slurp(dir_ / "in" / "RECV.LOG"), std::string(c.receiver) + " receive BIG.BIN\r\n");
        EXPECT_TRUE(Slurp(dir_ / "in" / "BIG.BIN") == data);
    }
}

// A file cut short while it is sent: the sender finds its end before the size it announced,
// which is a read failure: both sides log the file aborted, no success line claims the size.
TEST_F(HostFailure, FileCutShortWhileItIsSent) {
    struct Case {
        const char* send;
        const char* receive;
        const char* sender;  // the log lines' protocol names
        const char* receiver;
    };
    const Case cases[] = {
        {"SZ", "RZ", "Zmodem", "Zmodem"}, {"SY", "RY", "Ymodem", "Ymodem"}, {"SX", "RX", "XmodemCRC", "Xmodem"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender);
        MakeFile("CUT.BIN", 8000000);
        fs::remove_all(dir_ / "in");
        fs::create_directories(dir_ / "in");
        for (const char* f : {"out/SEND.LOG", "recv.log", "send.rc", "recv.rc"}) fs::remove(dir_ / f);
        ASSERT_TRUE(Sh(std::string("sh watch.sh in/CUT.BIN 1000000 out/CUT.BIN truncate &\n") +
                       "cd out\nQMX_COM1=\"exec:cd ../in && QMX_COM1=stdio DSZLOG=../recv.log $Q " +
                       c.receive + " FNM=CUT.BIN DSZ 2>/dev/null; echo \\$? >../recv.rc\" $T $Q " + c.send +
                       " FNM=CUT.BIN FLN=SEND.LOG </dev/null 2>../send.err; echo $? >../send.rc\nwait"));
        EXPECT_EQ(fs::file_size(dir_ / "out" / "CUT.BIN"), 0u);  // the watcher did act
        EXPECT_EQ(ExitCodeIn(dir_ / "send.rc"), 0);
        EXPECT_EQ(ExitCodeIn(dir_ / "recv.rc"), 0);
        EXPECT_EQ(Slurp(dir_ / "out" / "SEND.LOG"), std::string(c.sender) + " transmit aborted CUT.BIN\r\n");
        EXPECT_EQ(Slurp(dir_ / "recv.log"), std::string(c.receiver) + " receive aborted CUT.BIN\r\n");
    }
}

// The line lost in the middle of a file on every kind of backend, in both directions, with
// the program on a terminal of its own (script's pty, where it reads keys): its peer is
// killed once 1 MB has arrived, which on a tcp:, listen: or fd: line closes the socket and
// on a tty: line closes the pty. The file is aborted and logged so, the program ends with
// 0, a receiver keeps the partial file (ZMODEM), and the terminal's settings are what they
// were before the run.
TEST_F(HostFailure, LostLineOnEveryBackend) {
    if (!fs::exists("/usr/bin/script") || !fs::exists("/usr/bin/socat") || !fs::exists("/usr/bin/ss"))
        GTEST_SKIP() << "needs script, socat and ss";
    const std::string data = MakeFile("BIG.BIN", 20000000);
    const int freePort = FreePort();
    ASSERT_NE(freePort, 0);
    const std::string port = std::to_string(freePort);
    const std::string waitForListener = "for i in $(seq 6000); do ss -Hltn 'sport = :" + port +
                                        "' | grep -q LISTEN && break; sleep 0.01; done";
    enum Backend { kExec, kListen, kTcp, kFd, kTty, kStdio };
    const char* const backendNames[] = {"exec", "listen", "tcp", "fd", "tty", "stdio"};
    for (const bool receiving : {true, false}) {
        // The program under test runs in its directory; its peer in the other.
        const std::string own = receiving ? "in" : "out";
        const std::string peerDir = receiving ? "out" : "in";
        const std::string args = receiving ? "RZ" : "SZ FNM=BIG.BIN";
        const std::string peerArgs = receiving ? "SZ FNM=BIG.BIN" : "RZ";
        const std::string peer = "exec $Q " + peerArgs + " 2>/dev/null";
        for (const Backend b : {kExec, kListen, kTcp, kFd, kTty, kStdio}) {
            SCOPED_TRACE(std::string(backendNames[b]) + (receiving ? ", receiving" : ", sending"));
            // What starts the peer (in the background, its pid in peer.pid), what the
            // program's shell does first, its line and the redirection of its stdio.
            std::string start, prepare, line, redirect;
            switch (b) {
            case kExec:  // the peer is the program's exec: child
                line = "exec:cd ../" + peerDir + " && echo \\$\\$ >../peer.pid && QMX_COM1=stdio " + peer;
                break;
            case kListen:  // the peer connects
                start = "(" + waitForListener + "; cd " + peerDir + " && QMX_COM1=tcp:127.0.0.1:" + port + " " +
                        peer + " </dev/null) & echo $! >peer.pid";
                line = "listen:127.0.0.1:" + port;
                break;
            case kTcp:  // the peer listens
            case kFd:   // the same, the socket opened by the program's shell
                start = "(cd " + peerDir + " && QMX_COM1=listen:127.0.0.1:" + port + " " + peer +
                        " </dev/null) & echo $! >peer.pid";
                prepare = waitForListener;
                if (b == kTcp) {
                    line = "tcp:127.0.0.1:" + port;
                } else {
                    prepare += "\nexec 3<>/dev/tcp/127.0.0.1/" + port;
                    line = "fd:3";
                }
                break;
            case kTty:  // the peer sits behind the master of a pty that socat holds
                start = "socat PTY,link=" + dir_.string() + "/ttyQ,raw,echo=0 SYSTEM:\"cd " + dir_.string() + "/" +
                        peerDir + " && QMX_COM1=stdio " + peer + "\" 2>/dev/null & echo $! >peer.pid\n"
                        "for i in $(seq 6000); do [ -e ttyQ ] && break; sleep 0.01; done";
                line = "tty:" + dir_.string() + "/ttyQ";
                break;
            case kStdio:  // the peer at the other end of two pipes
                start = "rm -f p2q q2p; mkfifo p2q q2p\n(cd " + peerDir + " && QMX_COM1=stdio " + peer +
                        " >../p2q <../q2p) & echo $! >peer.pid";
                line = "stdio";
                redirect = " <../p2q >../q2p";
                break;
            }
            fs::remove_all(dir_ / "in");
            fs::create_directories(dir_ / "in");
            for (const char* f : {"test.log", "test.rc", "peer.pid", "before.txt", "after.txt"}) fs::remove(dir_ / f);
            std::ofstream(dir_ / "test.sh") << "cd " << own << "\nstty -g >../before.txt\n" << prepare << "\n"
                                            << "QMX_COM1=\"" << line << "\" DSZLOG=../test.log timeout -k 5 120 \"$Q\" "
                                            << args << " DSZ" << redirect << " 2>../test.err\n"
                                            << "echo $? >../test.rc\nstty -g >../after.txt\n";
            ASSERT_TRUE(Sh(start + "\nsh watch.sh in/BIG.BIN 1000000 peer.pid &\n"
                           "script -qec 'bash test.sh' /dev/null </dev/null\n"
                           "kill -9 $(cat peer.pid) 2>/dev/null; wait"));
            EXPECT_EQ(ExitCodeIn(dir_ / "test.rc"), 0);
            EXPECT_EQ(Slurp(dir_ / "test.log"), std::string("Zmodem ") + (receiving ? "receive" : "transmit") +
                                                    " aborted BIG.BIN\r\n")
                << "the program said: " << Slurp(dir_ / "test.err");
            const std::string got = Slurp(dir_ / "in" / "BIG.BIN");
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), data.size());
            if (receiving) {
                EXPECT_TRUE(got == data.substr(0, got.size()));
            }
            const std::string before = Slurp(dir_ / "before.txt");
            EXPECT_FALSE(before.empty());
            EXPECT_EQ(Slurp(dir_ / "after.txt"), before);
        }
    }
}

}  // namespace
