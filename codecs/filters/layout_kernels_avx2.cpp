// AVX2 loops of the layout filters, used only when the processor reports
// AVX2. The 256-bit pack and unpack instructions work inside each 128-bit
// half, so every split and merge reorders 64-bit quarters once to keep the
// bytes in word order. The record tile stays on SSE2.
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codecs/filters/layout_kernels.h"

// Everything below is compiled for AVX2. Headers with ordinary inline
// functions come first, so that no copy of shared inline code is built with
// AVX2 instructions; the templates below are instantiated only here.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "codecs/filters/layout_kernels_simd.h"

namespace oxa::advanced::layout {

namespace {

// Quarters 0, 2, 1, 3: undoes the per-half order of pack and prepares unpack.
constexpr int kQuarterOrder = 0xD8;

struct Avx2Ops {
    using Vec = __m256i;
    static constexpr std::size_t lanes = 32;
    static Vec load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(std::uint8_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static void split(Vec a, Vec b, Vec& even, Vec& odd) {
        const __m256i low = _mm256_set1_epi16(0x00FF);
        even = _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), kQuarterOrder);
        odd = _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)),
                                       kQuarterOrder);
    }
    static void merge(Vec even, Vec odd, Vec& lo, Vec& hi) {
        const __m256i e = _mm256_permute4x64_epi64(even, kQuarterOrder);
        const __m256i o = _mm256_permute4x64_epi64(odd, kQuarterOrder);
        lo = _mm256_unpacklo_epi8(e, o);
        hi = _mm256_unpackhi_epi8(e, o);
    }
};

void shuffleAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width, bool inverse) {
    simd::shuffleVector<Avx2Ops>(in, out, words, width, inverse);
}

inline __m256i transposeBits8x8Avx2(__m256i x) {
    __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)),
                                 _mm256_set1_epi64x(0x00AA00AA00AA00AAll));
    x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
    t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)),
                         _mm256_set1_epi64x(0x0000CCCC0000CCCCll));
    x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
    t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)),
                         _mm256_set1_epi64x(0x00000000F0F0F0F0ll));
    x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
    return x;
}

// As the SSE2 forward block, 32 input bytes (four output bytes per plane) at a time.
void bitPlanesForwardBlock(const std::uint8_t* in, std::uint8_t* out) {
    for (unsigned q = 0; q < 8; ++q) {
        const __m256i v = Avx2Ops::load(in + 32 * q);
        for (unsigned j = 0; j < 8; ++j) {
            const auto mask =
                static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(v, int(7 - j))));
            std::memcpy(out + 32 * j + 4 * q, &mask, 4);
        }
    }
}

// As the SSE2 inverse block; the low half of each register carries k 0..15,
// the high half k 16..31, and the halves of two results are paired on store.
void bitPlanesInverseBlock(const std::uint8_t* in, std::uint8_t* out) {
    __m256i a[8];
    for (unsigned j = 0; j < 8; ++j) a[j] = Avx2Ops::load(in + 32 * j);
    __m256i pairs[8];
    for (unsigned m = 0; m < 4; ++m) {
        pairs[2 * m] = _mm256_unpacklo_epi8(a[2 * m], a[2 * m + 1]);
        pairs[2 * m + 1] = _mm256_unpackhi_epi8(a[2 * m], a[2 * m + 1]);
    }
    __m256i quads[8];
    for (unsigned g = 0; g < 2; ++g) {
        const __m256i* p = pairs + 4 * g;
        quads[4 * g + 0] = _mm256_unpacklo_epi16(p[0], p[2]);
        quads[4 * g + 1] = _mm256_unpackhi_epi16(p[0], p[2]);
        quads[4 * g + 2] = _mm256_unpacklo_epi16(p[1], p[3]);
        quads[4 * g + 3] = _mm256_unpackhi_epi16(p[1], p[3]);
    }
    for (unsigned s = 0; s < 4; ++s) {
        const __m256i lo = transposeBits8x8Avx2(_mm256_unpacklo_epi32(quads[s], quads[4 + s]));
        const __m256i hi = transposeBits8x8Avx2(_mm256_unpackhi_epi32(quads[s], quads[4 + s]));
        Avx2Ops::store(out + 8 * (4 * s), _mm256_permute2x128_si256(lo, hi, 0x20));
        Avx2Ops::store(out + 8 * (16 + 4 * s), _mm256_permute2x128_si256(lo, hi, 0x31));
    }
}

void bitPlanesAvx2(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, bool inverse) {
    for (std::size_t b = 0; b < blocks; ++b) {
        if (inverse)
            bitPlanesInverseBlock(in + 256 * b, out + 256 * b);
        else
            bitPlanesForwardBlock(in + 256 * b, out + 256 * b);
    }
}

}  // namespace

Kernels avx2Kernels() {
    const Kernels sse2 = sse2Kernels();
    return Kernels{shuffleAvx2, bitPlanesAvx2, sse2.tile16, sse2.nextBranchOpcode, sse2.runningValues};
}

}  // namespace oxa::advanced::layout

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
