#include "platform/serial_driver.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/line_backend.h"
#include "platform/serial_ports.h"

namespace qmx {

namespace serial {

std::array<Port, kSerialPorts> ports;
uint64_t countedPorts = 0;
uint16_t defaultRxBytes = kDefaultRingBytes;
uint16_t defaultTxBytes = kDefaultRingBytes;
uint64_t idleWaitCalls = 0;

}  // namespace serial

using serial::ExchangeWithLine;
using serial::Port;
using serial::ports;
using serial::SyncWithLine;

namespace {

constexpr uint16_t kFossilSignature = 0x1954;
constexpr uint8_t kFossilRevision = 5;
constexpr uint8_t kHighestFunction = 0x1B;
constexpr uint16_t kInfoSize = 19;

// Line status (AH).
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kRoomToSend = 0x20;
constexpr uint8_t kSendEmpty = 0x40;
constexpr uint8_t kTimeoutFailure = 0x87;  // bit 7 and the three low bits: the call failed
// Modem status (AL); bit 3 is always set by a FOSSIL driver.
constexpr uint8_t kModemAlways = 0x08;
constexpr uint8_t kClearToSend = 0x10;
constexpr uint8_t kDataSetReady = 0x20;
constexpr uint8_t kCarrierDetect = 0x80;

constexpr uint64_t kLostLineMicros = 60'000'000;   // a line that takes nothing this long
constexpr uint64_t kCloseDrainMicros = 10'000'000;  // at close, give up after this long idle
// Between two looks at the host while the caller polls an empty line.
constexpr uint64_t kRefillMicros = kStampSpanMicros;
constexpr uint32_t kRefillCalls = 64;
// What the write block call gathers in the ring before it writes to a host line.
constexpr size_t kWriteBatchBytes = 4096;
// A host line that has carried this much one way with nothing the other way is streaming.
// An idle wait that finds such a line drained (we receive) or full (we send) pauses instead
// of waiting on the line, which would make each of the peer's writes or reads wake us: a
// system call's worth of the peer's time and a few of ours each time. What gathered (or
// room that was made) meanwhile is taken in one piece. A protocol that answers each block
// answers long before a run gets this long. The pause is short beside what a pipe holds; a
// line that holds less (a pty) would run dry in a pause after it was full, so only a line
// into a pipe of kPausePipeBytes or more pauses while full. A terminal is not paused on
// while drained either: its line discipline hands over at most 4 KiB a read however long the
// pause, the rest waiting in the kernel, and a read that finds it dry while the kernel moves
// the writer's next chunk in waits for that chunk by itself; the idle wait sleeps on it.
constexpr uint64_t kStreamRunBytes = 32768;
constexpr uint64_t kStreamPauseMicros = 100;
constexpr size_t kPausePipeBytes = 65536;

constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;
constexpr uint64_t kNeverLooked = UINT64_MAX;  // no clock reading is ever this


uint64_t MicrosSince(uint64_t then) {
    return (ClockMicros() + kMicrosPerDay - then) % kMicrosPerDay;
}

// Whether a look at the host is due is asked at nearly every character call of a running
// transfer. Where the clock has settled the rate of the processor's time-stamp counter
// (StampsPerSpan), the question reads that, at a third of the clock's cost; otherwise the
// clock answers.
inline uint64_t Stamp() { return ReadStamp(); }

// Hands the transmit ring to the line, as far as it takes it, without looking for input.
void PushOut(Port& p) {
    const size_t before = p.tx.Count();
    while (p.tx.Count() > 0) {
        size_t n = 0;
        const uint8_t* span = p.tx.DataSpan(n);
        size_t put = p.line->Send(span, n);
        p.tx.Consume(put);
        if (put < n) break;
    }
    if (p.tx.Count() < before) {
        p.outRun += before - p.tx.Count();
        p.inRun = 0;
    }
}

}  // namespace

void serial::ExchangeWithLine(Port& p) {
    LineBackend& line = *p.line;
    const size_t before = p.rx.Count();
    while (p.rx.Free() > 0) {
        size_t n = 0;
        uint8_t* span = p.rx.FreeSpan(n);
        size_t got = line.Receive(span, n);
        p.rx.Commit(got);
        if (got < n) break;
    }
    p.lineDry = p.rx.Count() == before && p.rx.Free() > 0;
    if (p.rx.Count() > before) {
        p.inRun += p.rx.Count() - before;
        p.outRun = 0;
    }
    PushOut(p);
    p.lineCarrier = line.Carrier();
    p.linePending = line.OutputPending();
    // Nothing reaches a line that is gone and has no descriptor left to write to.
    if (!p.lineCarrier && line.WriteFd() < 0) p.tx.Clear();
    int bits = line.ModemBits();
    if (bits >= 0) {
        p.modemBits = static_cast<uint8_t>(bits & 0x70);
    } else {
        p.modemBits = p.lineCarrier ? (kClearToSend | kDataSetReady) : 0;
    }
    p.readyStatus = static_cast<uint16_t>(
        ((kDataReady | kRoomToSend | (p.linePending ? 0 : kSendEmpty)) << 8) | kModemAlways |
        p.modemBits | kCarrierDetect);
    p.callsSinceLook = 0;
    p.lastLook = ClockMicros();
    p.lastLookStamp = Stamp();
    NoteStamp(p.lastLook, p.lastLookStamp);
    p.rxAtLook = p.rx.Count();
    p.txAtLook = p.tx.Count();
    if (p.lineChanges != nullptr) p.lineChangesAtLook = *p.lineChanges;
}

namespace {

inline bool SyncDue(const Port& p) {
    if (const uint64_t stamps = StampsPerSpan(); stamps != 0) {
        return Stamp() - p.lastLookStamp >= stamps;  // a counter that went back: due
    }
    return MicrosSince(p.lastLook) >= kRefillMicros;
}

// The per-character calls look at the host only now and then while the line is quiet, so a
// caller polling in a tight loop costs no host call per poll; a caller that polls seldom
// (between delays) looks at every call. A line that counts its changes is looked at every
// time: a look that finds it unchanged costs nothing.
void SyncWithLineWhenDue(Port& p) {
    if (p.lineChanges != nullptr) {
        SyncWithLine(p);
        return;
    }
    if (p.rx.Count() > 0 && p.tx.Count() == 0) return;
    if (++p.callsSinceLook >= kRefillCalls || SyncDue(p)) SyncWithLine(p);
}

// Received bytes still in the ring were received while the carrier was up: the carrier is
// shown as lost once they have been read.
inline bool CarrierShown(const Port& p) { return p.lineCarrier || p.rx.Count() > 0; }

[[gnu::always_inline]] inline uint16_t Status(const Port& p) {
    uint8_t ah = 0;
    if (p.rx.Count() > 0) ah |= kDataReady;
    if (p.tx.Free() > 0) ah |= kRoomToSend;
    if (p.tx.Count() == 0 && !p.linePending) ah |= kSendEmpty;
    uint8_t al = kModemAlways | p.modemBits;
    if (CarrierShown(p)) al |= kCarrierDetect;
    return static_cast<uint16_t>((ah << 8) | al);
}

// Up to n bytes of the receive ring to `out` (read block, 18h); how many.
[[gnu::always_inline]] inline uint16_t TakeReceived(Port& p, uint8_t* out, size_t n) {
    size_t moved = 0;
    while (out != nullptr && moved < n && p.rx.Count() > 0) {
        size_t span = 0;
        const uint8_t* from = p.rx.DataSpan(span);
        if (span > n - moved) span = n - moved;
        std::memcpy(out + moved, from, span);
        p.rx.Consume(span);
        moved += span;
    }
    return static_cast<uint16_t>(moved);
}

// Pushes the transmit ring to the line until it has `room` free, the line is gone, or the
// line took nothing for `quietLimit`. False when the room was not made.
bool PushUntil(Port& p, size_t wantedFree, bool everything, uint64_t quietLimit) {
    // A line that counts its changes moves the clock when it is waited on.
    QuietTimer quiet(p.lineChanges != nullptr);
    for (;;) {
        size_t before = p.tx.Count();
        bool pendingBefore = p.line->OutputPending();
        SyncWithLine(p);
        bool done = everything ? (p.tx.Count() == 0 && !p.line->OutputPending())
                               : p.tx.Free() >= wantedFree;
        if (done) return true;
        if (!p.lineCarrier) return false;
        if (p.tx.Count() < before || (pendingBefore && !p.line->OutputPending())) {
            quiet.Restart();
        } else if (quiet.Elapsed() >= quietLimit) {
            return false;
        }
        p.line->WaitForChange(true, 100);
        quiet.Waited(100'000);
    }
}

void ShowReason(Port& p, uint16_t port, const std::string& value, const std::string& reason) {
    if (p.reasonShown) return;
    p.reasonShown = true;
    std::string text = "COM" + std::to_string(port + 1) + ": the line cannot be opened";
    if (!value.empty()) text += " (QMX_COM" + std::to_string(port + 1) + "=" + value + ")";
    text += ": " + reason + "\n";
    // Standard error may be the caller's session itself (a board's socket on 0, 1 and 2).
    if (Screen().OutputIsLine()) return;
    ssize_t ignored = write(2, text.data(), text.size());
    (void)ignored;
}

uint8_t RateCode(const LineBackend& line) {
    if (line.RateLocked()) return 1;
    switch (line.Rate()) {
        case 300: return 2;
        case 600: return 3;
        case 1200: return 4;
        case 2400: return 5;
        case 4800: return 6;
        case 9600: return 7;
        case 19200: return 0;
        default: return 1;  // no rate, or one the parameter byte cannot name
    }
}

int32_t RateOfCode(uint8_t code) {
    static constexpr int32_t kRates[8] = {19200, 0, 300, 600, 1200, 2400, 4800, 9600};
    return kRates[code & 7];
}

void Initialise(FossilRegisters& regs, uint16_t port) {
    Port& p = ports[port];
    if (!p.line) {
        signal(SIGPIPE, SIG_IGN);  // a closed line is a lost carrier, not the end
        std::string reason;
        std::string value;
        uint16_t rxBytes = serial::defaultRxBytes;
        uint16_t txBytes = serial::defaultTxBytes;
        if (p.assigned) {
            p.line = p.assigned();
            if (p.assignedRx != 0) rxBytes = p.assignedRx;
            if (p.assignedTx != 0) txBytes = p.assignedTx;
            if (!p.line) reason = "the assigned line did not open";
        } else {
            std::string name = "QMX_COM" + std::to_string(port + 1);
            const char* v = getenv(name.c_str());
            value = v == nullptr ? "" : v;
            p.line = OpenLine(value, reason);
        }
        if (!p.line) {
            ShowReason(p, port, value, reason);
            return;  // AX stays as it was: no driver answers for this port
        }
        p.reasonShown = false;
        p.rx.Reset(rxBytes);
        p.tx.Reset(txBytes);
        p.params = static_cast<uint8_t>((RateCode(*p.line) << 5) | 0x03);
        p.line->SetDtr(true);
        p.fastPath = true;
        p.lineChanges = p.line->ChangeCount();
        p.pausesWhileFull = p.line->PipeBytes() >= kPausePipeBytes;
        p.pausesWhileDrained = !p.line->ReadsTerminal();
        if (p.lineChanges != nullptr) serial::countedPorts |= uint64_t{1} << port;
        p.lastLook = kNeverLooked;
        SyncWithLine(p);
    }
    regs.ax = kFossilSignature;
    regs.bx = static_cast<uint16_t>((kFossilRevision << 8) | kHighestFunction);
}

}  // namespace

void serial::ClosePort(Port& p, bool drain) {
    if (!p.line) return;
    countedPorts &= ~(uint64_t{1} << (&p - ports.data()));
    p.lineChanges = nullptr;
    // A line that takes the rest at once carries it at its own pace: nothing to wait for.
    bool handedOver = false;
    if (drain) {
        size_t n = 0;
        const uint8_t* span = p.tx.DataSpan(n);
        handedOver = p.line->AcceptRest(span, n);
        if (handedOver && n > 0) {
            p.tx.Consume(n);
            span = p.tx.DataSpan(n);
            if (n > 0) p.line->AcceptRest(span, n);
            p.tx.Clear();
        }
    }
    if (drain && !handedOver) {
        PushUntil(p, 0, true, kCloseDrainMicros);
        p.line->DrainDevice();
    }
    p.fastPath = false;
    p.line.reset();
    p.rx.Release();
    p.tx.Release();
    p.lineCarrier = false;
    p.modemBits = 0;
}

namespace {

void FillInfo(FossilRegisters& regs, Port& p) {
    SyncWithLineWhenDue(p);
    uint8_t info[kInfoSize] = {};
    auto put16 = [&info](int at, size_t v) {
        uint16_t w = v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
        info[at] = static_cast<uint8_t>(w & 0xFF);
        info[at + 1] = static_cast<uint8_t>(w >> 8);
    };
    put16(0, kInfoSize);
    info[2] = kFossilRevision;
    info[3] = 1;  // driver revision
    // Offsets 4-7 point at the driver's name in real memory; there is none here.
    put16(8, p.rx.Size());
    put16(10, p.rx.Free());
    put16(12, p.tx.Size());
    put16(14, p.tx.Free());
    info[16] = 80;
    info[17] = 25;
    info[18] = static_cast<uint8_t>((RateCode(*p.line) << 5) | (p.params & 0x1F));
    uint16_t n = regs.cx < kInfoSize ? regs.cx : kInfoSize;
    if (regs.buffer != nullptr) std::memcpy(regs.buffer, info, n);
    regs.ax = n;
}

void SetParams(FossilRegisters& regs, Port& p) {
    uint8_t al = regs.al();
    int32_t baud = p.line->RateLocked() ? 0 : RateOfCode(static_cast<uint8_t>(al >> 5));
    uint8_t parityCode = (al >> 3) & 3;
    uint8_t parity = parityCode == 1 ? 1 : parityCode == 3 ? 2 : 0;
    uint8_t stopBits = (al & 0x04) ? 2 : 1;
    uint8_t dataBits = static_cast<uint8_t>((al & 0x03) + 5);
    p.line->SetLineParams(baud, parity, dataBits, stopBits);
    p.params = al;
    SyncWithLine(p);
    regs.ax = Status(p);
}

// Everything but the character calls of a running transfer; kept out of line so that those
// stay a handful of instructions.
[[gnu::noinline]] void Dispatch(FossilRegisters& regs, uint16_t port, uint8_t function) {
    if (function == 0x04) {
        Initialise(regs, port);
        return;
    }
    Port& p = ports[port];
    if (!p.line) return;  // not initialised: the registers come back as they went

    switch (function) {
        case 0x00:
            SetParams(regs, p);
            break;
        case 0x01: {
            uint8_t c = regs.al();
            if (p.tx.Free() == 0 && !PushUntil(p, 1, false, kLostLineMicros)) {
                if (p.lineCarrier) {
                    p.line->Hangup();  // it took nothing for a minute: the line is lost
                    p.lineCarrier = false;
                }
                regs.ax = static_cast<uint16_t>((kTimeoutFailure << 8) | (Status(p) & 0xFF));
                break;
            }
            p.tx.Push(c);
            regs.ax = Status(p);
            break;
        }
        case 0x02:
            if (p.rx.Count() == 0) SyncWithLine(p);
            if (p.rx.Count() == 0) {
                regs.ax = static_cast<uint16_t>(kTimeoutFailure << 8);
            } else {
                regs.ax = p.rx.Pop();
            }
            break;
        case 0x03:
            SyncWithLineWhenDue(p);
            regs.ax = Status(p);
            break;
        case 0x05:
            ClosePort(p, true);
            break;
        case 0x06:
            p.line->SetDtr(regs.al() != 0);
            break;
        case 0x08:
            if (PushUntil(p, 0, true, kLostLineMicros)) p.line->DrainDevice();
            break;
        case 0x09:
            p.tx.Clear();
            p.line->PurgeOutput();
            break;
        case 0x0A:
            p.rx.Clear();
            p.line->PurgeInput();
            break;
        case 0x0B:
            if (p.tx.Free() == 0) SyncWithLine(p);
            if (p.tx.Free() == 0) {
                regs.ax = 0;
            } else {
                p.tx.Push(regs.al());
                regs.ax = 1;
            }
            break;
        case 0x0F:
            p.line->SetFlowControl(static_cast<uint8_t>(regs.al() & 0x0B));
            break;
        case 0x18: {
            // Read block: up to CX received bytes to ES:DI, without waiting; AX = how many.
            // A reader that found the line dry a moment ago looks again as the character
            // calls do: now and then, not at every call.
            if (p.rx.Count() < regs.cx) {
                if (p.lineDry) {
                    SyncWithLineWhenDue(p);
                } else {
                    SyncWithLine(p);
                }
            }
            regs.ax = TakeReceived(p, static_cast<uint8_t*>(regs.buffer), regs.cx);
            break;
        }
        case 0x19: {
            // Write block: up to CX bytes from ES:DI to the transmit ring, without waiting;
            // AX = how many it took.
            if (p.tx.Free() < regs.cx) SyncWithLine(p);
            const auto* in = static_cast<const uint8_t*>(regs.buffer);
            size_t moved = 0;
            while (in != nullptr && moved < regs.cx && p.tx.Free() > 0) {
                size_t n = 0;
                uint8_t* span = p.tx.FreeSpan(n);
                if (n > regs.cx - moved) n = regs.cx - moved;
                std::memcpy(span, in + moved, n);
                p.tx.Commit(n);
                moved += n;
            }
            // What was written starts on its way, input waiting for the next look. A host
            // line takes a system call per hand-over: small blocks gather in the ring until
            // the next look (an idle wait, a status call) or until they make a batch.
            // A line that counts its changes takes output without one: it gets it at once.
            if (moved > 0 && (p.lineChanges != nullptr || p.tx.Count() >= kWriteBatchBytes))
                PushOut(p);
            regs.ax = static_cast<uint16_t>(moved);
            break;
        }
        case 0x1B:
            FillInfo(regs, p);
            break;
        default:
            break;  // functions this driver does not have leave the registers alone
    }
}
}  // namespace

void Interrupt14(FossilRegisters& regs) {
    uint16_t port = regs.dx;
    if (port >= kSerialPorts) return;  // not one of ours: nothing answers
    uint8_t function = regs.ah();
    Port& p = ports[port];
    if (p.fastPath) {
        if (function == 0x02 && p.rx.Count() > 0) {
            regs.ax = p.rx.Pop();
            return;
        }
        if (function == 0x03 && p.rx.Count() > 0 && p.tx.Count() == 0) {
            regs.ax = p.readyStatus;
            return;
        }
        if (function == 0x01 && p.tx.Free() > 0) {
            p.tx.Push(regs.al());
            regs.ax = Status(p);
            return;
        }
        // A read block the ring can fill needs no look at the line.
        if (function == 0x18 && p.rx.Count() >= regs.cx) {
            regs.ax = TakeReceived(p, static_cast<uint8_t*>(regs.buffer), regs.cx);
            return;
        }
    }
    Dispatch(regs, port, function);
}

void IdleWait() {
    ++serial::idleWaitCalls;
    pollfd fds[2 * kSerialPorts];
    nfds_t n = 0;
    bool pause = false;
    for (Port& p : ports) {
        if (!p.line) continue;
        // Input the caller has taken nothing of since the last idle wait is input it does
        // not want yet (a step that waits out a delay): that wait is for new input or the
        // tick, not a return at once that would spin the step loop until the delay ends.
        const bool untouched = p.rx.Count() > 0 && p.rx.Taken() == p.takenAtIdle;
        p.takenAtIdle = p.rx.Taken();
        // Input waits in the ring, being read, and no output does: the line can be read now,
        // and a reader taking a block a few characters a step costs no host call per step.
        if (p.rx.Count() > 0 && p.tx.Count() == 0 && !untouched) return;
        const size_t queued = p.tx.Count();
        SyncWithLine(p);
        // Output handed to the line just now: the line could be written, and a sender that
        // streams wants its next turn at once rather than at the next tick.
        if (p.tx.Count() < queued) return;
        // A stream in drained to the last byte, or a stream out the line has no room for: a
        // short pause rather than a wake-up at the peer's next write or read. A pause after
        // which nothing has moved ends the stream.
        if ((p.pausesWhileDrained && p.inRun >= kStreamRunBytes && p.rx.Count() == 0 &&
             p.tx.Count() == 0 && !p.line->OutputPending()) ||
            (p.pausesWhileFull && p.outRun >= kStreamRunBytes && p.tx.Count() > 0)) {
            pause = true;
            continue;
        }
        int r = p.rx.Free() > 0 ? p.line->ReadFd() : -1;
        bool output = p.tx.Count() > 0 || p.line->OutputPending();
        int w = output ? p.line->WriteFd() : -1;
        if (r >= 0 && r == w) {
            fds[n++] = pollfd{r, static_cast<short>(POLLIN | POLLOUT), 0};
        } else {
            if (r >= 0) fds[n++] = pollfd{r, POLLIN, 0};
            if (w >= 0) fds[n++] = pollfd{w, POLLOUT, 0};
        }
        if (p.rx.Count() > 0 && !untouched) return;  // there is something to read already
    }
    uint64_t wait = HostMicrosToNextTick();
    if (pause && wait > kStreamPauseMicros) wait = kStreamPauseMicros;
    timespec timeout{static_cast<time_t>(wait / 1'000'000),
                     static_cast<long>(wait % 1'000'000) * 1000L};
    if (ppoll(fds, n, &timeout, nullptr) > 0 || pause) {
        for (Port& p : ports) {
            if (!p.line) continue;
            const uint64_t in = p.inRun;
            const uint64_t out = p.outRun;
            SyncWithLine(p);
            if (pause && p.inRun == in && p.outRun == out) p.inRun = p.outRun = 0;
        }
    }
}

int32_t LineRate(uint16_t port) {
    if (port >= kSerialPorts || !ports[port].line) return 0;
    return ports[port].line->Rate();
}

}  // namespace qmx
