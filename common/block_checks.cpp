#include "common/block_checks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QMX_CRC32_FOLDING 1
#endif

namespace qmx {

#ifdef QMX_CRC32_FOLDING

namespace {

#define QMX_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

QMX_FOLD_TARGET inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// A lane moved forward by the distance `k` stands for, added to the lane found there.
QMX_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// CRC-32 by carry-less multiplication: four 16-byte lanes of the block are folded forward 64
// bytes a step, then into one lane, which is reduced to the 32-bit register (Barrett). The
// constants are powers of x modulo the reflected polynomial, for the fold distances used.
// Takes a multiple of 16 bytes, at least 64; the register goes in and comes out as the byte
// steps keep it.
QMX_FOLD_TARGET uint32_t FoldCrc32(const uint8_t* data, size_t count, uint32_t crc) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i poly = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

    __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = Load(data + 16);
    __m128i x3 = Load(data + 32);
    __m128i x4 = Load(data + 48);
    data += 64;
    count -= 64;
    for (; count >= 64; count -= 64, data += 64) {
        x1 = Fold(x1, k1k2, Load(data));
        x2 = Fold(x2, k1k2, Load(data + 16));
        x3 = Fold(x3, k1k2, Load(data + 32));
        x4 = Fold(x4, k1k2, Load(data + 48));
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    for (; count >= 16; count -= 16, data += 16) x1 = Fold(x1, k3k4, Load(data));

    // 128 bits to 64, then to 32.
    __m128i x = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), _mm_srli_si128(x1, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00),
                      _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// A call before this is set (from another file's static constructor) takes the tables.
const bool kCanFold = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();

}  // namespace

uint32_t UpdateCrc32Long(const uint8_t* data, size_t count, uint32_t crc) {
    if (kCanFold && count >= 64) {
        const size_t folded = count & ~size_t{15};
        crc = FoldCrc32(data, folded, crc);
        data += folded;
        count -= folded;
    }
    return detail::UpdateCrc32Sliced(data, count, crc);
}

#else

uint32_t UpdateCrc32Long(const uint8_t* data, size_t count, uint32_t crc) {
    return detail::UpdateCrc32Sliced(data, count, crc);
}

#endif

}  // namespace qmx
