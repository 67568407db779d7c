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
    auto marks = (low7 == 0x11) | (low7 == 0x13) | (v == ZDLE);
    if constexpr (kSet != zsFewest) marks |= (low7 == 0x10) | (low7 == 0x0D);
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
        case zsFewest: out = EscapeRuns<zsFewest>(data, count, out, last); break;
    }
    lastSent = last;
    return static_cast<size_t>(out - start);
}

}  // namespace qmx
