// The per-port state behind a PortObject: options, line settings, the status bytes last read
// from the driver, flow-control flags and the three hooks through which the driver takes part
// in every wait and every error.
//
// A record is made by the device layer's open and released by its close (FossilLayer); while
// it exists it is listed in the open-port registry so that the exit clean-up can close it.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "common/status_codes.h"

namespace qmx {

// Option bits of PortRecord::options.
constexpr uint16_t optKeepTerminator = 0x0002;  // reads keep the terminator that ended them
constexpr uint16_t optNoRoomCheck = 0x0004;     // writes do not ask OutputRoom first
constexpr uint16_t optFoldCase = 0x0008;        // terminator sets match both letter cases
constexpr uint16_t optProtected = 0x1000;       // ClearOptions cannot clear this bit
constexpr uint16_t optExactRoom = 0x4000;       // OutputRoom gives the driver's exact free count
constexpr uint16_t optEmptyFix = 0x8000;        // a transmit buffer holding 1 counts as empty

// The fixed part the FOSSIL open adds to Program().defaultPortOptions.
constexpr uint16_t kFossilOpenOptions = 0xA000;

// A set of 8-bit characters: bit (c % 8) of bytes[c / 8] stands for character c.
struct CharSet {
    uint8_t bytes[32] = {};

    constexpr CharSet() = default;
    constexpr CharSet(std::initializer_list<uint8_t> chars) {
        for (uint8_t c : chars) Add(c);
    }

    constexpr bool Contains(uint8_t c) const { return (bytes[c >> 3] >> (c & 7)) & 1; }
    constexpr void Add(uint8_t c) { bytes[c >> 3] = static_cast<uint8_t>(bytes[c >> 3] | (1u << (c & 7))); }
    constexpr void Remove(uint8_t c) {
        bytes[c >> 3] = static_cast<uint8_t>(bytes[c >> 3] & ~(1u << (c & 7)));
    }
    constexpr bool Empty() const {
        for (uint8_t b : bytes)
            if (b != 0) return false;
        return true;
    }
    friend constexpr bool operator==(const CharSet&, const CharSet&) = default;
};

// Makes a terminator set match both cases: 40h..60h gain the character 20h above, then
// 60h..80h (those just added included) gain the character 20h below.
CharSet FoldCase(CharSet set);

struct PortRecord;

// Called by ReportError with the owner given to SetErrorHook and a copy of the code; what it
// does to the code has no effect once it returns (the status word is what counts).
using PortErrorHook = void (*)(void* owner, uint16_t& code);
// Asked once per turn of every waiting loop whether the wait must end; quick, never blocks.
using PortAbortHook = bool (*)();
// The device layer's close for a record, given the pointer that holds it; leaves it null.
using PortCloseProc = void (*)(PortRecord*& record);

// The built-in hooks a new record starts with. ReportError recognises NoErrorHook and then
// neither calls it nor reduces the code.
void NoErrorHook(void* owner, uint16_t& code);
bool NoAbortHook();

struct PortRecord {
    uint16_t options = 0;
    uint16_t rxBufferSize = 65535;
    uint16_t rxCount = 0;
    uint16_t txBufferSize = 65535;
    uint16_t txCount = 0;
    int32_t baud = 0;
    uint8_t comIndex = 0;      // COM1 = 0
    uint8_t registrySlot = 0;  // 1..32
    uint8_t modemStatus = 0;   // bit 7 carrier detect
    uint8_t modemControl = 0;  // bit 0 DTR, bit 1 RTS
    uint8_t lineStatus = 0;    // bit 0 data ready, bit 5 room to transmit
    uint8_t lineErrors = 0;    // nothing writes it; LineErrorBits reads it
    bool xonXoffOn = false;
    bool transmitHeld = false;
    uint8_t xonChar = 0x11;
    uint8_t xoffChar = 0x13;
    bool buffered = false;  // always false for the FOSSIL layer
    uint8_t parity = 0;     // 0 none, 1 odd, 2 even
    uint8_t dataBits = 8;
    uint8_t stopBits = 1;
    bool rtsCtsOn = false;
    bool protocolActive = false;  // set by the protocols while a transfer runs
    PortCloseProc closeProc = nullptr;
    PortErrorHook errorHook = NoErrorHook;
    void* errorHookOwner = nullptr;
    PortAbortHook abortHook = NoAbortHook;
    // The driver answers the FOSSIL block calls (18h read block, 19h write block), so the
    // block reads and writes move whole blocks instead of one character per call.
    bool driverBlockCalls = false;
    // The owner's pointer to this record. The close nulls it as well, whichever pointer it was
    // given, so an owner whose record the exit clean-up closed never reaches freed memory.
    PortRecord** holder = nullptr;
};

// The error report of a port: sets the status word to `code`; with a hook installed, calls it
// with a copy of the code and, while a protocol is active, reduces the status word to its
// base. The device layer reports through it too, so the hook sees every port failure.
void ReportPortError(PortRecord& record, uint16_t code);

}  // namespace qmx
