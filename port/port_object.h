// The serial port as the driver and the protocols hold it, the registry of open ports that
// the exit clean-up closes, and the device layer's override procedure.
//
// A PortObject is built in two stages, because the driver keeps its one port as a static
// object constructed in place: the default constructor makes an unopened object (no record,
// status word untouched), then Open or OpenCustom opens the port through the FOSSIL layer.
// Each returns the object, or null when the port did not open, the reason being in the
// status word; the object then stays unopened (no record, no registry position). The
// destructor closes a port still open; Close does the same without ending the object.
//
//     static PortObject port;
//     if (port.Open(comIndex, inSize, outSize) == nullptr) ShowPortError(Program().status);
//
// Start-up, before any port is opened: InitPortRegistry(), then FossilLayer::Init().
//
// Every operation reports through the status word. Operations other than Open, OpenCustom
// and Close need an open port; on an unopened one they leave scPortNotOpen (8902) and do
// nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/serial_driver.h"
#include "port/event_timer.h"
#include "port/port_record.h"

namespace qmx {

constexpr int kPortRegistrySize = 32;

class PortObject {
public:
    PortObject() = default;
    PortObject(const PortObject&) = delete;
    PortObject& operator=(const PortObject&) = delete;

    // Opens COM(comIndex + 1) with the driver's current line settings and the option word
    // 0A000h + Program().defaultPortOptions. The sizes are not used (the driver keeps its
    // own buffers). Fails with scNoFossil, scInsufficientMemory or scNoPortSlots. An object
    // that is still open is closed first, so its record is never left behind.
    PortObject* Open(uint8_t comIndex, uint16_t inputSize, uint16_t outputSize);
    // Opens as Open does, sets the line and replaces the option word with `options`. A line
    // setting the FOSSIL layer refuses (scBadBaudRate, scBadParity, scBadPortNumber) releases
    // the record and its registry position again, without de-initialising the driver.
    PortObject* OpenCustom(uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
                           uint8_t stopBits, uint16_t inputSize, uint16_t outputSize,
                           uint16_t options);
    // Closes the port if it is open (FOSSIL function 05h); a second Close does nothing.
    void Close();

    // ---- the virtual operations ----
    virtual ~PortObject();
    virtual void SetLineParams(int32_t baud, uint8_t parity, uint8_t dataBits,
                               uint8_t stopBits);
    virtual void GetLineParams(int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                               uint8_t& stopBits, bool fromDevice);
    virtual void SetModemLines(bool dtr, bool rts);
    virtual void GetModemLines(bool& dtr, bool& rts);
    // Takes one received character; scNoCharacters (class 1) when none is waiting.
    virtual void ReadChar(uint8_t& c);
    virtual void PeekAhead(uint8_t& c, uint16_t n);
    // Hands one character to the driver (the waiting transmit: nothing is dropped).
    virtual void WriteChar(uint8_t c);
    virtual void KickTransmitter();
    // True only when ReadChar can deliver a character at once. Does not touch the status.
    virtual bool HasInput();
    virtual bool CanTransmit();
    virtual void SendLineBreak();
    // Sets the status word to `code`; with a hook installed, the hook sees the code and, while a
    // protocol is active, the status word is reduced to the base (12922 -> 2922).
    virtual void ReportError(uint16_t code);
    virtual void PurgeInput();
    virtual void PurgeOutput();
    virtual uint16_t InputCount();
    virtual uint16_t OutputCount();
    virtual uint16_t InputRoom();
    // Without optExactRoom: 65535 while the transmit buffer is more than 90 % free, else 0.
    virtual uint16_t OutputRoom();
    // Reads what has already arrived, never waits. Ends on a terminator, at maxLen (when not
    // 0) or when input runs dry (scStringTooShort); at most 255 characters.
    virtual void ReadString(std::string& s, uint8_t maxLen, const CharSet& terminators);
    // Reads what has already arrived into buffer[0..len), never waits. Ends on a terminator,
    // at len (when not 0), or when input runs dry (scNoCharacters / scBlockTooShort). With
    // len 0 only a terminator bounds the read: the buffer must then hold 65536 bytes (the
    // 16-bit count wraps after that and the read goes on at the buffer's start).
    // Without terminators, and a driver that answers the FOSSIL block calls, the bytes
    // move in whole blocks, with the results of the character loop.
    virtual void ReadBytes(uint8_t* buffer, uint16_t len, uint16_t& count,
                          const CharSet& terminators);
    // ReadBytes bounded: a read with neither a length nor terminators is refused
    // (scProgrammingError) instead of running on over a 65536-byte buffer.
    virtual void ReadBytesUpTo(uint8_t* buffer, uint16_t len, uint16_t& count,
                              const CharSet& terminators);
    // Writes the whole text, or nothing when the room check finds too little room.
    virtual void WriteString(std::string_view s);
    // With a driver that answers the FOSSIL block calls the bytes move in whole blocks.
    virtual void WriteBytes(const uint8_t* buffer, uint16_t len, uint16_t& written);
    // The write for a device layer without a transmit buffer of its own, which every layer
    // here is: WriteBytes, after the same checks.
    virtual void WriteBytesUnbuffered(const uint8_t* buffer, uint16_t len, uint16_t& written);
    // Waits until the driver has sent what it holds (or gave up on a line that takes nothing).
    virtual void WaitOutputSent();
    virtual void EnableXonXoff(uint16_t full, uint16_t resume);
    virtual void DisableXonXoff();
    virtual bool XonXoffEnabled();
    virtual void ReleaseTransmitter();
    virtual void SetXonXoffChars(uint8_t xon, uint8_t xoff);
    // Needs both 02h and 08h in options, else scProgrammingError (8904) and nothing more.
    virtual void EnableRtsCts(uint16_t full, uint16_t resume, uint16_t options);
    virtual void DisableRtsCts();
    virtual bool RtsCtsEnabled();
    virtual uint8_t ModemLineBits();
    // Returns the new modemStatus (80h or 0, masked).
    virtual uint8_t RefreshCarrierBit(uint8_t mask);
    virtual uint8_t LineErrorBits();
    virtual uint8_t LineStatusByte();
    virtual bool AbortRequested();
    virtual bool PollAbort();
    virtual bool CarrierPresent();

    // ---- operations outside the method table ----
    void SetDtr(bool on);
    void SetRts(bool on);
    // Installs `hook` with this port object as its owner.
    void SetErrorHook(PortErrorHook hook);
    void SetAbortHook(PortAbortHook hook);
    // Clears the bits of `mask` in the option word, all but optProtected, which stays as
    // it is whatever the mask says.
    void ClearOptions(uint16_t mask);
    bool InProtocol() const;
    // Takes up to n characters that wait into buffer, as a loop of HasInput and ReadChar
    // takes them, and says how many: the status word is 0 once one was taken, untouched when
    // none waited. On the FOSSIL port itself, with a driver that answers the block calls,
    // that is one block call instead of three driver calls a character.
    uint16_t TakeWaiting(uint8_t* buffer, uint16_t n);
    // The test a waiting loop makes on each turn: scTimeout (2923) when the timer has run
    // out, else scUserAbort (2926) when PollAbort says so, else false with the status word
    // unchanged. Both codes are stored plainly: no hook call, no 10000.
    bool TimedOutOrAborted(EventTimer timer);

    bool IsOpen() const { return record != nullptr; }

    // Null while unopened or closed. Protocols set record->protocolActive directly.
    PortRecord* record = nullptr;
    uint8_t comIndex = 0;
    // For the object's own driver calls (WaitOutputSent and the flow-control selections).
    FossilRegisters regs;

private:
    // The line set-up and option word of OpenCustom; false leaves the record released.
    bool OpenLine(int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t options);
    void ReadBytesWithSet(uint8_t* buffer, uint16_t len, uint16_t& count,
                          const CharSet& terminators);
    void ReadBytesByBlocks(uint8_t* buffer, uint16_t len, uint16_t& count);
    bool PlainFossilPort() const;
    bool BlockCallsServe() const;
};

// ---- the open-port registry (positions 1..32, Program().portRegistry[0..31]) ----

// Closes, through each record's closeProc, every port the registry still lists, positions
// 1 to 32 in order. Runs from the exit path; a port closed before is not closed again.
void ClosePortsAtExit();

// The lowest free registry position (1..32), or 0 when all 32 are taken.
uint8_t FreeRegistrySlot();

// ---- the device override ----

// (comIndex, I/O base address, irq, interrupt vector)
using DeviceOverride = void (*)(uint8_t comIndex, uint16_t baseAddress, uint8_t irq,
                                uint8_t vector);

// Passes an interrupt and I/O base override to the device layer before a port is opened.
// Calls the procedure installed in Program().deviceOverrideProc; before the port layer's
// start-up, and with the default installed, it leaves scNoDeviceLayer (8905); the FOSSIL
// layer's own leaves 18911. Nothing else changes.
void DeviceOverrideProc(uint8_t comIndex, uint16_t baseAddress, uint8_t irq, uint8_t vector);

// The default override procedure: sets the status word to scNoDeviceLayer.
void NoDeviceOverride(uint8_t comIndex, uint16_t baseAddress, uint8_t irq, uint8_t vector);

}  // namespace qmx
