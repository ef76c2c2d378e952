// Correction words: field tables, the known words, the fast routine against
// the symbol-by-symbol definition, and every outcome of the correction rule.
#include "wrappers/block_ecc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_message.h"
#include "wrappers_test_support.h"

namespace oxa::protection {
namespace {

using test::messageOf;
using wrappers_test::Bytes;
using wrappers_test::randomBytes;

// Generator 2 must be primitive: the loop proves its first 65535 powers are nonzero and pairwise
// distinct, so they cover every nonzero 16-bit element once, and that log undoes exp on each of
// them.
TEST(GaloisTables, GeneratorVisitsEveryElementOnce) {
    const GaloisTables& t = galoisTables();
    EXPECT_EQ(t.exp[0], 1);
    EXPECT_EQ(t.exp[1], 2);
    EXPECT_EQ(t.exp[16], 0x100B);  // x^16 reduced by x^12 + x^3 + x + 1
    // One flag per 16-bit value; a power met twice would mean the generator's order is below
    // 65535.
    std::vector<bool> seen(65536, false);
    for (std::size_t i = 0; i < 65535; ++i) {
        ASSERT_NE(t.exp[i], 0);
        ASSERT_FALSE(seen[t.exp[i]]);
        seen[t.exp[i]] = true;
        ASSERT_EQ(t.log[t.exp[i]], i);
        // exp holds a second copy of its first 65535 entries, so an index formed from two logs
        // added together (up to 2 × 65534) still reads the right power without a reduction mod
        // 65535.
        ASSERT_EQ(t.exp[i + 65535], t.exp[i]);
    }
    // Zero has no logarithm; the table still stores 0 there, and this pins that value.
    EXPECT_EQ(t.log[0], 0);
}

// buildGaloisTables checks the generator's order and throws for a polynomial under which the
// powers of x repeat early.
TEST(GaloisTables, WrongPolynomialIsRefused) {
    auto tables = std::make_unique<GaloisTables>();
    // x^16 + 1 = (x + 1)^16: x has order 16, so 1 comes round again early.
    EXPECT_EQ(messageOf([&] { buildGaloisTables(*tables, 0x10001); }), "ECC: ungueltiger GF-Generator.");
    // A refused build leaves the object usable: building into it with the default polynomial
    // afterwards does not throw.
    EXPECT_NO_THROW(buildGaloisTables(*tables));
}

// gfMultiply(2, 0x8000) is x times x^15, which overflows bit 16 and reduces to the same 0x100B the
// table holds for x^16. 2 × 0x0063 = 0x00C6 stays below bit 16, so it is a plain shift; the abc
// word below needs that product.
TEST(GaloisField, Products) {
    EXPECT_EQ(gfMultiply(2, 0x8000), 0x100B);
    EXPECT_EQ(gfMultiply(0, 0x1234), 0);
    EXPECT_EQ(gfMultiply(1, 0x1234), 0x1234);
    EXPECT_EQ(gfMultiply(2, 0x0063), 0x00C6);
}

// A block with its expected 32-bit word and the four bytes that word is stored as, least
// significant byte first.
struct KnownWord {
    const char* name;
    Bytes block;
    std::uint32_t word;
    Bytes stored;
};

TEST(BlockEcc, KnownWords) {
    // Symbols are little-endian byte pairs, and an odd tail byte is a symbol's low half. The
    // word's low half is P, the XOR of all symbols, and its high half is Q, the sum of symbol i
    // times i + 1. For abc the symbols are 0x6261 and 0x0063: P = 0x6261 ^ 0x0063 = 0x6202 and Q =
    // 0x6261 ^ 0x00C6 = 0x62A7, giving 0x62A76202. In 64 KiB of FF the 32768 equal symbols cancel
    // in pairs, so P is 0.
    const std::vector<KnownWord> cases = {
        {"abc", {0x61, 0x62, 0x63}, 0x62A76202, {0x02, 0x62, 0xA7, 0x62}},
        {"one byte", {0x61}, 0x00610061, {0x61, 0x00, 0x61, 0x00}},
        {"two bytes", {0x61, 0x62}, 0x62616261, {0x61, 0x62, 0x61, 0x62}},
        {"64 KiB of FF", Bytes(65536, 0xFF), 0x7B550000, {0x00, 0x00, 0x55, 0x7B}},
        {"zeros 1", Bytes(1, 0), 0, {0, 0, 0, 0}},
        {"zeros 777", Bytes(777, 0), 0, {0, 0, 0, 0}},
        {"zeros 64 KiB", Bytes(65536, 0), 0, {0, 0, 0, 0}},
    };
    // Both routines must give the word, storing it must give the listed bytes, and loading those
    // bytes must return the word.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(computeBlockEcc(c.block.data(), c.block.size()), c.word);
        EXPECT_EQ(computeBlockEccReference(c.block.data(), c.block.size()), c.word);
        std::uint8_t stored[4];
        storeEccWord(c.word, stored);
        EXPECT_EQ(Bytes(stored, stored + 4), c.stored);
        EXPECT_EQ(loadEccWord(stored), c.word);
    }
}

// Every length is a prefix of one 64 KiB random block (seed 7). The lengths run from 1 to 200, odd
// and even, then sit on and beside 256, 1024, 4096, 32768 and 65536 bytes, the largest allowed
// block.
TEST(BlockEcc, FastRoutineEqualsDefinitionForEveryTailShape) {
    const Bytes data = randomBytes(65536, 7);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n :
         {253, 254, 255, 256, 1023, 1024, 1025, 4095, 32767, 32768, 65471, 65533, 65534, 65535, 65536})
        lengths.push_back(n);
    for (std::size_t n : lengths) {
        SCOPED_TRACE(n);
        ASSERT_EQ(computeBlockEcc(data.data(), n), computeBlockEccReference(data.data(), n));
    }
}

// A block holds 1 to 65536 bytes: 0 and 65537 are refused alike by both word routines and by
// correctBlock.
TEST(BlockEcc, BadLengthsAreRefused) {
    const Bytes data(65537, 1);
    std::uint8_t word[4] = {};
    for (std::size_t n : {std::size_t{0}, std::size_t{65537}}) {
        EXPECT_EQ(messageOf([&] { computeBlockEcc(data.data(), n); }), "ECC: Blockgroesse ungueltig.");
        EXPECT_EQ(messageOf([&] { computeBlockEccReference(data.data(), n); }),
                  "ECC: Blockgroesse ungueltig.");
        // Each length works on a fresh copy, so anything a correction attempt changed cannot carry
        // over into the next.
        Bytes copy = data;
        EXPECT_EQ(messageOf([&] { correctBlock(copy.data(), n, word); }), "ECC: Blockgroesse ungueltig.");
    }
}

// 3 × 65536 + 5 bytes make four blocks, the last only 5 bytes long. computeEccWords writes one
// 4-byte word per block in block order, and each must equal the reference word of its slice.
// eccBlockCount rounds up: 65537 bytes need 2 blocks, and 0 bytes need none.
TEST(BlockEcc, BatchWordsAreTheWordsOfEachBlock) {
    const Bytes data = randomBytes(3 * 65536 + 5, 9);
    std::vector<std::uint8_t> words(4 * 4);
    computeEccWords(data, words.data());
    for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t len = std::min<std::size_t>(65536, data.size() - b * 65536);
        EXPECT_EQ(loadEccWord(words.data() + 4 * b), computeBlockEccReference(data.data() + b * 65536, len));
    }
    EXPECT_EQ(eccBlockCount(0), 0u);
    EXPECT_EQ(eccBlockCount(65536), 1u);
    EXPECT_EQ(eccBlockCount(65537), 2u);
}

// A block together with its correct stored word, computed once by the fast routine.
struct WordOf {
    Bytes block;
    std::uint8_t stored[4];
    explicit WordOf(Bytes b) : block(std::move(b)) {
        storeEccWord(computeBlockEcc(block.data(), block.size()), stored);
    }
};

// Adds the syndromes sP and sQ to a stored word (each least significant byte
// first): the word then disagrees with its block by exactly these syndromes.
void addSyndromes(std::uint8_t (&stored)[4], std::uint16_t sP, std::uint16_t sQ) {
    stored[0] ^= static_cast<std::uint8_t>(sP);
    stored[1] ^= static_cast<std::uint8_t>(sP >> 8);
    stored[2] ^= static_cast<std::uint8_t>(sQ);
    stored[3] ^= static_cast<std::uint8_t>(sQ >> 8);
}

// With a matching word, correctBlock reports intact and changes no byte.
TEST(CorrectBlock, IntactBlockIsLeftAlone) {
    WordOf w(randomBytes(1000, 1));
    const Bytes before = w.block;
    EXPECT_EQ(correctBlock(w.block.data(), w.block.size(), w.stored), BlockOutcome::intact);
    EXPECT_EQ(w.block, before);
}

// Each damage flips both bytes of one symbol, by 0x5A and 0xC3. correctBlock must restore the
// block and leave the stored word as it was.
TEST(CorrectBlock, OneWrongSymbolAnywhereIsUndone) {
    for (std::size_t n : {std::size_t{2}, std::size_t{999}, std::size_t{1000}, std::size_t{65536}}) {
        const Bytes good = randomBytes(n, static_cast<std::uint32_t>(n));
        WordOf w(good);
        // Every symbol position of small blocks; first, middle and the last full
        // symbol (coefficient 32,768) of the largest one.
        std::vector<std::size_t> positions;
        if (n <= 1000)
            for (std::size_t i = 0; i < n; i += 2) positions.push_back(i);
        else
            positions = {0, 2, 30000, 65534};
        for (std::size_t at : positions) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " at=" << at);
            Bytes damaged = good;
            damaged[at] ^= 0x5A;
            // At the odd tail of a 999-byte block, the last symbol has only its low byte, so only
            // that byte is flipped.
            if (at + 1 < n) damaged[at + 1] ^= 0xC3;
            std::uint8_t stored[4];
            std::memcpy(stored, w.stored, 4);
            ASSERT_EQ(correctBlock(damaged.data(), n, stored), BlockOutcome::symbolCorrected);
            ASSERT_EQ(damaged, good);
            ASSERT_EQ(0, std::memcmp(stored, w.stored, 4));
        }
    }
}

// 1001 bytes give symbols 0 to 500, and symbol 500 is the lone tail byte.
TEST(CorrectBlock, OddTailByte) {
    const Bytes good = randomBytes(1001, 3);
    WordOf w(good);
    Bytes damaged = good;
    damaged[1000] ^= 0x81;  // the tail byte, low half of the last symbol
    EXPECT_EQ(correctBlock(damaged.data(), damaged.size(), w.stored), BlockOutcome::symbolCorrected);
    EXPECT_EQ(damaged, good);

    // A syndrome that points at the tail symbol with a non-zero high byte:
    // choose sP = 0x0100 and sQ = 501 * sP (the tail is symbol 500).
    Bytes block = good;
    std::uint8_t stored[4];
    std::memcpy(stored, w.stored, 4);
    const std::uint16_t sP = 0x0100;
    const std::uint16_t sQ = gfMultiply(501, sP);
    addSyndromes(stored, sP, sQ);
    std::uint8_t storedBefore[4];
    std::memcpy(storedBefore, stored, 4);
    // Position 500 lies within the block, but the error value 0x0100 would change the tail
    // symbol's high byte, which lies past the block's end. No single-symbol fix fits, so the
    // result is uncorrectable and neither the block nor the word is altered.
    EXPECT_EQ(correctBlock(block.data(), block.size(), stored), BlockOutcome::uncorrectable);
    EXPECT_EQ(block, good);
    EXPECT_EQ(0, std::memcmp(stored, storedBefore, 4));
}

// Flipping bytes in one half of the stored word leaves one syndrome zero and the other nonzero. A
// wrong symbol cannot cause that, because its nonzero error times a nonzero coefficient makes both
// nonzero. correctBlock then rewrites the word from the block instead of changing data. Half 0
// hits P and half 1 hits Q.
TEST(CorrectBlock, DamagedHalfOfTheWordIsRewritten) {
    for (int half = 0; half < 2; ++half) {
        SCOPED_TRACE(half);
        WordOf w(randomBytes(4097, 11));
        const Bytes before = w.block;
        std::uint8_t stored[4];
        std::memcpy(stored, w.stored, 4);
        stored[2 * half] ^= 0xFF;
        stored[2 * half + 1] ^= 0x01;
        EXPECT_EQ(correctBlock(w.block.data(), w.block.size(), stored), BlockOutcome::wordRepaired);
        EXPECT_EQ(0, std::memcmp(stored, w.stored, 4));
        EXPECT_EQ(w.block, before);
    }
}

TEST(CorrectBlock, PositionBeyondTheBlockIsUncorrectable) {
    // sQ / sP = 40 points past the 20 symbols of a 40-byte block.
    WordOf w(randomBytes(40, 5));
    const Bytes before = w.block;
    std::uint8_t stored[4];
    std::memcpy(stored, w.stored, 4);
    const std::uint16_t sP = 0x1234, sQ = gfMultiply(40, 0x1234);
    addSyndromes(stored, sP, sQ);
    // Coefficient 40 names symbol 39, but a 40-byte block has only coefficients 1 to 20, so no
    // byte is changed.
    EXPECT_EQ(correctBlock(w.block.data(), w.block.size(), stored), BlockOutcome::uncorrectable);
    EXPECT_EQ(w.block, before);
}

// Bytes a and b + 1 are the low half of symbol a / 2 and the high half of symbol b / 2, each
// flipped by a nonzero value. Any outcome except intact passes: two errors may be reported as
// uncorrectable or mistaken for one symbol, but they must not go unseen.
TEST(CorrectBlock, TwoWrongSymbolsAreNeverIntact) {
    const Bytes good = randomBytes(65536, 13);
    WordOf w(good);
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        Bytes damaged = good;
        const std::size_t a = 2 * (rng() % 32768), b = 2 * (rng() % 32768);
        // Equal positions would put both flips into one symbol, which is a single-symbol error
        // rather than two.
        if (a == b) continue;
        damaged[a] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        damaged[b + 1] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        std::uint8_t stored[4];
        std::memcpy(stored, w.stored, 4);
        const BlockOutcome outcome = correctBlock(damaged.data(), damaged.size(), stored);
        ASSERT_NE(outcome, BlockOutcome::intact);
    }
}

}  // namespace
}  // namespace oxa::protection
