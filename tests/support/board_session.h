// The real program run as a board runs it, over a real OS channel to a real peer, with every
// byte the program writes into the session recorded.
//
// The channel is a socket (handed over on descriptors 0, 1 and 2, or on one descriptor of
// its own that the command line names) or a pty that is the program's controlling
// terminal. The peer (lrzsz, or qmx itself) runs through /bin/sh with its standard input and
// output on pipes that this process relays to the channel, so that a test can read what the
// program put into the session and cut the line (a caller hanging up) after a given number
// of bytes.
//
//     BoardSession session;
//     session.program = {QMX_BINARY, "RZ", "DD=/tmp/up"};
//     session.peer = "sz -q FILE.BIN";
//     const SessionEnd end = session.Run();   // end.exitCode, end.peerStatus, end.wire
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qmx::test {

enum class SessionChannel {
    kSocketOnStdio,       // one socket as descriptors 0, 1 and 2
    kSocketAsDescriptor,  // the socket on `descriptor`; 0 and 1 /dev/null, 2 a file
    kPty,                 // a pty as 0, 1 and 2 and the controlling terminal
    kPipesOnStdio,        // a pipe into 0, a pipe out of 1; 2 a file
};

struct SessionEnd {
    int exitCode = -1;  // -1 when the program did not exit by itself
    int signal = 0;     // the signal that ended it, 0 for none
    int peerStatus = -1;
    std::string wire;      // every byte the program wrote into the session
    std::string stderrText;  // the program's standard error when it is a file of its own
    bool timedOut = false;
};

// The console's own phrases (plain lines, error screens, notes): the first of them found in
// `wire`, or empty when the session holds none of them.
inline std::string ConsolePhraseIn(const std::string& wire) {
    static const char* const kPhrases[] = {
        "Status: ",        "Cannot write the log", "No Carrier",      "Error during processing",
        "QMX has detected", "No file received",     "Nothing to send", "Byte Guage",
        "the line cannot be opened",
    };
    for (const char* phrase : kPhrases)
        if (wire.find(phrase) != std::string::npos) return phrase;
    return {};
}

class BoardSession {
public:
    std::vector<std::string> program;  // the program and its parameters
    std::vector<std::string> env;      // NAME=VALUE added to this process's environment
    std::string programDir = ".";
    std::string peer;                  // run by /bin/sh -c in peerDir
    std::string peerDir = ".";
    SessionChannel channel = SessionChannel::kSocketOnStdio;
    int descriptor = 3;
    // A caller hanging up: once this many bytes have passed (either way), the peer is
    // killed and the channel closed. 0 never.
    size_t hangUpAfterBytes = 0;
    int timeoutSeconds = 60;
    // The caller speaks telnet: its bytes reach the program with IAC doubled, and the
    // program's IAC sequences are taken out (a doubled IAC as one data byte, commands
    // dropped) before the peer sees them. The wire stays as the program wrote it.
    bool telnetCaller = false;

    SessionEnd Run() {
        SessionEnd end;
        // A peer that has ended is a closed pipe, not the end of the test.
        struct sigaction ignore {}, saved {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved);
        RunWithPipesClosable(end);
        sigaction(SIGPIPE, &saved, nullptr);
        return end;
    }

private:
    void RunWithPipesClosable(SessionEnd& end) {
        int ours = -1;
        int theirs = -1;
        if (!OpenChannel(ours, theirs)) return;
        const std::string errFile = programDir + "/.program_stderr";

        const pid_t child = fork();
        if (child == 0) {
            close(ours);
            if (oursWrite_ >= 0) close(oursWrite_);
            StartProgram(theirs, errFile);
            _exit(127);
        }
        if (channel != SessionChannel::kPty) close(theirs);
        if (theirsIn_ >= 0) close(theirsIn_);

        int toPeer[2], fromPeer[2];
        if (pipe(toPeer) != 0 || pipe(fromPeer) != 0) return;
        const pid_t peerPid = fork();
        if (peerPid == 0) {
            dup2(toPeer[0], 0);
            dup2(fromPeer[1], 1);
            const int err = open((peerDir + "/.peer_stderr").c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            for (int fd = 3; fd < 256; ++fd) close(fd);
            signal(SIGPIPE, SIG_DFL);
            if (chdir(peerDir.c_str()) != 0) _exit(126);
            execl("/bin/sh", "sh", "-c", peer.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toPeer[0]);
        close(fromPeer[1]);
        if (channel == SessionChannel::kPty) close(theirs);

        Relay(ours, toPeer[1], fromPeer[0], child, peerPid, end);

        int status = 0;
        if (WaitBounded(child, status, end)) {
            if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
        }
        if (WaitBounded(peerPid, status, end) && WIFEXITED(status))
            end.peerStatus = WEXITSTATUS(status);
        end.stderrText = ReadAll(errFile);
        unlink(errFile.c_str());
    }

    bool OpenChannel(int& ours, int& theirs) {
        if (channel == SessionChannel::kPipesOnStdio) {
            int in[2], out[2];
            if (pipe(in) != 0 || pipe(out) != 0) return false;
            ours = out[0];
            theirs = out[1];
            oursWrite_ = in[1];
            theirsIn_ = in[0];
            return true;
        }
        if (channel != SessionChannel::kPty) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
            ours = sv[0];
            theirs = sv[1];
            return true;
        }
        ours = posix_openpt(O_RDWR | O_NOCTTY);
        if (ours < 0 || grantpt(ours) != 0 || unlockpt(ours) != 0) return false;
        const char* name = ptsname(ours);
        if (name == nullptr) return false;
        slaveName_ = name;
        theirs = open(name, O_RDWR | O_NOCTTY);
        // The relay moves raw bytes: the pty adds nothing of its own until the program
        // sets its modes.
        termios mode{};
        if (tcgetattr(theirs, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(theirs, TCSANOW, &mode);
        }
        return theirs >= 0;
    }

    void StartProgram(int theirs, const std::string& errFile) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        // A board's driver has no terminal of the sysop's (the pty, below, becomes its own).
        setsid();
        if (chdir(programDir.c_str()) != 0) _exit(126);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDWR);
        switch (channel) {
            case SessionChannel::kSocketOnStdio:
                dup2(theirs, 0);
                dup2(theirs, 1);
                dup2(theirs, 2);
                break;
            case SessionChannel::kSocketAsDescriptor:
                dup2(null, 0);
                dup2(null, 1);
                dup2(err, 2);
                dup2(theirs, descriptor);
                break;
            case SessionChannel::kPipesOnStdio:
                dup2(theirsIn_, 0);
                dup2(theirs, 1);
                dup2(err, 2);
                break;
            case SessionChannel::kPty: {
                // Opened again as this session's controlling terminal before the inherited
                // one is closed: a moment with the pty's far end closed reads as its hang-up.
                const int controlling = open(slaveName_.c_str(), O_RDWR);
                ioctl(controlling, TIOCSCTTY, 0);
                dup2(controlling, 0);
                dup2(controlling, 1);
                dup2(controlling, 2);
                break;
            }
        }
        for (int fd = 3; fd < 256; ++fd)
            if (!(channel == SessionChannel::kSocketAsDescriptor && fd == descriptor)) close(fd);
        signal(SIGPIPE, SIG_DFL);
        std::vector<char*> argv;
        for (const std::string& a : program) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
    }

    // Moves bytes both ways until the program and the peer are both done, recording what
    // the program sent.
    void Relay(int ours, int toPeer, int fromPeer, pid_t child, pid_t peerPid, SessionEnd& end) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        size_t moved = 0;
        bool programOpen = true;
        bool peerOpen = true;
        char buffer[65536];
        while (programOpen || peerOpen) {
            if (std::chrono::steady_clock::now() > deadline) {
                end.timedOut = true;
                kill(peerPid, SIGKILL);
                kill(child, SIGKILL);
                break;
            }
            pollfd fds[2];
            nfds_t n = 0;
            int programAt = -1, peerAt = -1;
            if (programOpen) {
                programAt = static_cast<int>(n);
                fds[n++] = pollfd{ours, POLLIN, 0};
            }
            if (peerOpen) {
                peerAt = static_cast<int>(n);
                fds[n++] = pollfd{fromPeer, POLLIN, 0};
            }
            if (poll(fds, n, 200) <= 0) continue;
            if (programAt >= 0 && fds[programAt].revents != 0) {
                const ssize_t got = read(ours, buffer, sizeof buffer);
                if (got <= 0) {
                    programOpen = false;
                    if (toPeer >= 0) close(toPeer);
                    toPeer = -1;
                } else {
                    end.wire.append(buffer, static_cast<size_t>(got));
                    moved += static_cast<size_t>(got);
                    const std::string data = telnetCaller
                                                 ? FromTelnet(buffer, static_cast<size_t>(got))
                                                 : std::string(buffer, static_cast<size_t>(got));
                    if (toPeer >= 0) WriteAll(toPeer, data.data(), data.size());
                }
            }
            if (peerAt >= 0 && fds[peerAt].revents != 0) {
                const ssize_t got = read(fromPeer, buffer, sizeof buffer);
                if (got <= 0) {
                    peerOpen = false;
                    // The caller's end is closed: the program sees its carrier go. A pty's
                    // master stays open for what the program still writes.
                    if (channel == SessionChannel::kPipesOnStdio) {
                        close(oursWrite_);
                        oursWrite_ = -1;
                    } else if (channel != SessionChannel::kPty) {
                        shutdown(ours, SHUT_WR);
                    }
                } else {
                    moved += static_cast<size_t>(got);
                    std::string data(buffer, static_cast<size_t>(got));
                    if (telnetCaller) {
                        std::string doubled;
                        for (char ch : data) {
                            doubled += ch;
                            if (static_cast<uint8_t>(ch) == 0xFF) doubled += ch;
                        }
                        data.swap(doubled);
                    }
                    WriteAll(oursWrite_ >= 0 ? oursWrite_ : ours, data.data(), data.size());
                }
            }
            if (hangUpAfterBytes != 0 && moved >= hangUpAfterBytes) {
                kill(peerPid, SIGKILL);
                break;
            }
        }
        if (toPeer >= 0) close(toPeer);
        close(fromPeer);
        close(ours);
        if (oursWrite_ >= 0) close(oursWrite_);
        oursWrite_ = -1;
    }

    // The program's telnet stream as data: IAC IAC is FFh, option commands (3 bytes) and
    // subnegotiations are dropped, any other command is 2 bytes. The state carries over
    // from one read to the next.
    std::string FromTelnet(const char* bytes, size_t n) {
        std::string data;
        for (size_t i = 0; i < n; ++i) {
            const auto b = static_cast<uint8_t>(bytes[i]);
            switch (telnetState_) {
                case 0:
                    if (b == 0xFF) telnetState_ = 1;
                    else data += static_cast<char>(b);
                    break;
                case 1:  // after IAC
                    if (b == 0xFF) {
                        data += static_cast<char>(b);
                        telnetState_ = 0;
                    } else if (b >= 0xFB) {
                        telnetState_ = 2;  // WILL, WONT, DO, DONT: the option follows
                    } else if (b == 0xFA) {
                        telnetState_ = 3;
                    } else {
                        telnetState_ = 0;
                    }
                    break;
                case 2: telnetState_ = 0; break;
                case 3: if (b == 0xFF) telnetState_ = 4; break;  // inside SB
                case 4: telnetState_ = b == 0xF0 ? 0 : 3; break;
            }
        }
        return data;
    }

    // Waits for `pid` as long as the session may still take, then kills it.
    bool WaitBounded(pid_t pid, int& status, SessionEnd& end) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
        for (;;) {
            const pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid) return true;
            if (got < 0) return false;
            if (std::chrono::steady_clock::now() > deadline) {
                end.timedOut = true;
                kill(pid, SIGKILL);
                return waitpid(pid, &status, 0) == pid;
            }
            poll(nullptr, 0, 20);
        }
    }

    static void WriteAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            const ssize_t put = write(fd, data, n);
            if (put <= 0) {
                if (put < 0 && errno == EINTR) continue;
                return;
            }
            data += put;
            n -= static_cast<size_t>(put);
        }
    }

    static std::string ReadAll(const std::string& path) {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
        close(fd);
        return text;
    }

    std::string slaveName_;
    int oursWrite_ = -1;  // pipes: our end of the program's standard input
    int theirsIn_ = -1;   // pipes: the program's end of it
    int telnetState_ = 0;
};

}  // namespace qmx::test
