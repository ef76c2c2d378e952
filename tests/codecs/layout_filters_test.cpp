// Layout filters: the known answers for each filter, every vector path
// against a literal reading of the definitions (bit by bit, byte by byte) in
// both directions, the GPU layer's CPU reference, and the x86 walk's ticks.
#include "codecs/filters/layout_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accel/gpu_offload.h"
#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;
using detail::LayoutPath;

// ---- literal definitions -------------------------------------------------------

Bytes literalShuffle(const Bytes& in, std::size_t w, bool inverse) {
    // The copy keeps the bytes past the last whole word as they are. Forward, byte i of word j
    // moves to plane i at index i*c + j. For w = 4 and nine bytes, c = 2: byte 4 (word 1, byte 0)
    // lands at index 1, and byte 8 stays at the end.
    Bytes out = in;
    // Integer division counts whole words only, so the in.size() % w tail bytes are never written
    // and stay as copied.
    const std::size_t c = in.size() / w;
    for (std::size_t i = 0; i < w; ++i)
        for (std::size_t j = 0; j < c; ++j) {
            if (inverse)
                out[j * w + i] = in[i * c + j];
            else
                out[i * c + j] = in[j * w + i];
        }
    return out;
}

// Within each whole 256-byte block, forward takes bit j of input byte 8k + b to bit b of output
// byte 32j + k. Output bytes 32j..32j+31 therefore hold bit j of all 256 bytes. For 256 bytes of
// 0x01, bytes 0..31 become 0xFF and the rest 0x00.
Bytes literalBitPlanes(const Bytes& in, bool inverse) {
    Bytes out = in;
    // Written as block + 256 <= size, so inputs under 256 bytes run no block and come back
    // unchanged. Each bit of a block's output is set exactly once; only the bytes after the last
    // block rely on the copy.
    for (std::size_t block = 0; block + 256 <= in.size(); block += 256)
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned k = 0; k < 32; ++k)
                for (unsigned b = 0; b < 8; ++b) {
                    if (inverse) {
                        // bit j of output byte 8k + b is bit b of input byte 32j + k
                        const unsigned bit = (in[block + 32 * j + k] >> b) & 1;
                        auto& o = out[block + 8 * k + b];
                        o = static_cast<std::uint8_t>((o & ~(1u << j)) | (bit << j));
                    } else {
                        const unsigned bit = (in[block + 8 * k + b] >> j) & 1;
                        auto& o = out[block + 32 * j + k];
                        o = static_cast<std::uint8_t>((o & ~(1u << b)) | (bit << b));
                    }
                }
    return out;
}

Bytes literalDelta(const Bytes& in, std::size_t w, bool xorMode, bool inverse) {
    // Shifting 1 by 64 is undefined, so w = 8 takes the full mask directly. For w = 2 the mask is
    // 0xFFFF.
    const std::uint64_t mask = w == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * w)) - 1;
    // Reads word k little-endian, lowest byte first.
    auto word = [&](const Bytes& b, std::size_t k) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < w; ++i) v |= std::uint64_t{b[k * w + i]} << (8 * i);
        return v;
    };
    // Writes the low w bytes of v back little-endian.
    auto put = [&](Bytes& b, std::size_t k, std::uint64_t v) {
        for (std::size_t i = 0; i < w; ++i) b[k * w + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const std::size_t c = in.size() / w;
    // Forward: each word is replaced by its difference from, or XOR with, the previous original
    // word (the first word with 0), and the result is then byte-shuffled. Words 1000, 1001, 1003
    // store 1000, 1, 2.
    if (!inverse) {
        Bytes work = in;
        std::uint64_t previous = 0;
        for (std::size_t k = 0; k < c; ++k) {
            const std::uint64_t v = word(in, k);
            // The mask keeps the difference within w bytes. For 5 after 0xFFFE: (5 - 0xFFFE) &
            // 0xFFFF = 7.
            put(work, k, xorMode ? v ^ previous : (v - previous) & mask);
            // previous takes the original word, not the stored difference, so the inverse can
            // rebuild by a running sum or XOR.
            previous = v;
        }
        return literalShuffle(work, w, false);
    }
    // Inverse runs the steps backwards: unshuffle first, then accumulate word by word.
    Bytes out = literalShuffle(in, w, true);
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < c; ++k) {
        // Here previous is the rebuilt word, so each stored difference is added to the word before
        // it. The mask drops the carry out of w bytes.
        previous = xorMode ? word(out, k) ^ previous : (word(out, k) + previous) & mask;
        put(out, k, previous);
    }
    return out;
}

// Walks the bytes. At an 0xE8 or 0xE9 the four following bytes, read little-endian, gain i + 5
// (forward) or lose it (inverse), and the walk then skips past those operand bytes.
Bytes literalX86(const Bytes& in, bool inverse) {
    Bytes out = in;
    const std::size_t n = in.size();
    // Below five bytes no opcode can have a full operand, so the input comes back unchanged.
    if (n < 5) return out;
    std::size_t i = 0;
    for (;;) {
        std::size_t step = 1;
        // Reads out, not in. This is sound because the step of 5 never lands inside an operand
        // already rewritten.
        if (out[i] == 0xE8 || out[i] == 0xE9) {
            std::uint32_t v = 0;
            for (int b = 0; b < 4; ++b) v |= std::uint32_t{out[i + 1 + b]} << (8 * b);
            // uint32_t arithmetic wraps modulo 2^32. 0xFFFFFFFE at position 0 becomes 0xFFFFFFFE +
            // 5 = 3.
            v = inverse ? v - std::uint32_t(i + 5) : v + std::uint32_t(i + 5);
            for (int b = 0; b < 4; ++b) out[i + 1 + b] = static_cast<std::uint8_t>(v >> (8 * b));
            step = 5;
        }
        // The next position is visited only if it has four bytes after it. For six 0xE8 bytes, the
        // first operand 0xE8E8E8E8 + 5 gives byte 1 = 0xED; then 0 + 5 + 5 > 6 ends the walk.
        if (i + step + 5 > n) break;
        i += step;
    }
    return out;
}

// Lists only the paths the build and processor report as available, portable first, so the loops
// below never switch to an unusable path.
std::vector<LayoutPath> availablePaths() {
    std::vector<LayoutPath> paths;
    for (const LayoutPath p : {LayoutPath::portable, LayoutPath::sse2, LayoutPath::avx2})
        if (detail::layoutPathAvailable(p)) paths.push_back(p);
    return paths;
}

const char* pathName(LayoutPath p) {
    return p == LayoutPath::portable ? "portable" : p == LayoutPath::sse2 ? "sse2" : "avx2";
}

// Restores the process's chosen path after a test that switches paths.
struct PathScope {
    // The path is captured when the scope is made, so the destructor restores it even when an
    // ASSERT leaves the test early.
    LayoutPath saved = detail::layoutPath();
    ~PathScope() { detail::setLayoutPath(saved); }
};

// Lengths around every chunk size of the vector loops (16 and 32 words of up
// to 8 bytes, 256-byte blocks, 16-record tiles of up to 256 bytes).
std::vector<std::size_t> testLengths() {
    // Every length 0..300 covers each remainder of the word widths, the 256-byte block and just
    // past it. The longer lengths sit on both sides of powers of two.
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (const std::size_t n :
         {511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8200, 65537, 70001})
        lengths.push_back(n);
    return lengths;
}

// ---- every path against the literal definitions --------------------------------

TEST(LayoutFilters, EveryPathMatchesTheDefinitions) {
    PathScope scope;
    const std::vector<std::size_t> lengths = testLengths();
    for (const LayoutPath path : availablePaths()) {
        detail::setLayoutPath(path);
        // Confirms the switch took effect, so a refused switch cannot pass as a tested path.
        ASSERT_EQ(detail::layoutPath(), path);
        SCOPED_TRACE(pathName(path));
        for (const std::size_t n : lengths) {
            const Bytes input = oxa::test::filterNoise(n, n + 1);
            for (const bool inverse : {false, true}) {
                for (const std::uint32_t w : {1u, 2u, 4u, 8u}) {
                    ASSERT_EQ(shuffleBytes(input, w, inverse), literalShuffle(input, w, inverse))
                        << "n=" << n << " w=" << w << " inverse=" << inverse;
                    for (const bool xorMode : {false, true})
                        ASSERT_EQ(deltaShuffleFilter(input, w, xorMode, inverse),
                                  literalDelta(input, w, xorMode, inverse))
                            << "n=" << n << " w=" << w << " xor=" << xorMode << " inverse=" << inverse;
                }
                ASSERT_EQ(transposeBitPlanes(input, inverse), literalBitPlanes(input, inverse)) << "n=" << n;
                // Record transposition with width 2^p must equal a plain byte shuffle with w =
                // 2^p, the tail included.
                for (std::uint32_t p = kMinRecordWidthLog2; p <= kMaxRecordWidthLog2; ++p)
                    ASSERT_EQ(recordTransposition(input, p, inverse, {}),
                              literalShuffle(input, std::size_t{1} << p, inverse))
                        << "n=" << n << " p=" << p << " inverse=" << inverse;
            }
        }
    }
}

TEST(LayoutFilters, EveryDirectionUndoesTheOther) {
    PathScope scope;
    for (const LayoutPath path : availablePaths()) {
        detail::setLayoutPath(path);
        // Lengths cover empty, one byte, just under, at and over one bit-plane block, and odd
        // lengths past 4 KiB and 64 KiB.
        for (const std::size_t n : {0, 1, 255, 256, 257, 4099, 65537}) {
            const Bytes input = oxa::test::filterStructured(n, 9);
            for (const std::uint32_t w : {1u, 2u, 4u, 8u}) {
                EXPECT_EQ(shuffleBytes(shuffleBytes(input, w, false), w, true), input);
                for (const bool xorMode : {false, true})
                    EXPECT_EQ(
                        deltaShuffleFilter(deltaShuffleFilter(input, w, xorMode, false), w, xorMode, true),
                        input);
            }
            EXPECT_EQ(transposeBitPlanes(transposeBitPlanes(input, false), true), input);
            // Widths 16..256 bytes; the known-answer test below shows p = 3 and p = 9 refused.
            for (std::uint32_t p = 4; p <= 8; ++p)
                EXPECT_EQ(recordTransposition(recordTransposition(input, p, false, {}), p, true, {}), input);
            EXPECT_EQ(x86BranchFilter(x86BranchFilter(input, false, {}), true, {}), input);
        }
    }
}

TEST(LayoutFilters, X86WalkMatchesTheDefinition) {
    PathScope scope;
    // Dense opcodes and opcodes across the tick positions stress the skipping scan.
    for (const LayoutPath path : availablePaths())
        for (const std::size_t n :
             {5, 6, 9, 10, 11, 20, 21, 63, 64, 65, 1000, 65536, 65540, 65541, 131077, 200000}) {
            detail::setLayoutPath(path);
            SCOPED_TRACE(pathName(path));
            Bytes input = oxa::test::filterNoise(n, n);
            // Every seventh byte is an opcode (0xE9, 0xE8, 0xE8 in turn). The gap of 7 exceeds the
            // 5-byte step, so the walk visits each of them.
            for (std::size_t i = 0; i < n; i += 7) input[i] = (i / 7) % 3 ? 0xE8 : 0xE9;
            EXPECT_EQ(x86BranchFilter(input, false, {}), literalX86(input, false)) << n;
            EXPECT_EQ(x86BranchFilter(input, true, {}), literalX86(input, true)) << n;
            const Bytes sparse = oxa::test::filterStructured(n, 2);
            EXPECT_EQ(x86BranchFilter(sparse, false, {}), literalX86(sparse, false)) << n;
            // All 0xE8: every visited position is an opcode, so the walk moves in steps of 5 to
            // the end.
            const Bytes all(n, 0xE8);
            EXPECT_EQ(x86BranchFilter(all, false, {}), literalX86(all, false)) << n;
        }
}

// ---- known answers ---------------------------------------------------------------

TEST(LayoutFilters, ByteShuffleKnownAnswer) {
    // w = 4 on nine bytes: c = 2 words, so the low bytes pair up first and 0x20 stays last.
    const Bytes input = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x20};
    const Bytes expected = {0x00, 0x10, 0x01, 0x11, 0x02, 0x12, 0x03, 0x13, 0x20};
    EXPECT_EQ(shuffleBytes(input, 4, false), expected);
    EXPECT_EQ(shuffleBytes(expected, 4, true), input);
    EXPECT_EQ(shuffleBytes(input, 1, false), input);
    // Widths 0, 3 and 16 are refused with the same message by both filters.
    for (const std::uint32_t w : {0u, 3u, 16u}) {
        EXPECT_EQ(messageOf([&] { (void)shuffleBytes(input, w, false); }), kWordWidthMessage);
        EXPECT_EQ(messageOf([&] { (void)deltaShuffleFilter(input, w, true, true); }), kWordWidthMessage);
    }
}

TEST(LayoutFilters, DeltaAndXorKnownAnswers) {
    // Words 1000, 1001, 1003 store 1000, 1, 2, then shuffled.
    const Bytes words = {0xE8, 0x03, 0xE9, 0x03, 0xEB, 0x03};
    // The low bytes E8, 01, 02 come first, then the high bytes 03, 00, 00.
    EXPECT_EQ(deltaShuffleFilter(words, 2, false, false), (Bytes{0xE8, 0x01, 0x02, 0x03, 0x00, 0x00}));
    // 5 after 0xFFFE: 7 modulo 2^16.
    const Bytes wrap = {0xFE, 0xFF, 0x05, 0x00};
    EXPECT_EQ(deltaShuffleFilter(wrap, 2, false, false), (Bytes{0xFE, 0x07, 0xFF, 0x00}));
    // Filter 4 with W = 1: XOR with the previous byte, the first with 0.
    const Bytes bytes = {0x12, 0x34, 0x34, 0xFF};
    // 0x34 ^ 0x12 = 0x26, 0x34 ^ 0x34 = 0x00, 0xFF ^ 0x34 = 0xCB.
    EXPECT_EQ(deltaShuffleFilter(bytes, 1, true, false), (Bytes{0x12, 0x26, 0x00, 0xCB}));
    // Fewer than W bytes: unchanged.
    const Bytes three = {7, 8, 9};
    // Three bytes with w = 4 give c = 0, so no word changes in any mode or direction.
    for (const bool xorMode : {false, true})
        for (const bool inverse : {false, true})
            EXPECT_EQ(deltaShuffleFilter(three, 4, xorMode, inverse), three);
}

// Found by fuzzing: the forward delta step copied the tail of an empty
// input from its null data pointer.
TEST(LayoutFilters, EmptyInputHasNoTailToCopy) {
    for (const std::uint32_t w : {1u, 2u, 4u, 8u})
        for (const bool xorMode : {false, true})
            for (const bool inverse : {false, true})
                EXPECT_TRUE(deltaShuffleFilter(std::span<const std::uint8_t>(), w, xorMode, inverse).empty());
}

TEST(LayoutFilters, BitPlaneKnownAnswers) {
    // 255 bytes hold no whole block, so both directions return the input.
    const Bytes short255 = oxa::test::filterNoise(255, 1);
    EXPECT_EQ(transposeBitPlanes(short255, false), short255);
    EXPECT_EQ(transposeBitPlanes(short255, true), short255);
    Bytes ones(256, 0x01);
    Bytes expected(256, 0x00);
    std::fill(expected.begin(), expected.begin() + 32, 0xFF);
    EXPECT_EQ(transposeBitPlanes(ones, false), expected);
    EXPECT_EQ(transposeBitPlanes(expected, true), ones);
    // With 257 bytes, the last byte lies outside the block and keeps its value, while the first
    // 256 transform as they would alone.
    Bytes longer = oxa::test::filterNoise(257, 2);
    const Bytes out = transposeBitPlanes(longer, false);
    EXPECT_EQ(out.back(), longer.back());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 256),
              transposeBitPlanes(Bytes(longer.begin(), longer.begin() + 256), false));
}

TEST(LayoutFilters, RecordTranspositionKnownAnswer) {
    // With p = 4, records are 16 bytes: two records plus an 8-byte tail. Column col of records 0
    // and 1 lands at 2col and 2col + 1, and bytes 32..39 stay put.
    Bytes input(40);
    for (std::size_t i = 0; i < 40; ++i) input[i] = static_cast<std::uint8_t>(i);
    Bytes expected(40);
    for (std::size_t col = 0; col < 16; ++col) {
        expected[2 * col] = static_cast<std::uint8_t>(col);
        expected[2 * col + 1] = static_cast<std::uint8_t>(16 + col);
    }
    for (std::size_t i = 32; i < 40; ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(recordTransposition(input, 4, false, {}), expected);
    EXPECT_EQ(recordTransposition(expected, 4, true, {}), input);
    for (const std::uint32_t p : {0u, 3u, 9u, 32u})
        EXPECT_EQ(messageOf([&] { (void)recordTransposition(input, p, false, {}); }), kRecordWidthMessage);
}

TEST(LayoutFilters, X86KnownAnswers) {
    EXPECT_EQ(x86BranchFilter(Bytes{0xE8, 0, 0, 0, 0}, false, {}), (Bytes{0xE8, 5, 0, 0, 0}));
    EXPECT_EQ(x86BranchFilter(Bytes{0xE8, 5, 0, 0, 0}, true, {}), (Bytes{0xE8, 0, 0, 0, 0}));
    EXPECT_EQ(x86BranchFilter(Bytes{0xE9, 0xFE, 0xFF, 0xFF, 0xFF}, false, {}), (Bytes{0xE9, 3, 0, 0, 0}));
    // An opcode in the last four bytes is left alone.
    const Bytes late = {0x90, 0x90, 0xE8, 0x01, 0x02, 0x03};
    // With six bytes, positions 0 and 1 are 0x90. From 1 the next position 2 would need bytes up
    // to index 6, so the walk stops before reaching the opcode.
    EXPECT_EQ(x86BranchFilter(late, false, {}), late);
    // Six E8: only the first operand is rewritten, then the walk stops.
    EXPECT_EQ(x86BranchFilter(Bytes(6, 0xE8), false, {}), (Bytes{0xE8, 0xED, 0xE8, 0xE8, 0xE8, 0xE8}));
    int ticks = 0;
    const FilterTick count = [&] { ++ticks; };
    // Lengths 0..4 return before the walk starts, so they return unchanged and give no tick.
    for (std::size_t n = 0; n < 5; ++n) {
        const Bytes tiny(n, 0xE8);
        EXPECT_EQ(x86BranchFilter(tiny, false, count), tiny);
    }
    EXPECT_EQ(ticks, 0);
}

TEST(LayoutFilters, X86TicksAtVisitedMultiplesOf64Ki) {
    int ticks = 0;
    const FilterTick count = [&] { ++ticks; };
    (void)x86BranchFilter(Bytes(5, 0), false, count);
    EXPECT_EQ(ticks, 1);  // position 0
    ticks = 0;
    (void)x86BranchFilter(Bytes(65536 + 4, 0), false, count);
    EXPECT_EQ(ticks, 1);  // 65536 has no four bytes behind it
    ticks = 0;
    (void)x86BranchFilter(Bytes(65536 + 5, 0), false, count);
    EXPECT_EQ(ticks, 2);
    // An operand covering position 65536 hides it from the walk.
    Bytes covered(150000, 0);
    // The opcode at 65533 has operand bytes 65534..65537, and the step of 5 jumps to 65538, past
    // 65536.
    covered[65533] = 0xE8;
    ticks = 0;
    (void)x86BranchFilter(covered, true, count);
    EXPECT_EQ(ticks, 2);  // 0 and 131072
}

// ---- the GPU layer's reference -----------------------------------------------------

TEST(LayoutFilters, GpuReferenceIsTheCpuTransform) {
    // The start-test data of the GPU layer: 128 KiB + 1 bytes.
    Bytes data(131073);
    // Linear congruential steps from 142 fill the data; each byte is the top byte of the state.
    std::uint32_t c = 142;
    for (auto& b : data) {
        c = c * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(c >> 24);
    }
    for (const bool inverse : {false, true}) {
        for (const std::uint32_t w : {1u, 2u, 4u, 8u}) {
            // Transform 0 is the byte shuffle of width w. Transform 1 is the bit-plane transpose,
            // whose expected result does not depend on w.
            EXPECT_EQ(oxa::gpu::cpuTransformReference(data, 0, w, inverse), literalShuffle(data, w, inverse));
            EXPECT_EQ(oxa::gpu::cpuTransformReference(data, 1, w, inverse), literalBitPlanes(data, inverse));
        }
    }
    EXPECT_EQ(messageOf([&] { (void)oxa::gpu::cpuTransformReference(data, 0, 3, false); }),
              "GPU-Referenz: ungueltige Wortbreite.");
    // Transform 2 with width 3 reports the width, so the width is checked before the transform
    // number.
    EXPECT_EQ(messageOf([&] { (void)oxa::gpu::cpuTransformReference(data, 2, 3, false); }),
              "GPU-Referenz: ungueltige Wortbreite.");
    // With a valid width, transform 2 is refused as a transformation.
    EXPECT_EQ(messageOf([&] { (void)oxa::gpu::cpuTransformReference(data, 2, 1, false); }),
              "GPU-Referenz: ungueltige Transformation.");
}

}  // namespace
