#include "zip/Crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARPELO_CRC_FOLDING 1
#endif

namespace tarpelo::zip {

namespace {

uint32_t ZlibCrc32(uint32_t crc, const uint8_t* data, size_t count) {
    // zlib takes a 32-bit count.
    while (count > 0) {
        const uInt piece = static_cast<uInt>(count < 0x40000000u ? count : 0x40000000u);
        crc = static_cast<uint32_t>(::crc32(crc, data, piece));
        data += piece;
        count -= piece;
    }
    return crc;
}

#ifdef TARPELO_CRC_FOLDING

#define TARPELO_FOLDING_TARGET __attribute__((target("sse4.1,pclmul")))

TARPELO_FOLDING_TARGET __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

TARPELO_FOLDING_TARGET __m128i LoadConstants(const uint64_t* pair) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(pair));
}

// a times x^k, folded onto b: each 64-bit half of a multiplied by its constant in k, all xored.
TARPELO_FOLDING_TARGET __m128i Fold(__m128i a, __m128i k, __m128i b) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// Folds count bytes (a multiple of 16, at least 64) into the inner CRC state (the complement of
// zlib's value). The constants are powers of x modulo the bit-reflected polynomial, from the
// paper.
TARPELO_FOLDING_TARGET uint32_t FoldCrc32(uint32_t state, const uint8_t* data, size_t count) {
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x2 = Load(data + 16);
    __m128i x3 = Load(data + 32);
    __m128i x4 = Load(data + 48);
    data += 64;
    count -= 64;

    // Four lanes, 64 bytes a step.
    __m128i k = LoadConstants(k1k2);
    while (count >= 64) {
        x1 = Fold(x1, k, Load(data));
        x2 = Fold(x2, k, Load(data + 16));
        x3 = Fold(x3, k, Load(data + 32));
        x4 = Fold(x4, k, Load(data + 48));
        data += 64;
        count -= 64;
    }

    // The four lanes into one, then 16 bytes a step.
    k = LoadConstants(k3k4);
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    while (count >= 16) {
        x1 = Fold(x1, k, Load(data));
        data += 16;
        count -= 16;
    }

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);

    // Barrett reduction to 32 bits.
    k = LoadConstants(poly);
    x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10), low32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool HaveFolding() {
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return have;
}

#endif

}  // namespace

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* data, size_t count) {
#ifdef TARPELO_CRC_FOLDING
    if (count >= 64 && HaveFolding()) {
        const size_t folded = count & ~size_t(15);
        crc = ~FoldCrc32(~crc, data, folded);
        data += folded;
        count -= folded;
    }
#endif
    return ZlibCrc32(crc, data, count);
}

}  // namespace tarpelo::zip
