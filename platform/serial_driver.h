// The serial driver: the stand-in for the resident interrupt-14h driver.
//
// Interrupt14 is the one entry point the FOSSIL layer calls: it takes the register block
// and answers in it, function by function, as a FOSSIL driver does (04h answers 1954h when
// the line opened, 03h gives line status in AH and modem status in AL, 1Bh fills the 19-byte
// information block at `buffer`, ...). The port number is in DX. Which host line serves a
// port is read from QMX_COM<n> when the port is initialised (function 04h).
//
// No call blocks, except the waiting transmit (01h) while its ring is full.
#pragma once

#include <cstdint>

namespace qmx {

struct FossilRegisters {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, si = 0, di = 0, ds = 0, es = 0;
    uint16_t flags = 0;
    // The host address ES:DI stands for (function 1Bh's information block).
    void* buffer = nullptr;

    uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    void SetAh(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    void SetAl(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
};

void Interrupt14(FossilRegisters& regs);

// Ports are numbered as in DX: 0 for COM1 up to 35 for COM36.
constexpr uint16_t kSerialPorts = 36;
constexpr uint16_t kDefaultRingBytes = 32768;

// Releases the processor until a line can be read (or written, when output is waiting), or
// until the next clock tick, whichever comes first; a step loop calls it when its step was
// idle. A streaming line (one way only, for a while) is looked at again after a pause of
// 100 us instead. On a clock that host time does not move (HostMicrosToNextTick is 0) it
// never blocks: it only moves bytes that can move now.
void IdleWait();

// The rate of the port's line in bits per second: the locked or current rate of a device,
// the simulated line's character rate x 10; 0 for a line without a rate or a closed port.
// (1Bh reports rate code 1 for those lines, which carries no rate.)
int32_t LineRate(uint16_t port);

}  // namespace qmx
