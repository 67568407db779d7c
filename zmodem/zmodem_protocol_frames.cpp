// The frame operations of ZmodemProtocol: input, block checks, cancel, sending, and the
// readers' outcomes as the machines take them.
#include "common/block_checks.h"
#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/port_object.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The check register and its kind as the readers left them, put back when a send that
// computes its own check in them is through: a header may be half read when this side
// sends, and its check must go on from where it stood.
class ReaderCheckKept {
public:
    ReaderCheckKept(uint32_t& check, bool& crc32)
        : check_(check), crc32_(crc32), savedCheck_(check), savedCrc32_(crc32) {}
    ~ReaderCheckKept() {
        check_ = savedCheck_;
        crc32_ = savedCrc32_;
    }
    ReaderCheckKept(const ReaderCheckKept&) = delete;
    ReaderCheckKept& operator=(const ReaderCheckKept&) = delete;

private:
    uint32_t& check_;
    bool& crc32_;
    const uint32_t savedCheck_;
    const bool savedCrc32_;
};

}  // namespace

// ---- Input -----------------------------------------------------------------------------

uint16_t ZmodemProtocol::FillInput(void* owner, uint8_t* buffer, uint16_t room) {
    ZmodemProtocol& z = *static_cast<ZmodemProtocol*>(owner);
    // One block read of whatever has arrived; its shortfall report says only that input
    // ran dry, which is what the readers find out for themselves.
    const KeepStatus keep;
    uint16_t got = 0;
    z.port.ReadBytesUpTo(buffer, room, got, CharSet{});
    return got;
}

void ZmodemProtocol::ReportRead(void* owner, uint16_t code) {
    static_cast<ZmodemProtocol*>(owner)->port.ReportError(code);
}

uint8_t ZmodemProtocol::TakeChar() {
    Status() = 0;  // as the port's ReadChar leaves it after delivering a character
    return reader.TakeChar();
}

void ZmodemProtocol::DropInput() {
    reader.DropInput();
    port.PurgeInput();
}

// ---- Block checks ----------------------------------------------------------------------------

void ZmodemProtocol::UpdateBlockCheck(uint8_t b) { ZmodemCheckStep(blockCheck, crc32Active, b); }

void ZmodemProtocol::SendBlockCheck() {
    if (crc32Active) {
        blockCheck = ~blockCheck;
        for (int i = 0; i < 4; ++i) PutZdleChar(static_cast<uint8_t>(blockCheck >> (8 * i)));
    } else {
        UpdateBlockCheck(0);
        UpdateBlockCheck(0);
        PutZdleChar(static_cast<uint8_t>(blockCheck >> 8));
        PutZdleChar(static_cast<uint8_t>(blockCheck));
    }
}

bool ZmodemProtocol::ReceiveBlockCheck() { return ZmodemCheckGood(blockCheck, crc32Active); }

// ---- Cancel ----------------------------------------------------------------------------------

void ZmodemProtocol::SendCancel() {
    const uint16_t n = port.OutputCount();
    if (n > blockLength) {
        // Count only data that left the port.
        bytesTransferred -= n - (n / blockLength) * blockOverhead;
    }
    port.PurgeOutput();
    port.WriteString("\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b");
    cancelSent = true;
    Status() = scCancelRequested;
}

void ZmodemProtocol::Cancel() {
    SendCancel();
    port.ReportError(scCancelRequested);
}

// ---- Sending -----------------------------------------------------------------------------

void ZmodemProtocol::PutRaw(uint8_t c) { port.WriteChar(c); }

uint8_t* ZmodemProtocol::EscapeChar(uint8_t c, uint8_t* out) {
    return ZdleEscapeByte(c, lastSent, out, escapeSet);
}

void ZmodemProtocol::PutZdleChar(uint8_t c) {
    uint8_t escaped[2];
    const uint8_t* end = EscapeChar(c, escaped);
    for (const uint8_t* p = escaped; p < end; ++p) port.WriteChar(*p);
}

void ZmodemProtocol::PutHexByte(uint8_t b) {
    port.WriteChar(static_cast<uint8_t>(kHexDigits[b >> 4]));
    port.WriteChar(static_cast<uint8_t>(kHexDigits[b & 0x0F]));
}

void ZmodemProtocol::SendHexHeader(uint8_t type) {
    const ReaderCheckKept kept(blockCheck, crc32Active);
    crc32Active = false;
    blockCheck = 0;
    port.WriteString("**\x18" "B");
    PutHexByte(type);
    UpdateBlockCheck(type);
    for (uint8_t b : txHeader) {
        PutHexByte(b);
        UpdateBlockCheck(b);
    }
    UpdateBlockCheck(0);
    UpdateBlockCheck(0);
    PutHexByte(static_cast<uint8_t>(blockCheck >> 8));
    PutHexByte(static_cast<uint8_t>(blockCheck));
    PutRaw(0x0D);
    PutRaw(0x8A);
    if (type != ZACK && type != ZFIN) PutRaw(kXon);
    lastHeaderType = type;
}

void ZmodemProtocol::SendBinaryHeader(uint8_t type) {
    const ReaderCheckKept kept(blockCheck, crc32Active);
    crc32Active = peerAcceptsCrc32;
    PutRaw(ZPAD);
    PutRaw(ZDLE);
    if (crc32Active) {
        PutRaw(ZBIN32);
        blockCheck = 0xFFFFFFFFu;
    } else {
        PutRaw(ZBIN);
        blockCheck = 0;
    }
    PutZdleChar(type);
    UpdateBlockCheck(type);
    for (uint8_t b : txHeader) {
        PutZdleChar(b);
        UpdateBlockCheck(b);
    }
    SendBlockCheck();
    lastHeaderType = type;
}

void ZmodemProtocol::EscapeBlock(const uint8_t* data, uint16_t count) {
    const ReaderCheckKept kept(blockCheck, crc32Active);
    crc32Active = peerAcceptsCrc32;
    blockCheck = crc32Active ? 0xFFFFFFFFu : 0;
    escapedLength = static_cast<uint16_t>(
        ZdleEscapeBlock(data, count, escapeBuffer, lastSent, blockCheck, crc32Active, escapeSet));
    escapedCheck = blockCheck;
    escapedCrc32 = crc32Active;
}

void ZmodemProtocol::SendDataSubpacket() {
    // The frame end and the check go out behind the escaped data in the same write: the
    // same bytes the single-character puts would give, in one hand-over to the port.
    uint8_t* out = escapeBuffer + escapedLength;
    const ReaderCheckKept kept(blockCheck, crc32Active);
    blockCheck = escapedCheck;
    crc32Active = escapedCrc32;
    UpdateBlockCheck(frameEnd);
    *out++ = ZDLE;
    *out++ = frameEnd;
    if (crc32Active) {
        blockCheck = ~blockCheck;
        for (int i = 0; i < 4; ++i) out = EscapeChar(static_cast<uint8_t>(blockCheck >> (8 * i)), out);
    } else {
        UpdateBlockCheck(0);
        UpdateBlockCheck(0);
        out = EscapeChar(static_cast<uint8_t>(blockCheck >> 8), out);
        out = EscapeChar(static_cast<uint8_t>(blockCheck), out);
    }
    if (frameEnd == ZCRCW) *out++ = kXon;
    uint16_t written = 0;
    subpacketBytes = static_cast<uint16_t>(out - escapeBuffer);
    port.WriteBytesUnbuffered(escapeBuffer, subpacketBytes, written);
    fileOffset += dataCount;
    bytesTransferred += dataCount;
    forceStatus = true;
}

void ZmodemProtocol::SendAttention() {
    for (size_t i = 0; i < sizeof attention && attention[i] != 0; ++i) {
        const uint8_t c = attention[i];
        if (c == 0xDD) {
            port.SendLineBreak();
        } else if (c == 0xDE) {
            // A pause of a second, which the user's Esc and a lost carrier still end: a
            // string of pauses would otherwise hold the program half a minute each time.
            EventTimer pause;
            StartTimer(pause, SecondsToTicks(1));
            while (!TimerExpired(pause)) {
                if (port.AbortRequested()) {
                    attentionAborted = true;
                    return;
                }
                DelayMs(10);
            }
        } else {
            port.WriteChar(c);
            if (Status() != 0) return;
        }
    }
}

bool ZmodemProtocol::AttentionAborted() {
    if (!attentionAborted) return false;
    attentionAborted = false;
    Status() = scUserAbort;
    Cancel();
    return true;
}

// ---- Header positions --------------------------------------------------------------------

void ZmodemProtocol::SetTxPosition(int64_t position) {
    const uint32_t v = static_cast<uint32_t>(position);
    for (int i = 0; i < 4; ++i) txHeader[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t ZmodemProtocol::RxPosition() const {
    const uint8_t* h = reader.rxHeader;
    return static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
           (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
}

}  // namespace qmx
