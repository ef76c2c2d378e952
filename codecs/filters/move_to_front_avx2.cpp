// The inverse move-to-front on AVX2, used only when the processor reports it:
// the list as eight 32-byte vectors, so a move of k entries shifts k / 32 + 1
// vectors instead of the SSE2 loop's k / 16 + 1 (on noisy blocks, whose
// codes average 128, about half the work).
#if defined(__x86_64__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codecs/filters/move_to_front.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace oxa::advanced::detail {

namespace {

constexpr int kVectors = 8;

// v moved one byte towards its end, with the last byte of below (the vector
// in front of v) entering at byte 0. The byte shift works per 128-bit half,
// so the bytes that cross into each half are gathered first.
inline __m256i shiftInByte(__m256i v, __m256i below) {
    const __m256i crossing = _mm256_permute2x128_si256(below, v, 0x21);  // below's high half, v's low half
    return _mm256_alignr_epi8(v, crossing, 15);
}

}  // namespace

void decodeMoveToFrontAvx2(const std::uint8_t* codes, std::size_t count, std::uint8_t* values) {
    alignas(32) std::uint8_t bytes[32 * kVectors];
    for (int k = 0; k < 32 * kVectors; ++k) bytes[k] = static_cast<std::uint8_t>(k);
    __m256i* const list = reinterpret_cast<__m256i*>(bytes);
    const __m256i lanes = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                           19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i front = _mm256_cmpeq_epi8(lanes, _mm256_setzero_si256());
    for (std::size_t j = 0; j < count; ++j) {
        const unsigned at = codes[j];
        const std::uint8_t c = bytes[at];
        values[j] = c;
        const __m256i fill = _mm256_set1_epi8(static_cast<char>(c));
        // Entries 0..at-1 move one place back and c takes entry 0. The
        // shifts do not wait for c (a load that waits for the previous
        // step's stores); only the final blend of entry 0 does.
        if (at < 32) {
            // Sorted blocks: mostly here, one vector, or none at all for
            // their commonest code.
            if (at == 0) continue;
            const __m256i old = _mm256_load_si256(list);
            const __m256i takeShifted = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(at + 1)), lanes);
            const __m256i moved = _mm256_blendv_epi8(old, shiftInByte(old, old), takeShifted);
            _mm256_store_si256(list, _mm256_blendv_epi8(moved, fill, front));
            continue;
        }
        // Noisy blocks: all eight vectors without a branch on at, whose
        // mispredictions cost more than the vectors behind at. Entry i
        // takes the shifted byte when i <= at.
        const __m256i bound = _mm256_set1_epi8(static_cast<char>(at));
        __m256i below = _mm256_load_si256(list);
        __m256i index = lanes;
        const __m256i step = _mm256_set1_epi8(32);
        __m256i moved[kVectors];
        for (int k = 0; k < kVectors; ++k) {
            const __m256i v = k == 0 ? below : _mm256_load_si256(list + k);
            const __m256i takeShifted = _mm256_cmpeq_epi8(_mm256_max_epu8(index, bound), bound);
            moved[k] = _mm256_blendv_epi8(v, shiftInByte(v, below), takeShifted);
            below = v;
            index = _mm256_add_epi8(index, step);
        }
        moved[0] = _mm256_blendv_epi8(moved[0], fill, front);
        for (int k = 0; k < kVectors; ++k) _mm256_store_si256(list + k, moved[k]);
    }
}

}  // namespace oxa::advanced::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
