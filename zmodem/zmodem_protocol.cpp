#include "zmodem/zmodem_protocol.h"

#include <cstring>
#include <new>

#include "common/dates_paths.h"
#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/port_object.h"

namespace qmx {

const char* ZmodemStateName(uint8_t state) {
    if (const char* name = NameIn(kZmodemTransmitRows, tzStart, state)) return name;
    if (const char* name = NameIn(kZmodemReceiveRows, rzStart, state)) return name;
    return "?";
}

ZmodemProtocol::ZmodemProtocol(PortObject& p, uint16_t opts) : ProtocolObject(p, opts) {}

ZmodemProtocol* ZmodemProtocol::Init(PortObject& port) {
    // The XMODEM and YMODEM constructors pass no option bits; neither does this one.
    return InitCustom(port, 0);
}

// The caller owns the object returned. Every failure deletes the partly built object, so null
// leaves nothing to release.
ZmodemProtocol* ZmodemProtocol::InitCustom(PortObject& port, uint16_t options) {
    ZmodemProtocol* z = new (std::nothrow) ZmodemProtocol(port, options);
    if (z == nullptr) {
        port.ReportError(scInsufficientMemory);
        return nullptr;
    }
    const bool big = (options & opZmodem8K) != 0;
    // The data buffer always holds the largest subpacket a sender may use, since senders send
    // 8 KiB subpackets whatever the receiver says; the 8K option only decides what we send.
    z->dataBufferSize = kBigBlockLength;
    // Escaping can double every byte, so the worst case is 2 x 1024 = 2048 bytes, or 2 x 8192 =
    // 16384 with the 8K option; both fit 16 bits.
    z->escapeBufferSize = static_cast<uint16_t>(2 * (big ? kBigBlockLength : kBlockLength));
    // A port with no record or without buffering skips this test. Otherwise its transmit buffer
    // needs at least 2078 bytes, or 16414 with the 8K option.
    if (port.record != nullptr && port.record->buffered &&
        port.record->txBufferSize < z->escapeBufferSize + 30) {
        delete z;
        Program().status = kReportedClass + scPortBufferTooSmall;
        return nullptr;
    }
    // The escape buffer has room behind the escaped block for the frame end and its check,
    // so that a whole subpacket is handed to the port in one write.
    if (!GetMemChecked(z->dataBuffer, z->dataBufferSize) ||
        !GetMemChecked(z->escapeBuffer, z->escapeBufferSize + kTrailerRoom) ||
        !GetMemChecked(z->inBuffer, kInputBufferSize)) {
        delete z;
        port.ReportError(scInsufficientMemory);
        return nullptr;
    }
    // The reader is given the input buffer's address, so this has to follow the allocation.
    z->reader.Attach(z, FillInput, ReportRead, z->inBuffer);
    z->ResetZmodemDefaults();
    Program().status = 0;
    return z;
}

// The trailer room is added again to match the size allocated, 2048 + 16 = 2064 without the 8K
// option.
ZmodemProtocol::~ZmodemProtocol() {
    FreeMemChecked(dataBuffer, dataBufferSize);
    FreeMemChecked(escapeBuffer, escapeBufferSize + kTrailerRoom);
    FreeMemChecked(inBuffer, kInputBufferSize);
}

void ZmodemProtocol::ResetZmodemDefaults() {
    protocolKind = pkZmodem;
    fileOffset = 0;
    remotePosition = 0;
    checkKind = ckCrc32;
    crc32Active = true;
    peerAcceptsCrc32 = true;
    fileDateTime = 0;
    recoverFiles = false;
    bigSubpackets = false;
    blockLength = kBlockLength;
    std::memset(attention, 0, sizeof attention);
    managementOption = ZMNEW;
    overrideManagement = false;
    fileOpen = false;
    blockOverhead = 20;
    turnaroundDelay = 0;
    handshakeWait = 1092;
    growingBlocks = false;
    cleanRunBytes = 0;
    reader.escapePending = false;
    reader.hexPending = false;
    finishWait = 364;
    finishRetryLimit = 3;
}

// Only the low three bits of the rule are kept, so 9 becomes 1. ZMNEWL with skipIfAbsent gives
// 81h.
void ZmodemProtocol::SetFileMgmtOptions(bool overrideRule, bool skipIfAbsent, uint8_t rule) {
    overrideManagement = overrideRule;
    managementOption = static_cast<uint8_t>((skipIfAbsent ? ZMSKNOLOC : 0) | (rule & 7));
}

void ZmodemProtocol::SetBigSubpackets(bool on) {
    // Without the option the escape buffer holds 2048 bytes plus the trailer room, which an
    // 8192-byte block would overrun, so the request is ignored.
    if ((options & opZmodem8K) == 0) return;
    bigSubpackets = on;
    blockLength = on ? kBigBlockLength : kBlockLength;
}

// The hook runs before the change, so it still finds the old state in the object; setting the same
// state again is not traced.
void ZmodemProtocol::SetState(uint8_t state) {
    if (state != zState && stateTrace != nullptr) stateTrace(*this, "zmodem", zState, state);
    zState = state;
}

bool ZmodemProtocol::ErrorLimitReached() {
    if (!CountErrorOrGiveUp(kZmodemErrorLimit)) return false;
    SetState(rzError);
    return true;
}

}  // namespace qmx
