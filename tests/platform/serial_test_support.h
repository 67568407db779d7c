// Register-level helpers for the serial driver tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/serial_driver.h"

namespace qmx::serialtest {

// Sets only AX and DX and returns the whole register set, since the driver writes its answers in
// place. Functions that need CX or a buffer, such as 0x1B, have to be called as ReadInfo does.
inline FossilRegisters Call(uint16_t port, uint8_t function, uint8_t al = 0) {
    FossilRegisters r;
    r.ax = static_cast<uint16_t>((function << 8) | al);
    r.dx = port;
    Interrupt14(r);
    return r;
}

inline bool Open(uint16_t port) { return Call(port, 0x04).ax == 0x1954; }
inline void Close(uint16_t port) { Call(port, 0x05); }
inline uint8_t LineStatus(uint16_t port) { return Call(port, 0x03).ah(); }
inline bool HasInput(uint16_t port) { return (LineStatus(port) & 0x01) != 0; }
inline bool Carrier(uint16_t port) { return (Call(port, 0x03).al() & 0x80) != 0; }

struct Info {
    uint16_t rxSize, rxFree, txSize, txFree;
    uint8_t params;
    uint16_t ax;
};

inline Info ReadInfo(uint16_t port) {
    uint8_t block[19] = {};
    FossilRegisters r;
    r.ax = 0x1B00;
    r.cx = 19;
    r.dx = port;
    r.buffer = block;
    Interrupt14(r);
    // Words in the block are stored low byte first: 0xE8 at 8 and 0x03 at 9 give an rxSize of
    // 1000.
    auto w = [&](int at) { return static_cast<uint16_t>(block[at] | (block[at + 1] << 8)); };
    return Info{w(8), w(10), w(12), w(14), block[18], r.ax};
}

// Writes with the waiting transmit; false on the first failure.
inline bool WriteAll(uint16_t port, const std::vector<uint8_t>& bytes) {
    // Stops at the first refused byte. The bytes before it have already been handed to the driver,
    // and the result does not tell how many.
    for (uint8_t b : bytes) {
        FossilRegisters r = Call(port, 0x01, b);
        if (r.ax == 0 || (r.ah() & 0x07) == 0x07) return false;
    }
    return true;
}

// Takes what has arrived, up to `limit` bytes in all.
inline void ReadAvailable(uint16_t port, std::vector<uint8_t>& into, size_t limit) {
    // The limit counts what `into` already holds, so callers can gather over many calls. Input is
    // checked before each read, because a receive on an empty ring would answer with a time-out
    // whose low byte is no data.
    while (into.size() < limit && HasInput(port)) {
        FossilRegisters r = Call(port, 0x02);
        into.push_back(r.al());
    }
}

inline std::vector<uint8_t> AllByteValues() {
    std::vector<uint8_t> v(256);
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

}  // namespace qmx::serialtest
