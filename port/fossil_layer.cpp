/*
 * Drives serial ports by filling a FossilRegisters block, passing it to CallDriver and reading the
 * answer from AX or from the buffer the block points to. Open has to come first: it initialises
 * the driver's port and builds the PortRecord the other operations work on, and Close releases
 * both. Buffer counts and room are asked of the driver at each call through DriverInfo, while the
 * record keeps the rate, framing, last status bytes and flow-control flags. Failures in Open go
 * straight into the shared program status; later ones go through ReportPortError with the record.
 */
#include "port/fossil_layer.h"

#include <new>

#include "port/port_object.h"

namespace qmx {

namespace {

struct RateEntry {
    int32_t rate;
    uint8_t code;
};

// Searched in both directions, by RateCode and RateForCode. Code 0 is a real rate, 19200, so a
// missing rate needs -1 as its answer. Code 1 is absent because it carries no rate.
constexpr RateEntry kRates[] = {
    {300, 2}, {600, 3}, {1200, 4}, {2400, 5}, {4800, 6}, {9600, 7}, {19200, 0},
};

// For functions that need only a port number: AL, CX and the buffer stay zero or null. The
// returned copy holds the driver's answer.
FossilRegisters Call(uint8_t function, uint16_t port) {
    FossilRegisters regs;
    regs.ax = static_cast<uint16_t>(function << 8);
    regs.dx = port;
    CallDriver(regs);
    return regs;
}

// Low byte first: the bytes 00h, 80h give 32768.
uint16_t Word(const uint8_t* block, int offset) {
    return static_cast<uint16_t>(block[offset] | (block[offset + 1] << 8));
}

// Works in the caller's register block, so the driver's answer is left there for the caller to
// see.
void SelectFlow(PortRecord& r, FossilRegisters& regs, uint8_t mask) {
    regs.ax = static_cast<uint16_t>((kFossilFlowControl << 8) | mask);
    regs.dx = r.comIndex;
    CallDriver(regs);
}

// A driver without a function leaves the registers as they were, so a block call for no
// characters comes back with AX = 0 only from a driver that has it.
bool AnswersBlockCalls(uint8_t comIndex) {
    // Gives the driver a valid address even though no character is to be moved.
    uint8_t none = 0;
    for (uint8_t function : {kFossilReadBlock, kFossilWriteBlock}) {
        FossilRegisters regs;
        regs.ax = static_cast<uint16_t>(function << 8);
        regs.cx = 0;
        regs.dx = comIndex;
        regs.buffer = &none;
        CallDriver(regs);
        if (regs.ax != 0) return false;
    }
    return true;
}

}  // namespace

int RateCode(int32_t baud) {
    const uint16_t low = static_cast<uint16_t>(baud & 0xFFFF);
    for (const RateEntry& e : kRates)
        if (e.rate == low) return e.code;
    return -1;
}

// Gives 0 for a code outside the table, which callers can tell from any real rate.
int32_t RateForCode(uint8_t code) {
    for (const RateEntry& e : kRates)
        if (e.code == code) return e.rate;
    return 0;
}

// The line byte's parity field is two bits wide and has 3, not 2, for even parity. -1 marks a
// value that cannot be encoded.
int ParityCode(uint8_t parity) {
    switch (parity) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 3;
        default: return -1;
    }
}

void FossilLayer::Init() { Program().deviceOverrideProc = Override; }

// Refuses every override whatever its arguments, leaving only the status behind.
void FossilLayer::Override(uint8_t, uint16_t, uint8_t, uint8_t) {
    Program().status = kReportedClass + scNotSupported;
}

void FossilLayer::Open(PortRecord*& record, uint8_t comIndex, uint16_t, uint16_t) {
    ProgramState& state = Program();
    state.status = 0;
    FossilRegisters regs;
    regs.ax = kFossilInit << 8;
    regs.bx = 0;
    regs.dx = comIndex;
    CallDriver(regs);
    if (regs.ax != kFossilSignature) {
        state.status = scNoFossil;
        return;
    }
    PortRecord* r = new (std::nothrow) PortRecord;
    if (r == nullptr) {
        state.status = scInsufficientMemory;
        return;
    }
    // Slots count from 1 so that 0 can mean a full registry; the array index is therefore slot -
    // 1.
    const uint8_t slot = FreeRegistrySlot();
    if (slot == 0) {
        delete r;
        state.status = scNoPortSlots;
        return;
    }
    state.portRegistry[slot - 1] = r;
    r->registrySlot = slot;
    r->comIndex = comIndex;
    r->options = static_cast<uint16_t>(kFossilOpenOptions + state.defaultPortOptions);
    // Zero serves as a marker: GetLineParams below leaves it untouched for rate code 1, and the
    // test after it then looks for a rate elsewhere.
    r->baud = 0;
    r->closeProc = Close;
    // Remembers where the caller keeps its pointer, so that Close can clear it even when called
    // through the registry. That variable must stay in place while the port is open.
    r->holder = &record;
    record = r;
    r->driverBlockCalls = AnswersBlockCalls(comIndex);
    GetLineParams(*r, r->baud, r->parity, r->dataBits, r->stopBits, true);
    // Rate code 1 (a locked line, or one without a rate) carries no rate: take the line's
    // own from the driver, or the fastest common rate for a line that has none.
    if (r->baud == 0) {
        const int32_t lineRate = LineRate(comIndex);
        r->baud = lineRate > 0 ? lineRate : kUnknownLineRate;
    }
}

// Closing a null record only resets the status. Otherwise the registry entry, the driver's port,
// the holder's pointer and `record` are let go before the record is deleted.
void FossilLayer::Close(PortRecord*& record) {
    ProgramState& state = Program();
    state.status = 0;
    if (record == nullptr) return;
    // `record` may be the registry position itself (the exit clean-up passes that).
    PortRecord* r = record;
    // Clears the slot only if it still points to this record. `record` may become null here, which
    // is why the rest works from the copy `r`.
    if (r->registrySlot >= 1 && r->registrySlot <= kPortRegistrySize &&
        state.portRegistry[r->registrySlot - 1] == r)
        state.portRegistry[r->registrySlot - 1] = nullptr;
    Call(kFossilDeinit, r->comIndex);
    if (r->holder != nullptr && *r->holder == r) *r->holder = nullptr;
    record = nullptr;
    delete r;
}

uint16_t FossilLayer::ReadBlock(PortRecord& r, uint8_t* buffer, uint16_t n) {
    FossilRegisters regs;
    regs.ax = kFossilReadBlock << 8;
    regs.cx = n;
    regs.dx = r.comIndex;
    regs.buffer = buffer;
    CallDriver(regs);
    // More characters than were asked for cannot be a true count, so such an answer is taken as
    // nothing read.
    return regs.ax <= n ? regs.ax : 0;
}

uint16_t FossilLayer::WriteBlock(PortRecord& r, const uint8_t* buffer, uint16_t n) {
    FossilRegisters regs;
    regs.ax = kFossilWriteBlock << 8;
    regs.cx = n;
    regs.dx = r.comIndex;
    // The register block has one non-const pointer for both directions of transfer.
    regs.buffer = const_cast<uint8_t*>(buffer);
    CallDriver(regs);
    return regs.ax <= n ? regs.ax : 0;
}

// A baud of 0 means "keep the rate": the code is then looked up from the record, and a recorded
// rate without a code, such as 38400, sends code 0. An explicit rate without a code is refused
// before the driver is called.
void FossilLayer::SetLineParams(PortRecord& r, int32_t baud, uint8_t parity, uint8_t dataBits,
                                uint8_t stopBits) {
    Program().status = 0;
    int rate;
    if (baud == 0) {
        rate = RateCode(r.baud);
        if (rate < 0) rate = 0;
    } else {
        rate = RateCode(baud);
        if (rate < 0) {
            ReportPortError(r, scBadBaudRate);
            return;
        }
    }
    const int parityCode = ParityCode(parity);
    if (parityCode < 0) {
        ReportPortError(r, scBadParity);
        return;
    }
    // Stop bits go to bit 2, parity to bits 3-4, the rate code to bits 5-7 and the data bits, less
    // 5, to bits 0-1. For 9600 baud, even parity, 7 data bits and 1 stop bit: 0 + 24 + 224 + 2 =
    // 250 (FAh).
    const uint8_t lineByte = static_cast<uint8_t>(((stopBits - 1) << 2) + (parityCode << 3) +
                                                  (rate << 5) + (dataBits - 5));
    FossilRegisters regs;
    regs.ax = static_cast<uint16_t>((kFossilSetLine << 8) | lineByte);
    regs.dx = r.comIndex & 7;
    const uint16_t before = regs.ax;
    CallDriver(regs);
    // A driver that does not serve the port leaves AX as it was.
    if (regs.ax == before) {
        ReportPortError(r, scBadPortNumber);
        return;
    }
    // The record changes only once the driver has answered, so a refused call leaves the old
    // settings in it.
    if (baud != 0) r.baud = baud;
    r.parity = parity;
    r.dataBits = dataBits;
    r.stopBits = stopBits;
}

FossilInfo FossilLayer::DriverInfo(PortRecord& r) {
    // Zeroed first, so a driver that fills nothing in yields sizes and free counts of 0 rather
    // than stray values.
    uint8_t block[kFossilInfoSize] = {};
    FossilRegisters regs;
    regs.ax = kFossilDriverInfo << 8;
    regs.cx = kFossilInfoSize;
    regs.dx = r.comIndex;
    regs.buffer = block;
    CallDriver(regs);
    FossilInfo info;
    info.inputSize = Word(block, 8);
    info.inputFree = Word(block, 10);
    info.outputSize = Word(block, 12);
    info.outputFree = Word(block, 14);
    info.lineParams = block[18];
    return info;
}

// With `fromDevice` only the rate comes from the driver; parity, data bits and stop bits are
// reported as none, 8 and 1. The outputs may be the record's own fields, as in Open.
void FossilLayer::GetLineParams(PortRecord& r, int32_t& baud, uint8_t& parity,
                                uint8_t& dataBits, uint8_t& stopBits, bool fromDevice) {
    if (!fromDevice) {
        baud = r.baud;
        parity = r.parity;
        dataBits = r.dataBits;
        stopBits = r.stopBits;
        return;
    }
    // The rate code is the top three bits: A3h gives 5, which is 2400.
    const uint8_t code = static_cast<uint8_t>(DriverInfo(r).lineParams >> 5);
    // Code 1 has no rate of its own: the rate stays as it was.
    if (code != 1) baud = RateForCode(code);
    parity = 0;
    dataBits = 8;
    stopBits = 1;
}

void FossilLayer::SetModemLines(PortRecord& r, bool dtr, bool rts) {
    FossilRegisters regs;
    regs.ax = static_cast<uint16_t>((kFossilDtr << 8) | (dtr ? 1 : 0));
    regs.dx = r.comIndex;
    CallDriver(regs);
    // The FOSSIL interface has no call for RTS: it is only recorded.
    r.modemControl = static_cast<uint8_t>((dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

void FossilLayer::GetModemLines(PortRecord& r, bool& dtr, bool& rts) {
    dtr = false;
    rts = false;
    ReportPortError(r, kReportedClass + scNotSupported);
}

void FossilLayer::PeekAhead(PortRecord& r, uint8_t& c, uint16_t) {
    c = 0xFF;
    ReportPortError(r, kReportedClass + scBufferedPortsOnly);
}

// Also refreshes both status bytes in the record.
bool FossilLayer::CanTransmit(PortRecord& r) {
    const FossilRegisters regs = Call(kFossilStatus, r.comIndex);
    r.modemStatus = regs.al();
    r.lineStatus = regs.ah();
    return (regs.ah() & kLineRoomToSend) != 0;
}

void FossilLayer::SendLineBreak(PortRecord& r) {
    ReportPortError(r, kReportedClass + scNotSupported);
}

void FossilLayer::PurgeInput(PortRecord& r) { Call(kFossilPurgeInput, r.comIndex); }

void FossilLayer::PurgeOutput(PortRecord& r) { Call(kFossilPurgeOutput, r.comIndex); }

uint16_t FossilLayer::InputCount(PortRecord& r) {
    const FossilInfo info = DriverInfo(r);
    return static_cast<uint16_t>(info.inputSize - info.inputFree);
}

uint16_t FossilLayer::OutputCount(PortRecord& r) {
    const FossilInfo info = DriverInfo(r);
    const uint16_t count = static_cast<uint16_t>(info.outputSize - info.outputFree);
    // With this option an apparent single waiting character counts as none, for a driver whose
    // empty buffer shows one byte less free than its size. A character really left alone also
    // reads as 0.
    if ((r.options & optEmptyFix) != 0 && count == 1) return 0;
    return count;
}

uint16_t FossilLayer::InputRoom(PortRecord& r) { return DriverInfo(r).inputFree; }

// With optExactRoom the answer is the free byte count; without it, it is all or nothing, 65535 or
// 0.
uint16_t FossilLayer::OutputRoom(PortRecord& r) {
    const FossilInfo info = DriverInfo(r);
    if ((r.options & optExactRoom) != 0) {
        if ((r.options & optEmptyFix) != 0 &&
            info.outputFree == static_cast<uint16_t>(info.outputSize - 1))
            return info.outputSize;
        return info.outputFree;
    }
    // A driver that reports no transmit buffer hands each character straight to the line
    // (the waiting transmit), so nothing waits for room.
    if (info.outputSize == 0) return 65535;
    // Widened to 32 bits because the product overflows 16. Division rounds down, so 91 percent
    // must be free: of 32768 bytes, 29818 free gives 90 and no room, 29819 gives 91 and 65535.
    const uint32_t percent = static_cast<uint32_t>(info.outputFree) * 100u / info.outputSize;
    return percent > 90 ? 65535 : 0;
}

uint8_t FossilLayer::LineStatusByte(PortRecord& r) {
    const FossilRegisters regs = Call(kFossilStatus, r.comIndex);
    r.modemStatus = regs.al();
    r.lineStatus = regs.ah();
    return regs.ah();
}

// Unlike LineStatusByte, leaves the record's status bytes alone.
bool FossilLayer::CarrierPresent(PortRecord& r) {
    return (Call(kFossilStatus, r.comIndex).al() & kModemCarrier) != 0;
}

uint8_t FossilLayer::RefreshCarrierBit(PortRecord& r, uint8_t mask) {
    const FossilRegisters regs = Call(kFossilStatus, r.comIndex);
    // Replaces the whole recorded modem status: only the carrier bit can remain, and only if
    // `mask` includes it.
    r.modemStatus = (regs.al() & kModemCarrier) != 0 ? kModemCarrier : 0;
    r.modemStatus &= mask;
    return r.modemStatus;
}

void FossilLayer::WaitOutputSent(PortRecord& r, FossilRegisters& regs) {
    regs.ax = kFossilFlushOutput << 8;
    regs.dx = r.comIndex;
    CallDriver(regs);
}

// Sends the XON/XOFF mask alone and leaves the RTS/CTS flag in the record unchanged.
void FossilLayer::EnableXonXoff(PortRecord& r, FossilRegisters& regs) {
    Program().status = 0;
    SelectFlow(r, regs, kFlowXonXoff);
    r.xonXoffOn = true;
}

// Either disable ends all flow control in the driver; the other kind's flag stays as it was.
void FossilLayer::DisableXonXoff(PortRecord& r, FossilRegisters& regs) {
    Program().status = 0;
    SelectFlow(r, regs, kFlowNone);
    r.xonXoffOn = false;
}

void FossilLayer::EnableRtsCts(PortRecord& r, FossilRegisters& regs, uint16_t options) {
    Program().status = 0;
    // Both option bits are required; 02h or 08h alone is reported as a programming error and the
    // driver's flow control is not touched.
    if ((options & 0x02) == 0 || (options & 0x08) == 0) {
        ReportPortError(r, scProgrammingError);
        return;
    }
    SelectFlow(r, regs, kFlowRtsCts);
    r.rtsCtsOn = true;
}

void FossilLayer::DisableRtsCts(PortRecord& r, FossilRegisters& regs) {
    Program().status = 0;
    SelectFlow(r, regs, kFlowNone);
    r.rtsCtsOn = false;
}

}  // namespace qmx
