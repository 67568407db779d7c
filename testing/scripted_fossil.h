// A scripted interrupt-14h driver, in place of the serial driver: it answers each function as
// the FOSSIL contract says, from per-port state the test sets, and logs every call, so that a
// test can say exactly what the driver reports and check exactly what was asked of it. The
// port tests, the driver's tests and the fuzz targets all run the port layer on it.
//
// This library sits below the port layer, so the driver is put in place through the hook the
// caller hands over (the port layer's SetFossilDriver), and taken out again at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "platform/serial_driver.h"

namespace qmx {

struct ScriptedPort {
    bool present = true;  // 04h answers 1954h
    bool serves = true;   // 00h changes AX (a port the driver does not serve leaves it)
    bool blockCalls = false;  // answers 18h and 19h (a driver without them leaves AX)
    std::deque<uint8_t> rx;
    std::vector<uint8_t> tx;  // what was sent, unless !keepSent
    bool keepSent = true;     // false: what is sent is only counted, for long runs
    size_t sentCount = 0;     // characters sent, kept or not
    uint16_t inputSize = 4096;
    uint16_t outputSize = 4096;
    // Free output space; -1: outputSize minus what is queued in `queued`. 19h takes no more
    // than this, and lowers it by what it took.
    int outputFree = -1;
    uint16_t queued = 0;
    // The line takes what 19h hands over at once: nothing stays queued.
    bool drainsAtOnce = false;
    uint8_t lineParams = 0x03;  // rate code 0 (19200), 8N1
    bool carrier = true;
    uint8_t receiveAh = 0;  // AH returned with each character of 02h
    std::deque<uint8_t> receiveAhs;  // when not empty, AH for the next characters, in turn
    // AX returned by 01h; -1: line status with room (60h) and the modem status.
    int transmitAx = -1;
    // From the Nth 01h call on (counted from 1), 01h answers a transmit time-out; 0: never.
    int failTransmitFrom = 0;
    int transmits = 0;
    uint8_t flowMask = 0xFF;  // last 0Fh mask, FFh: never selected
    bool dtr = false;
    std::vector<uint8_t> lineBytes;  // AL of each 00h
    std::vector<uint16_t> lineDx;    // DX of each 00h

    // Characters the driver has received from the line.
    void Arrive(const uint8_t* data, size_t n) { rx.insert(rx.end(), data, data + n); }
};

struct ScriptedCall {
    uint8_t function;  // AH
    uint8_t al;
    uint16_t dx;
};

class ScriptedFossil {
public:
    using Entry = void (*)(FossilRegisters& regs);
    // Puts `entry` in place (null: the serial driver) and returns the one it replaces.
    using InstallEntry = Entry (*)(Entry entry);

    explicit ScriptedFossil(InstallEntry install);
    ~ScriptedFossil();
    ScriptedFossil(const ScriptedFossil&) = delete;
    ScriptedFossil& operator=(const ScriptedFossil&) = delete;

    ScriptedPort& port(uint16_t index) { return ports_[index]; }
    const std::vector<ScriptedCall>& calls() const { return calls_; }
    int Count(uint8_t function, uint16_t dx) const;
    int Count(uint8_t function) const;
    void ClearCalls() { calls_.clear(); }
    void Feed(uint16_t index, const std::vector<uint8_t>& bytes);

    // False: calls are answered but not logged (a fuzz run makes millions).
    bool logCalls = true;

private:
    static void Answer(FossilRegisters& regs);
    void AnswerPort(FossilRegisters& regs);

    std::map<uint16_t, ScriptedPort> ports_;
    std::vector<ScriptedCall> calls_;
    InstallEntry install_;
    Entry previous_ = nullptr;
    static ScriptedFossil* current_;
};

}  // namespace qmx
