// A resident-driver stand-in for the driver's tests: it answers the open, reports carrier as
// the test sets it, an empty transmit buffer, and a line at 19200 bps (rate code 0). Nothing
// is sent anywhere.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "port/fossil_layer.h"
#include "port/port_object.h"

namespace qmx::testing {

inline bool fakeCarrier = true;
inline int fakeDeinitCalls = 0;
// Every call as (AH, AL), in order.
inline std::vector<std::pair<uint8_t, uint8_t>> fakeCalls;

inline void FakeFossilEntry(FossilRegisters& regs) {
    fakeCalls.emplace_back(regs.ah(), regs.al());
    switch (regs.ah()) {
        case kFossilInit:
            regs.ax = kFossilSignature;
            break;
        case kFossilDeinit:
            ++fakeDeinitCalls;
            break;
        case kFossilStatus:
            regs.SetAh(kLineRoomToSend);
            regs.SetAl(fakeCarrier ? kModemCarrier : 0);
            break;
        case kFossilDriverInfo: {
            auto* block = static_cast<uint8_t*>(regs.buffer);
            std::memset(block, 0, kFossilInfoSize);
            const uint16_t size = 4096;
            for (int offset : {8, 10, 12, 14}) {
                block[offset] = static_cast<uint8_t>(size & 0xFF);
                block[offset + 1] = static_cast<uint8_t>(size >> 8);
            }
            block[18] = 0;  // rate code 0: 19200
            regs.ax = kFossilInfoSize;
            break;
        }
        default:
            break;
    }
}

// Installs the fake driver and opens COM1 on it for the test's lifetime.
class FakeLine {
public:
    FakeLine() {
        fakeCarrier = true;
        fakeCalls.clear();
        previous_ = SetFossilDriver(FakeFossilEntry);
        port.Open(0, 4096, 4096);
    }
    ~FakeLine() {
        port.Close();
        SetFossilDriver(previous_);
    }
    PortObject port;

private:
    FossilDriverEntry previous_ = nullptr;
};

}  // namespace qmx::testing
