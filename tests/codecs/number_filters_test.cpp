// Number model filters 6 and 15: the known answers of their model choice,
// the bit packing, and one malformed stream per decoder message, each built
// byte by byte.
#include "codecs/filters/number_filters.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "filter_test_data.h"
#include "support/error_message.h"

namespace {

using namespace oxa::advanced;
using oxa::kTrailingStreamDataMessage;
using oxa::kTruncatedStreamMessage;
using oxa::kVarintNonCanonicalMessage;
using oxa::kVarintOverflowMessage;
using oxa::test::messageOf;
using Bytes = std::vector<std::uint8_t>;

// Little-endian bytes of value, width bytes.
Bytes le(std::uint64_t value, unsigned width) {
    Bytes out;
    // Byte i takes bits 8i to 8i+7 of value, so le(0x1234, 2) gives {0x34, 0x12}. Bits above width
    // bytes are dropped, which lets le(0, 4) and le(2, 4) serve as fixed-width stream fields.
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// Joins the parts in the order given, so each expected stream reads left to right as head bytes,
// then fields, then packed data.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes each value as one width-byte little-endian word, so words({1, 2}, 2) gives {1, 0, 2, 0},
// the layout both encoders read.
Bytes words(const std::vector<std::uint64_t>& values, unsigned width) {
    Bytes out;
    for (const std::uint64_t v : values) {
        const Bytes b = le(v, width);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// ---- filter 6 -------------------------------------------------------------------

TEST(NumberFormula, ArithmeticProgressionIsElevenBytes) {
    // 128 words from 10 to 1280 in steps of 10 fill one group exactly. The stream is 2 head bytes,
    // a 4-byte base, a 4-byte step and a 1-byte outlier count: 11 bytes.
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 10; v <= 1280; v += 10) values.push_back(v);
    const Bytes input = words(values, 4);
    // mode 2, b = 0, B = 10, S = 10, no packed bytes, K = 0
    const Bytes expected = cat({{2, 0}, le(10, 4), le(10, 4), {0}});
    EXPECT_EQ(encodeNumberFormula(input, 4), expected);
    EXPECT_EQ(decodeNumberFormula(expected, input.size(), 4), input);
}

TEST(NumberFormula, ConstantGroupIsFrameOfReferenceWithoutBits) {
    // 128 equal 2-byte words need 0 bits per residual. The stream is the head {0, 0}, the 2-byte
    // frame value and an outlier count of 0, 5 bytes in all.
    const Bytes input = words(std::vector<std::uint64_t>(128, 0x1234), 2);
    const Bytes expected = cat({{0, 0}, le(0x1234, 2), {0}});
    EXPECT_EQ(encodeNumberFormula(input, 2), expected);
    EXPECT_EQ(decodeNumberFormula(expected, input.size(), 2), input);
}

TEST(NumberFormula, OneLargeValueBecomesAnOutlier) {
    std::vector<std::uint64_t> values;
    // j % 8 keeps each value in 0..7, so 3 bits cover all but the one large value. 128 * 3 = 384
    // bits gives the 48 packed bytes.
    for (unsigned j = 0; j < 128; ++j) values.push_back(j % 8);
    values[50] = 100000;
    const Bytes input = words(values, 4);
    const Bytes stream = encodeNumberFormula(input, 4);
    // mode 0 (B = 0), 3 bits per residual: 48 packed bytes, then K = 1, gap
    // 50 and the high part 100000 >> 3 = 12500 (varint D4 61).
    ASSERT_EQ(stream.size(), 2u + 4 + 48 + 1 + 1 + 2);
    EXPECT_EQ(stream[0], 0);
    EXPECT_EQ(stream[1], 3);
    // Offset 54 skips 2 head bytes, the 4-byte base and the 48 packed bytes. 12500 splits into 84
    // plus the 0x80 continuation bit (0xD4) and 97 (0x61).
    EXPECT_EQ(Bytes(stream.begin() + 54, stream.end()), (Bytes{1, 50, 0xD4, 0x61}));
    EXPECT_EQ(decodeNumberFormula(stream, input.size(), 4), input);
}

TEST(NumberFormula, SixtyFourBitResidualsHaveNoOutliers) {
    // Noise of 128 eight-byte words forces 64-bit residuals. The size is 2 head bytes, an 8-byte
    // base, 128 * 8 packed bytes and the outlier count, and the last byte must be a count of 0.
    const Bytes input = oxa::test::filterNoise(128 * 8, 77);
    const Bytes stream = encodeNumberFormula(input, 8);
    EXPECT_EQ(stream[0], 0);
    EXPECT_EQ(stream[1], 64);
    ASSERT_EQ(stream.size(), 2u + 8 + 1024 + 1);
    EXPECT_EQ(stream.back(), 0);
    EXPECT_EQ(decodeNumberFormula(stream, input.size(), 8), input);
}

TEST(NumberFormula, OtherPredictorsAreChosenWhereTheyFit) {
    // Second order: v = 5 + 3j + j^2 (16-bit); geometric: v = 3 * 2^j (64-bit).
    std::vector<std::uint64_t> quadratic, geometric;
    for (std::uint64_t j = 0; j < 128; ++j) quadratic.push_back(5 + 3 * j + j * j);
    for (std::uint64_t j = 0; j < 60; ++j) geometric.push_back(std::uint64_t{3} << j);
    const Bytes q = words(quadratic, 2);
    // For j = 0, 1, 2 the values are 5, 9 and 15. The expected stream therefore holds base 5,
    // first step 4 and second-order step 2, each as a 2-byte word.
    EXPECT_EQ(encodeNumberFormula(q, 2), cat({{3, 0}, le(5, 2), le(4, 2), le(2, 2), {0}}));
    const Bytes g = words(geometric, 8);
    // Only 60 words, since 3 << 59 is the last shift that still fits in 64 bits. The stream holds
    // start 3 and ratio 2 as 8-byte words.
    EXPECT_EQ(encodeNumberFormula(g, 8), cat({{4, 0}, le(3, 8), le(2, 8), {0}}));
    // Previous value: steps of 3 and 5 in turn.
    std::vector<std::uint64_t> walk = {1000};
    for (unsigned j = 1; j < 128; ++j) walk.push_back(walk.back() + (j % 2 ? 3 : 5));
    // Steps that alternate between 3 and 5 are not a single arithmetic step. This checks only that
    // mode 1 is chosen, not the full stream.
    EXPECT_EQ(encodeNumberFormula(words(walk, 4), 4)[0], 1);
    // Each input is also round-tripped at every width. All three sizes (256, 480 and 512 bytes)
    // divide into words of 1, 2, 4 or 8 bytes.
    for (const Bytes& input : {q, g, words(walk, 4)})
        for (const unsigned w : {1u, 2u, 4u, 8u})
            EXPECT_EQ(decodeNumberFormula(encodeNumberFormula(input, w), input.size(), w), input);
}

TEST(NumberFormula, InputShorterThanAWordIsItsOwnStream) {
    // Fewer bytes than one word pass through both directions unchanged. An empty input gives an
    // empty stream even with n = 0 and width 8.
    const Bytes three = {1, 2, 3};
    EXPECT_EQ(encodeNumberFormula(three, 4), three);
    EXPECT_EQ(decodeNumberFormula(three, 3, 4), three);
    EXPECT_EQ(encodeNumberFormula(Bytes{}, 1), Bytes{});
    EXPECT_EQ(decodeNumberFormula(Bytes{}, 0, 8), Bytes{});
}

TEST(NumberFormula, MalformedStreams) {
    struct Case {
        const char* what;
        unsigned width;
        std::uint64_t n;
        Bytes stream;
        const char* message;
    };
    // b0 is a zero 4-byte base. With n = 4 and width 4, most cases decode exactly one word.
    const Bytes b0 = le(0, 4);
    // Each stream is cut or corrupted at a single point, and the decoder must name that point.
    // 0x08 sets bit 3, just past 3 used bits. 0xFFFFFFF0 + 0x20 passes 2^32. With 31 bits, high
    // part 2 means 2 << 31 = 2^32.
    const std::vector<Case> cases = {
        {"no group head", 4, 4, {}, kTruncatedStreamMessage},
        {"one byte of the head", 4, 4, {0}, kTruncatedStreamMessage},
        {"mode 5", 4, 4, cat({{5, 0}, b0, {0}}), kFormulaModeMessage},
        {"33 bits for 32-bit words", 4, 4, cat({{0, 33}, b0, {0}}), kFormulaModeMessage},
        {"base cut short", 4, 4, {0, 0, 1, 2}, kTruncatedStreamMessage},
        {"step cut short", 4, 8, cat({{2, 0}, b0, {1, 2}}), kTruncatedStreamMessage},
        {"second step cut short", 4, 12, cat({{3, 0}, b0, b0, {1}}), kTruncatedStreamMessage},
        {"packed residuals missing", 4, 4, cat({{0, 8}, b0}), kTruncatedStreamMessage},
        {"padding bit set", 4, 4, cat({{0, 3}, b0, {0x08, 0}}), kFormulaPaddingMessage},
        {"outlier count missing", 4, 4, cat({{0, 0}, b0}), kTruncatedStreamMessage},
        {"non-canonical count", 4, 4, cat({{0, 0}, b0, {0x80, 0x00}}), kVarintNonCanonicalMessage},
        {"count overflows 64 bits", 4, 4,
         cat({{0, 0}, b0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}}),
         kVarintOverflowMessage},
        {"more outliers than words", 4, 4, cat({{0, 0}, b0, {2}}), kOutlierCountMessage},
        {"outlier beside 64 bits", 8, 8, cat({{0, 64}, le(0, 8), le(0, 8), {1, 0, 1}}), kOutlierCountMessage},
        {"outlier high part missing", 4, 4, cat({{0, 0}, b0, {1, 0}}), kTruncatedStreamMessage},
        {"outlier after the group", 4, 4, cat({{0, 0}, b0, {1, 1, 1}}), kOutlierIndexMessage},
        {"second outlier after the group", 4, 8, cat({{0, 0}, b0, {2, 0, 1, 1, 1}}), kOutlierIndexMessage},
        {"outlier high part 0", 4, 4, cat({{0, 0}, b0, {1, 0, 0}}), kOutlierOverflowMessage},
        {"outlier above the word", 4, 4, cat({{0, 31}, b0, {0, 0, 0, 0}, {1, 0, 2}}),
         kOutlierOverflowMessage},
        {"frame value beyond the word", 4, 4, cat({{0, 8}, le(0xFFFFFFF0, 4), {0x20, 0}}),
         kFrameOfReferenceMessage},
        {"tail missing", 4, 5, cat({{0, 0}, b0, {0}}), kTruncatedStreamMessage},
        {"bytes after the tail", 4, 4, cat({{0, 0}, b0, {0, 0x77}}), kTrailingStreamDataMessage},
    };
    // messageOf runs each decode and yields the message it raised. The case name is printed on
    // mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeNumberFormula(c.stream, c.n, c.width); }), c.message) << c.what;
    // The largest outlier that fits is accepted: 2^31 + 5 as 31 bits + high 1.
    const Bytes fits = cat({{0, 31}, b0, {5, 0, 0, 0}, {1, 0, 1}});
    // Residual 5 in 31 bits takes 4 packed bytes. Gap 0 and high part 1 then add 1 << 31, giving
    // 0x80000005.
    EXPECT_EQ(decodeNumberFormula(fits, 4, 4), le(0x80000005, 4));
    // Width 3 is refused by the decoder and width 0 by the encoder, both with the word-width
    // message.
    EXPECT_EQ(messageOf([&] { (void)decodeNumberFormula(fits, 4, 3); }), kWordWidthMessage);
    EXPECT_EQ(messageOf([&] { (void)encodeNumberFormula(fits, 0); }), kWordWidthMessage);
}

TEST(NumberFormula, HugeClaimedSizeFailsWithoutAllocatingIt) {
    // A claimed size of 2^64 - 1 bytes with a 4-byte stream must still end with the truncation
    // message.
    EXPECT_EQ(messageOf([&] {
                  (void)decodeNumberFormula(Bytes{0, 0, 0, 0}, ~std::uint64_t{0}, 2);
              }),
              kTruncatedStreamMessage);
}

// ---- filter 15 ------------------------------------------------------------------

Bytes counting(unsigned count, unsigned byteCount) {
    // Bytes 0 to count - 1, each cut to 8 bits, then zeros up to byteCount. counting(256, 256) is
    // the 256 one-byte quotients or roots 0 to 255.
    Bytes out;
    for (unsigned j = 0; j < count; ++j) out.push_back(static_cast<std::uint8_t>(j));
    out.resize(byteCount, 0);
    return out;
}

TEST(Factors, CommonFactorFromZero) {
    std::vector<std::uint64_t> values;
    // 6 * 255 = 1530 fits a 2-byte word. The stream is model 1, base 0, factor 6, 8 quotient bits
    // and 256 quotient bytes: 1 + 2 + 2 + 1 + 256 = 262.
    for (std::uint64_t j = 0; j < 256; ++j) values.push_back(6 * j);
    const Bytes input = words(values, 2);
    const Bytes expected = cat({{1}, le(0, 2), le(6, 2), {8}, counting(256, 256)});
    ASSERT_EQ(expected.size(), 262u);
    EXPECT_EQ(encodeFactors(input, 2), expected);
    EXPECT_EQ(decodeFactors(expected, input.size(), 2), input);
}

TEST(Factors, CommonFactorFromTheMinimumReplacesTheBaseZeroCandidate) {
    std::vector<std::uint64_t> values;
    // The minimum 100 becomes the base, so the quotients (v - 100) / 6 are again 0 to 255.
    for (std::uint64_t j = 0; j < 256; ++j) values.push_back(100 + 6 * j);
    const Bytes input = words(values, 2);
    const Bytes expected = cat({{1}, le(100, 2), le(6, 2), {8}, counting(256, 256)});
    EXPECT_EQ(encodeFactors(input, 2), expected);
    EXPECT_EQ(decodeFactors(expected, input.size(), 2), input);
}

TEST(Factors, ExactSquares) {
    std::vector<std::uint64_t> values;
    for (std::uint64_t j = 0; j < 256; ++j) values.push_back(j * j);
    const Bytes input = words(values, 4);
    // Model 2, exponent 2 and 8 root bits take 3 bytes, followed by the roots 0 to 255: 259 bytes.
    const Bytes expected = cat({{2, 2, 8}, counting(256, 256)});
    ASSERT_EQ(expected.size(), 259u);
    EXPECT_EQ(encodeFactors(input, 4), expected);
    EXPECT_EQ(decodeFactors(expected, input.size(), 4), input);
}

TEST(Factors, CubesAndFourthPowersUpTo64Bits) {
    std::vector<std::uint64_t> cubes, fourth;
    // The roots count down from 2642245, whose cube is still below 2^64. Since 2^21 < 2642245 <
    // 2^22, the roots need 22 bits.
    for (std::uint64_t j = 0; j < 100; ++j) cubes.push_back((2642245 - j) * (2642245 - j) * (2642245 - j));
    for (std::uint64_t j = 0; j < 100; ++j)
        fourth.push_back((65535 - j) * (65535 - j) * (65535 - j) * (65535 - j));
    const Bytes c = words(cubes, 8), f = words(fourth, 8);
    const Bytes cubeStream = encodeFactors(c, 8), fourthStream = encodeFactors(f, 8);
    EXPECT_EQ(Bytes(cubeStream.begin(), cubeStream.begin() + 3), (Bytes{2, 3, 22}));
    // A fourth power is also a square; the square roots need 32 bits, the fourth roots 16.
    EXPECT_EQ(Bytes(fourthStream.begin(), fourthStream.begin() + 3), (Bytes{2, 4, 16}));
    EXPECT_EQ(decodeFactors(encodeFactors(c, 8), c.size(), 8), c);
    EXPECT_EQ(decodeFactors(encodeFactors(f, 8), f.size(), 8), f);
    // One word short of a power keeps the group raw.
    cubes[50] += 1;
    const Bytes raw = words(cubes, 8);
    // Model byte 0 marks a group kept as raw words.
    EXPECT_EQ(encodeFactors(raw, 8)[0], 0);
}

TEST(Factors, SwappedParameterReadsBigEndianWords) {
    std::vector<std::uint64_t> values;
    // 300 four-byte words. big reverses each word's bytes and adds a 1-byte tail.
    for (std::uint64_t j = 0; j < 300; ++j) values.push_back(0x01000000 + 12 * j);
    const Bytes little = words(values, 4);
    Bytes big = little;
    for (std::size_t i = 0; i < big.size(); i += 4) std::reverse(big.begin() + i, big.begin() + i + 4);
    big.push_back(0xAB);  // a tail, untouched by the swap
    Bytes littleWithTail = little;
    littleWithTail.push_back(0xAB);
    // Parameter 20 is 16 + 4: width 4, with bit 16 set for big-endian reading. Both calls must
    // give one stream, and the decode must rebuild the swapped words and the tail.
    EXPECT_EQ(encodeFactors(big, 20), encodeFactors(littleWithTail, 4));
    EXPECT_EQ(decodeFactors(encodeFactors(big, 20), big.size(), 20), big);
}

TEST(Factors, Parameters) {
    // Valid parameters keep p & 15 in {1, 2, 4, 8} and may add bit 16. The lists show the width
    // check comes first: 35 = 32 + 3 gives the width message, while 36 = 32 + 4 and -12 (low bits
    // 4) give the parameter message.
    for (const std::int32_t p : {1, 2, 4, 8, 17, 18, 20, 24})
        EXPECT_EQ(factorWordWidth(p), std::uint32_t(p & 15));
    for (const std::int32_t p : {0, 3, 5, 16, 19, 35, -1})
        EXPECT_EQ(messageOf([&] { (void)factorWordWidth(p); }), kWordWidthMessage) << p;
    for (const std::int32_t p : {36, 33, 0x104, -12})
        EXPECT_EQ(messageOf([&] { (void)factorWordWidth(p); }), kFactorParameterMessage) << p;
    EXPECT_EQ(messageOf([&] { (void)encodeFactors(Bytes(8), 3); }), kWordWidthMessage);
    EXPECT_EQ(messageOf([&] { (void)decodeFactors(Bytes(8), 8, 36); }), kFactorParameterMessage);
}

TEST(Factors, InputShorterThanAWordIsItsOwnStream) {
    // Parameter 24 is 16 + 8, so 7 bytes are less than one 8-byte word and pass through unchanged.
    const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(encodeFactors(seven, 24), seven);
    EXPECT_EQ(decodeFactors(seven, 7, 24), seven);
}

TEST(Factors, MalformedStreams) {
    struct Case {
        const char* what;
        std::uint64_t n;
        Bytes stream;
        const char* message;
    };
    // two is the 4-byte factor 2. Every case decodes with parameter 4.
    const Bytes two = le(2, 4);
    // 0x08 and 0x10 set bits just past 3 used bits. Quotient 8 gives 0xFFFFFFF0 + 16 = 2^32. Roots
    // 0x10000 squared and 256 to the fourth are 2^32 as well.
    const std::vector<Case> cases = {
        {"no model byte", 4, {}, kTruncatedStreamMessage},
        {"raw words cut short", 4, {0, 1, 2, 3}, kTruncatedStreamMessage},
        {"factor head without width", 4, cat({{1}, le(0, 4), two}), kTruncatedStreamMessage},
        {"factor 1", 4, cat({{1}, le(0, 4), le(1, 4), {0}}), kFactorModelMessage},
        {"factor 0", 4, cat({{1}, le(0, 4), le(0, 4), {0}}), kFactorModelMessage},
        {"33 quotient bits", 4, cat({{1}, le(0, 4), two, {33}}), kFactorModelMessage},
        {"quotients missing", 4, cat({{1}, le(0, 4), two, {8}}), kTruncatedStreamMessage},
        {"quotient padding", 4, cat({{1}, le(0, 4), two, {3, 0x08}}), kFactorPaddingMessage},
        {"quotient beyond the word", 4, cat({{1}, le(0xFFFFFFF0, 4), two, {8, 0x08}}),
         kFactorOverflowMessage},
        {"power head cut short", 4, {2, 2}, kTruncatedStreamMessage},
        {"exponent 5", 4, {2, 5, 0}, kPowerModelMessage},
        {"exponent 1", 4, {2, 1, 0}, kPowerModelMessage},
        {"33 root bits", 4, {2, 2, 33}, kPowerModelMessage},
        {"roots missing", 4, {2, 2, 8}, kTruncatedStreamMessage},
        {"root padding", 4, {2, 2, 3, 0x10}, kFactorPaddingMessage},
        {"square beyond the word", 4, {2, 2, 17, 0x00, 0x00, 0x01}, kPowerOverflowMessage},
        {"fourth power beyond the word", 4, {2, 4, 9, 0x00, 0x01}, kPowerOverflowMessage},
        {"model 3", 4, {3}, kUnknownFactorModelMessage},
        {"tail missing", 5, {2, 2, 0}, kTruncatedStreamMessage},
        {"bytes after the tail", 4, {2, 2, 0, 0x55}, kTrailingStreamDataMessage},
    };
    // Each case raises the message it is paired with, and the case name is printed on mismatch.
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { (void)decodeFactors(c.stream, c.n, 4); }), c.message) << c.what;
    // The largest values that fit are accepted.
    EXPECT_EQ(decodeFactors(cat({{1}, le(0xFFFFFFF0, 4), two, {3, 0x07}}), 4, 4), le(0xFFFFFFFE, 4));
    // Root 0xFFFF squared is 0xFFFE0001, the largest square a 4-byte word holds.
    EXPECT_EQ(decodeFactors(Bytes{2, 2, 16, 0xFF, 0xFF}, 4, 4), le(0xFFFE0001, 4));
    // Zero root bits take no stream bytes, yet a claimed size of 2^64 - 4 bytes at width 8 must
    // still end in truncation.
    EXPECT_EQ(messageOf([&] {
                  (void)decodeFactors(Bytes{2, 2, 0}, ~std::uint64_t{0} - 3, 8);
              }),
              kTruncatedStreamMessage);
}

// ---- bit packing ----------------------------------------------------------------

TEST(BitPacking, KnownAnswersAndRoundTrips) {
    Bytes out;
    // Values go in lowest bit first: 1 | 2 << 3 | 3 << 6 = 0xD1. The ninth bit, 0, starts a second
    // byte.
    packBits(out, {1, 2, 3}, 3);
    EXPECT_EQ(out, (Bytes{0xD1, 0x00}));
    out.clear();
    packBits(out, {~std::uint64_t{0}, 1}, 64);
    EXPECT_EQ(out, cat({Bytes(8, 0xFF), le(1, 8)}));
    out.clear();
    // A width of 0 or an empty list appends nothing.
    packBits(out, {5, 6}, 0);
    packBits(out, {}, 13);
    EXPECT_TRUE(out.empty());
    for (unsigned bits = 0; bits <= 64; ++bits) {
        std::vector<std::uint64_t> values;
        for (std::uint64_t j = 0; j < 37; ++j)
            values.push_back((0x9E3779B97F4A7C15ull * (j + 1)) & (bits == 64 ? ~0ull : (1ull << bits) - 1));
        // The leading 0xAA and the trailing 0x55 check that packing appends only ceil(37 * bits /
        // 8) bytes and that unpacking stops at that end.
        Bytes packed = {0xAA};  // a byte before the area stays
        packBits(packed, values, bits);
        EXPECT_EQ(packed.size(), 1 + (37 * bits + 7) / 8);
        packed.push_back(0x55);
        Cursor cursor(packed, 1);
        EXPECT_EQ(unpackBits(cursor, 37, bits), values) << bits;
        EXPECT_EQ(cursor.pos, 1 + (37 * bits + 7) / 8);
    }
}

TEST(BitPacking, UnpackRefusals) {
    const Bytes bytes = {0x08, 0x00};
    Cursor a(bytes);
    // 65 bits is refused as a width before any byte is read.
    EXPECT_EQ(messageOf([&] { (void)unpackBits(a, 1, 65); }), kFactorBitWidthMessage);
    Cursor b(bytes);
    // 3 bytes are needed and only 2 exist. The cursor must stay at 0 after the refusal.
    EXPECT_EQ(messageOf([&] { (void)unpackBits(b, 3, 8); }), kTruncatedStreamMessage);
    EXPECT_EQ(b.pos, 0u);
    Cursor c(bytes);
    // One 3-bit value leaves bit 3 of 0x08 as padding that is set.
    EXPECT_EQ(messageOf([&] { (void)unpackBits(c, 1, 3); }), kFactorPaddingMessage);
    Cursor d(bytes);
    // A count whose bit total passes 64 bits must still report truncation.
    EXPECT_EQ(messageOf([&] { (void)unpackBits(d, ~std::uint64_t{0}, 64); }), kTruncatedStreamMessage);
}

}  // namespace
