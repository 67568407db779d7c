/*
 * Runs a transfer as a loop of short steps: the derived protocol prepares, then its step method is
 * called until it returns srDone, with the user hook and the processor release run only after idle
 * steps. Outcomes pass through the shared status word, so the order of sending, reporting and
 * restoring decides which code the caller finds. Displays nest by statusDepth, which marks the
 * first and last one for the status hook. The rest converts header texts, holds errors to limits
 * and derives progress from the counters and the port's transmit queue.
 */
#include "protocol/protocol_object.h"

#include <array>

#include "common/dates_paths.h"
#include "platform/dos_files.h"
#include "common/status_codes.h"
#include "platform/program_state.h"
#include "platform/serial_driver.h"
#include "port/port_object.h"

namespace qmx {

namespace {

constexpr std::array<std::string_view, kProtocolKindCount> kProtocolNames = {
    "Xmodem", "XmodemCRC", "Xmodem1K", "Xmodem1KG", "Ymodem",    "YmodemG",
    "Zmodem", "Kermit",    "Ascii",    "UserProt1", "UserProt2", "UserProt3",
};

constexpr std::array<std::string_view, kCheckKindCount> kCheckKindTexts = {
    "No check ", "Checksum ", "Checksum2", "Crc16    ", "Crc32    ", "CrcKermit",
};

}  // namespace

std::string_view ProtocolName(ProtocolKind kind) {
    return kind < kProtocolKindCount ? kProtocolNames[kind] : std::string_view{};
}

std::string_view CheckKindText(CheckKind kind) {
    return kind < kCheckKindCount ? kCheckKindTexts[kind] : std::string_view{"         "};
}

// The hook fields start out with functions such as these, and the calls below test no pointer; a
// hook is switched off by installing its default, not null.
void NoStatus(ProtocolObject&, bool, bool) {}
void NoLog(ProtocolObject&, LogKind) {}
bool AcceptEveryFile(ProtocolObject&) { return true; }
void NoUserWork(ProtocolObject&) {}

// ---------------------------------------------------------------------------------------
// Octal texts

std::string OctalText(uint64_t value) {
    std::string text;
    // Each turn puts the lowest three bits in front of the digits so far: 8 gives "10", padded
    // below to "000000000010".
    for (; value != 0; value >>= 3) text.insert(text.begin(), static_cast<char>('0' + (value & 7u)));
    if (text.size() < 12) text.insert(0, 12 - text.size(), '0');
    return text;
}

// Header dates after early 2004 need 11 octal digits (2^30 s), after 2106 twelve: any
// number of digits is taken as long as the value stays below 2^63; anything larger, or any
// other character, gives 0.
uint64_t OctalValue(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && static_cast<uint8_t>(text[end - 1]) <= 0x20) --end;
    size_t begin = 0;
    // Leading zeros go before the length test, so padding does not count toward the 21 digits.
    // "000000000017" leaves "17", which is 15; a text of zeros leaves nothing and gives 0.
    while (begin < end && (static_cast<uint8_t>(text[begin]) <= 0x20 || text[begin] == '0')) {
        ++begin;
    }
    const std::string_view digits = text.substr(begin, end - begin);
    // 21 digits hold 63 bits.
    if (digits.size() > 21) return 0;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '7') return 0;
        value = (value << 3) | static_cast<uint64_t>(c - '0');
    }
    return value;
}

// ---------------------------------------------------------------------------------------
// Construction

ProtocolObject::ProtocolObject(PortObject& p, uint16_t opts) : port(p), options(opts) {
    Program().status = scOk;
    // Without an open port the rate is 0, and EstimateSeconds then answers 0.
    actualCps = static_cast<uint16_t>(port.record != nullptr ? port.record->baud / 10 : 0);
}

ProtocolObject::~ProtocolObject() {
    // The base owns nothing but an open file and its buffer; the port is the driver's.
    if (fileOpen) DosFiles().Close(workFile);
    ReleaseFileBuffer();
}

// ---------------------------------------------------------------------------------------
// The step loops

void ProtocolObject::Transmit() {
    PrepareTransmit();
    if (Program().status != scOk) return;
    StepResult r;
    do {
        r = TransmitStep();
        if (r == srIdle) {
            userHook(*this);
            if (!InputHeld()) ReleaseProcessor();
        }
    } while (r != srDone);
}

void ProtocolObject::Receive() {
    PrepareReceive();
    if (Program().status != scOk) return;
    StepResult r;
    do {
        r = ReceiveStep();
        if (r == srIdle) {
            userHook(*this);
            if (!InputHeld()) ReleaseProcessor();
        }
    } while (r != srDone);
}

int64_t ProtocolObject::EstimateSeconds(int64_t size) {
    if (size == 0) return 0;
    // Whole-number arithmetic throughout. With blocks of 1024, overhead 5, no turnaround and 11520
    // characters a second, perBlock is 1029, efficiency 99 and rate 11404, so 1000000 bytes take
    // 87 seconds.
    const uint32_t turnChars = static_cast<uint32_t>(turnaroundDelay) * actualCps / 1000u;
    const uint32_t perBlock = static_cast<uint32_t>(blockLength) + blockOverhead + turnChars;
    if (perBlock == 0) return 0;
    const uint32_t efficiency = static_cast<uint32_t>(blockLength) * 100u / perBlock;
    const int32_t rate = static_cast<int32_t>(actualCps * efficiency / 100u);
    return rate > 0 ? size / rate : 0;
}

// ---------------------------------------------------------------------------------------
// Operations the base leaves to the protocols

void ProtocolObject::NotProvidedHere() { Program().status = scProgrammingError; }

// These base forms store the code directly in the status word, so the port's error hook does not
// run for them.
void ProtocolObject::UpdateBlockCheck(uint8_t) { NotProvidedHere(); }
void ProtocolObject::SendBlockCheck() { NotProvidedHere(); }
bool ProtocolObject::ReceiveBlockCheck() {
    NotProvidedHere();
    return false;
}
void ProtocolObject::SendCancel() { NotProvidedHere(); }
uint8_t ProtocolObject::FirstBlockNumber() {
    NotProvidedHere();
    return 0;
}
char ProtocolObject::HandshakeChar() {
    NotProvidedHere();
    return 0;
}
bool ProtocolObject::ProcessHandshake() {
    NotProvidedHere();
    return false;
}
bool ProtocolObject::ProcessBlockReply() {
    NotProvidedHere();
    return false;
}
void ProtocolObject::TransmitBlock(const uint8_t*, uint16_t, char) { NotProvidedHere(); }
void ProtocolObject::SendEot(bool) { NotProvidedHere(); }
void ProtocolObject::SendReply(char) { NotProvidedHere(); }
void ProtocolObject::CheckReceivedBlock(uint8_t*, uint16_t&, char&) { NotProvidedHere(); }

bool ProtocolObject::NextFile(std::string& name) { return nextFileHook(*this, name); }

// ---------------------------------------------------------------------------------------
// Cancel and status

void ProtocolObject::Cancel() {
    // Taken first because the report below overwrites the status word. EndStatus runs before the
    // old code is put back, so the last display comes after the cancel report; a user abort is not
    // put back.
    const uint16_t remembered = Program().status;
    SendCancel();
    port.ReportError(scCancelRequested);
    EndStatus();
    if (remembered != scUserAbort) Program().status = remembered;
}

bool ProtocolObject::CheckUserAbort() {
    if (!port.AbortRequested()) return false;
    // Must be set before Cancel, which compares the remembered status with this code.
    Program().status = scUserAbort;
    Cancel();
    return true;
}

void ProtocolObject::ShowStatus(bool starting, bool ending) {
    const KeepStatus keep;
    if (Program().status == scHeaderPending) Program().status = scOk;
    statusHook(*this, starting, ending);
}

void ProtocolObject::BeginStatus() {
    // The depth is tested before it grows here and after it shrinks in EndStatus. Two nested pairs
    // thus show starting only on the first call and ending only on the last.
    ShowStatus(statusDepth == 0, false);
    ++statusDepth;
}

void ProtocolObject::EndStatus() {
    // An unmatched call shows nothing and keeps the 8-bit depth from wrapping to 255.
    if (statusDepth == 0) return;
    --statusDepth;
    ShowStatus(false, statusDepth == 0);
}

void ProtocolObject::EndStatusOfFinishedFile() {
    if (Program().status != scOk) {
        EndStatus();
        return;
    }
    Program().status = scEndOfFile;
    EndStatus();
    Program().status = scOk;
}

void ProtocolObject::ResetStatus() {
    // Inside an open display the size is kept, so a reset of the counters there does not lose it.
    if (statusDepth == 0) fileSize = 0;
    bytesTransferred = 0;
    elapsedTicks = 0;
    blockErrors = 0;
    blockNumber = 0;
    totalErrors = 0;
}

void ProtocolObject::CheckStatusTimer() {
    if (!forceStatus && !TimerExpired(statusTimer)) return;
    forceStatus = false;
    StartTimer(statusTimer, statusInterval);
    ShowStatus(false, false);
}

void ProtocolObject::BeginTransmitting() {
    fileListIndex = 1;
    findFirstPending = true;
    // While this flag is set and an error hook is installed, ReportPortError reduces the status to
    // its base code, so steps can compare plain codes.
    if (port.record != nullptr) port.record->protocolActive = true;
    Program().status = scOk;
}

void ProtocolObject::BeginReceiving() {
    if (port.record != nullptr) port.record->protocolActive = true;
    Program().status = scOk;
}

// ---------------------------------------------------------------------------------------
// Configuration

void ProtocolObject::SetHandshake(uint16_t wait, uint8_t retries) {
    if (wait != 0) handshakeWait = wait;
    if (retries != 0) handshakeRetryLimit = retries;
}

// ---------------------------------------------------------------------------------------
// Queries

std::string ProtocolObject::GetFileNameOnly() const { return JustFilename(fileName); }

int64_t ProtocolObject::GetBytesTransferred() const {
    const uint16_t waiting = port.OutputCount();
    // Less than one block waiting counts as already sent. Otherwise, with blocks of 1024, overhead
    // 5 and 2058 bytes waiting, two blocks carry 10 framing bytes, so 2048 bytes are taken off
    // bytesTransferred.
    if (waiting < blockLength || blockLength == 0) return bytesTransferred;
    // Bytes still in the transmit buffer have not left yet, but the framing of the blocks
    // among them is not data.
    const int64_t n = waiting;
    const int64_t framing = (n / blockLength) * static_cast<int64_t>(blockOverhead);
    const int64_t result = bytesTransferred - (n - framing);
    return result > 0 ? result : 0;
}

int64_t ProtocolObject::GetBytesRemaining() const {
    const int64_t remaining = fileSize - GetBytesTransferred();
    return remaining > 0 ? remaining : 0;
}

uint16_t ProtocolObject::GetBlocksTransferred() const {
    if (blockLength == 0) return 0;
    return static_cast<uint16_t>(GetBytesTransferred() / blockLength);
}

void ProtocolObject::GiveUpOnErrors() {
    // The cancel goes out before the report, so that a status left by sending it does not replace
    // scTooManyErrors.
    SendCancel();
    port.ReportError(scTooManyErrors);
}

bool ProtocolObject::CountErrorOrGiveUp(uint16_t limit) {
    CountError();
    // The limit itself is still allowed: with a limit of 10, the eleventh error gives up.
    if (blockErrors <= limit) return false;
    GiveUpOnErrors();
    return true;
}

bool ProtocolObject::CountOrGiveUp(uint16_t& count, uint16_t limit) {
    if (++count <= limit) return false;
    GiveUpOnErrors();
    return true;
}

// The serial driver's idle wait serves every port at once; the port is named for the day a
// device layer waits on one line only.
void ReleaseProcessor() { IdleWait(); }

}  // namespace qmx
