// The serial driver's ports as its own code and its test entry points (testing/test_entry.h)
// see them. Nothing else includes this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/line_backend.h"
#include "platform/serial_driver.h"

namespace qmx::serial {

class Ring {
public:
    void Reset(size_t size) {
        size_ = size == 0 ? 1 : size;
        // Not cleared: a byte is read only after it was put there, and a session that moves
        // little touches (and faults in) only the pages it uses.
        storage_ = std::make_unique_for_overwrite<uint8_t[]>(size_);
        data_ = storage_.get();
        head_ = 0;
        count_ = 0;
    }
    void Release() {
        storage_.reset();
        data_ = nullptr;
        size_ = 0;
        head_ = 0;
        count_ = 0;
    }
    size_t Size() const { return size_; }
    size_t Count() const { return count_; }
    size_t Free() const { return size_ - count_; }
    void Clear() {
        head_ = 0;
        count_ = 0;
    }
    void Push(uint8_t c) {
        size_t tail = head_ + count_;
        if (tail >= size_) tail -= size_;
        data_[tail] = c;
        ++count_;
    }
    uint8_t Pop() {
        uint8_t c = data_[head_];
        if (++head_ == size_) head_ = 0;
        --count_;
        ++taken_;
        return c;
    }
    // The free stretch after the last byte that can be written in one piece.
    uint8_t* FreeSpan(size_t& n) {
        size_t tail = head_ + count_;
        if (tail >= size_) tail -= size_;
        if (count_ == size_) {
            n = 0;
        } else {
            n = tail >= head_ ? size_ - tail : head_ - tail;
        }
        return data_ + tail;
    }
    void Commit(size_t n) { count_ += n; }
    // The stretch of bytes from the first that can be read in one piece.
    const uint8_t* DataSpan(size_t& n) const {
        n = head_ + count_ <= size_ ? count_ : size_ - head_;
        return data_ + head_;
    }
    void Consume(size_t n) {
        head_ += n;
        if (head_ >= size_) head_ -= size_;
        count_ -= n;
        if (count_ == 0) head_ = 0;
        taken_ += n;
    }
    // How many bytes have ever been taken out (a purge takes none).
    uint64_t Taken() const { return taken_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t taken_ = 0;
    std::unique_ptr<uint8_t[]> storage_;
};

struct Port {
    // What the character calls touch first.
    bool fastPath = false;  // open: the character calls may answer from the rings alone
    uint16_t readyStatus = 0;  // 03h's answer while input waits and no output does
    const uint64_t* lineChanges = nullptr;  // the line's count of changes (ChangeCount)
    Ring rx;
    Ring tx;
    std::unique_ptr<LineBackend> line;
    uint8_t params = 0x03;   // last line parameter byte (8 data bits, no parity, 1 stop bit)
    bool lineCarrier = false;  // as the line said at the last look
    bool linePending = false;  // the line held output of its own at the last look
    uint8_t modemBits = 0;     // CTS, DSR, RI as the line said at the last look
    bool reasonShown = false;
    bool lineDry = false;  // the last look found no input on the line
    uint32_t callsSinceLook = 0;
    uint64_t lastLook = 0;
    uint64_t lastLookStamp = 0;  // the time-stamp counter at the last look (SyncDue)
    // A line that counts its changes: what the rings held, and the count, at the last look.
    size_t rxAtLook = 0;
    size_t txAtLook = 0;
    uint64_t lineChangesAtLook = 0;
    uint64_t takenAtIdle = 0;  // what the caller had taken from the receive ring at the last idle wait
    uint64_t inRun = 0;   // bytes received since anything was sent
    uint64_t outRun = 0;  // bytes sent since anything was received
    bool pausesWhileFull = false;  // the line writes into a pipe that holds enough
    bool pausesWhileDrained = false;  // the line is no terminal
    // A line the port opens instead of the one QMX_COM<n> names (testing/test_entry.h).
    std::function<std::unique_ptr<LineBackend>()> assigned;
    uint16_t assignedRx = 0;
    uint16_t assignedTx = 0;
};

// The resident driver's ports: machine-wide, like the driver itself.
extern std::array<Port, kSerialPorts> ports;
// Ports open on a line that counts its changes (LineBackend::ChangeCount), one bit each: such
// a line changes when the clock moves, which the driver does not see, so whoever moves the
// clock has them looked at.
extern uint64_t countedPorts;
static_assert(kSerialPorts <= 64);
// Ring sizes of the ports initialised from now on.
extern uint16_t defaultRxBytes;
extern uint16_t defaultTxBytes;
// Idle waits since the program started.
extern uint64_t idleWaitCalls;

// Moves what can move now between the rings and the line, in as few host calls as it takes,
// and takes the line's carrier and modem status.
void ExchangeWithLine(Port& p);

// Brings the rings and the line in step. A line that counts its changes changes only as the
// clock moves or through calls it counts; between exchanges the caller can only take from the
// receive ring (a purge is counted by the line) and add to the transmit ring. While none of
// that happened, an exchange would find what the last one found, and is skipped.
inline void SyncWithLine(Port& p) {
    if (p.lineChanges != nullptr && p.lastLook == ClockMicros() && p.rx.Count() == p.rxAtLook &&
        p.tx.Count() == p.txAtLook && p.lineChangesAtLook == *p.lineChanges) {
        return;
    }
    ExchangeWithLine(p);
}

// Closes the port's line; `drain` first hands over what the transmit ring holds.
void ClosePort(Port& p, bool drain);

}  // namespace qmx::serial
