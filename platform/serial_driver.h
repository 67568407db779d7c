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

}  // namespace qmx
