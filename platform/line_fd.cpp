#include "platform/line_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_terminal.h"
#include "platform/exit_path.h"

namespace qmx {

namespace {

std::string ErrnoText(int err) { return std::string(strerror(err)); }

// How often a terminal line made raw is checked for a mode someone else set: a peer sharing
// the pty (sz, at its start, turns on XON/XOFF, which makes the line discipline look at every
// byte, and would take XON and XOFF out of the data).
constexpr uint64_t kModeCheckMicros = 20'000;

bool SameMode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
}

// The cast comes before the multiplication, so the product is formed in 64 bits; 10 ms becomes
// 10000.
void PauseMs(int ms) { PauseHost(static_cast<uint64_t>(ms) * 1000ULL); }

// A failed fstat counts as "not a socket", so a closed descriptor goes on to the fcntl in
// MakeNonBlocking, which reports it.
bool IsSocket(int fd) {
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Pairs a rate in bits per second with its termios constant, which on Linux is a code and not the
// number itself.
struct RateEntry {
    int32_t rate;
    speed_t speed;
};

constexpr RateEntry kRates[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800}, {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
};

// Matches exactly and leaves `speed` untouched when there is no match: 9600 gives B9600, while
// 14400 is not in the table and gives false.
bool SpeedForRate(int32_t rate, speed_t& speed) {
    for (const RateEntry& e : kRates) {
        if (e.rate == rate) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

// The reverse lookup; a code outside the table gives 0, which Rate passes on as "no rate".
int32_t RateForSpeed(speed_t speed) {
    for (const RateEntry& e : kRates) {
        if (e.speed == speed) return e.rate;
    }
    return 0;
}

// One descriptor's state as found, to be put back when the line ends.
struct SavedDescriptor {
    int fd = -1;
    int flags = -1;  // -1: flags not changed
    bool termiosSaved = false;
    termios mode{};
    // The mode we put the terminal in, as the terminal holds it (a pty ignores some of it).
    termios kept{};

    // Clears its own marks once done, so a second call changes nothing. That matters because the
    // exit handler may restore a line whose destructor restores it again later.
    void Restore() {
        if (fd < 0) return;
        if (termiosSaved) tcsetattr(fd, TCSANOW, &mode);
        if (flags >= 0) fcntl(fd, F_SETFL, flags);
        termiosSaved = false;
        flags = -1;
    }
};

bool exitHandlerSet = false;

class FdLine;
// The pointers do not own their lines: the constructor adds a line and the destructor takes it
// out.
std::vector<FdLine*>& OpenLines() {
    // Never destroyed: the driver's static ports may still hold lines when the program's
    // statics are torn down (a port left initialised at exit), and their destructors look
    // here.
    static auto* lines = new std::vector<FdLine*>;
    return *lines;
}

class FdLine final : public LineBackend {
public:
    struct Setup {
        int readFd = -1;
        int writeFd = -1;
        bool ownsFds = false;  // close them when the line ends
        pid_t child = -1;      // a peer process to wait for
        bool device = false;   // a tty opened by path: line settings and modem lines apply
        int32_t lockedRate = 0;
    };

    explicit FdLine(const Setup& setup) : setup_(setup) {
        readSocket_ = IsSocket(setup.readFd);
        readsTerminal_ = isatty(setup.readFd) != 0;
        writeSocket_ = setup.writeFd == setup.readFd ? readSocket_ : IsSocket(setup.writeFd);
        OpenLines().push_back(this);
        // Every way out puts the descriptors back, signals included.
        if (!exitHandlerSet) exitHandlerSet = AddExitHandler(RestoreDescriptorLines);
        // A line on the console's own terminal: the screen must not enter it, nor the
        // keyboard take its bytes.
        onConsoleTerminal_ = IsConsoleTerminal(setup.readFd) || IsConsoleTerminal(setup.writeFd);
        if (onConsoleTerminal_) Screen().SetLineIsTerminal(true);
        // Standard error on the line otherwise (a board's socket as 0, 1 and 2): no console
        // text may enter the session, before the line closes or after.
        if (!onConsoleTerminal_)
            Screen().SetOutputIsLine(IsStandardError(setup.readFd) || IsStandardError(setup.writeFd));
    }

    // The order matters. Settings go back while the descriptors are still open, and the pipes
    // close before EndChild, because a child reading its input sees the end only once our writing
    // end is closed.
    ~FdLine() override {
        if (onConsoleTerminal_) Screen().SetLineIsTerminal(false);
        Restore();
        auto& lines = OpenLines();
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == this) {
                lines.erase(lines.begin() + static_cast<long>(i));
                break;
            }
        }
        if (setup_.ownsFds) {
            close(setup_.readFd);
            // One descriptor serving both directions is closed once; a second close could hit a
            // number already given out again.
            if (setup_.writeFd != setup_.readFd) close(setup_.writeFd);
        }
        // A child that Carrier has reaped is not waited for again, since its process number may by
        // then belong to another process.
        if (setup_.child > 0 && !childReaped_) EndChild();
    }

    // Sets O_NONBLOCK on a descriptor that is not a socket (sockets take MSG_DONTWAIT) and
    // remembers how it was.
    bool MakeNonBlocking(std::string& reason) {
        // Pass 0 is the reading side and pass 1 the writing side, each with its own slot in
        // saved_. When both are one descriptor only slot 0 is used.
        for (int which = 0; which < 2; ++which) {
            int fd = which == 0 ? setup_.readFd : setup_.writeFd;
            if (which == 1 && fd == setup_.readFd) break;
            bool socket = which == 0 ? readSocket_ : writeSocket_;
            SavedDescriptor& saved = saved_[which];
            saved.fd = fd;
            if (socket) continue;
            int flags = fcntl(fd, F_GETFL);
            if (flags < 0) {
                reason = "descriptor " + std::to_string(fd) + " is not open: " + ErrnoText(errno);
                return false;
            }
            if ((flags & O_NONBLOCK) == 0) {
                if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
                    reason = "descriptor " + std::to_string(fd) +
                             " cannot be set to non-blocking: " + ErrnoText(errno);
                    return false;
                }
                // Saved only when this call made the change. If descriptors 0 and 1 share one open
                // terminal, the first pass sets the flag for both and the second finds it set and
                // saves nothing, so restoring slot 0 puts both back.
                saved.flags = flags;
            }
        }
        return true;
    }

    // Raw 8-bit mode on every terminal among the line's descriptors.
    bool MakeRaw(std::string& reason) {
        for (int which = 0; which < 2; ++which) {
            int fd = which == 0 ? setup_.readFd : setup_.writeFd;
            if (which == 1 && fd == setup_.readFd) break;
            if (!isatty(fd)) continue;
            if (which == 1 && isatty(setup_.readFd) && SameFile(setup_.readFd, fd)) continue;
            SavedDescriptor& saved = saved_[which];
            saved.fd = fd;
            termios mode{};
            if (tcgetattr(fd, &mode) != 0) {
                reason = "cannot read the terminal settings: " + ErrnoText(errno);
                return false;
            }
            saved.mode = mode;
            saved.termiosSaved = true;
            cfmakeraw(&mode);
            mode.c_cflag |= CLOCAL | CREAD;
            mode.c_cc[VMIN] = 1;
            mode.c_cc[VTIME] = 0;
            if (setup_.device && setup_.lockedRate > 0) {
                speed_t speed{};
                SpeedForRate(setup_.lockedRate, speed);
                cfsetispeed(&mode, speed);
                cfsetospeed(&mode, speed);
            }
            if (tcsetattr(fd, TCSANOW, &mode) != 0) {
                reason = "cannot set raw mode: " + ErrnoText(errno);
                return false;
            }
            Keep(saved);
        }
        if (setup_.device) {
            int bits = 0;
            hasModemLines_ = ioctl(setup_.readFd, TIOCMGET, &bits) == 0;
        }
        return true;
    }

    // Puts the descriptors back as found. A line put back at program end moves no more bytes:
    // its descriptors may block now.
    void Restore() {
        // Undone in the reverse order of the changes, so the state saved first is the one that
        // stands at the end.
        saved_[1].Restore();
        saved_[0].Restore();
        restored_ = true;
        lost_ = true;  // no drain of a line put back: it would wait on a descriptor that may block
    }

    size_t Receive(uint8_t* data, size_t n) override {
        if (readEnded_ || restored_ || n == 0) return 0;
        if (keepsMode_) KeepMode();
        ssize_t got = readSocket_ ? recv(setup_.readFd, data, n, MSG_DONTWAIT)
                                  : read(setup_.readFd, data, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) {
            readEnded_ = true;
            lost_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        // EIO from a pty whose other side closed, ECONNRESET, EBADF: the line is gone.
        readEnded_ = true;
        lost_ = true;
        return 0;
    }

    size_t Send(const uint8_t* data, size_t n) override {
        if (lost_ || restored_ || n == 0) return 0;
        if (keepsMode_) KeepMode();
        ssize_t put = writeSocket_ ? send(setup_.writeFd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(setup_.writeFd, data, n);
        if (put >= 0) return static_cast<size_t>(put);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        lost_ = true;  // EPIPE and the like: the other end went away
        return 0;
    }

    bool Carrier() override {
        if (lost_) return false;
        // A peer that exits closes its output, which ends the input; asking for the process
        // now and then catches one whose output something else keeps open.
        if (setup_.child > 0 && !childReaped_ && (++carrierLooks_ & 63) == 0) {
            // Reached on every 64th look only (counts 64, 128, 192, whose low six bits are 0),
            // which spares a system call on the others.
            int status = 0;
            if (waitpid(setup_.child, &status, WNOHANG) == setup_.child) childReaped_ = true;
        }
        if (childReaped_) {
            // The peer has exited: the carrier lasts while its last output is still unread.
            pollfd p{setup_.readFd, POLLIN, 0};
            // Data or a hang-up makes poll return 1, and Receive then finds the last bytes or the
            // end. A 0 means something else still holds the pipe open but nothing is left to read,
            // so the line ends here.
            if (poll(&p, 1, 0) <= 0) {
                lost_ = true;
                return false;
            }
        }
        if (hasModemLines_) {
            int bits = 0;
            // Only a successful query that shows DCD low drops the carrier; a failed query leaves
            // it up.
            if (ioctl(setup_.readFd, TIOCMGET, &bits) == 0 && (bits & TIOCM_CD) == 0) {
                return false;  // DCD low: may come back, so the line is not marked lost
            }
        }
        return true;
    }

    void Hangup() override { lost_ = true; }

    // A descriptor at its end always polls as readable, so handing it out would wake the idle wait
    // at once, over and over. After a mere hang-up it is still given, as input may remain.
    int ReadFd() const override { return readEnded_ ? -1 : setup_.readFd; }
    int WriteFd() const override { return lost_ ? -1 : setup_.writeFd; }

    bool ReadsTerminal() const override { return readsTerminal_; }

    // Sockets, terminals and a failed size query all give 0.
    size_t PipeBytes() const override {
        struct stat st{};
        if (fstat(setup_.writeFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
        const int size = fcntl(setup_.writeFd, F_GETPIPE_SZ);
        return size > 0 ? static_cast<size_t>(size) : 0;
    }

    void SetLineParams(int32_t baud, uint8_t parity, uint8_t dataBits,
                       uint8_t stopBits) override {
        if (!setup_.device) return;
        termios mode{};
        if (tcgetattr(setup_.readFd, &mode) != 0) return;
        if (baud > 0 && setup_.lockedRate == 0) {
            speed_t speed{};
            if (SpeedForRate(baud, speed)) {
                cfsetispeed(&mode, speed);
                cfsetospeed(&mode, speed);
            }
        }
        mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
        static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
        mode.c_cflag |= kSizes[(dataBits >= 5 && dataBits <= 8) ? dataBits - 5 : 3];
        if (parity == 1) mode.c_cflag |= PARENB | PARODD;
        if (parity == 2) mode.c_cflag |= PARENB;
        if (stopBits == 2) mode.c_cflag |= CSTOPB;
        tcsetattr(setup_.readFd, TCSANOW, &mode);
        KeepOwnChange();
    }

    // A locked rate is reported without asking the device; otherwise the device's output speed is
    // looked up, B9600 giving 9600.
    int32_t Rate() const override {
        if (!setup_.device) return 0;
        if (setup_.lockedRate > 0) return setup_.lockedRate;
        termios mode{};
        if (tcgetattr(setup_.readFd, &mode) != 0) return 0;
        return RateForSpeed(cfgetospeed(&mode));
    }

    bool RateLocked() const override { return setup_.device && setup_.lockedRate > 0; }

    void SetDtr(bool on) override {
        if (!setup_.device) return;
        int bit = TIOCM_DTR;
        // These requests set or clear only the bits named, so RTS keeps its state.
        ioctl(setup_.readFd, on ? TIOCMBIS : TIOCMBIC, &bit);
    }

    void SetFlowControl(uint8_t mask) override {
        if (!setup_.device) return;
        termios mode{};
        if (tcgetattr(setup_.readFd, &mode) != 0) return;
        mode.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        mode.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
        if (mask & 0x02) mode.c_cflag |= CRTSCTS;
        if (mask & 0x01) mode.c_iflag |= IXON;
        if (mask & 0x08) mode.c_iflag |= IXOFF;
        tcsetattr(setup_.readFd, TCSANOW, &mode);
        KeepOwnChange();
    }

    // Example: CTS, DSR and DCD high give 10h + 20h + 80h = B0h.
    int ModemBits() override {
        if (!hasModemLines_) return -1;
        int bits = 0;
        if (ioctl(setup_.readFd, TIOCMGET, &bits) != 0) return -1;
        int al = 0;
        if (bits & TIOCM_CTS) al |= 0x10;
        if (bits & TIOCM_DSR) al |= 0x20;
        if (bits & TIOCM_RI) al |= 0x40;
        if (bits & TIOCM_CD) al |= 0x80;
        return al;
    }

    // Drops what a device has received and not yet handed over. Bytes in a pipe or socket
    // are still on their way, as on a wire, and stay.
    void PurgeInput() override {
        if (isatty(setup_.readFd)) tcflush(setup_.readFd, TCIFLUSH);
    }

    void PurgeOutput() override {
        if (isatty(setup_.writeFd)) tcflush(setup_.writeFd, TCOFLUSH);
    }

    // Waits for the device's own queue to empty; a device that sends nothing for a minute
    // (flow control held for ever) is not waited for longer.
    void DrainDevice() override {
        if (lost_ || restored_ || !isatty(setup_.writeFd)) return;
        // No queue length is -1, so the first reading counts as a change.
        int last = -1;
        // Counts the pauses in a row without a change: 6000 of 10 ms make the minute. A change in
        // the queue length starts the count again, so a slow device that keeps sending is waited
        // for to the end.
        for (int quiet = 0; quiet < 6000;) {
            int queued = 0;
            if (ioctl(setup_.writeFd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
            if (queued != last) {
                last = queued;
                quiet = 0;
            } else {
                ++quiet;
            }
            PauseMs(10);
        }
    }

    // The child as started by OpenExecLine; it is waited for when the line ends.
    void EndChild() {
        // Its input has been closed above; give it a moment to finish by itself.
        for (int i = 0; i < 300; ++i) {
            // The first stage looks 300 times at 10 ms, about 3 seconds.
            int status = 0;
            pid_t r = waitpid(setup_.child, &status, WNOHANG);
            // ECHILD means there is no such child left to wait for, so the work is done.
            if (r == setup_.child || (r < 0 && errno == ECHILD)) return;
            PauseMs(10);
        }
        // The second stage asks the child to end and gives it 100 looks, about one second.
        kill(setup_.child, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            // WNOHANG returns 0 only while the child still runs; its number or an error both end
            // the wait.
            if (waitpid(setup_.child, &status, WNOHANG) != 0) return;
            PauseMs(10);
        }
        kill(setup_.child, SIGKILL);
        int status = 0;
        // This wait may block because SIGKILL cannot be caught or ignored. Without it the dead
        // child would stay behind as a zombie.
        waitpid(setup_.child, &status, 0);
    }

private:
    // From now on the terminal is kept in the mode it holds.
    void Keep(SavedDescriptor& saved) {
        if (tcgetattr(saved.fd, &saved.kept) == 0) keepsMode_ = true;
    }

    // A mode we set on the device (rate, framing, flow control) is the one to keep.
    void KeepOwnChange() {
        for (SavedDescriptor& saved : saved_) {
            if (saved.termiosSaved && saved.fd == setup_.readFd) Keep(saved);
        }
    }

    // Puts back the mode we set when something else changed it, as often as kModeCheckMicros.
    void KeepMode() {
        const uint64_t now = ClockMicros();
        if (now - modeCheckedAt_ < kModeCheckMicros && now >= modeCheckedAt_) return;
        modeCheckedAt_ = now;
        for (SavedDescriptor& saved : saved_) {
            if (!saved.termiosSaved) continue;
            termios mode{};
            if (tcgetattr(saved.fd, &mode) == 0 && !SameMode(mode, saved.kept)) {
                tcsetattr(saved.fd, TCSANOW, &saved.kept);
            }
        }
    }

    // Compares what the descriptors refer to and not their numbers, so 0 and 1 on the same
    // terminal device match.
    static bool SameFile(int a, int b) {
        struct stat sa{}, sb{};
        return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
               sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
    }

    Setup setup_;
    SavedDescriptor saved_[2];
    bool readsTerminal_ = false;
    bool keepsMode_ = false;
    uint64_t modeCheckedAt_ = 0;
    bool readSocket_ = false;
    bool writeSocket_ = false;
    bool readEnded_ = false;
    bool lost_ = false;
    bool childReaped_ = false;
    bool onConsoleTerminal_ = false;
    bool restored_ = false;
    uint32_t carrierLooks_ = 0;
    bool hasModemLines_ = false;
};

// Takes the line over. On failure the returned null lets `line` go, and its destructor puts back
// whatever had been changed and closes the descriptors it owns.
std::unique_ptr<LineBackend> Finish(std::unique_ptr<FdLine> line, bool raw, std::string& reason) {
    if (!line->MakeNonBlocking(reason)) return nullptr;
    if (raw && !line->MakeRaw(reason)) return nullptr;
    return line;
}

// Switches off the gathering of small writes (Nagle's algorithm), so short packets and
// acknowledgements leave at once. The result is ignored because the line works without the option.
void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void RestoreDescriptorLines() {
    exitHandlerSet = false;  // it has run (or runs now); a later line sets it again
    // The lines stay registered and allocated. Restore marks each as lost and restored, so later
    // Receive and Send calls return 0 without touching a descriptor that may block.
    for (FdLine* line : OpenLines()) line->Restore();
}

// Descriptors 0 and 1 belong to the process, so ownsFds stays false and they are not closed with
// the line. Raw mode is asked for, but MakeRaw passes over a descriptor that is no terminal.
std::unique_ptr<LineBackend> OpenStdioLine(std::string& reason) {
    for (int fd : {0, 1}) {
        if (fcntl(fd, F_GETFL) < 0) {
            reason = std::string(fd == 0 ? "standard input" : "standard output") +
                     " is not open";
            return nullptr;
        }
    }
    FdLine::Setup setup;
    setup.readFd = 0;
    setup.writeFd = 1;
    return Finish(std::make_unique<FdLine>(setup), true, reason);
}

std::unique_ptr<LineBackend> OpenDescriptorLine(int fd, std::string& reason) {
    if (fd < 0 || fcntl(fd, F_GETFL) < 0) {
        reason = "descriptor " + std::to_string(fd) + " is not open";
        return nullptr;
    }
    FdLine::Setup setup;
    setup.readFd = fd;
    setup.writeFd = fd;
    // No raw mode here: a terminal handed over this way keeps the mode the calling program gave
    // it.
    return Finish(std::make_unique<FdLine>(setup), false, reason);
}

std::unique_ptr<LineBackend> OpenTcpLine(const std::string& host, const std::string& port,
                                         std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        reason = "cannot find " + host + " port " + port + ": " + gai_strerror(rc);
        return nullptr;
    }
    int fd = -1;
    std::string lastError = "no address";
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        // Non-blocking from the start, so that connect returns at once and the poll below can
        // limit the wait.
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            lastError = ErrnoText(errno);
            continue;
        }
        int c = connect(s, a->ai_addr, a->ai_addrlen);
        if (c != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int ready = 0;
            do {
                // The 20 seconds apply to each address: three that do not answer take about a
                // minute. A signal starts the current wait afresh.
                ready = poll(&p, 1, 20000);
            } while (ready < 0 && errno == EINTR);
            // Preset for the case that poll runs out of time; otherwise getsockopt replaces it
            // with the real result, 0 for a connection made.
            int err = ETIMEDOUT;
            socklen_t len = sizeof err;
            if (ready > 0) getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            c = err == 0 ? 0 : -1;
            // Puts the result where the failure branch below reads it, as if connect itself had
            // just failed.
            errno = err;
        }
        if (c == 0) {
            fd = s;
        } else {
            // The text is taken before close, which may change errno.
            lastError = ErrnoText(errno);
            close(s);
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        reason = "cannot connect to " + host + " port " + port + ": " + lastError;
        return nullptr;
    }
    SetNoDelay(fd);
    FdLine::Setup setup;
    setup.readFd = fd;
    setup.writeFd = fd;
    setup.ownsFds = true;
    return Finish(std::make_unique<FdLine>(setup), false, reason);
}

namespace {

// Also the longest the waiting loop sleeps before it looks at the keyboard and the time limit
// again.
constexpr int kConnectionPollMs = 100;
constexpr uint8_t kEscKey = 27;
uint64_t connectionWaitMicros = 0;

}  // namespace

void SetConnectionWaitMicros(uint64_t micros) { connectionWaitMicros = micros; }
uint64_t ConnectionWaitMicros() { return connectionWaitMicros; }

std::unique_ptr<LineBackend> OpenListenLine(const std::string& address, const std::string& port,
                                            std::string& reason) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV accepts only a port number, so a service name fails here without a lookup.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        reason = "cannot listen on " + address + " port " + port + ": " + gai_strerror(rc);
        return nullptr;
    }
    int listener = -1;
    std::string lastError = "no address";
    for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            lastError = ErrnoText(errno);
            continue;
        }
        int one = 1;
        // Lets a new run bind the port while connections of the last one still linger in
        // TIME_WAIT.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && listen(s, 1) == 0) {
            listener = s;
        } else {
            lastError = ErrnoText(errno);
            close(s);
        }
    }
    freeaddrinfo(found);
    if (listener < 0) {
        reason = "cannot listen on " + address + " port " + port + ": " + lastError;
        return nullptr;
    }
    // The wait is a wait for a peer like the protocols' handshakes: it says where it waits,
    // Esc ends it, and it ends after the run's handshake time.
    Console& screen = Screen();
    screen.WriteLine("Waiting for a connection on " + address + " port " + port +
                     " (Esc gives up).");
    // The message is put on the screen now, because the loop below does not call Present.
    screen.Present();
    const uint64_t limit = ConnectionWaitMicros();
    const uint64_t start = ClockMicros();
    int fd = -1;
    std::string why;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        const int ready = poll(&p, 1, kConnectionPollMs);
        if (ready > 0) {
            fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) break;
            // A caller that gave up before it was accepted (ECONNABORTED) does not end the wait;
            // the loop goes on for the next one.
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                why = ErrnoText(errno);
                break;
            }
        } else if (ready < 0 && errno != EINTR) {
            why = ErrnoText(errno);
            break;
        }
        if (screen.KeyPressed()) {
            const uint8_t key = screen.ReadKey();
            if (key == 0) {
                // A 0 announces a two-part key. Its second part is read and dropped, so a 27 there
                // is not taken for Esc.
                screen.ReadKey();
            } else if (key == kEscKey) {
                why = "Esc pressed";
                break;
            }
        }
        if (limit != 0 && ClockMicros() - start >= limit) {
            // Rounds up to whole seconds: a limit of 1500000 gives 2499999 / 1000000 = 2 s.
            why = "none came within " + std::to_string((limit + 999'999) / 1'000'000) + " s";
            break;
        }
    }
    // Closed whether or not a caller came: the line serves one connection, so later callers find
    // no listener.
    close(listener);
    if (fd < 0) {
        reason = "no connection accepted on " + address + " port " + port + ": " + why;
        return nullptr;
    }
    SetNoDelay(fd);
    FdLine::Setup setup;
    setup.readFd = fd;
    setup.writeFd = fd;
    setup.ownsFds = true;
    return Finish(std::make_unique<FdLine>(setup), false, reason);
}

// The environment a peer started on an exec: line gets: ours without the QMX_COM<n> values
// that start peers. The peer speaks on its standard input and output; had it inherited such
// a value, a peer that is itself qmx would start a copy of itself, and that copy another.
std::vector<char*> PeerEnvironment() {
    // Holds pointers into the process's own environment, not copies, so the list is good only
    // while that environment stays unchanged.
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* entry = *e;
        if (strncasecmp(entry, "QMX_COM", 7) == 0) {
            const char* p = entry + 7;
            while (*p >= '0' && *p <= '9') ++p;
            // Drops QMX_COM2=exec:prog but keeps QMX_COM2=tcp:host:23, and also QMX_COM=exec:prog,
            // which has no digit.
            if (p != entry + 7 && *p == '=' && strncasecmp(p + 1, "exec:", 5) == 0) continue;
        }
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

std::unique_ptr<LineBackend> OpenExecLine(const std::string& command, std::string& reason) {
    std::vector<char*> peerEnv = PeerEnvironment();
    int toChild[2], fromChild[2], execFailed[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) {
        reason = "cannot make a pipe: " + ErrnoText(errno);
        return nullptr;
    }
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        reason = "cannot make a pipe: " + ErrnoText(errno);
        close(toChild[0]);
        close(toChild[1]);
        return nullptr;
    }
    if (pipe2(execFailed, O_CLOEXEC) != 0) {
        reason = "cannot make a pipe: " + ErrnoText(errno);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        return nullptr;
    }
    pid_t pid = fork();
    if (pid < 0) {
        reason = "cannot start a process: " + ErrnoText(errno);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], execFailed[0],
                       execFailed[1]}) {
            close(fd);
        }
        return nullptr;
    }
    if (pid == 0) {
        // The child: only calls that are safe after fork. The line's SIGPIPE setting and the
        // ignored file-size signal are ours, not the peer's.
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execle("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr),
               peerEnv.data());
        int err = errno;
        ssize_t ignored = write(execFailed[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    close(execFailed[1]);
    int err = 0;
    ssize_t got;
    do {
        got = read(execFailed[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(execFailed[0]);
    FdLine::Setup setup;
    setup.readFd = fromChild[0];
    setup.writeFd = toChild[1];
    setup.ownsFds = true;
    setup.child = pid;
    auto line = std::make_unique<FdLine>(setup);
    if (got == static_cast<ssize_t>(sizeof err)) {
        reason = "cannot run /bin/sh: " + ErrnoText(err);
        return nullptr;  // the line's end closes the pipes and reaps the child
    }
    return Finish(std::move(line), false, reason);
}

std::unique_ptr<LineBackend> OpenTtyLine(const std::string& path, int32_t lockedRate,
                                         std::string& reason) {
    // Checked before the open, so a wrong rate leaves the device untouched.
    if (lockedRate != 0) {
        speed_t speed{};
        if (lockedRate < 0 || !SpeedForRate(lockedRate, speed)) {
            reason = "the rate " + std::to_string(lockedRate) + " is not one the device supports";
            return nullptr;
        }
    }
    // O_NONBLOCK keeps the open from waiting for DCD, and O_NOCTTY keeps the device from becoming
    // the process's controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = "cannot open " + path + ": " + ErrnoText(errno);
        return nullptr;
    }
    if (!isatty(fd)) {
        reason = path + " is not a serial device or terminal";
        close(fd);
        return nullptr;
    }
    FdLine::Setup setup;
    setup.readFd = fd;
    setup.writeFd = fd;
    setup.ownsFds = true;
    setup.device = true;
    setup.lockedRate = lockedRate;
    return Finish(std::make_unique<FdLine>(setup), true, reason);
}

}  // namespace qmx
