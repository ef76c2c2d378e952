// The DEFLATE bit reader and writer, the canonical Huffman decoder, block
// headers and the stream analysis: known answers for the smallest streams and
// one row per refusal.
#include "media/format/deflate_analysis.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_bits.h"
#include "media/format/deflate_block.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/huffman_decoder.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::BlockWriter;
using test::Bytes;

// Runs the analysis with an empty tick, so no callback can interrupt it; the tests in this file
// call the analysis through this helper or through refusal.
DeflateAnalysis analyze(const Bytes& stream) { return analyzeDeflateStream(stream, {}); }

// Returns the message of the Unsupported that the analysis throws on the stream, so each refusal
// is checked by its exact text.
std::string refusal(const Bytes& stream) {
    return messageOf<Unsupported>([&] { analyze(stream); });
}

TEST(DeflateBits, ReaderTakesLeastSignificantBitFirstAndRefusesWideOrMissingFields) {
    // 0xB5 is 10110101, so its bits leave as 1,0,1,0,1,1,0,1 and a field's first bit becomes its
    // bit 0.
    const Bytes bytes = {0xB5, 0x0F, 0x81};
    DeflateBitReader reader(bytes);
    // peek leaves position alone, so the read(4) below sees the same low bits: 0101 is 5, and its
    // low three bits 101 are also 5.
    EXPECT_EQ(reader.peek(3), 0x5u);
    EXPECT_EQ(reader.read(4), 0x5u);
    EXPECT_EQ(reader.read(8), 0xFBu);  // high nibble of B5, low nibble of 0F
    // At bit 12 the high nibble of 0x0F (0) forms bits 0-3 and all of 0x81 forms bits 4-11, giving
    // 0x810.
    EXPECT_EQ(reader.peek(12), 0x810u);
    EXPECT_EQ(reader.position, 12u);
    // Only 12 of the 24 bits remain at position 12, so asking for 13 is refused rather than filled
    // with zeros.
    EXPECT_EQ(messageOf<Unsupported>([&] { reader.peek(13); }), "DEFLATE-Bitstrom abgeschnitten");
    // A fresh reader holds exactly 24 bits: 25 is refused, while 24 returns the three bytes read
    // as a little-endian number.
    EXPECT_EQ(messageOf<Unsupported>([&] { DeflateBitReader(bytes).peek(25); }),
              "DEFLATE-Bitstrom abgeschnitten");
    EXPECT_EQ(DeflateBitReader(bytes).peek(24), 0x810FB5u);
}

TEST(DeflateBits, WriterPacksInStreamOrderWithinItsLimit) {
    // The argument caps the output at two bytes, that is 16 bits.
    DeflateBitWriter writer(2);
    // 0x5 fills bits 0-2 and the five ones of the next call fill bits 3-7, so the first byte is
    // 0x05 | 0xF8 = 0xFD.
    writer.putBits(0x5, 3);
    writer.putBits(0xFFFF1F, 5);  // only the low five bits count
    writer.putBits(0x3, 2);
    EXPECT_EQ(writer.bytes, (Bytes{0xFD, 0x03}));
    EXPECT_EQ(writer.bitCount, 10u);
    // Widths above 24 are refused, and 10 + 7 bits would pass the 16-bit cap; neither refusal
    // moves bitCount, which is why six more bits still fit below.
    EXPECT_EQ(messageOf<Unsupported>([&] { writer.putBits(0, 25); }), "Ungueltige Bitbreite");
    EXPECT_EQ(messageOf<Unsupported>([&] { writer.putBits(0, 7); }), "DEFLATE-Ausgabe-Limit");
    // 0x3F lands in bits 2-7 of the second byte, 0x03 | 0xFC = 0xFF, exactly filling the cap.
    writer.putBits(0x3F, 6);
    EXPECT_EQ(writer.bytes, (Bytes{0xFD, 0xFF}));
}

TEST(DeflateBits, CopyBitSliceMovesUnalignedRunsAndRefusesSlicesOutsideTheSpan) {
    const Bytes source = {0x12, 0x34, 0x56, 0x78, 0x9A};
    // Offsets 3 and 13 start mid-byte; pairs that reach past the 40 source bits are skipped.
    for (const std::uint64_t offset : {0u, 3u, 8u, 13u}) {
        for (const std::uint64_t count : {0u, 1u, 7u, 16u, 27u}) {
            if (offset + count > 40) continue;
            DeflateBitWriter writer;
            // One leading bit leaves the destination unaligned too, so the copy is checked at a
            // shifted position.
            writer.putBits(1, 1);
            copyBitSlice(writer, source, offset, count);
            DeflateBitReader copied(writer.bytes);
            DeflateBitReader original(source);
            original.position = offset;
            copied.position = 1;
            // Both readers step one bit at a time, so a misplaced bit reports its offset and
            // index.
            for (std::uint64_t i = 0; i < count; ++i)
                ASSERT_EQ(copied.read(1), original.read(1)) << offset << " " << i;
        }
    }
    DeflateBitWriter writer;
    // 33 + 8 = 41 bits, one past the 40 bits of the source.
    EXPECT_EQ(messageOf<Unsupported>([&] { copyBitSlice(writer, source, 33, 8); }),
              "Ungueltiger Bitausschnitt");
    // An offset of all ones makes offset + count wrap around to 1, which must still be refused.
    EXPECT_EQ(messageOf<Unsupported>([&] { copyBitSlice(writer, source, ~std::uint64_t{0}, 2); }),
              "Ungueltiger Bitausschnitt");
}

TEST(HuffmanDecoderTest, NumbersNodesInTheOrderTheyAreCreated) {
    HuffmanDecoder decoder;
    // The index is the symbol and the value its code length; codes[] holds each code with its
    // first bit as the most significant bit, so "10" is 2.
    decoder.build({2, 1, 3, 3});
    // Canonical codes: symbol 1 "0", symbol 0 "10", symbols 2 and 3 "110", "111".
    EXPECT_EQ(decoder.codes[0], 2u);
    EXPECT_EQ(decoder.codes[1], 0u);
    EXPECT_EQ(decoder.codes[2], 6u);
    EXPECT_EQ(decoder.codes[3], 7u);
    struct Node {
        int child0, child1, symbol;
    };
    // Symbols are inserted in symbol order and path nodes appear on demand: symbol 0 (10) creates
    // node 1 and leaf 2, symbol 1 (0) leaf 3 under the root, symbols 2 and 3 share node 4 with
    // leaves 5 and 6; -1 means no child, or no symbol for an inner node.
    const std::vector<Node> expected = {{3, 1, -1}, {2, 4, -1},  {-1, -1, 0}, {-1, -1, 1},
                                        {5, 6, -1}, {-1, -1, 2}, {-1, -1, 3}};
    ASSERT_EQ(decoder.tree.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(decoder.tree[i].child0, expected[i].child0) << i;
        EXPECT_EQ(decoder.tree[i].child1, expected[i].child1) << i;
        EXPECT_EQ(decoder.tree[i].symbol, expected[i].symbol) << i;
    }
    // Fast entries are indexed by the next nine bits, first bit in bit 0.
    EXPECT_EQ(decoder.fast[0b0].symbol, 1);
    EXPECT_EQ(decoder.fast[0b01].symbol, 0);
    EXPECT_EQ(decoder.fast[0b01].length, 2u);
    EXPECT_EQ(decoder.fast[0b111].symbol, 3);
}

TEST(HuffmanDecoderTest, SymbolListsAndLongCodesUseTheTree) {
    HuffmanDecoder decoder;
    // Codes of length 11 are too long for the nine-bit fast table, so decoding them must walk the
    // tree.
    std::vector<std::uint32_t> lengths(12, 11);
    lengths[0] = 1;
    const std::vector<std::uint32_t> symbols = {40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The list renames table positions: position 0 becomes symbol 40 and positions 1-11 symbols
    // 1-11, so lengths[] is indexed by the new symbol and symbol 0 gets no code.
    decoder.build(lengths, &symbols);
    EXPECT_EQ(decoder.lengths[40], 1u);
    EXPECT_EQ(decoder.lengths[0], 0u);
    // Symbol 11 has code 10000001010 (first code of length 11 is 1024, plus 10).
    BlockWriter writer;
    // Codes go out first bit first, the order decode consumes them; symbol 40's one-bit code 0
    // follows.
    writer.putCode(1024 + 10, 11);
    writer.putCode(0, 1);
    const Bytes bytes = writer.bytes();
    DeflateBitReader reader(bytes);
    EXPECT_EQ(decoder.decode(reader), 11u);
    EXPECT_EQ(decoder.decode(reader), 40u);
}

TEST(HuffmanDecoderTest, RefusesEveryInvalidTable) {
    const std::vector<std::uint32_t> duplicates = {5, 5};
    const std::vector<std::uint32_t> outside = {288};
    struct Row {
        std::vector<std::uint32_t> lengths;
        const std::vector<std::uint32_t>* symbols;
        const char* message;
    };
    // 289 lengths exceed the 288-symbol alphabet, 17 exceeds the 15-bit maximum, three one-bit
    // codes need more code space than exists, and a list naming symbol 5 twice or naming 288 past
    // the alphabet both fail as duplicates.
    const std::vector<Row> rows = {
        {std::vector<std::uint32_t>(289, 9), nullptr, "Huffman-Alphabet zu gross"},
        {{3, 17}, nullptr, "Ungueltige Huffman-Laenge"},
        {{1, 1, 1}, nullptr, "Ueberbelegter Huffman-Baum"},
        {{1, 1}, &duplicates, "Doppeltes Huffman-Symbol"},
        {{1}, &outside, "Doppeltes Huffman-Symbol"},
    };
    for (const Row& row : rows) {
        HuffmanDecoder decoder;
        EXPECT_EQ(messageOf<Unsupported>([&] { decoder.build(row.lengths, row.symbols); }), row.message);
    }
    HuffmanDecoder incomplete;
    // One one-bit code leaves code 1 unassigned, so a byte of ones reaches an undefined code,
    // while an empty stream fails earlier as truncated.
    incomplete.build({1});
    const Bytes ones = {0xFF};
    DeflateBitReader reader(ones);
    EXPECT_EQ(messageOf<Unsupported>([&] { incomplete.decode(reader); }), "Nicht definierter Huffman-Code");
    const Bytes none;
    DeflateBitReader empty(none);
    EXPECT_EQ(messageOf<Unsupported>([&] { incomplete.decode(empty); }), "DEFLATE-Bitstrom abgeschnitten");
}

TEST(DeflateAnalysisTest, EmptyFixedBlockGivesTheKnownRecords) {
    // 0x03 gives BFINAL 1 and BTYPE 01 (fixed); the seven zero bits of end-of-block follow, ending
    // at bit 10 of 16.
    const DeflateAnalysis a = analyze({0x03, 0x00});
    // varint 3, the three header bits, count 0, then 6 padding bits of value 0.
    EXPECT_EQ(a.headers, (Bytes{0x03, 0x03, 0, 0, 0, 0, 6, 0}));
    EXPECT_TRUE(a.tokenKinds.empty());
    EXPECT_TRUE(a.literals.empty());
    EXPECT_EQ(a.compressedLength, 2u);
    EXPECT_EQ(a.rawLength, 0u);
    // Adler-32 of no data is its start value 1, and CRC-32 of no data is 0.
    EXPECT_EQ(a.adler32, 1u);
    EXPECT_EQ(a.crc32, 0u);
    EXPECT_EQ(a.blockCount, 1u);
    EXPECT_EQ(a.maxDistance, 0u);
}

TEST(DeflateAnalysisTest, PaddingValueAndTrailingBytesAreRecordedOrIgnored) {
    // 0xFC keeps the last two end-of-block bits (00) low and puts 111111 = 63 into the six padding
    // bits; 0x12 0x34 after the stream are not counted.
    const DeflateAnalysis a = analyze({0x03, 0xFC, 0x12, 0x34});
    EXPECT_EQ(a.headers, (Bytes{0x03, 0x03, 0, 0, 0, 0, 6, 63}));
    EXPECT_EQ(a.compressedLength, 2u);
}

TEST(DeflateAnalysisTest, StoredBlockOfLengthZeroKeepsItsAlignmentBits) {
    // BFINAL 1, BTYPE 0, five alignment bits 11111, LEN 0, NLEN FFFF.
    const DeflateAnalysis a = analyze({0xF9, 0x00, 0x00, 0xFF, 0xFF});
    // 40 header bits are 3 block bits, 5 alignment bits and 32 bits of LEN and NLEN, kept as the
    // five source bytes and followed by six zero bytes.
    EXPECT_EQ(a.headers, (Bytes{40, 0xF9, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a.compressedLength, 5u);
    EXPECT_EQ(a.rawLength, 0u);
    // NLEN 0xFEFF is not the one's complement of LEN 0.
    EXPECT_EQ(refusal({0x01, 0x00, 0x00, 0xFF, 0xFE}), "DEFLATE: LEN/NLEN ungueltig");
}

TEST(DeflateAnalysisTest, SplitsTokensAndComputesChecksumsAsZlibDoes) {
    const Bytes text = test::sampleText(50000);
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
        for (const int level : {0, 1, 6, 9}) {
            // A negative window value makes zlib write raw DEFLATE with no zlib wrapper, the form
            // the analysis reads.
            const Bytes stream = test::zlibCompress(text, level, strategy, -15);
            const DeflateAnalysis a = analyze(stream);
            EXPECT_EQ(a.compressedLength, stream.size());
            EXPECT_EQ(a.rawLength, text.size());
            EXPECT_EQ(a.crc32, crc32Of(text));
            EXPECT_EQ(a.adler32, adler32Update(1, text));
            // Tokens minus distance symbols counts the literal tokens; at level 0 the stored bytes
            // also enter literals, without tokens.
            EXPECT_EQ(a.tokenKinds.size() - a.distanceSymbols.size() + (level == 0 ? text.size() : 0),
                      a.literals.size());
        }
    }
}

TEST(DeflateAnalysisTest, OneCodeDistanceAlphabetIsAcceptedUntilTheOtherCodeIsUsed) {
    // 'a' gets code 0, end-of-block (256) code 10 and length symbol 257 code 11; a distance
    // alphabet of one one-bit code leaves code 1 undefined.
    std::vector<std::uint32_t> literalLengths(258, 0);
    literalLengths['a'] = 1;
    literalLengths[256] = 2;
    literalLengths[257] = 2;
    const auto stream = [&](std::uint32_t distanceCodeBit) {
        BlockWriter w;
        w.dynamicHeader(true, literalLengths, {1});
        w.literal('a');
        w.putCode(0b11, 2);  // length symbol 257: 3 bytes
        w.putCode(distanceCodeBit, 1);
        w.endOfBlock();
        return w.bytes();
    };
    // 'a' and a 3-byte copy at distance 1 give 4 bytes; token kind 0 is a literal and kind 1 is
    // length symbol 257.
    const DeflateAnalysis a = analyze(stream(0));
    EXPECT_EQ(a.rawLength, 4u);
    EXPECT_EQ(a.maxDistance, 1u);
    EXPECT_EQ(a.tokenKinds, (Bytes{0, 1}));
    EXPECT_EQ(a.distanceSymbols, (Bytes{0}));
    EXPECT_EQ(refusal(stream(1)), "Nicht definierter Huffman-Code");
}

// One row per refusal of the analysis that a hand-built stream reaches.
TEST(DeflateAnalysisTest, RefusalTable) {
    // The same one-code alphabet as above, used by the last row.
    std::vector<std::uint32_t> literalLengths(258, 0);
    literalLengths['a'] = 1;
    literalLengths[256] = 2;
    literalLengths[257] = 2;

    struct Row {
        const char* message;
        std::function<Bytes()> make;
    };
    // The first row stops inside end-of-block after one byte; the second declares LEN 2 but
    // supplies one byte; 0x07 sets BTYPE 11, which is reserved.
    const std::vector<Row> rows = {
        {"DEFLATE-Bitstrom abgeschnitten", [] { return Bytes{0x03}; }},
        {"DEFLATE-Bitstrom abgeschnitten", [] { return Bytes{0x01, 0x02, 0x00, 0xFD, 0xFF, 0x41}; }},
        {"DEFLATE: reservierter Blocktyp",
         [] {
             return Bytes{0x07, 0x00};
         }},
        {"DEFLATE: reservierte Laengencodes",
         [] {
             BlockWriter w;
             w.out.putBits(1, 1);
             // BTYPE 10 (dynamic); HLIT 30 below asks for 257 + 30 = 287 literal/length lengths,
             // more than 286.
             w.out.putBits(2, 2);
             w.out.putBits(30, 5);  // HLIT 287
             w.out.putBits(0, 5);
             w.out.putBits(0, 4);
             w.out.putBits(0, 24);
             return w.bytes();
         }},
        {"DEFLATE: Wiederholung ohne Vorwert",
         [] {
             BlockWriter w;
             w.out.putBits(1, 1);
             w.out.putBits(2, 2);
             w.out.putBits(0, 5);
             w.out.putBits(0, 5);
             w.out.putBits(0, 4);  // four code length code lengths: 16, 17, 18, 0
             // Lengths 1,0,0,1 give symbols 16 and 0 one-bit codes; canonically 0 gets code 0 and
             // 16 code 1.
             for (const unsigned length : {1u, 0u, 0u, 1u}) w.out.putBits(length, 3);
             w.putCode(1, 1);  // symbol 16 first
             // Sixteen zero bits keep the following reads supplied, so the row fails on the repeat
             // rather than on truncation.
             w.out.putBits(0, 16);
             return w.bytes();
         }},
        {"DEFLATE: Codelaengen-Wiederholung zu lang",
         [] {
             BlockWriter w;
             w.out.putBits(1, 1);
             w.out.putBits(2, 2);
             w.out.putBits(0, 5);
             w.out.putBits(0, 5);
             w.out.putBits(0, 4);  // 16, 17, 18, 0
             // Lengths 0,0,1,1 give symbols 18 and 0 one-bit codes, 0 code 0 and 18 code 1; seven
             // extra bits of 127 add 11 to make 138.
             for (const unsigned length : {0u, 0u, 1u, 1u}) w.out.putBits(length, 3);
             // Symbol 18 (code 1) with 138 zeros, twice: 276 of 258 lengths.
             for (int i = 0; i < 2; ++i) {
                 w.putCode(1, 1);
                 w.out.putBits(127, 7);
             }
             w.out.putBits(0, 16);
             return w.bytes();
         }},
        {"DEFLATE: Blockende fehlt",
         [] {
             // Only 'a' and 257 get lengths, so 256 has no code and no block end can be written.
             std::vector<std::uint32_t> lengths(258, 0);
             lengths['a'] = 1;
             lengths[257] = 1;
             BlockWriter w;
             w.out.putBits(1, 1);
             w.out.putBits(2, 2);
             // HLIT 1 asks for 258 literal/length lengths, HDIST 0 for one distance length, HCLEN
             // 15 for all 19 code length lengths.
             w.out.putBits(1, 5);
             w.out.putBits(0, 5);
             w.out.putBits(15, 4);
             static const unsigned order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
             // Symbols 0-15 get four-bit codes and 16-18 none, so each canonical code equals its
             // symbol and putCode(length, 4) writes a length directly.
             for (const unsigned symbol : order) w.out.putBits(symbol < 16 ? 4 : 0, 3);
             for (const std::uint32_t length : lengths) w.putCode(length, 4);
             // The single distance length is 1.
             w.putCode(1, 4);
             w.out.putBits(0, 16);
             return w.bytes();
         }},
        {"DEFLATE: reserviertes Laengensymbol",
         [] {
             BlockWriter w;
             w.fixedHeader(true);
             w.literal('x');
             // The fixed table has codes for 286 and 287, so the symbol decodes and is then
             // refused as a length.
             w.literal(286);
             w.out.putBits(0, 16);
             return w.bytes();
         }},
        {"DEFLATE: reserviertes Abstandssymbol",
         [] {
             BlockWriter w;
             w.fixedHeader(true);
             w.literal('x');
             // Distance symbol 31 has a fixed code but names no distance.
             w.match(257, 0, 0, 31, 0, 0);
             w.out.putBits(0, 16);
             return w.bytes();
         }},
        {"DEFLATE: Kopierabstand ausserhalb Historie",
         [] {
             BlockWriter w;
             w.fixedHeader(true);
             w.literal('x');
             w.match(257, 0, 0, 1, 0, 0);  // distance 2 behind one byte
             w.endOfBlock();
             return w.bytes();
         }},
        {"Nicht definierter Huffman-Code",
         [&] {
             BlockWriter w;
             // A match with no literal before it, whose distance bit 1 has no code in the one-code
             // distance alphabet; the undefined code is what gets reported.
             w.dynamicHeader(true, literalLengths, {1});
             w.putCode(0b11, 2);
             w.putCode(1, 1);
             w.endOfBlock();
             return w.bytes();
         }},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal(row.make()), row.message);
}

TEST(DeflateAnalysisTest, ExpansionLimitStopsLongRunsOfMatches) {
    // A fixed block: one literal, then matches of 258 bytes at distance 1
    // until 256 MiB would be passed.
    BlockWriter w;
    w.fixedHeader(true);
    w.literal('x');
    // Symbol 285 with distance symbol 0 copies 258 bytes at distance 1; one match more than the
    // limit holds, plus the leading literal, passes it.
    const std::uint64_t matches = (kMaxDeflateOutputBytes / 258) + 1;
    for (std::uint64_t i = 0; i < matches; ++i) w.match(285, 0, 0, 0, 0, 0);
    w.endOfBlock();
    EXPECT_EQ(refusal(w.bytes()), "DEFLATE: Expansionslimit erreicht");
}

TEST(DeflateAnalysisTest, BlockCountLimit) {
    // 262,145 empty fixed blocks of ten bits each, the last one final.
    DeflateBitWriter w(1u << 20);
    for (std::uint32_t i = 0; i <= kMaxDeflateBlocks; ++i) {
        // Value 2 means BFINAL 0 and BTYPE 01, 3 the final block; 262,145 x 10 bits is 327,682
        // bytes, within the 1 << 20 byte cap.
        w.putBits(i == kMaxDeflateBlocks ? 3 : 2, 3);
        w.putBits(0, 7);
    }
    EXPECT_EQ(refusal(w.bytes), "DEFLATE: Blockanzahllimit");
}

TEST(DeflateWorkBudget, EmptyBlocksAndDecodedBytesBothCost) {
    // 200 empty fixed blocks cost 200 header charges and decode nothing.
    DeflateBitWriter w(1u << 12);
    for (int i = 0; i < 200; ++i) {
        w.putBits(i == 199 ? 3 : 2, 3);
        w.putBits(0, 7);
    }
    {
        // A budget one header short runs out at the last block and is left at zero.
        DeflateBudgetGuard budget(199 * kDeflateBlockHeaderCost);
        EXPECT_EQ(refusal(w.bytes), kDeflateWorkBudgetMessage);
        EXPECT_EQ(budget.remaining(), 0u);
    }
    {
        // Exactly 200 header charges suffice and are all spent.
        DeflateBudgetGuard budget(200 * kDeflateBlockHeaderCost);
        EXPECT_EQ(analyze(w.bytes).blockCount, 200u);
        EXPECT_EQ(budget.remaining(), 0u);
    }
    // A stored block of 101 bytes: one header and 101 decoded bytes.
    Bytes stored = {0x01, 101, 0x00, static_cast<std::uint8_t>(~101), 0xFF};
    stored.resize(stored.size() + 101, 'q');
    {
        // One decoded byte short of the cost is refused.
        DeflateBudgetGuard budget(kDeflateBlockHeaderCost + 100);
        EXPECT_EQ(refusal(stored), kDeflateWorkBudgetMessage);
    }
    {
        DeflateBudgetGuard budget(kDeflateBlockHeaderCost + 101);
        EXPECT_EQ(analyze(stored).rawLength, 101u);
        EXPECT_EQ(budget.remaining(), 0u);
    }
    // Each guard removes its budget when its scope ends, so none is left active.
    EXPECT_EQ(deflateWorkBudget(), nullptr);
}

TEST(DeflateBlockTest, StoredHeaderAlignsToTheStreamBeingRebuilt) {
    // Alignment base 5: after the three header bits the stream stands at bit
    // 8, so no alignment bits come before LEN.
    DeflateBitWriter w;
    w.putBits(1, 3);  // BFINAL 1, BTYPE 0
    w.putBits(0x1234, 16);
    w.putBits(0xEDCB, 16);
    const Bytes header = w.bytes;
    DeflateBitReader reader(header);
    const DeflateBlock block = parseDeflateBlock(reader, 5);
    EXPECT_EQ(block.type, 0u);
    EXPECT_EQ(block.storedLength, 0x1234u);
    // 3 header bits and two 16-bit fields make 35, with no alignment bits skipped.
    EXPECT_EQ(reader.position, 35u);
}

}  // namespace
}  // namespace oxa::format
