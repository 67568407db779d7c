// A host line behind one serial port of the driver: the byte channel the driver's rings are
// filled from and emptied into.
//
// Every call returns at once: Receive and Send move what the host lets them move now, in
// large chunks, and report how much. A line that ends (end of input, hang-up, a peer that
// exits, DCD dropping, a write to a closed channel) loses its carrier for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qmx {

class LineBackend {
public:
    virtual ~LineBackend() = default;

    // Moves up to `n` received bytes into `data`; 0 when none has arrived (or the line ended).
    virtual size_t Receive(uint8_t* data, size_t n) = 0;
    // Hands up to `n` bytes to the line; returns how many it took (0 when it is full or gone).
    virtual size_t Send(const uint8_t* data, size_t n) = 0;
    virtual bool Carrier() = 0;

    // Output the line holds itself and has not passed on yet (telnet staging).
    virtual bool OutputPending() const { return false; }
    // Ends the carrier from our side (a transmit that made no progress for too long).
    virtual void Hangup() = 0;

    // Descriptors the idle wait polls; -1 when the line has none (the simulated line).
    virtual int ReadFd() const { return -1; }
    virtual int WriteFd() const { return -1; }
    // Bytes a pipe the line writes into holds; 0 when the line writes into no pipe.
    virtual size_t PipeBytes() const { return 0; }
    // The line reads a terminal (a serial device or a pty).
    virtual bool ReadsTerminal() const { return false; }

    // Line settings; only devices act on them. `baud` 0 keeps the current rate.
    virtual void SetLineParams(int32_t /*baud*/, uint8_t /*parity*/, uint8_t /*dataBits*/,
                               uint8_t /*stopBits*/) {}
    // Bits per second of a line that has a rate (a device, the simulated line), else 0.
    virtual int32_t Rate() const { return 0; }
    // A device locked at a rate by its QMX_COM value: 00h keeps the rate.
    virtual bool RateLocked() const { return false; }
    virtual void SetDtr(bool /*on*/) {}
    // FOSSIL flow-control mask: bit 0 XON/XOFF on transmit, bit 1 CTS/RTS, bit 3 XON/XOFF
    // on receive.
    virtual void SetFlowControl(uint8_t /*mask*/) {}
    // Modem status bits a device reports (FOSSIL AL layout: 10h CTS, 20h DSR, 40h RI,
    // 80h DCD); -1 when the line has no modem lines of its own.
    virtual int ModemBits() { return -1; }
    // Drop what a device has received but not yet handed over, and what it still queues for
    // sending.
    virtual void PurgeInput() {}
    virtual void PurgeOutput() {}
    // Waits until a device has sent everything it queues (tcdrain); lines without a queue
    // of their own return at once.
    virtual void DrainDevice() {}

    // A closing port's last output (`n` may be 0): a line that can take all of it at once
    // and carries it at its own pace (the simulated line) does so and returns true, and the
    // port does not wait for it to be sent. Otherwise the port drains it through Send.
    virtual bool AcceptRest(const uint8_t* /*data*/, size_t /*n*/) { return false; }

    // Waits a little for the line to change, `timeoutMs` at most: a host line polls its
    // descriptors until it can take output (or has input) and pauses when it has none; the
    // simulated line moves the virtual clock to its next event instead.
    virtual void WaitForChange(bool forOutput, int timeoutMs);
    // A count the line moves at every change that does not come from the clock moving, for
    // a line that changes only so (the simulated line): while the count and the clock stand
    // still, a look at the line finds what the last one found, so such a line is looked at
    // at every call and given output at once. Null on a host line, which can change at any
    // moment.
    virtual const uint64_t* ChangeCount() const { return nullptr; }
};

// Opens the line a QMX_COM<n> value names. On failure returns null and puts the reason, in
// plain words, into `reason`. The values:
//   (empty), stdio           standard input and output (a terminal among them goes raw)
//   tty:/dev/PATH[,RATE]     a serial device or pty, raw 8-bit; RATE locks its rate
//   fd:N                     a descriptor the calling program handed over
//   tcp:HOST:PORT            an outgoing connection ([V6ADDR]:PORT for IPv6)
//   listen:[ADDR:]PORT       one incoming connection, on 127.0.0.1 unless ADDR is named
//   exec:COMMAND             COMMAND run by /bin/sh -c, its standard input and output
// fd, tcp and listen take a trailing ",telnet" for telnet binary transparency.
std::unique_ptr<LineBackend> OpenLine(std::string_view value, std::string& reason);

// True when the line `value` names would be the console's own terminal (stdio, fd: or tty: on
// it), known before it opens: then not a byte of the screen may be drawn before it does.
bool LineIsConsoleTerminal(std::string_view value);

// How long a listen: line waits for its one connection (it says where it waits, and Esc
// ends the wait): the driver sets the run's handshake time. 0, the default, waits on.
void SetConnectionWaitMicros(uint64_t micros);
uint64_t ConnectionWaitMicros();

}  // namespace qmx
