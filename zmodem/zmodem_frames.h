// ZMODEM framing: the frame types, the special characters, and the byte-level pieces that
// the frame operations of ZmodemProtocol (zmodem_protocol.h) are built from.
//
// The pieces here touch no port: escaping a block into a buffer, the escape rule for one
// byte, and the CRC steps, so that the per-byte work of a subpacket is a table lookup and
// not a call through the port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/block_checks.h"
#include "common/control_chars.h"

namespace qmx {

// Frame types (the numbering of the wire protocol).
enum ZmodemFrameType : uint8_t {
    ZRQINIT = 0,
    ZRINIT = 1,
    ZSINIT = 2,
    ZACK = 3,
    ZFILE = 4,
    ZSKIP = 5,
    ZNAK = 6,
    ZABORT = 7,
    ZFIN = 8,
    ZRPOS = 9,
    ZDATA = 10,
    ZEOF = 11,
    ZFERR = 12,
    ZCRC = 13,
    ZCHALLENGE = 14,
    ZCOMPL = 15,
    ZCAN = 16,
    ZFREECNT = 17,
    ZCOMMAND = 18,
};

// Special characters.
constexpr uint8_t ZPAD = '*';
constexpr uint8_t ZDLE = 0x18;
constexpr uint8_t ZBIN = 'A';
constexpr uint8_t ZHEX = 'B';
constexpr uint8_t ZBIN32 = 'C';
// Frame ends, after ZDLE.
constexpr uint8_t ZCRCE = 'h';
constexpr uint8_t ZCRCG = 'i';
constexpr uint8_t ZCRCQ = 'j';
constexpr uint8_t ZCRCW = 'k';
// Escaped forms of 7Fh and FFh, after ZDLE.
constexpr uint8_t ZRUB0 = 'l';
constexpr uint8_t ZRUB1 = 'm';

// ZRINIT capability bits (ZF0, carried in ZP3).
constexpr uint8_t CANFDX = 0x01;
constexpr uint8_t CANOVIO = 0x02;
constexpr uint8_t CANBRK = 0x04;
constexpr uint8_t CANFC32 = 0x20;
constexpr uint8_t ESCCTL = 0x40;
constexpr uint8_t ESC8 = 0x80;

// ZFILE conversion option (ZF0): crash recovery.
constexpr uint8_t ZCRESUM = 3;
// ZFILE management option (ZF1): the skip bit and the rules.
constexpr uint8_t ZMSKNOLOC = 0x80;
constexpr uint8_t ZMMASK = 0x1F;  // the rule's bits of ZF1
constexpr uint8_t ZMNEWL = 1;
constexpr uint8_t ZMCRC = 2;
constexpr uint8_t ZMAPND = 3;
constexpr uint8_t ZMCLOB = 4;
constexpr uint8_t ZMNEW = 5;
constexpr uint8_t ZMDIFF = 6;
constexpr uint8_t ZMPROT = 7;

// Header positions ZP0..ZP3 and the ZFILE names for them.
constexpr int ZP0 = 0, ZP1 = 1, ZP2 = 2, ZP3 = 3;
constexpr int ZF0 = 3, ZF1 = 2, ZF2 = 1, ZF3 = 0;

// States of the header reader (`headerState`).
enum HeaderState : uint8_t {
    hsSeekPad = 0,
    hsSeekZdle = 1,
    hsFormat = 2,
    hsBin16 = 3,
    hsBin32 = 4,
    hsHex = 5,
    hsDone = 6,
};

// The register value a CRC-32 check leaves when the four check bytes were fed after the data.
constexpr uint32_t kCrc32Residue = 0xDEBB20E3u;

// One byte into a check register that runs CRC-32 or CRC-16, as `crc32` says.
inline void ZmodemCheckStep(uint32_t& check, bool crc32, uint8_t b) {
    check = crc32 ? UpdateCrc32(b, check) : UpdateCrc16(b, static_cast<uint16_t>(check));
}

// Whether a register that took a frame's data and then its check bytes shows them good (a
// CRC-16 register takes two zero bytes first, as for sending).
inline bool ZmodemCheckGood(uint32_t& check, bool crc32) {
    if (crc32) return check == kCrc32Residue;
    ZmodemCheckStep(check, false, 0);
    ZmodemCheckStep(check, false, 0);
    return check == 0;
}

// How one byte goes out through the escaping layer: sent as it is, always escaped, or
// escaped only after "@" (the CR of a CR-@-CR sequence that some networks act on).
enum ZdleEscapeKind : uint8_t { zePlain = 0, zeAlways = 1, zeAfterAt = 2 };

// The bytes escaped: the usual few, or on a receiver's request (ESCCTL or ESC8 in its
// ZRINIT) every control character and its high-bit form as well (00h..1Fh, 80h..9Fh): a
// receiver that asks drops both kinds when they come unescaped. The fewest (a sender told
// the line is clean of them: DLE and CR-@-CR mean nothing to it) leaves DLE, 90h and the CR
// after "@" plain, and escapes only ZDLE and the flow-control characters.
enum ZdleEscapeSet : uint8_t { zsUsual = 0, zsControls = 1, zsFewest = 2 };

// The escape set a receiver's ZRINIT capability byte asks for.
constexpr ZdleEscapeSet EscapeSetFor(uint8_t zf0) {
    return (zf0 & (ESCCTL | ESC8)) != 0 ? zsControls : zsUsual;
}

constexpr std::array<uint8_t, 256> MakeZdleEscapeKinds(ZdleEscapeSet set = zsUsual) {
    std::array<uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        if (set == zsControls && (c & 0x60) == 0) {
            kinds[c] = zeAlways;
        } else if (set == zsFewest) {
            kinds[c] = (c & 0x7F) == 0x11 || (c & 0x7F) == 0x13 || c == 0x18 ? zeAlways : zePlain;
        } else if ((c & 0x11) == 0) {
            kinds[c] = zePlain;
        } else if (c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x90 || c == 0x91 ||
                   c == 0x93) {
            kinds[c] = zeAlways;
        } else if ((c & 0x7F) == 0x0D) {
            kinds[c] = zeAfterAt;
        } else {
            kinds[c] = zePlain;
        }
    }
    return kinds;
}

inline constexpr std::array<uint8_t, 256> kZdleEscapeKind = MakeZdleEscapeKinds();
inline constexpr std::array<std::array<uint8_t, 256>, 3> kZdleEscapeKinds = {
    MakeZdleEscapeKinds(zsUsual), MakeZdleEscapeKinds(zsControls), MakeZdleEscapeKinds(zsFewest)};

// The escaped form of `c` written at `out` (one or two bytes); returns the end. `lastSent`
// is the last byte the escaping layer emitted and becomes the last byte written here.
inline uint8_t* ZdleEscapeByte(uint8_t c, uint8_t& lastSent, uint8_t* out,
                               ZdleEscapeSet set = zsUsual) {
    const uint8_t kind = kZdleEscapeKinds[set][c];
    if (kind == zeAlways || (kind == zeAfterAt && (lastSent & 0x7F) == 0x40)) {
        *out++ = ZDLE;
        c = static_cast<uint8_t>(c ^ 0x40);
    }
    *out++ = c;
    lastSent = c;
    return out;
}

// CRC-16 (augmenting form: the message's CRC appears after two zero bytes are fed).
uint16_t ZmodemCrc16Step(uint8_t b, uint16_t crc);
// CRC-32 step on the running register (reflected, not complemented).
uint32_t ZmodemCrc32Step(uint8_t b, uint32_t crc);

// Escapes `count` bytes of `data` into `out` (room for 2 x count bytes) with the escape set
// `set` and runs the check over the raw bytes: CRC-32 on `check` when `crc32`, else CRC-16 on
// its low half (high half kept 0). Returns the escaped length.
size_t ZdleEscapeBlock(const uint8_t* data, size_t count, uint8_t* out, uint8_t& lastSent,
                       uint32_t& check, bool crc32, ZdleEscapeSet set = zsUsual);

}  // namespace qmx
