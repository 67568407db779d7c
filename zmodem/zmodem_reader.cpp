#include "zmodem/zmodem_reader.h"

#include <algorithm>
#include <cstring>

#include "common/block_checks.h"
#include "common/status_codes.h"

namespace qmx {

namespace {

// The value of one received hex digit; anything but a lowercase digit counts as 0.
uint8_t HexDigitValue(uint8_t c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return 0;
}

ZmodemRead FrameEndRead(uint8_t letter) {
    switch (letter) {
        case ZCRCE: return zrCrcE;
        case ZCRCG: return zrCrcG;
        case ZCRCQ: return zrCrcQ;
        default: return zrCrcW;
    }
}

}  // namespace

// ---- Checks ------------------------------------------------------------------------------

void ZmodemReader::UpdateCheck(uint8_t b) { ZmodemCheckStep(check_, crc32_, b); }

bool ZmodemReader::CheckGood() { return ZmodemCheckGood(check_, crc32_); }

// ---- Character readers -------------------------------------------------------------------

ZmodemChar ZmodemReader::GetStrippedChar(uint8_t& c) {
    // Only flow-control characters waiting: there is no character yet, and the next call
    // goes on from here as if they had never come.
    do {
        if (!InputWaiting()) return zcNone;
        c = TakeChar();
    } while (c == kXon || c == kXoff);
    c &= 0x7F;
    if (c == kCan) {
        if (++canCount >= 5) {
            Report(scRemoteCancel);
            return zcCancel;
        }
    } else {
        canCount = 0;
    }
    return zcByte;
}

ZmodemChar ZmodemReader::GetZdleChar(uint8_t& c) {
    if (!escapePending) {
        c = TakeChar();
        if (c != ZDLE) {
            canCount = 0;
            return zcByte;
        }
        if (++canCount > 5) {
            Report(scRemoteCancel);
            return zcCancel;
        }
    }
    if (!InputWaiting()) {
        escapePending = true;
        return zcNone;
    }
    escapePending = false;
    c = TakeChar();
    if (c == kCan) {
        if (++canCount >= 5) {
            Report(scRemoteCancel);
            return zcCancel;
        }
        return zcByte;
    }
    canCount = 0;
    switch (c) {
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW: return zcFrameEnd;
        case ZRUB0: c = 0x7F; break;
        case ZRUB1: c = 0xFF; break;
        default: c = static_cast<uint8_t>(c ^ 0x40); break;
    }
    return zcByte;
}

ZmodemChar ZmodemReader::GetHexByte(uint8_t& b) {
    // A cancel met on either digit is the answer, even with the second digit still to come.
    bool cancelled = false;
    auto digit = [this, &cancelled]() -> uint8_t {
        const uint8_t c = TakeChar();
        if (c == kCan) {
            if (++canCount >= 5) {
                Report(scRemoteCancel);
                cancelled = true;
            }
            return 0;
        }
        canCount = 0;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) badHexDigit_ = true;
        return HexDigitValue(c);
    };
    if (!hexPending) hexHigh_ = static_cast<uint8_t>(digit() << 4);
    if (InputWaiting()) {
        hexPending = false;
        b = static_cast<uint8_t>(hexHigh_ + digit());
    } else {
        hexPending = true;
    }
    if (cancelled) return zcCancel;
    return hexPending ? zcNone : zcByte;
}

// ---- Header reader -----------------------------------------------------------------------

ZmodemRead ZmodemReader::ReadHexHeaderByte() {
    if (!InputWaiting()) return zrPending;
    uint8_t b = 0;
    const ZmodemChar got = GetHexByte(b);
    if (got == zcCancel) return zrCancel;
    if (got == zcNone) return zrPending;
    if (hexIndex_ == 0) {
        check_ = 0;
        crc32_ = false;
    }
    UpdateCheck(b);
    ZmodemRead found = zrPending;
    if (hexIndex_ == 0) {
        rxType = b;
    } else if (hexIndex_ <= 4) {
        rxHeader[hexIndex_ - 1] = b;
    } else if (hexIndex_ == 6) {
        // A character that is no hex digit fails the header even when the check agrees:
        // a header that lost its leading "0" reads, shifted by a digit and ended by the CR,
        // as another header with a correct check (ZRINIT would become ZCAN).
        if (CheckGood() && !badHexDigit_) {
            found = zrHeader;
            hexTrailer_ = htAfterDigits;
        } else {
            Report(kReportedClass + scBadCheck);
            headerState = hsSeekPad;
            found = zrBadCheck;
        }
    }
    ++hexIndex_;
    return found;
}

ZmodemRead ZmodemReader::ReadBinaryHeaderByte(bool use32) {
    if (!InputWaiting()) return zrPending;
    uint8_t c = 0;
    const ZmodemChar got = GetZdleChar(c);
    if (got == zcCancel) return zrCancel;
    if (got == zcNone) return zrPending;
    if (binIndex_ == 0) {
        crc32_ = use32;
        check_ = use32 ? 0xFFFFFFFFu : 0;
    }
    UpdateCheck(c);
    // A frame-end escape is a byte of the header here, and is passed up as it stands.
    ZmodemRead found = got == zcFrameEnd ? FrameEndRead(c) : zrPending;
    if (binIndex_ == 0) {
        rxType = c;
    } else if (binIndex_ <= 4) {
        rxHeader[binIndex_ - 1] = c;
    } else if (binIndex_ == (use32 ? 8 : 6)) {
        if (CheckGood()) {
            found = zrHeader;
        } else {
            Report(kReportedClass + scBadCheck);
            headerState = hsSeekPad;
            found = zrBadCheck;
        }
    }
    ++binIndex_;
    return found;
}

ZmodemRead ZmodemReader::ReadHeader() {
    uint8_t c = 0;
    // One input block's worth a call at most: a peer that never stops sending would keep
    // the caller here, and its wait's time-out unlooked at, for ever.
    uint16_t budget = kInputBufferSize;
    while (budget-- > 0 && InputWaiting()) {
        if (headerState <= hsFormat) {
            const ZmodemChar got = GetStrippedChar(c);
            if (got == zcCancel) return zrCancel;
            if (got == zcNone) break;
        }
        ZmodemRead found = zrPending;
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
                    binIndex_ = 0;
                    escapePending = false;
                    hexTrailer_ = htNone;
                    found = ReadBinaryHeaderByte(use32);
                } else if (c == ZHEX) {
                    headerState = hsHex;
                    hexIndex_ = 0;
                    hexPending = false;
                    badHexDigit_ = false;
                    hexTrailer_ = htNone;
                    found = ReadHexHeaderByte();
                } else {
                    headerState = hsSeekPad;
                }
                break;
            case hsBin16:
            case hsBin32:
                found = ReadBinaryHeaderByte(headerState == hsBin32);
                break;
            case hsHex:
                found = ReadHexHeaderByte();
                break;
            default:
                break;
        }
        if (found == zrHeader) headerState = hsDone;
        if (headerState == hsDone) break;
        if (found != zrPending) return found;
    }
    return headerState == hsDone ? zrHeader : zrPending;
}

// ---- Data subpacket reader ---------------------------------------------------------------

// Senders put a subpacket behind a hex header too (ZSINIT, ZFILE), and the header's last
// bytes come in every form: CR then LF or 8Ah, then an XON or not, or nothing at all. None
// of them is data; taken as data they fail the subpacket's check every time.
void ZmodemReader::SkipHexTrailer() {
    while (hexTrailer_ != htNone && InputWaiting()) {
        const uint8_t c = input_[head_];
        if (hexTrailer_ == htAfterDigits && (c & 0x7F) == 0x0D) {
            hexTrailer_ = htAfterCr;
        } else if (hexTrailer_ == htAfterCr && (c & 0x7F) == 0x0A) {
            hexTrailer_ = htAfterLf;
        } else if (hexTrailer_ == htAfterLf && c == kXon) {
            hexTrailer_ = htNone;
        } else {
            hexTrailer_ = htNone;
            return;
        }
        ++head_;
    }
}

ZmodemRead ZmodemReader::ReadSubpacket(uint8_t* buffer, uint16_t& count) {
    tookInput = false;
    lastFrameEnd = 0;
    if (hexTrailer_ != htNone && count == 0 && !frameEndSeen && !escapePending) {
        SkipHexTrailer();
        if (hexTrailer_ != htNone) return zrPending;
    }
    while (InputWaiting()) {
        if (count == 0 && !frameEndSeen) check_ = crc32_ ? 0xFFFFFFFFu : 0;
        if (!escapePending && !frameEndSeen) {
            // The plain runs up to each ZDLE, and the escapes that stand for a data byte,
            // decoded as the per-character reader decodes them, without a call per
            // character; the check runs over what was decoded, in one piece. A frame end, a
            // CAN after ZDLE, a ZDLE at the end of what waits, or one met while ZDLEs or CANs
            // are being counted is left to the per-character reader.
            const uint8_t* p = input_ + head_;
            const uint8_t* const end = input_ + tail_;
            uint8_t* out = buffer + count;
            uint8_t* const outStart = out;
            uint8_t* const outEnd = buffer + kLargestSubpacket;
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
            if (crc32_) {
                check_ = UpdateCrc32(outStart, decoded, check_);
            } else {
                check_ = UpdateCrc16(outStart, decoded, static_cast<uint16_t>(check_));
            }
            if (p != runStart) {
                head_ = static_cast<uint16_t>(head_ + (p - runStart));
                count = static_cast<uint16_t>(count + decoded);
                canCount = 0;
                tookInput = true;
                lastFrameEnd = 0;
                if (head_ == tail_) continue;
            }
        }
        uint8_t c = 0;
        const ZmodemChar got = GetZdleChar(c);
        tookInput = true;
        lastFrameEnd = got == zcFrameEnd ? c : 0;
        if (got == zcNone) return zrPending;
        if (got == zcCancel) return zrCancel;
        UpdateCheck(c);
        if (!frameEndSeen) {
            if (got == zcByte) {
                ++count;
                if (count > kLargestSubpacket) {
                    Report(kReportedClass + scLongPacket);
                    return zrLongPacket;
                }
                buffer[count - 1] = c;
            } else {
                frameEndSeen = true;
                checkBytesRead_ = 0;
                frameEndLetter_ = c;
            }
        } else {
            ++checkBytesRead_;
            if (checkBytesRead_ == (crc32_ ? 4 : 2)) {
                if (CheckGood()) return FrameEndRead(frameEndLetter_);
                Report(kReportedClass + scBadCheck);
                return zrBadCheck;
            }
        }
    }
    return zrPending;
}

}  // namespace qmx
