/*
 * Compresses whole 64-byte blocks into the eight-word state either in plain C++, one block at a
 * time, or on x86 builds with the processor's SHA instructions, which keep the state in two
 * registers over all the blocks of a call. Compress picks one once per process from the
 * processor's feature bits; both read the same blocks and leave the same state.
 */
#include "core/Sha256Blocks.h"

#if defined(__x86_64__) || defined(__i386__)
#define TARPELO_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tarpelo::sha256 {

namespace {

// Aligned to 16 because the SHA path reads it four words at a time with an aligned load, each
// group 16 bytes further on.
alignas(16) constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t LoadBigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Expands the block's sixteen big-endian words into a 64-word schedule, runs 64 rounds on copies
// of the state, then adds them back, so state carries over to the next block.
void CompressOne(TState& state, const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void CompressPortable(TState& state, const uint8_t* blocks, size_t count) {
    for (; count > 0; --count, blocks += 64) CompressOne(state, blocks);
}

#ifdef TARPELO_SHA_EXTENSIONS

#ifdef __i386__
// A 32-bit Windows thread may enter with its stack aligned to 4 bytes only, and the SSE
// registers spilled here want 16.
#define TARPELO_SHA_FUNCTION __attribute__((target("sha,sse4.1"), force_align_arg_pointer))
#else
// The target attribute lets only the functions marked with it use SHA and SSE4.1 instructions, so
// the rest of the file runs on any x86 processor.
#define TARPELO_SHA_FUNCTION __attribute__((target("sha,sse4.1")))
#endif

bool HasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // The cpuid helpers fail when a leaf lies beyond what the processor reports, so an older
    // processor answers false.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 29)) != 0;  // leaf 7's SHA bit
}

// The instructions keep the state as the pairs ABEF and CDGH, and take the message four words
// at a time, two rounds per instruction.
TARPELO_SHA_FUNCTION void CompressWithShaExtensions(TState& state, const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The state is loaded once per call and rearranged into the ABEF and CDGH pairs, which stay in
    // registers over every block.
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        // Kept for the feed-forward: each block's result is added to the state it started from, as
        // CompressOne's state[i] += a does.
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[4];  // the last sixteen words of the schedule, four to an entry
        // Sixteen groups of four rounds make the 64 rounds; w is a ring, so before it is
        // overwritten w[group % 4] still holds the words sixteen back.
        for (int group = 0; group < 16; ++group) {
            __m128i& words = w[group % 4];
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                                         byteSwap);
            } else {
                // w[t-16] + s0(w[t-15]) + w[t-7], then + s1(w[t-2]).
                const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(words, w[(group + 1) % 4]),
                                                      _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
                words = _mm_sha256msg2_epu32(partial, w[(group + 3) % 4]);
            }
            __m128i input =
                _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
            // Each rnds2 runs two rounds with the low two words of input; the shuffle brings the
            // upper two down for the next pair, the two halves of the state trading places.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, input);
            input = _mm_shuffle_epi32(input, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, input);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Undoes the opening rearrangement, so state is back in A-to-H order for the caller and the
    // next call.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#else

// Without the x86 instructions the SHA path is the portable one, so callers comparing the two
// still link and agree.
bool HasShaExtensions() { return false; }
void CompressWithShaExtensions(TState& state, const uint8_t* blocks, size_t count) {
    CompressPortable(state, blocks, count);
}

#endif

void Compress(TState& state, const uint8_t* blocks, size_t count) {
    // A function-local static, so the processor is asked once, on the first call, and C++ makes
    // that initialization thread-safe.
    static const bool extensions = HasShaExtensions();
    if (extensions)
        CompressWithShaExtensions(state, blocks, count);
    else
        CompressPortable(state, blocks, count);
}

}  // namespace tarpelo::sha256
