// The inner loops of the layout filters, one set per instruction-set path.
// Internal to layout_filters.cpp and the kernel files; callers use
// layout_filters.h. Every kernel gives the bytes of the portable one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa::advanced::layout {

struct Kernels {
    // words whole words of width bytes (2, 4 or 8) at in become width planes
    // of words bytes at out (inverse: the other way).
    void (*shuffle)(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width,
                    bool inverse);
    // blocks whole 256-byte blocks.
    void (*bitPlanes)(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, bool inverse);
    // Transposes a 16 x 16 byte tile: dst row i, byte r = src row r, byte i.
    void (*tile16)(const std::uint8_t* src, std::size_t srcStride, std::uint8_t* dst, std::size_t dstStride);
    // First position in [from, end) holding E8 or E9, or end.
    std::size_t (*nextBranchOpcode)(const std::uint8_t* data, std::size_t from, std::size_t end);
    // In place: each of words words of width bytes becomes the running sum
    // (modulo 2^(8 width)) or running XOR of the words up to it.
    void (*runningValues)(std::uint8_t* data, std::size_t words, unsigned width, bool xorMode);
};

// The scalar running sum or XOR of words firstWord..words-1, continuing from
// the word before firstWord (0 when firstWord is 0).
void runningValuesPortableFrom(std::uint8_t* data, std::size_t words, unsigned width, bool xorMode,
                               std::size_t firstWord);

// Shuffle of the words firstWord..words-1 only (the planes still have words
// bytes each); vector kernels finish their remainder with it.
void shufflePortableFrom(const std::uint8_t* in, std::uint8_t* out, std::size_t words, unsigned width,
                         bool inverse, std::size_t firstWord);

// The 8 x 8 bit transposition of the bytes of x: bit 8r + c becomes bit 8c + r.
inline std::uint64_t transposeBits8x8(std::uint64_t x) {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

Kernels portableKernels();
#if defined(__x86_64__)
Kernels sse2Kernels();
Kernels avx2Kernels();
#endif

}  // namespace oxa::advanced::layout
