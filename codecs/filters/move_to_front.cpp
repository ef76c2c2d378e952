// Move-to-front coding of the block sort's last column on SSE2 (every x86-64
// processor has it), and the one-time choice of the AVX2 decoder where the
// processor reports AVX2.
#include "codecs/filters/move_to_front.h"

#include <emmintrin.h>

#include <bit>

namespace oxa::advanced {

namespace {

// The list as 16 SSE2 vectors: the search compares 16 entries per step and
// the move shifts only the vectors up to the found one, which keeps both
// cheap for the small codes that sorted blocks give and bounded (16 steps)
// for the rest.
class MoveToFront {
  public:
    MoveToFront() {
        for (int k = 0; k < kVectors; ++k)
            list_[k] = _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                    _mm_set1_epi8(static_cast<char>(16 * k)));
    }

    std::uint8_t encode(std::uint8_t c) {
        const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
        for (int k = 0; k < kVectors; ++k) {
            const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(list_[k], needle)));
            if (hits != 0) {
                const unsigned at =
                    16 * static_cast<unsigned>(k) + static_cast<unsigned>(std::countr_zero(hits));
                moveToFront(at, needle);
                return static_cast<std::uint8_t>(at);
            }
        }
        __builtin_unreachable();  // the list always holds all 256 values
    }

    std::uint8_t decode(std::uint8_t code) {
        const std::uint8_t c = reinterpret_cast<const std::uint8_t*>(list_)[code];
        moveToFront(code, _mm_set1_epi8(static_cast<char>(c)));
        return c;
    }

  private:
    static constexpr int kVectors = 16;

    // Entries 0..at-1 move one place back and c (in every lane of fill)
    // takes entry 0; entries behind at stay.
    void moveToFront(unsigned at, __m128i fill) {
        if (at == 0) return;
        const int last = static_cast<int>(at >> 4);
        // Vector `last`: lanes up to at & 15 take the shifted bytes.
        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const __m128i keepShifted = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>((at & 15) + 1)));
        const __m128i below = last == 0 ? fill : list_[last - 1];
        const __m128i shifted = _mm_or_si128(_mm_slli_si128(list_[last], 1), _mm_srli_si128(below, 15));
        list_[last] =
            _mm_or_si128(_mm_and_si128(keepShifted, shifted), _mm_andnot_si128(keepShifted, list_[last]));
        for (int k = last - 1; k >= 0; --k) {
            const __m128i previous = k == 0 ? fill : list_[k - 1];
            list_[k] = _mm_or_si128(_mm_slli_si128(list_[k], 1), _mm_srli_si128(previous, 15));
        }
    }

    __m128i list_[kVectors];
};

using DecodeLoop = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);

DecodeLoop chosenDecodeLoop() {
#if defined(__x86_64__)
    if (detail::moveToFrontHasAvx2()) return detail::decodeMoveToFrontAvx2;
#endif
    return detail::decodeMoveToFrontSse2;
}

}  // namespace

void encodeMoveToFront(const std::uint8_t* values, std::size_t count, std::uint8_t* codes) {
    MoveToFront list;
    for (std::size_t j = 0; j < count; ++j) codes[j] = list.encode(values[j]);
}

void decodeMoveToFront(const std::uint8_t* codes, std::size_t count, std::uint8_t* values) {
    static const DecodeLoop loop = chosenDecodeLoop();
    loop(codes, count, values);
}

namespace detail {

void decodeMoveToFrontSse2(const std::uint8_t* codes, std::size_t count, std::uint8_t* values) {
    MoveToFront list;
    for (std::size_t j = 0; j < count; ++j) values[j] = list.decode(codes[j]);
}

bool moveToFrontHasAvx2() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

}  // namespace detail

}  // namespace oxa::advanced
