// AVX2 helpers of the byte-wise learning steps of the context-mixing coders
// ("OXA-1" and the second stage of "Kontext-2"): the eight bits of a byte in
// the eight 32-bit lanes of a vector. Callers choose these paths only where
// the processor has AVX2.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace oxa::advanced::oxa1::lanes {

// Eight table entries moved like adapt<Shift>: v + ((towards - v) >> s) with
// towards = 1 for a zero, 65535 + 2^s - 1 for a one.
template <int Shift>
__attribute__((target("avx2"))) inline __m256i adaptedAvx2(__m256i v, __m256i bitMask) {
    const __m256i toward = _mm256_add_epi32(
        _mm256_set1_epi32(1), _mm256_and_si256(bitMask, _mm256_set1_epi32(65534 + (1 << Shift) - 1)));
    return _mm256_add_epi32(v, _mm256_srai_epi32(_mm256_sub_epi32(toward, v), Shift));
}

// Eight 16-bit entries, lane b from entry(b), widened to 32 bits. Read one
// by one into the lanes: on the development machine a 256-bit gather took
// 14 cycles even from the first-level cache, and the nine gathers of a byte
// were a third of its learning time.
template <class Entry>
__attribute__((target("avx2"))) inline __m256i readLanes(Entry entry) {
    __m128i v = _mm_cvtsi32_si128(*entry(0));
    v = _mm_insert_epi16(v, *entry(1), 1);
    v = _mm_insert_epi16(v, *entry(2), 2);
    v = _mm_insert_epi16(v, *entry(3), 3);
    v = _mm_insert_epi16(v, *entry(4), 4);
    v = _mm_insert_epi16(v, *entry(5), 5);
    v = _mm_insert_epi16(v, *entry(6), 6);
    v = _mm_insert_epi16(v, *entry(7), 7);
    return _mm256_cvtepu16_epi32(v);
}

// Lane b of eight 32-bit values (each 0..65535) written to entry(b).
template <class Entry>
__attribute__((target("avx2"))) inline void writeLanes(__m256i values, Entry entry) {
    const __m128i v = _mm_packus_epi32(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1));
    *entry(0) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 0));
    *entry(1) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 1));
    *entry(2) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 2));
    *entry(3) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 3));
    *entry(4) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 4));
    *entry(5) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 5));
    *entry(6) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 6));
    *entry(7) = static_cast<std::uint16_t>(_mm_extract_epi16(v, 7));
}

// The mixer weights w[error] of eight error estimates (32-bit lanes, 1..65535).
__attribute__((target("avx2"))) inline __m256i weightsOf(__m256i error, const std::uint16_t* w) {
    const __m128i low = _mm256_castsi256_si128(error);
    const __m128i high = _mm256_extracti128_si256(error, 1);
    __m128i v = _mm_cvtsi32_si128(w[static_cast<std::uint32_t>(_mm_cvtsi128_si32(low))]);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(low, 1))], 1);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(low, 2))], 2);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(low, 3))], 3);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_cvtsi128_si32(high))], 4);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(high, 1))], 5);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(high, 2))], 6);
    v = _mm_insert_epi16(v, w[static_cast<std::uint32_t>(_mm_extract_epi32(high, 3))], 7);
    return _mm256_cvtepu16_epi32(v);
}

}  // namespace oxa::advanced::oxa1::lanes
