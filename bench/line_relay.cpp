// A paced serial line between two peer processes, for measuring whole transfers on a bad line.
// Each direction carries a fixed number of bytes a second; on top of that the line flips bits
// at a seeded rate and is lost for a while at a seeded moment of every period (both
// directions: what is sent then never arrives). One seed fixes every fault: the same bytes get
// the same flipped bits, and the losses fall at the same moments of the run.
//
//   qmx_relay [OPTIONS] COMMAND_A COMMAND_B
//
// Each command runs through /bin/sh -c in a process group of its own, its standard input and
// output joined to the relay by pipes of one page (so that a peer cannot hide a large backlog
// from the line) and its standard error left as it is. A peer that exits closes its side of
// the line: what it sent is still delivered, then the other peer reads end of input. The relay
// ends when both peers have exited, or at the time cap (both are then killed), and prints one
// line of key=value results on its standard output. With --close-at-exit a peer's exit closes
// the other's output at once, as a plain pipe does (its next write meets SIGPIPE).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bench_clock.h"

using qmx::bench::Now;

namespace {

struct Options {
    double rateBytesPerS = 11520;
    double bitErrorRate = 0;
    double dropoutMs = 0;
    double dropoutPeriodMs = 2000;
    double latencyMs = 0;
    double quantumMs = 4;
    double capS = 0;
    uint64_t seed = 1;
    std::string watchDir;
    std::string eventsFile;
    std::string tapFile;
    bool closeAtExit = false;
    std::string commandA, commandB;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: qmx_relay [--rate BYTES_PER_S] [--ber P] [--dropout-ms MS]"
                 " [--dropout-period-ms MS] [--latency-ms MS] [--quantum-ms MS] [--cap S]"
                 " [--seed N] [--watch DIR] [--events FILE] [--tap FILE] [--close-at-exit]"
                 " COMMAND_A COMMAND_B\n");
    std::exit(2);
}

uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

double Uniform(uint64_t& state) {
    return static_cast<double>(SplitMix(state) >> 11) * (1.0 / 9007199254740992.0);
}

// The moments the line is lost: one window of `dropoutMs` at a seeded offset in every period.
// Window k depends on the seed and k alone, so it does not move when the traffic does.
class Dropouts {
public:
    Dropouts(uint64_t seed, double lengthS, double periodS)
        : seed_(seed), lengthS_(lengthS), periodS_(periodS) {}

    bool Covers(double t) const {
        if (lengthS_ <= 0 || t < 0) return false;
        const auto k = static_cast<uint64_t>(t / periodS_);
        const double start = static_cast<double>(k) * periodS_ + Offset(k);
        return t >= start && t < start + lengthS_;
    }

private:
    double Offset(uint64_t k) const {
        uint64_t state = seed_ ^ (0xd1b54a32d192ed03ULL * (k + 1));
        return Uniform(state) * std::max(periodS_ - lengthS_, 0.0);
    }

    uint64_t seed_;
    double lengthS_, periodS_;
};

// Bit errors at a fixed rate per bit: the gap to the next flipped bit is drawn from the
// geometric distribution, so the cost per byte does not depend on the rate.
class BitErrors {
public:
    BitErrors(uint64_t seed, double rate) : state_(seed), rate_(rate) { Draw(); }

    // Returns the mask of bits to flip in the next byte on the line.
    uint8_t NextByteMask() {
        if (rate_ <= 0) return 0;
        if (gapBits_ >= 8) {
            gapBits_ -= 8;
            return 0;
        }
        uint8_t mask = 0;
        int bit = 0;
        while (bit < 8) {
            if (gapBits_ >= static_cast<uint64_t>(8 - bit)) {
                gapBits_ -= static_cast<uint64_t>(8 - bit);
                break;
            }
            bit += static_cast<int>(gapBits_);
            mask = static_cast<uint8_t>(mask ^ (1u << bit));
            ++bit;
            Draw();
        }
        return mask;
    }

private:
    void Draw() {
        if (rate_ <= 0) return;
        if (rate_ >= 1) {
            gapBits_ = 0;
            return;
        }
        const double u = Uniform(state_);
        gapBits_ = static_cast<uint64_t>(std::floor(std::log1p(-u) / std::log1p(-rate_)));
    }

    uint64_t state_;
    double rate_;
    uint64_t gapBits_ = 0;
};

struct Delivery {
    double dueS;
    uint8_t byte;
};

FILE* events = nullptr;
FILE* tap = nullptr;

// One direction of the line: bytes read from one peer wait on the wire, leave it one byte
// time apart, meet the faults, and are written to the other peer when they have arrived.
struct Direction {
    const char* name;
    int fromPeer = -1;  // read end: the sending peer's standard output
    int toPeer = -1;    // write end: the receiving peer's standard input
    bool sourceEnded = false;
    bool sinkGone = false;
    std::deque<uint8_t> wire;
    std::deque<Delivery> arriving;
    double lineFreeS = 0;  // when the line can start the next byte
    BitErrors errors;
    uint64_t readBytes = 0, sentBytes = 0, flippedBits = 0, lostBytes = 0, deliveredBytes = 0;
    // A loss in progress, reported once it is over.
    bool inDropout = false;
    double dropoutStartS = 0;
    uint64_t dropoutFirst = 0, dropoutLost = 0;

    Direction(const char* n, BitErrors e) : name(n), errors(e) {}

    void EndDropout(double at) {
        if (!inDropout) return;
        inDropout = false;
        if (events != nullptr)
            std::fprintf(events, "%.3f %s lost %" PRIu64 " bytes from offset %" PRIu64
                         " (line down %.3f..%.3f)\n",
                         at, name, dropoutLost, dropoutFirst, dropoutStartS, at);
    }

    // Moves every byte whose time on the line has ended by `now` from the wire to the far end.
    void Transmit(double now, double byteS, double latencyS, const Dropouts& drops) {
        while (!wire.empty() && lineFreeS + byteS <= now) {
            const double start = lineFreeS;
            lineFreeS += byteS;
            uint8_t byte = wire.front();
            wire.pop_front();
            const uint64_t offset = sentBytes++;
            const uint8_t mask = errors.NextByteMask();
            if (drops.Covers(start)) {
                if (!inDropout) {
                    inDropout = true;
                    dropoutStartS = start;
                    dropoutFirst = offset;
                    dropoutLost = 0;
                }
                ++dropoutLost;
                ++lostBytes;
                continue;
            }
            EndDropout(start);
            if (mask != 0) {
                flippedBits += static_cast<uint64_t>(__builtin_popcount(mask));
                if (events != nullptr)
                    std::fprintf(events, "%.3f %s flip at offset %" PRIu64 ": %02x -> %02x\n",
                                 start, name, offset, byte, byte ^ mask);
                byte ^= mask;
            }
            arriving.push_back({lineFreeS + latencyS, byte});
        }
        if (inDropout && !drops.Covers(now)) EndDropout(now);
    }

    // Writes what has arrived by `now` to the receiving peer, as much as its pipe takes.
    void Deliver(double now) {
        while (!sinkGone && !arriving.empty() && arriving.front().dueS <= now) {
            uint8_t chunk[4096];
            size_t n = 0;
            while (n < sizeof chunk && n < arriving.size() && arriving[n].dueS <= now) {
                chunk[n] = arriving[n].byte;
                ++n;
            }
            const ssize_t w = write(toPeer, chunk, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return;
                sinkGone = true;  // the peer has gone: what it would have read is lost
                break;
            }
            if (tap != nullptr) {
                std::fprintf(tap, "%.3f %s %" PRIu64 ":", now, name, deliveredBytes);
                for (ssize_t i = 0; i < w; ++i) std::fprintf(tap, " %02x", chunk[i]);
                std::fputc('\n', tap);
            }
            deliveredBytes += static_cast<uint64_t>(w);
            arriving.erase(arriving.begin(), arriving.begin() + w);
        }
        if (sinkGone) arriving.clear();
    }

    bool Drained() const { return wire.empty() && arriving.empty(); }
};

struct Peer {
    pid_t pid = -1;
    bool running = false;
    int exitCode = -1;
    double endS = -1;
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Pipes of one page: the peer's writes wait for the line instead of filling 64 KiB that the
// line would take seconds to drain.
void SmallPipe(int fds[2]) {
    if (pipe(fds) != 0) {
        std::perror("qmx_relay: pipe");
        std::exit(2);
    }
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
}

Peer Spawn(const std::string& command, int stdinFd, int stdoutFd, const std::vector<int>& close) {
    Peer p;
    p.pid = fork();
    if (p.pid < 0) {
        std::perror("qmx_relay: fork");
        std::exit(2);
    }
    if (p.pid == 0) {
        setpgid(0, 0);
        signal(SIGPIPE, SIG_DFL);
        dup2(stdinFd, 0);
        dup2(stdoutFd, 1);
        for (int fd : close) ::close(fd);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(p.pid, p.pid);
    p.running = true;
    return p;
}

uint64_t DirectoryBytes(const std::string& dir) {
    uint64_t total = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        const std::string path = dir + "/" + e->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    closedir(d);
    return total;
}

Options Parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--rate") o.rateBytesPerS = std::atof(value());
        else if (a == "--ber") o.bitErrorRate = std::atof(value());
        else if (a == "--dropout-ms") o.dropoutMs = std::atof(value());
        else if (a == "--dropout-period-ms") o.dropoutPeriodMs = std::atof(value());
        else if (a == "--latency-ms") o.latencyMs = std::atof(value());
        else if (a == "--quantum-ms") o.quantumMs = std::atof(value());
        else if (a == "--cap") o.capS = std::atof(value());
        else if (a == "--seed") o.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--watch") o.watchDir = value();
        else if (a == "--events") o.eventsFile = value();
        else if (a == "--tap") o.tapFile = value();
        else if (a == "--close-at-exit") o.closeAtExit = true;
        else if (a.size() > 1 && a[0] == '-') Usage();
        else commands.push_back(a);
    }
    if (commands.size() != 2 || o.rateBytesPerS <= 0 || o.dropoutPeriodMs <= o.dropoutMs) Usage();
    o.commandA = commands[0];
    o.commandB = commands[1];
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (!opt.eventsFile.empty()) events = std::fopen(opt.eventsFile.c_str(), "w");
    if (!opt.tapFile.empty()) tap = std::fopen(opt.tapFile.c_str(), "w");

    int aToRelay[2], relayToA[2], bToRelay[2], relayToB[2];
    SmallPipe(aToRelay);
    SmallPipe(relayToA);
    SmallPipe(bToRelay);
    SmallPipe(relayToB);
    const std::vector<int> all = {aToRelay[0], aToRelay[1], relayToA[0], relayToA[1],
                                  bToRelay[0], bToRelay[1], relayToB[0], relayToB[1]};

    // Seeds of their own for each direction's bit errors and for the losses.
    uint64_t s = opt.seed;
    const uint64_t seedAB = SplitMix(s), seedBA = SplitMix(s), seedDrop = SplitMix(s);
    const Dropouts drops(seedDrop, opt.dropoutMs / 1000, opt.dropoutPeriodMs / 1000);
    Direction ab("a>b", BitErrors(seedAB, opt.bitErrorRate));
    Direction ba("b>a", BitErrors(seedBA, opt.bitErrorRate));

    const double t0 = Now();
    Peer peers[2] = {Spawn(opt.commandA, relayToA[0], aToRelay[1], all),
                     Spawn(opt.commandB, relayToB[0], bToRelay[1], all)};
    close(relayToA[0]);
    close(aToRelay[1]);
    close(relayToB[0]);
    close(bToRelay[1]);
    ab.fromPeer = aToRelay[0];
    ab.toPeer = relayToB[1];
    ba.fromPeer = bToRelay[0];
    ba.toPeer = relayToA[1];
    for (int fd : {ab.fromPeer, ab.toPeer, ba.fromPeer, ba.toPeer}) SetNonBlocking(fd);

    const double byteS = 1.0 / opt.rateBytesPerS;
    const double latencyS = opt.latencyMs / 1000;
    const double quantumS = opt.quantumMs / 1000;
    // Bytes the relay takes off a peer ahead of the line: more than one wake-up's worth, so
    // the line never runs dry between wake-ups while the peer has more to send.
    const size_t wireCap =
        std::max<size_t>(64, static_cast<size_t>(4 * opt.rateBytesPerS * quantumS));
    bool capped = false;
    uint64_t watchBytes = 0, watchMaxBytes = 0;
    double watchGrewS = -1, nextWatchS = 0;
    double lastWakeS = 0;
    Direction* dirs[2] = {&ab, &ba};

    while (peers[0].running || peers[1].running) {
        const double now = Now() - t0;
        lastWakeS = now;
        for (Direction* d : dirs) {
            d->Transmit(now, byteS, latencyS, drops);
            // Take what the peer has written, up to the wire's room.
            while (!d->sourceEnded && d->wire.size() < wireCap) {
                uint8_t buf[4096];
                const size_t room = std::min(sizeof buf, wireCap - d->wire.size());
                const ssize_t r = read(d->fromPeer, buf, room);
                if (r > 0) {
                    if (d->wire.empty()) d->lineFreeS = std::max(d->lineFreeS, now);
                    d->wire.insert(d->wire.end(), buf, buf + r);
                    d->readBytes += static_cast<uint64_t>(r);
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    d->sourceEnded = true;
                } else if (errno == EAGAIN) {
                    break;
                }
            }
            d->Deliver(now);
            // The sender gone and everything it sent delivered: the receiver reads end of input.
            if (d->sourceEnded && d->Drained() && d->toPeer >= 0) {
                d->EndDropout(now);
                close(d->toPeer);
                d->toPeer = -1;
                d->sinkGone = true;
            }
        }
        for (Peer& p : peers) {
            int status = 0;
            if (p.running && waitpid(p.pid, &status, WNOHANG) == p.pid) {
                p.running = false;
                p.endS = Now() - t0;
                p.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // As over a plain pipe: what the other peer writes from now on meets a
                // closed reader (SIGPIPE), not a line that takes it.
                Direction& toExited = &p == &peers[0] ? ba : ab;
                if (opt.closeAtExit && !toExited.sourceEnded) {
                    close(toExited.fromPeer);
                    toExited.sourceEnded = true;
                    toExited.wire.clear();
                    toExited.arriving.clear();
                }
            }
        }
        if (!opt.watchDir.empty() && now >= nextWatchS) {
            const uint64_t b = DirectoryBytes(opt.watchDir);
            if (b > watchBytes) watchGrewS = now;
            watchBytes = b;
            watchMaxBytes = std::max(watchMaxBytes, b);
            nextWatchS = now + 1;
        }
        if (opt.capS > 0 && now >= opt.capS && !capped) {
            capped = true;
            for (Peer& p : peers)
                if (p.running) kill(-p.pid, SIGKILL);
        }
        if (!peers[0].running && !peers[1].running) break;

        // Sleep until the next byte leaves the line or arrives, a peer writes or reads, or a
        // few milliseconds pass (to see a peer's exit); never sooner than one quantum after this
        // wake-up while bytes are only waiting for their time.
        double wakeS = now + 0.02;
        pollfd fds[4];
        nfds_t n = 0;
        for (Direction* d : dirs) {
            if (!d->wire.empty())
                wakeS = std::min(wakeS, std::max(d->lineFreeS + byteS, lastWakeS + quantumS));
            if (!d->arriving.empty() && !d->sinkGone) {
                if (d->arriving.front().dueS <= now)
                    fds[n++] = {d->toPeer, POLLOUT, 0};
                else
                    wakeS = std::min(wakeS, std::max(d->arriving.front().dueS, lastWakeS + quantumS));
            }
            if (!d->sourceEnded && d->wire.size() < wireCap) fds[n++] = {d->fromPeer, POLLIN, 0};
        }
        if (opt.capS > 0 && !capped) wakeS = std::min(wakeS, opt.capS);
        const double waitS = std::max(0.0, wakeS - (Now() - t0));
        timespec ts{static_cast<time_t>(waitS), static_cast<long>(std::fmod(waitS, 1.0) * 1e9)};
        ppoll(fds, n, &ts, nullptr);
    }
    for (Direction* d : dirs) d->EndDropout(Now() - t0);
    if (!opt.watchDir.empty()) {
        const uint64_t b = DirectoryBytes(opt.watchDir);
        if (b > watchBytes) watchGrewS = Now() - t0;
        watchBytes = b;
        watchMaxBytes = std::max(watchMaxBytes, b);
    }
    const double seconds = std::max(peers[0].endS, peers[1].endS);
    std::printf("seconds=%.3f capped=%d exit_a=%d exit_b=%d end_a=%.3f end_b=%.3f"
                " sent_ab=%" PRIu64 " sent_ba=%" PRIu64 " flipped_ab=%" PRIu64
                " flipped_ba=%" PRIu64 " lost_ab=%" PRIu64 " lost_ba=%" PRIu64,
                seconds, capped ? 1 : 0, peers[0].exitCode, peers[1].exitCode, peers[0].endS,
                peers[1].endS, ab.sentBytes, ba.sentBytes, ab.flippedBits, ba.flippedBits,
                ab.lostBytes, ba.lostBytes);
    if (!opt.watchDir.empty())
        std::printf(" watch_bytes=%" PRIu64 " watch_max_bytes=%" PRIu64 " watch_grew_at=%.3f",
                    watchBytes, watchMaxBytes, watchGrewS);
    std::printf("\n");
    if (events != nullptr) std::fclose(events);
    if (tap != nullptr) std::fclose(tap);
    return 0;
}
