#include "zmodem/zmodem_frames.h"

#include <algorithm>
#include <cstring>

#include "common/block_checks.h"

namespace qmx {

uint16_t ZmodemCrc16Step(uint8_t b, uint16_t crc) { return UpdateCrc16(b, crc); }

uint32_t ZmodemCrc32Step(uint8_t b, uint32_t crc) { return UpdateCrc32(b, crc); }

namespace {

// Sixteen bytes as one vector (the compiler's vector extension: SSE2, NEON, or plain code).
using Lanes = uint8_t __attribute__((vector_size(16)));

// The bytes of data[0..16) the escaping layer may change (the always-escaped ones and both
// CRs, and with a receiver's request every control character), as 80h in their byte of lo
// (bytes 0-7) and hi (bytes 8-15); false when there are none.
template <ZdleEscapeSet kSet>
inline bool EscapeCandidates(const uint8_t* data, uint64_t& lo, uint64_t& hi) {
    Lanes v;
    std::memcpy(&v, data, sizeof v);
    const Lanes low7 = v & 0x7F;
    auto marks = (low7 == 0x10) | (low7 == 0x11) | (low7 == 0x13) | (low7 == 0x0D) | (v == ZDLE);
    if constexpr (kSet == zsControls) marks |= (v & 0x60) == 0;
    std::memcpy(&lo, &marks, 8);
    std::memcpy(&hi, reinterpret_cast<const uint8_t*>(&marks) + 8, 8);
    lo &= 0x8080808080808080ULL;
    hi &= 0x8080808080808080ULL;
    return (lo | hi) != 0;
}

// Copies n bytes (n < 16 unless kWide) from `from` to `out`; with kWide it copies sixteen,
// which the caller has room for at both ends, and the bytes beyond n are written over later.
template <bool kWide>
inline void CopyRun(uint8_t* out, const uint8_t* from, size_t n) {
    if (kWide) {
        std::memcpy(out, from, 16);
    } else {
        std::memcpy(out, from, n);
    }
}

// Writes data[from..) up to the marked bytes of `marks` (a mark per byte from `base`), each
// marked byte through the escape rule; returns where the plain run after the last one starts.
template <bool kWide, ZdleEscapeSet kSet>
inline size_t EscapeMarked(const uint8_t* data, size_t from, size_t base, uint64_t marks,
                           uint8_t*& out, uint8_t& last) {
    while (marks != 0) {
        const size_t at = base + static_cast<size_t>(__builtin_ctzll(marks)) / 8;
        marks &= marks - 1;
        if (at > from) {
            CopyRun<kWide>(out, data + from, at - from);
            out += at - from;
            last = data[at - 1];
        }
        out = ZdleEscapeByte(data[at], last, out, kSet);
        from = at + 1;
    }
    return from;
}

// One group of sixteen bytes.
template <bool kWide, ZdleEscapeSet kSet>
inline void EscapeGroup(const uint8_t* d, uint8_t*& out, uint8_t& last) {
    uint64_t lo = 0;
    uint64_t hi = 0;
    size_t from = 0;
    if (EscapeCandidates<kSet>(d, lo, hi)) {
        from = EscapeMarked<kWide, kSet>(d, 0, 0, lo, out, last);
        from = EscapeMarked<kWide, kSet>(d, from, 8, hi, out, last);
    }
    if (from < 16) {
        CopyRun<kWide>(out, d + from, 16 - from);
        out += 16 - from;
        last = d[15];
    }
}

// The escaping, sixteen bytes at a time: a run without a byte to escape is copied as it is,
// and in one that has some, the plain stretches between them are. The groups that have
// sixteen more bytes behind them copy their runs sixteen bytes at a time (the output has room
// for twice the block); the last group copies them exactly.
template <ZdleEscapeSet kSet>
uint8_t* EscapeRuns(const uint8_t* data, size_t count, uint8_t* out, uint8_t& last) {
    size_t i = 0;
    for (; i + 32 <= count; i += 16) EscapeGroup<true, kSet>(data + i, out, last);
    for (; i + 16 <= count; i += 16) EscapeGroup<false, kSet>(data + i, out, last);
    for (; i < count; ++i) out = ZdleEscapeByte(data[i], last, out, kSet);
    return out;
}

}  // namespace

size_t ZdleEscapeBlock(const uint8_t* data, size_t count, uint8_t* out, uint8_t& lastSent,
                       uint32_t& check, bool crc32, ZdleEscapeSet set) {
    uint8_t* const start = out;
    uint8_t last = lastSent;
    // The check over the whole block first, eight bytes a step; then the escaping.
    if (crc32) {
        check = UpdateCrc32(data, count, check);
    } else {
        check = UpdateCrc16(data, count, static_cast<uint16_t>(check));
    }
    switch (set) {
        case zsUsual: out = EscapeRuns<zsUsual>(data, count, out, last); break;
        case zsControls: out = EscapeRuns<zsControls>(data, count, out, last); break;
    }
    lastSent = last;
    return static_cast<size_t>(out - start);
}

}  // namespace qmx

// ---------------------------------------------------------------------------------------
// The frame operations of ZmodemProtocol.

#include "common/status_codes.h"
#include "platform/program_state.h"
#include "port/event_timer.h"
#include "port/port_object.h"
#include "zmodem/zmodem_protocol.h"

namespace qmx {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one received hex digit; anything but a lowercase digit counts as 0.
uint8_t HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

}  // namespace

// ---- Input -----------------------------------------------------------------------------

bool ZmodemProtocol::InputWaiting() {
    if (inHead < inTail) return true;
    // One block read of whatever has arrived; its shortfall report says only that input
    // ran dry, which is what the readers find out for themselves.
    const uint16_t saved = Status();
    uint16_t got = 0;
    port.ReadBytesFast(inBuffer, kInputBufferSize, got, CharSet{});
    Status() = saved;
    inHead = 0;
    inTail = got;
    return got > 0;
}

bool ZmodemProtocol::StateReadsInput(uint8_t state) {
    switch (state) {
        case tzWaitInit:
        case tzWaitFileReply:
        case tzSendBlock:
        case tzWaitAck:
        case tzWaitEofReply:
        case tzWaitFin:
        case rzWaitHeader:
        case rzCollectFileInfo:
        case rzCollectAttention:
        case rzWaitData:
        case rzCollectData:
        case rzWaitAfterFrame:
        case rzWaitOO:
            return true;
        default:
            return false;
    }
}

uint8_t ZmodemProtocol::TakeChar() {
    Status() = 0;  // as the port's ReadChar leaves it after delivering a character
    return inBuffer[inHead++];
}

void ZmodemProtocol::DropInput() {
    inHead = inTail = 0;
    port.PurgeInput();
}

// ---- Block checks (operations 8, 9, 10) -------------------------------------------------------

void ZmodemProtocol::UpdateBlockCheck(uint8_t b) {
    if (crc32Active) {
        blockCheck = UpdateCrc32(b, blockCheck);
    } else {
        blockCheck = UpdateCrc16(b, static_cast<uint16_t>(blockCheck));
    }
}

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

bool ZmodemProtocol::ReceiveBlockCheck() {
    if (crc32Active) return blockCheck == kCrc32Residue;
    UpdateBlockCheck(0);
    UpdateBlockCheck(0);
    return blockCheck == 0;
}

// ---- Cancel (operations 11, 27) ---------------------------------------------------------------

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
    const bool saved32 = crc32Active;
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
    crc32Active = saved32;
}

void ZmodemProtocol::SendBinaryHeader(uint8_t type) {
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
    crc32Active = peerAcceptsCrc32;
    blockCheck = crc32Active ? 0xFFFFFFFFu : 0;
    escapedLength = static_cast<uint16_t>(
        ZdleEscapeBlock(data, count, escapeBuffer, lastSent, blockCheck, crc32Active, escapeSet));
}

void ZmodemProtocol::SendDataSubpacket() {
    // The frame end and the check go out behind the escaped data in the same write: the
    // same bytes the single-character puts would give, in one hand-over to the port.
    uint8_t* out = escapeBuffer + escapedLength;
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
    port.WriteBytesFast(escapeBuffer, static_cast<uint16_t>(out - escapeBuffer), written);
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

// ---- Character readers -------------------------------------------------------------------

void ZmodemProtocol::GetStrippedChar(uint8_t& c) {
    do {
        if (InputWaiting()) {
            c = TakeChar();
        } else {
            Status() = scNoCharacters;
        }
    } while ((c == kXon || c == kXoff) && Status() == 0);
    // Only flow-control characters were waiting: there is no character yet, and the next
    // call goes on from here as if they had never come.
    if (Status() == scNoCharacters) return;
    c &= 0x7F;
    if (c == kCan) {
        if (++canCount >= 5) port.ReportError(scCancelRequested);
    } else {
        canCount = 0;
    }
}

void ZmodemProtocol::GetZdleChar(uint8_t& c) {
    if (!escapePending) {
        c = TakeChar();
        if (c != ZDLE) {
            canCount = 0;
            return;
        }
        if (++canCount > 5) {
            port.ReportError(scCancelRequested);
            return;
        }
    }
    if (!InputWaiting()) {
        escapePending = true;
        return;
    }
    escapePending = false;
    c = TakeChar();
    if (c == kCan) {
        if (++canCount >= 5) port.ReportError(scCancelRequested);
        return;
    }
    canCount = 0;
    switch (c) {
        case ZCRCE: Status() = scGotCrcE; break;
        case ZCRCG: Status() = scGotCrcG; break;
        case ZCRCQ: Status() = scGotCrcQ; break;
        case ZCRCW: Status() = scGotCrcW; break;
        case ZRUB0: c = 0x7F; break;
        case ZRUB1: c = 0xFF; break;
        default: c = static_cast<uint8_t>(c ^ 0x40); break;
    }
}

void ZmodemProtocol::GetHexByte(uint8_t& b) {
    auto digit = [this]() -> uint8_t {
        const uint8_t c = TakeChar();
        if (c == kCan) {
            if (++canCount >= 5) {
                port.ReportError(scCancelRequested);
            }
            return 0;
        }
        canCount = 0;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) badHexDigit = true;
        return HexDigitValue(c);
    };
    if (!hexPending) hexHigh = static_cast<uint8_t>(digit() << 4);
    if (InputWaiting()) {
        hexPending = false;
        const uint16_t firstStatus = Status();
        b = static_cast<uint8_t>(hexHigh + digit());
        // A cancel seen on the first digit must survive the read of the second.
        if (firstStatus == scCancelRequested && Status() == 0) Status() = scCancelRequested;
    } else {
        hexPending = true;
    }
}

// ---- Header reader -----------------------------------------------------------------------

bool ZmodemProtocol::ReadHexHeaderByte() {
    if (!InputWaiting()) return false;
    uint8_t b = 0;
    GetHexByte(b);
    if (hexPending || Status() == scCancelRequested) return false;
    if (hexIndex == 0) {
        blockCheck = 0;
        crc32Active = false;
    }
    UpdateBlockCheck(b);
    bool complete = false;
    if (hexIndex == 0) {
        rxType = b;
    } else if (hexIndex <= 4) {
        rxHeader[hexIndex - 1] = b;
    } else if (hexIndex == 6) {
        // A character that is no hex digit fails the header even when the check agrees:
        // a header that lost its leading "0" reads, shifted by a digit and ended by the CR,
        // as another header with a correct check (ZRINIT would become ZCAN).
        if (ReceiveBlockCheck() && !badHexDigit) {
            complete = true;
            hexTrailer = htAfterDigits;
        } else {
            port.ReportError(kReportedClass + scBadCheck);
            ++totalErrors;
            headerState = hsSeekPad;
        }
    }
    ++hexIndex;
    return complete;
}

bool ZmodemProtocol::ReadBinaryHeaderByte(bool use32) {
    if (!InputWaiting()) return false;
    uint8_t c = 0;
    GetZdleChar(c);
    if (escapePending || Status() == scCancelRequested) return false;
    if (binIndex == 0) {
        crc32Active = use32;
        blockCheck = use32 ? 0xFFFFFFFFu : 0;
    }
    UpdateBlockCheck(c);
    bool complete = false;
    if (binIndex == 0) {
        rxType = c;
    } else if (binIndex <= 4) {
        rxHeader[binIndex - 1] = c;
    } else if (binIndex == (use32 ? 8 : 6)) {
        if (ReceiveBlockCheck()) {
            complete = true;
        } else {
            port.ReportError(kReportedClass + scBadCheck);
            ++totalErrors;
            headerState = hsSeekPad;
        }
    }
    ++binIndex;
    return complete;
}

void ZmodemProtocol::ReadHeader() {
    Status() = scHeaderPending;
    uint8_t c = 0;
    // One input block's worth a call at most: a peer that never stops sending would keep
    // the loop here, and the wait's time-out unlooked at, for ever.
    uint16_t budget = kInputBufferSize;
    while (budget-- > 0 && InputWaiting()) {
        if (headerState <= hsFormat) {
            GetStrippedChar(c);
            if (Status() == scCancelRequested) return;
            if (Status() == scNoCharacters) break;
        }
        Status() = scHeaderPending;
        switch (headerState) {
            case hsSeekPad:
                if (c == ZPAD) headerState = hsSeekZdle;
                break;
            case hsSeekZdle:
                if (c == ZDLE) {
                    headerState = hsFormat;
                } else if (c != ZPAD) {
                    headerState = hsSeekPad;
                }
                break;
            case hsFormat:
                if (c == ZBIN || c == ZBIN32) {
                    const bool use32 = c == ZBIN32;
                    headerState = use32 ? hsBin32 : hsBin16;
                    binIndex = 0;
                    escapePending = false;
                    hexTrailer = htNone;
                    if (ReadBinaryHeaderByte(use32)) headerState = hsDone;
                } else if (c == ZHEX) {
                    headerState = hsHex;
                    hexIndex = 0;
                    hexPending = false;
                    badHexDigit = false;
                    hexTrailer = htNone;
                    if (ReadHexHeaderByte()) headerState = hsDone;
                } else {
                    headerState = hsSeekPad;
                }
                break;
            case hsBin16:
            case hsBin32:
                if (ReadBinaryHeaderByte(headerState == hsBin32)) headerState = hsDone;
                break;
            case hsHex:
                if (ReadHexHeaderByte()) headerState = hsDone;
                break;
            default:
                break;
        }
        if (headerState == hsDone) break;
        const uint16_t s = Status();
        if (s != 0 && s != scHeaderPending) return;
    }
    if (headerState != hsDone) {
        Status() = scHeaderPending;
        return;
    }
    Status() = scHeaderComplete;
    if (lastHeaderType == ZACK || lastHeaderType == ZRPOS || lastHeaderType == ZDATA ||
        lastHeaderType == ZEOF) {
        remotePosition = RxPosition();
    }
    lastHeaderType = rxType;
}

// ---- Data subpacket reader ---------------------------------------------------------------

// Senders put a subpacket behind a hex header too (ZSINIT, ZFILE), and the header's last
// bytes come in every form: CR then LF or 8Ah, then an XON or not, or nothing at all. None
// of them is data; taken as data they fail the subpacket's check every time.
void ZmodemProtocol::SkipHexTrailer() {
    while (hexTrailer != htNone && InputWaiting()) {
        const uint8_t c = inBuffer[inHead];
        if (hexTrailer == htAfterDigits && (c & 0x7F) == 0x0D) {
            hexTrailer = htAfterCr;
        } else if (hexTrailer == htAfterCr && (c & 0x7F) == 0x0A) {
            hexTrailer = htAfterLf;
        } else if (hexTrailer == htAfterLf && c == kXon) {
            hexTrailer = htNone;
        } else {
            hexTrailer = htNone;
            return;
        }
        ++inHead;
    }
}

bool ZmodemProtocol::ReadDataSubpacket(uint8_t* buffer) {
    if (hexTrailer != htNone && dataCount == 0 && !frameEndSeen && !escapePending) {
        SkipHexTrailer();
        if (hexTrailer != htNone) return false;
    }
    while (InputWaiting()) {
        if (dataCount == 0 && !frameEndSeen) blockCheck = crc32Active ? 0xFFFFFFFFu : 0;
        if (!escapePending && !frameEndSeen) {
            // The plain runs up to each ZDLE, and the escapes that stand for a data byte,
            // decoded as the per-character reader decodes them, without a call per
            // character; the check runs over what was decoded, in one piece. A frame end, a
            // CAN after ZDLE, a ZDLE at the end of what waits, or one met while ZDLEs or CANs
            // are being counted is left to the per-character reader.
            const uint8_t* p = inBuffer + inHead;
            const uint8_t* const end = inBuffer + inTail;
            uint8_t* out = buffer + dataCount;
            uint8_t* const outStart = out;
            uint8_t* const outEnd = buffer + kBigBlockLength;
            const uint8_t* const runStart = p;
            while (out < outEnd) {
                size_t n = std::min(static_cast<size_t>(end - p), static_cast<size_t>(outEnd - out));
                const void* z = std::memchr(p, ZDLE, n);
                if (z == nullptr) {
                    std::memcpy(out, p, n);
                    p += n;
                    out += n;
                    break;
                }
                n = static_cast<size_t>(static_cast<const uint8_t*>(z) - p);
                std::memcpy(out, p, n);
                p += n;
                out += n;
                if (out == outEnd || end - p < 2 || (p == runStart && canCount != 0)) break;
                const uint8_t e = p[1];
                uint8_t c;
                if (e == ZRUB0) {
                    c = 0x7F;
                } else if (e == ZRUB1) {
                    c = 0xFF;
                } else if (e == kCan || (e >= ZCRCE && e <= ZCRCW)) {
                    break;
                } else {
                    c = static_cast<uint8_t>(e ^ 0x40);
                }
                *out++ = c;
                p += 2;
            }
            const size_t decoded = static_cast<size_t>(out - outStart);
            if (crc32Active) {
                blockCheck = UpdateCrc32(outStart, decoded, blockCheck);
            } else {
                blockCheck = UpdateCrc16(outStart, decoded, static_cast<uint16_t>(blockCheck));
            }
            if (p != runStart) {
                inHead = static_cast<uint16_t>(inHead + (p - runStart));
                dataCount = static_cast<uint16_t>(dataCount + decoded);
                canCount = 0;
                Status() = 0;
                if (inHead == inTail) continue;
            }
        }
        uint8_t c = 0;
        GetZdleChar(c);
        if (escapePending) return false;
        if (Status() == scCancelRequested) return false;
        UpdateBlockCheck(c);
        const uint16_t s = Status();
        if (!frameEndSeen) {
            if (s == 0) {
                ++dataCount;
                if (dataCount > kBigBlockLength) {
                    port.ReportError(kReportedClass + scLongPacket);
                    ++totalErrors;
                    ++blockErrors;
                    return true;
                }
                buffer[dataCount - 1] = c;
            } else if (s >= scGotCrcE && s <= scGotCrcG) {
                frameEndSeen = true;
                checkBytesRead = 0;
                frameEndStatus = s;
            }
        } else {
            ++checkBytesRead;
            if (checkBytesRead == (crc32Active ? 4 : 2)) {
                if (ReceiveBlockCheck()) {
                    Status() = frameEndStatus;
                } else {
                    ++blockErrors;
                    ++totalErrors;
                    port.ReportError(kReportedClass + scBadCheck);
                }
                return true;
            }
        }
    }
    return false;
}

// ---- Header positions --------------------------------------------------------------------

void ZmodemProtocol::SetTxPosition(int32_t position) {
    const uint32_t v = static_cast<uint32_t>(position);
    for (int i = 0; i < 4; ++i) txHeader[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t ZmodemProtocol::RxPosition() const {
    return static_cast<int32_t>(static_cast<uint32_t>(rxHeader[0]) |
                                (static_cast<uint32_t>(rxHeader[1]) << 8) |
                                (static_cast<uint32_t>(rxHeader[2]) << 16) |
                                (static_cast<uint32_t>(rxHeader[3]) << 24));
}

}  // namespace qmx
