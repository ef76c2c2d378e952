// SSE2 loops of the layout filters (every x86-64 processor has SSE2): byte
// shuffle by split/merge rounds, bit planes by byte masks (forward) and by an
// unpack cascade with 8 x 8 bit transpositions (inverse), and the 16 x 16
// byte tile of the record transposition.
#if defined(__x86_64__)
#include <emmintrin.h>

#include <cstring>

#include "codecs/filters/layout_kernels.h"
#include "codecs/filters/layout_kernels_simd.h"

namespace oxa::advanced::layout {

namespace {

struct Sse2Ops {
    using Vec = __m128i;
    static constexpr std::size_t lanes = 16;
    static Vec load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(std::uint8_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static void split(Vec a, Vec b, Vec& even, Vec& odd) {
        const __m128i low = _mm_set1_epi16(0x00FF);
        even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
        odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    }
    static void merge(Vec even, Vec odd, Vec& lo, Vec& hi) {
        lo = _mm_unpacklo_epi8(even, odd);
        hi = _mm_unpackhi_epi8(even, odd);
    }
};

void shuffleSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width, bool inverse) {
    simd::shuffleVector<Sse2Ops>(in, out, words, width, inverse);
}

// The 8 x 8 bit transposition of both 64-bit lanes (see transposeBits8x8).
inline __m128i transposeBits8x8Sse2(__m128i x) {
    __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 7)), _mm_set1_epi64x(0x00AA00AA00AA00AAll));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 7)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 14)), _mm_set1_epi64x(0x0000CCCC0000CCCCll));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 14)));
    t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi64(x, 28)), _mm_set1_epi64x(0x00000000F0F0F0F0ll));
    x = _mm_xor_si128(x, _mm_xor_si128(t, _mm_slli_epi64(t, 28)));
    return x;
}

// Forward: output bytes 32j + 2q and 32j + 2q + 1 are bit j of the 16 input
// bytes 16q..16q+15, which a byte mask collects once bit j is moved to bit 7
// (a 16-bit shift by at most 7 keeps every byte's bit 7 inside that byte).
void bitPlanesForwardBlock(const std::uint8_t* in, std::uint8_t* out) {
    for (unsigned q = 0; q < 16; ++q) {
        const __m128i v = Sse2Ops::load(in + 16 * q);
        for (unsigned j = 0; j < 8; ++j) {
            const auto mask = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(v, int(7 - j))));
            std::memcpy(out + 32 * j + 2 * q, &mask, 2);
        }
    }
}

// Inverse: gather byte k of the eight planes into one 64-bit word (byte j
// from plane j) by three unpack rounds, then transpose its bits: the word
// becomes output bytes 8k..8k+7.
void bitPlanesInverseBlock(const std::uint8_t* in, std::uint8_t* out) {
    for (unsigned h = 0; h < 2; ++h) {
        __m128i a[8];
        for (unsigned j = 0; j < 8; ++j) a[j] = Sse2Ops::load(in + 32 * j + 16 * h);
        __m128i pairs[8];  // pairs[2m]: planes 2m, 2m+1 for k 0..7; pairs[2m+1]: k 8..15
        for (unsigned m = 0; m < 4; ++m) {
            pairs[2 * m] = _mm_unpacklo_epi8(a[2 * m], a[2 * m + 1]);
            pairs[2 * m + 1] = _mm_unpackhi_epi8(a[2 * m], a[2 * m + 1]);
        }
        __m128i quads[8];  // quads[4g + s]: planes 4g..4g+3 for k 4s..4s+3
        for (unsigned g = 0; g < 2; ++g) {
            const __m128i* p = pairs + 4 * g;
            quads[4 * g + 0] = _mm_unpacklo_epi16(p[0], p[2]);
            quads[4 * g + 1] = _mm_unpackhi_epi16(p[0], p[2]);
            quads[4 * g + 2] = _mm_unpacklo_epi16(p[1], p[3]);
            quads[4 * g + 3] = _mm_unpackhi_epi16(p[1], p[3]);
        }
        for (unsigned s = 0; s < 4; ++s) {
            const __m128i lo = _mm_unpacklo_epi32(quads[s], quads[4 + s]);  // k 4s, 4s+1
            const __m128i hi = _mm_unpackhi_epi32(quads[s], quads[4 + s]);  // k 4s+2, 4s+3
            Sse2Ops::store(out + 8 * (16 * h + 4 * s), transposeBits8x8Sse2(lo));
            Sse2Ops::store(out + 8 * (16 * h + 4 * s + 2), transposeBits8x8Sse2(hi));
        }
    }
}

void bitPlanesSse2(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, bool inverse) {
    for (std::size_t b = 0; b < blocks; ++b) {
        if (inverse)
            bitPlanesInverseBlock(in + 256 * b, out + 256 * b);
        else
            bitPlanesForwardBlock(in + 256 * b, out + 256 * b);
    }
}

// Sixteen rows of 16 bytes are sixteen 16-byte words: four split rounds give
// their byte planes, which are the tile's columns.
void tile16Sse2(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst, std::size_t dstStride) {
    __m128i r[16];
    for (unsigned i = 0; i < 16; ++i) r[i] = Sse2Ops::load(src + i * srcStride);
    simd::splitRounds<Sse2Ops, 16>(r);
    for (unsigned i = 0; i < 16; ++i) Sse2Ops::store(dst + i * dstStride, r[i]);
}

// Sixteen bytes per compare: b is E8 or E9 when (b AND FE) = E8.
std::size_t nextBranchOpcodeSse2(const std::uint8_t* data, std::size_t from, std::size_t end) {
    const __m128i clearLow = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i opcode = _mm_set1_epi8(static_cast<char>(0xE8));
    std::size_t i = from;
    for (; end - i >= 16; i += 16) {
        const __m128i v = _mm_and_si128(Sse2Ops::load(data + i), clearLow);
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, opcode)));
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    for (; i < end; ++i)
        if ((data[i] & 0xFE) == 0xE8) return i;
    return end;
}

// Running sum or XOR inside one register by log steps (each lane gains the
// lanes 1, 2, 4, ... before it), then the carry of the previous register
// (its last word, broadcast) is added.
template <unsigned W, bool xorMode>
void runningChunks(std::uint8_t* data, std::size_t words) {
    auto combine = [](__m128i a, __m128i b) {
        if constexpr (xorMode) return _mm_xor_si128(a, b);
        if constexpr (W == 1) return _mm_add_epi8(a, b);
        if constexpr (W == 2) return _mm_add_epi16(a, b);
        if constexpr (W == 4) return _mm_add_epi32(a, b);
        return _mm_add_epi64(a, b);
    };
    constexpr std::size_t perChunk = 16 / W;
    const std::size_t chunks = words / perChunk;
    __m128i carry = _mm_setzero_si128();
    for (std::size_t k = 0; k < chunks; ++k) {
        std::uint8_t* p = data + 16 * k;
        __m128i x = Sse2Ops::load(p);
        if constexpr (W <= 1) x = combine(x, _mm_slli_si128(x, 1));
        if constexpr (W <= 2) x = combine(x, _mm_slli_si128(x, 2));
        if constexpr (W <= 4) x = combine(x, _mm_slli_si128(x, 4));
        x = combine(x, _mm_slli_si128(x, 8));
        x = combine(x, carry);
        Sse2Ops::store(p, x);
        // Broadcast the last word: bytes 16 - W .. 15.
        if constexpr (W == 1) {
            carry = _mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF);
            carry = _mm_unpackhi_epi64(carry, carry);
        } else if constexpr (W == 2) {
            carry = _mm_shufflehi_epi16(x, 0xFF);
            carry = _mm_unpackhi_epi64(carry, carry);
        } else if constexpr (W == 4) {
            carry = _mm_shuffle_epi32(x, 0xFF);
        } else {
            carry = _mm_unpackhi_epi64(x, x);
        }
    }
    runningValuesPortableFrom(data, words, W, xorMode, chunks * perChunk);
}

void runningValuesSse2(std::uint8_t* data, std::size_t words, unsigned width, bool xorMode) {
    switch (width * 2 + (xorMode ? 1 : 0)) {
        case 2:
            runningChunks<1, false>(data, words);
            break;
        case 3:
            runningChunks<1, true>(data, words);
            break;
        case 4:
            runningChunks<2, false>(data, words);
            break;
        case 5:
            runningChunks<2, true>(data, words);
            break;
        case 8:
            runningChunks<4, false>(data, words);
            break;
        case 9:
            runningChunks<4, true>(data, words);
            break;
        case 16:
            runningChunks<8, false>(data, words);
            break;
        default:
            runningChunks<8, true>(data, words);
            break;
    }
}

}  // namespace

Kernels sse2Kernels() {
    return Kernels{shuffleSse2, bitPlanesSse2, tile16Sse2, nextBranchOpcodeSse2, runningValuesSse2};
}

}  // namespace oxa::advanced::layout
#endif
