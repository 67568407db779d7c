/*
 * Turns calls on a port object into FOSSIL layer calls on the record it holds, and builds string
 * and block transfers out of single-character and block calls. A null record means the port is
 * closed; opening fills it, and closing or a refused line sets it back to null. Outcomes travel in
 * the program's status word, so the transfers clear it first and look at it after each character.
 * Long transfers take the driver's block calls or a direct loop when the object is exactly this
 * class, and otherwise go through the object's own character operations. The end of the code
 * serves the port registry, the closing at exit and the device override.
 */
#include "port/port_object.h"

#include <typeinfo>

#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/fossil_layer.h"

namespace qmx {

namespace {

// Operations on an unopened port do nothing but say so.
inline bool NotOpen(const PortRecord* record) {
    // An open port leaves the status word as it was, so a caller that judges success by it must
    // clear it beforehand.
    if (record != nullptr) return false;
    Program().status = scPortNotOpen;
    return true;
}

// Reported for requests that have no end or no content: a read with neither a length nor
// terminators, or a byte write of length 0. Codes handed to ReportError in this code carry
// kReportedClass; those assigned straight to the status word, such as scPortNotOpen, do not.
constexpr uint16_t kProgrammingError = kReportedClass + scProgrammingError;

}  // namespace

// ---- construction ----

PortObject* PortObject::Open(uint8_t comIndexArg, uint16_t inputSize, uint16_t outputSize) {
    // An object opened twice would leave its first record unreachable until the exit.
    if (record != nullptr) Close();
    // The layer's Open reports only through the status word. A code left over from earlier work,
    // or from the Close just above, would otherwise be taken for a failed open.
    Program().status = 0;
    FossilLayer::Open(record, comIndexArg, inputSize, outputSize);
    if (Program().status != 0) return nullptr;
    comIndex = comIndexArg;
    return this;
}

// Opens the port and then sets its line, returning null if either step fails, with the reason in
// the status word. comIndex is assigned last, so a failed call does not change it.
PortObject* PortObject::OpenCustom(uint8_t comIndexArg, int32_t baud, uint8_t parity,
                                   uint8_t dataBits, uint8_t stopBits, uint16_t inputSize,
                                   uint16_t outputSize, uint16_t options) {
    if (record != nullptr) Close();
    Program().status = 0;
    FossilLayer::Open(record, comIndexArg, inputSize, outputSize);
    if (Program().status != 0) return nullptr;
    if (!OpenLine(baud, parity, dataBits, stopBits, options)) return nullptr;
    comIndex = comIndexArg;
    return this;
}

// Expects a fresh record and a status of 0, as OpenCustom leaves them. On false the record is gone
// and the object counts as closed.
bool PortObject::OpenLine(int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                          uint16_t options) {
    SetLineParams(baud, parity, dataBits, stopBits);
    if (Program().status != 0) {
        // The line was refused: give back the position and the record, but leave the driver
        // initialised (no function 05h), keeping the refusal in the status word.
        ProgramState& state = Program();
        // registrySlot counts from 1, so slot 1 is element 0 of the array. The range test keeps a
        // record without a position (slot 0) from indexing element -1, and the comparison avoids
        // clearing a position that holds another record. This must come before the delete, or the
        // registry would keep a dangling pointer for ClosePortsAtExit to follow.
        if (record->registrySlot >= 1 && record->registrySlot <= kPortRegistrySize &&
            state.portRegistry[record->registrySlot - 1] == record)
            state.portRegistry[record->registrySlot - 1] = nullptr;
        delete record;
        record = nullptr;
        return false;
    }
    record->options = options;
    return true;
}

// The layer's Close takes the pointer by reference and nulls it, so a second Close does nothing,
// nor does the destructor after an explicit one.
void PortObject::Close() {
    if (record != nullptr) FossilLayer::Close(record);
}

// During destruction a call resolves to this class's own Close, so a derived port that needs
// different closing must do it in its own destructor.
PortObject::~PortObject() { Close(); }

// ---- FOSSIL operations ----

void PortObject::SetLineParams(int32_t baud, uint8_t parity, uint8_t dataBits,
                               uint8_t stopBits) {
    if (NotOpen(record)) return;
    FossilLayer::SetLineParams(*record, baud, parity, dataBits, stopBits);
}

void PortObject::GetLineParams(int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                               uint8_t& stopBits, bool fromDevice) {
    if (NotOpen(record)) return;
    FossilLayer::GetLineParams(*record, baud, parity, dataBits, stopBits, fromDevice);
}

void PortObject::SetModemLines(bool dtr, bool rts) {
    if (NotOpen(record)) return;
    FossilLayer::SetModemLines(*record, dtr, rts);
}

void PortObject::GetModemLines(bool& dtr, bool& rts) {
    if (NotOpen(record)) return;
    FossilLayer::GetModemLines(*record, dtr, rts);
}

void PortObject::ReadChar(uint8_t& c) {
    if (NotOpen(record)) return;
    FossilLayer::ReadChar(*record, c);
}

void PortObject::PeekAhead(uint8_t& c, uint16_t n) {
    if (NotOpen(record)) return;
    FossilLayer::PeekAhead(*record, c, n);
}

void PortObject::WriteChar(uint8_t c) {
    if (NotOpen(record)) return;
    FossilLayer::WriteChar(*record, c);
}

// The driver transmits by itself.
void PortObject::KickTransmitter() {}

// A closed port simply has no input, and the status word is not touched. That lets the read loops
// poll without disturbing the status of the character before.
bool PortObject::HasInput() {
    if (record == nullptr) return false;
    return FossilLayer::HasInput(*record);
}

bool PortObject::CanTransmit() {
    if (record == nullptr) return false;
    return FossilLayer::CanTransmit(*record);
}

void PortObject::SendLineBreak() {
    if (NotOpen(record)) return;
    FossilLayer::SendLineBreak(*record);
}

// Without a record there is no error hook to tell, so the code goes straight into the status word.
void PortObject::ReportError(uint16_t code) {
    if (record == nullptr) {
        Program().status = code;
        return;
    }
    ReportPortError(*record, code);
}

void PortObject::PurgeInput() {
    if (NotOpen(record)) return;
    FossilLayer::PurgeInput(*record);
}

void PortObject::PurgeOutput() {
    if (NotOpen(record)) return;
    FossilLayer::PurgeOutput(*record);
}

uint16_t PortObject::InputCount() {
    if (NotOpen(record)) return 0;
    return FossilLayer::InputCount(*record);
}

uint16_t PortObject::OutputCount() {
    if (NotOpen(record)) return 0;
    return FossilLayer::OutputCount(*record);
}

uint16_t PortObject::InputRoom() {
    if (NotOpen(record)) return 0;
    return FossilLayer::InputRoom(*record);
}

uint16_t PortObject::OutputRoom() {
    if (NotOpen(record)) return 0;
    return FossilLayer::OutputRoom(*record);
}

// ---- reads and writes built on the single-character operations ----

void PortObject::ReadString(std::string& s, uint8_t maxLen, const CharSet& terminators) {
    Program().status = 0;
    s.clear();
    if (NotOpen(record)) return;
    const bool hasTerms = !terminators.Empty();
    if (maxLen == 0 && !hasTerms) {
        ReportError(kProgrammingError);
        return;
    }
    // Folding is done once here, so the loop needs just one set lookup per character.
    const CharSet set =
        hasTerms && (record->options & optFoldCase) != 0 ? FoldCase(terminators) : terminators;
    char text[255];
    // i is the 1-based position of the character being read, so i - 1 characters are complete
    // whenever the loop stops early. If three arrive and the input then runs dry, i is 4 and s
    // receives 3.
    uint8_t i = 1;  // 8 bits: wraps from 255 to 0
    bool found = false;
    for (;;) {
        if (!HasInput()) {
            ReportError(kReportedClass + scStringTooShort);
            s.assign(text, i - 1u);
            return;
        }
        uint8_t c = 0;
        ReadChar(c);
        if (Program().status != 0) {
            s.assign(text, i - 1u);
            return;
        }
        text[i - 1] = static_cast<char>(c);
        found = hasTerms && set.Contains(c);
        // A maxLen of 0 means no limit but the 255 characters of text. The test comes before the
        // increment, so a maxLen of 255 ends normally at i = 255, and the wrap to 0 is reached
        // only without a limit.
        const bool done = found || (maxLen != 0 && i >= maxLen);
        if (done) break;
        ++i;
        if (i == 0) {
            ReportError(kReportedClass + scStringTooLong);
            s.assign(text, 255);
            return;
        }
    }
    // A terminator is counted in i and taken off again unless optKeepTerminator is set: "AB" plus
    // a terminator ends at i = 3 and gives length 2. A read ended by maxLen alone loses nothing.
    unsigned length = i;
    if (found && (record->options & optKeepTerminator) == 0) --length;
    s.assign(text, length);
}

void PortObject::ReadBytes(uint8_t* buffer, uint16_t len, uint16_t& count,
                           const CharSet& terminators) {
    // count is not written on the two early returns below, so callers must look at the status
    // before using it. With a len of 0 the terminator is what bounds the read, and the buffer must
    // hold whatever arrives before it.
    Program().status = 0;
    if (NotOpen(record)) return;
    const bool hasTerms = !terminators.Empty();
    if (len == 0 && !hasTerms) {
        ReportError(kProgrammingError);
        return;
    }
    if (hasTerms && (record->options & optFoldCase) != 0)
        ReadBytesWithSet(buffer, len, count, FoldCase(terminators));
    else
        ReadBytesWithSet(buffer, len, count, terminators);
}

// The loops may go to the FOSSIL layer directly only on the FOSSIL port itself: a port
// derived from it that replaces a character operation keeps the loops over its own.
bool PortObject::PlainFossilPort() const { return typeid(*this) == typeid(PortObject); }

// Reads the record without a null check, so callers make sure the port is open first.
bool PortObject::BlockCallsServe() const {
    return record->driverBlockCalls && PlainFossilPort();
}

namespace {

// ReadBytes's character loop; kDirect takes the characters from the FOSSIL layer without
// the virtual calls (the same operations the port's virtual calls would run).
template <bool kDirect>
void ReadLoop(PortObject& port, uint8_t* buffer, uint16_t len, uint16_t& count,
              const CharSet& set) {
    ProgramState& state = Program();
    PortRecord& record = *port.record;
    const bool hasTerms = !set.Empty();
    uint16_t n = 0;
    bool found = false;
    for (;;) {
        // The direct path asks for the status once and then uses ReceiveChar, which skips the
        // second request that ReadChar makes. A full read of 100 characters costs 200 driver calls
        // instead of 300.
        const bool waiting = kDirect ? FossilLayer::HasInput(record) : port.HasInput();
        if (!waiting) {
            port.ReportError(kReportedClass + (n == 0 ? scNoCharacters : scBlockTooShort));
            count = n;
            return;
        }
        uint8_t c = 0;
        if (kDirect)
            FossilLayer::ReceiveChar(state, record, c);
        else
            port.ReadChar(c);
        // A character that comes with an error is neither stored nor counted; count covers those
        // before it.
        if (state.status != 0) {
            count = n;
            return;
        }
        buffer[n] = c;
        ++n;
        // Tested before the length, so a terminator arriving as the last permitted character still
        // counts as found. With len 5, four characters and a terminator give n = 5 and count = 4;
        // the terminator stays in buffer[4] even though it is not counted.
        if (hasTerms && set.Contains(c)) {
            found = true;
            break;
        }
        if (len != 0 && n >= len) break;
    }
    count = n;
    if (found && (record.options & optKeepTerminator) == 0) --count;
}

// Returns how many characters were accepted before the first failure. The status must be 0 or set
// afresh by the character write, since it is examined after each one.
template <bool kDirect>
uint16_t WriteLoop(PortObject& port, const uint8_t* buffer, uint16_t len) {
    ProgramState& state = Program();
    PortRecord& record = *port.record;
    uint16_t n = 0;
    while (n < len) {
        if (kDirect)
            FossilLayer::WriteChar(state, record, buffer[n]);
        else
            port.WriteChar(buffer[n]);
        if (state.status != 0) break;
        ++n;
    }
    return n;
}

}  // namespace

// The read loop of ReadBytes, given the terminator set already folded.
void PortObject::ReadBytesWithSet(uint8_t* buffer, uint16_t len, uint16_t& count,
                                  const CharSet& set) {
    const bool hasTerms = !set.Empty();
    // Blocks are used only without terminators: a block could carry characters from beyond the
    // terminator, and the driver offers no way to look ahead or put them back.
    if (!hasTerms && len != 0 && BlockCallsServe()) {
        ReadBytesByBlocks(buffer, len, count);
        return;
    }
    if (PlainFossilPort())
        ReadLoop<true>(*this, buffer, len, count, set);
    else
        ReadLoop<false>(*this, buffer, len, count, set);
}

// ReadBytes without terminators, in blocks: ends, as the character loop does, at len or
// when HasInput finds nothing more.
void PortObject::ReadBytesByBlocks(uint8_t* buffer, uint16_t len, uint16_t& count) {
    uint16_t n = 0;
    while (n < len) {
        // Asks only for what is still missing, so n never passes len. Each turn moves at least one
        // character or leaves the loop. With len 10 and 4 characters waiting, the first block
        // gives 4, HasInput then finds nothing, and the read ends with count 4 and
        // scBlockTooShort.
        const uint16_t got = FossilLayer::ReadBlock(*record, buffer + n, static_cast<uint16_t>(len - n));
        n = static_cast<uint16_t>(n + got);
        if (n >= len) break;
        if (!HasInput()) {
            ReportError(kReportedClass + (n == 0 ? scNoCharacters : scBlockTooShort));
            count = n;
            return;
        }
        if (got == 0) {
            // Input waits but the block call gave none: take it the character way.
            uint8_t c = 0;
            ReadChar(c);
            if (Program().status != 0) {
                count = n;
                return;
            }
            buffer[n++] = c;
        }
    }
    count = n;
}

void PortObject::ReadBytesUpTo(uint8_t* buffer, uint16_t len, uint16_t& count,
                               const CharSet& terminators) {
    Program().status = 0;
    if (NotOpen(record)) return;
    const bool hasTerms = !terminators.Empty();
    if (len == 0 && !hasTerms) {
        ReportError(kProgrammingError);
        count = 0;
        return;
    }
    // The FOSSIL port is not buffered: the read is ReadBytes's, with the set folded once
    // (folding a folded set changes nothing).
    if (hasTerms && (record->options & optFoldCase) != 0)
        ReadBytes(buffer, len, count, FoldCase(terminators));
    else
        ReadBytes(buffer, len, count, terminators);
}

void PortObject::WriteString(std::string_view s) {
    Program().status = 0;
    if (NotOpen(record)) return;
    // Checking the whole length first refuses a string that does not fit before any of it is sent.
    // With optNoRoomCheck the characters go out one by one, and a failure leaves the earlier ones
    // sent. An empty string succeeds, unlike a WriteBytes of length 0.
    if ((record->options & optNoRoomCheck) == 0 && OutputRoom() < s.size()) {
        ReportError(kReportedClass + scBufferFull);
        return;
    }
    for (char ch : s) {
        WriteChar(static_cast<uint8_t>(ch));
        if (Program().status != 0) return;
    }
}

void PortObject::WriteBytes(const uint8_t* buffer, uint16_t len, uint16_t& written) {
    Program().status = 0;
    written = 0;
    if (NotOpen(record)) return;
    if (len == 0) {
        ReportError(kProgrammingError);
        return;
    }
    if ((record->options & optNoRoomCheck) == 0 && OutputRoom() < len) {
        ReportError(kReportedClass + scBufferFull);
        return;
    }
    uint16_t n = 0;
    if (BlockCallsServe()) {
        while (n < len) {
            const uint16_t put =
                FossilLayer::WriteBlock(*record, buffer + n, static_cast<uint16_t>(len - n));
            n = static_cast<uint16_t>(n + put);
            // A partial block is followed by another block attempt; only a block that moved
            // nothing falls through to the waiting transmit. For 100 bytes and room for 60, the
            // blocks give 60 and then 0, WriteChar sends buffer[60], and blocks resume at n = 61.
            if (n >= len || put > 0) continue;
            // The ring is full: the waiting transmit pushes to the line until there is room,
            // and reports a line that takes nothing.
            WriteChar(buffer[n]);
            if (Program().status != 0) break;
            ++n;
        }
        written = n;
        return;
    }
    written = PlainFossilPort() ? WriteLoop<true>(*this, buffer, len)
                                : WriteLoop<false>(*this, buffer, len);
}

void PortObject::WriteBytesUnbuffered(const uint8_t* buffer, uint16_t len, uint16_t& written) {
    Program().status = 0;
    written = 0;
    if (NotOpen(record)) return;
    if (len == 0) {
        ReportError(kProgrammingError);
        return;
    }
    // Not buffered: the write is WriteBytes's.
    WriteBytes(buffer, len, written);
}

// ---- flow control and line state ----

void PortObject::WaitOutputSent() {
    if (NotOpen(record)) return;
    FossilLayer::WaitOutputSent(*record, regs);
}

// Neither argument is used: the layer's call takes only the record and the object's register
// block.
void PortObject::EnableXonXoff(uint16_t, uint16_t) {
    if (NotOpen(record)) return;
    FossilLayer::EnableXonXoff(*record, regs);
}

void PortObject::DisableXonXoff() {
    if (NotOpen(record)) return;
    FossilLayer::DisableXonXoff(*record, regs);
}

bool PortObject::XonXoffEnabled() { return record != nullptr && record->xonXoffOn; }

void PortObject::ReleaseTransmitter() {
    if (NotOpen(record)) return;
    if (!record->transmitHeld) return;
    record->transmitHeld = false;
    if (record->txCount > 0) KickTransmitter();
}

// Nothing is sent to the driver.
void PortObject::SetXonXoffChars(uint8_t xon, uint8_t xoff) {
    if (NotOpen(record)) return;
    record->xonChar = xon;
    record->xoffChar = xoff;
}

void PortObject::EnableRtsCts(uint16_t, uint16_t, uint16_t options) {
    if (NotOpen(record)) return;
    FossilLayer::EnableRtsCts(*record, regs, options);
}

void PortObject::DisableRtsCts() {
    if (NotOpen(record)) return;
    FossilLayer::DisableRtsCts(*record, regs);
}

bool PortObject::RtsCtsEnabled() { return record != nullptr && record->rtsCtsOn; }

// Answers from the record's copy without a driver call, as the FOSSIL interface cannot read DTR
// and RTS back.
uint8_t PortObject::ModemLineBits() { return record != nullptr ? record->modemControl : 0; }

uint8_t PortObject::RefreshCarrierBit(uint8_t mask) {
    if (NotOpen(record)) return 0;
    return FossilLayer::RefreshCarrierBit(*record, mask);
}

uint8_t PortObject::LineErrorBits() { return record != nullptr ? record->lineErrors : 0; }

uint8_t PortObject::LineStatusByte() {
    if (NotOpen(record)) return 0;
    return FossilLayer::LineStatusByte(*record);
}

// The hook is called without a null test, which relies on SetAbortHook storing NoAbortHook in
// place of null.
bool PortObject::AbortRequested() { return record != nullptr && record->abortHook(); }

bool PortObject::PollAbort() { return record != nullptr && record->abortHook(); }

bool PortObject::CarrierPresent() {
    return record != nullptr && FossilLayer::CarrierPresent(*record);
}

// ---- operations outside the method table ----

void PortObject::SetDtr(bool on) {
    // SetModemLines sets both lines together, so the other one is taken from the record: bit 0 is
    // DTR, bit 1 RTS. With both on (0x03), SetDtr(false) asks for DTR off and RTS on.
    const bool rts = (ModemLineBits() & 0x02) != 0;
    SetModemLines(on, rts);
}

void PortObject::SetRts(bool on) {
    const bool dtr = (ModemLineBits() & 0x01) != 0;
    SetModemLines(dtr, on);
}

void PortObject::SetErrorHook(PortErrorHook hook) {
    if (NotOpen(record)) return;
    record->errorHook = hook != nullptr ? hook : NoErrorHook;
    record->errorHookOwner = this;
}

void PortObject::SetAbortHook(PortAbortHook hook) {
    if (NotOpen(record)) return;
    record->abortHook = hook != nullptr ? hook : NoAbortHook;
}

void PortObject::ClearOptions(uint16_t mask) {
    if (NotOpen(record)) return;
    // Bits in optProtected are removed from the mask first, so even a mask of 0xFFFF leaves them
    // as they were.
    record->options = static_cast<uint16_t>(record->options & ~(mask & ~optProtected));
}

bool PortObject::InProtocol() const { return record != nullptr && record->protocolActive; }

// Takes what is already there, up to n, and does not report an empty input as an error. The loop
// does not stop on a nonzero status, so a character delivered with a line error is kept.
uint16_t PortObject::TakeWaiting(uint8_t* buffer, uint16_t n) {
    uint16_t taken = 0;
    if (record != nullptr && n > 0 && BlockCallsServe()) {
        taken = FossilLayer::ReadBlock(*record, buffer, n);
        if (taken > 0) Program().status = 0;
    }
    // What the block call left (all of it without one): the character loop.
    while (taken < n && HasInput()) {
        uint8_t c = 0;
        ReadChar(c);
        buffer[taken++] = c;
    }
    return taken;
}

bool PortObject::TimedOutOrAborted(EventTimer timer) {
    // Time is tested first: when the timer has run out, the abort hook is not called and scTimeout
    // is the answer. A false result leaves the status word to the hook.
    if (TimerExpired(timer)) {
        Program().status = scTimeout;
        return true;
    }
    if (PollAbort()) {
        Program().status = scUserAbort;
        return true;
    }
    return false;
}

// ---- registry, exit clean-up and override ----

uint8_t FreeRegistrySlot() {
    // The answer counts from 1, and 0 means that all positions are taken. Nothing is reserved, so
    // the caller must store its record before asking again.
    PortRecord* const* positions = Program().portRegistry;
    for (int i = 0; i < kPortRegistrySize; ++i)
        if (positions[i] == nullptr) return static_cast<uint8_t>(i + 1);
    return 0;
}

void ClosePortsAtExit() {
    PortRecord** positions = Program().portRegistry;
    for (int i = 0; i < kPortRegistrySize; ++i) {
        // A reference to the registry position itself, so the closing procedure can null it in
        // place. A record without such a procedure is only dropped from the registry.
        PortRecord*& position = positions[i];
        if (position == nullptr) continue;
        if (position->closeProc != nullptr)
            position->closeProc(position);
        else
            position = nullptr;
    }
}

void NoDeviceOverride(uint8_t, uint16_t, uint8_t, uint8_t) {
    Program().status = scNoDeviceLayer;
}

void DeviceOverrideProc(uint8_t comIndex, uint16_t baseAddress, uint8_t irq, uint8_t vector) {
    DeviceOverride proc = Program().deviceOverrideProc;
    // Until a device layer installs its procedure, an override request ends in scNoDeviceLayer
    // rather than a call through null.
    if (proc == nullptr) proc = NoDeviceOverride;
    proc(comIndex, baseAddress, irq, vector);
}

}  // namespace qmx
