// The FOSSIL device layer: every byte that crosses the serial line goes through the resident
// interrupt-14h driver (platform/serial_driver.h), function number in AH, port number in DX.
// What the FOSSIL interface cannot do (read DTR and RTS back, send a break, look ahead in the
// receive buffer, change the interrupt or I/O base) is answered with an error code.
//
// The layer is written against the driver's register contract and nothing else. Each
// operation takes the port's record; failures go through ReportPortError, except the plain
// assignments of the open (scNoFossil, scInsufficientMemory, scNoPortSlots) and the
// override's 18911. Not reentrant: no call from inside a hook that runs during another.
#pragma once

#include <cstdint>

#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/port_record.h"

namespace qmx {

// The driver entry every call of this layer goes through: the serial driver's Interrupt14,
// unless a test has put a scripted driver in its place (SetFossilDriver).
using FossilDriverEntry = void (*)(FossilRegisters& regs);
inline FossilDriverEntry fossilDriverEntry = Interrupt14;
// Installs `entry` (null: Interrupt14 again) and returns the one it replaces.
inline FossilDriverEntry SetFossilDriver(FossilDriverEntry entry) {
    FossilDriverEntry previous = fossilDriverEntry;
    fossilDriverEntry = entry != nullptr ? entry : Interrupt14;
    return previous;
}
inline void CallDriver(FossilRegisters& regs) { fossilDriverEntry(regs); }

// FOSSIL function numbers (AH).
constexpr uint8_t kFossilSetLine = 0x00;
constexpr uint8_t kFossilTransmitWait = 0x01;
constexpr uint8_t kFossilReceiveWait = 0x02;
constexpr uint8_t kFossilStatus = 0x03;
constexpr uint8_t kFossilInit = 0x04;
constexpr uint8_t kFossilDeinit = 0x05;
constexpr uint8_t kFossilDtr = 0x06;
constexpr uint8_t kFossilFlushOutput = 0x08;
constexpr uint8_t kFossilPurgeOutput = 0x09;
constexpr uint8_t kFossilPurgeInput = 0x0A;
constexpr uint8_t kFossilTransmitNoWait = 0x0B;
constexpr uint8_t kFossilFlowControl = 0x0F;
constexpr uint8_t kFossilReadBlock = 0x18;
constexpr uint8_t kFossilWriteBlock = 0x19;
constexpr uint8_t kFossilDriverInfo = 0x1B;

// Function 04h's answer when a driver is resident.
constexpr uint16_t kFossilSignature = 0x1954;

// Function 0Fh masks.
constexpr uint8_t kFlowXonXoff = 0x09;  // XON/XOFF on transmit and on receive
constexpr uint8_t kFlowRtsCts = 0x02;
constexpr uint8_t kFlowNone = 0x00;

// Line status (AH of 03h) and modem status (AL of 03h) bits.
constexpr uint8_t kLineDataReady = 0x01;
constexpr uint8_t kLineRoomToSend = 0x20;
constexpr uint8_t kModemCarrier = 0x80;
// All three low bits of AH set: the driver's time-out answer of 01h and 02h.
constexpr uint8_t kDriverTimedOut = 0x07;

// The driver information block of function 1Bh (19 bytes, little-endian words).
constexpr uint16_t kFossilInfoSize = 19;
struct FossilInfo {
    uint16_t inputSize = 0;    // offset 8
    uint16_t inputFree = 0;    // offset 10
    uint16_t outputSize = 0;   // offset 12
    uint16_t outputFree = 0;   // offset 14
    uint8_t lineParams = 0;    // offset 18; bits 7..5 the current rate code
};

// Rate <-> code of the line parameter byte. RateCode gives -1 for a rate not in the table
// (only the low 16 bits of `baud` are compared); RateForCode gives 0 for code 1, which has
// no rate.
int RateCode(int32_t baud);
int32_t RateForCode(uint8_t code);
// The parity code (0 none -> 0, 1 odd -> 1, 2 even -> 3), -1 for a parity refused.
int ParityCode(uint8_t parity);

// The baud a new record takes when the driver reports rate code 1 and the line has no rate
// of its own (stdio, a pipe, a socket); a locked device gives its locked rate (LineRate).
constexpr int32_t kUnknownLineRate = 115200;

struct FossilLayer {
    // Start-up: installs this layer's override procedure (it answers 18911).
    static void Init();
    static void Override(uint8_t comIndex, uint16_t baseAddress, uint8_t irq, uint8_t vector);

    // Makes `record` (null on entry) an open port's record, or leaves it null with the
    // reason in the status word.
    static void Open(PortRecord*& record, uint8_t comIndex, uint16_t inputSize,
                     uint16_t outputSize);
    // The record's closeProc: frees its registry position, de-initialises the driver for the
    // port, releases the record and leaves `record` (and the record's holder) null.
    static void Close(PortRecord*& record);

    // The FOSSIL block calls, used only when the open found the driver answering them
    // (record.driverBlockCalls). ReadBlock takes up to n received characters, WriteBlock
    // hands up to n to the transmit ring without waiting; each returns how many it moved.
    static uint16_t ReadBlock(PortRecord& r, uint8_t* buffer, uint16_t n);
    static uint16_t WriteBlock(PortRecord& r, const uint8_t* buffer, uint16_t n);

    static void SetLineParams(PortRecord& r, int32_t baud, uint8_t parity, uint8_t dataBits,
                              uint8_t stopBits);
    static void GetLineParams(PortRecord& r, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                              uint8_t& stopBits, bool fromDevice);
    static void SetModemLines(PortRecord& r, bool dtr, bool rts);
    static void GetModemLines(PortRecord& r, bool& dtr, bool& rts);
    static void PeekAhead(PortRecord& r, uint8_t& c, uint16_t n);
    static bool CanTransmit(PortRecord& r);
    static void SendLineBreak(PortRecord& r);
    static void PurgeInput(PortRecord& r);
    static void PurgeOutput(PortRecord& r);
    static FossilInfo DriverInfo(PortRecord& r);
    static uint16_t InputCount(PortRecord& r);
    static uint16_t OutputCount(PortRecord& r);
    static uint16_t InputRoom(PortRecord& r);
    static uint16_t OutputRoom(PortRecord& r);
    static uint8_t LineStatusByte(PortRecord& r);
    static bool CarrierPresent(PortRecord& r);
    static uint8_t RefreshCarrierBit(PortRecord& r, uint8_t mask);
    // The calls the port object makes with its own register block.
    static void WaitOutputSent(PortRecord& r, FossilRegisters& regs);
    static void EnableXonXoff(PortRecord& r, FossilRegisters& regs);
    static void DisableXonXoff(PortRecord& r, FossilRegisters& regs);
    static void EnableRtsCts(PortRecord& r, FossilRegisters& regs, uint16_t options);
    static void DisableRtsCts(PortRecord& r, FossilRegisters& regs);

    // The per-character calls, kept in the header so that the port's reads and writes cost
    // one driver call each beyond the status request.
    static bool HasInput(PortRecord& r) {
        FossilRegisters regs;
        regs.ax = kFossilStatus << 8;
        regs.dx = r.comIndex;
        CallDriver(regs);
        r.modemStatus = regs.al();
        r.lineStatus = regs.ah();
        return (regs.ah() & kLineDataReady) != 0;
    }

    static void ReadChar(PortRecord& r, uint8_t& c) { ReadChar(Program(), r, c); }
    // The same, for loops that hold the program state already.
    static void ReadChar(ProgramState& state, PortRecord& r, uint8_t& c) {
        state.status = 0;
        if (!HasInput(r)) {
            ReportPortError(r, kReportedClass + scNoCharacters);
            return;
        }
        ReceiveChar(state, r, c);
    }

    // ReadChar after its status request: for a loop that has just seen HasInput true (the
    // driver's ring does not empty by itself in between).
    static void ReceiveChar(ProgramState& state, PortRecord& r, uint8_t& c) {
        state.status = 0;
        FossilRegisters regs;
        regs.ax = kFossilReceiveWait << 8;
        regs.dx = r.comIndex;
        CallDriver(regs);
        if ((regs.ah() & kDriverTimedOut) == kDriverTimedOut) {
            c = 0xFF;
            ReportPortError(r, kReportedClass + scTimeout);
            return;
        }
        c = regs.al();
        r.lineStatus = regs.ah();
        // The character is delivered even when the driver flags a line error with it.
        if (regs.ah() != 0) ReportPortError(r, kReportedClass + scReceiveFailed);
    }

    // The waiting transmit (01h) with its result examined: the driver never drops a
    // character it was handed, and a failure is reported.
    static void WriteChar(PortRecord& r, uint8_t c) { WriteChar(Program(), r, c); }
    static void WriteChar(ProgramState& state, PortRecord& r, uint8_t c) {
        state.status = 0;
        FossilRegisters regs;
        regs.ax = static_cast<uint16_t>((kFossilTransmitWait << 8) | c);
        regs.dx = r.comIndex;
        CallDriver(regs);
        if (regs.ax == 0) {
            ReportPortError(r, kReportedClass + scBufferFull);
        } else if ((regs.ah() & kDriverTimedOut) == kDriverTimedOut) {
            ReportPortError(r, kReportedClass + scTransmitFailed);
        } else {
            r.lineStatus = regs.ah();
        }
    }
};

}  // namespace qmx
