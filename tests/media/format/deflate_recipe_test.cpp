// The DEFLATE recipe: bit-exact round trips of zlib-made and hand-built
// streams, the refusal of recipes that declare another length before any
// sub-stream is read, and one row per refusal of the re-encoder.
#include "media/format/deflate_recipe.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_substreams.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::BlockWriter;
using test::Bytes;

// Analyses the stream, encodes its recipe and decodes it again, passing the compressed length the
// decode must produce; the tests compare the result with the input byte for byte.
Bytes rebuild(const Bytes& stream, bool strong = false) {
    const DeflateAnalysis analysis = analyzeDeflateStream(stream, {});
    const Bytes recipe = encodeDeflateRecipe(analysis, {}, strong);
    return decodeDeflateRecipe(recipe, {}, analysis.compressedLength);
}

TEST(DeflateRecipe, SmallestStreamsRebuildBitExactly) {
    // The last stream is a final stored block of LEN 1 holding 'q', with NLEN 0xFFFE.
    const std::vector<Bytes> streams = {
        {0x03, 0x00},                    // empty fixed block
        {0x03, 0xFC},                    // the same with padding bits 111111
        {0xF9, 0x00, 0x00, 0xFF, 0xFF},  // stored LEN 0 with alignment bits 11111
        {0x01, 0x01, 0x00, 0xFE, 0xFF, 'q'},
    };
    for (const Bytes& stream : streams) EXPECT_EQ(rebuild(stream), stream);
    // Stored block after a block that ends mid-byte: alignment bits of the source.
    BlockWriter w;
    // The fixed header, the 8-bit code for 'a' and the 7-bit end-of-block bring the stream to bit
    // 18.
    w.fixedHeader(false);
    w.literal('a');
    w.endOfBlock();
    w.out.putBits(0, 3);      // BFINAL 0, BTYPE 0 at bit 18
    w.out.putBits(0b101, 3);  // alignment bits with a value, up to bit 24
    w.out.putBits(0, 16);
    w.out.putBits(0xFFFF, 16);
    // A final empty fixed block closes the stream.
    w.fixedHeader(true);
    w.endOfBlock();
    EXPECT_EQ(rebuild(w.bytes()), w.bytes());
}

TEST(DeflateRecipe, ZlibStreamsOfEveryStrategyLevelWindowAndFlushRebuild) {
    const Bytes text = test::sampleText(40000, 3);
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED}) {
        for (const int level : {0, 1, 5, 9}) {
            for (const int window : {9, 12, 15}) {
                const Bytes stream = test::zlibCompress(text, level, strategy, -window);
                EXPECT_EQ(rebuild(stream), stream) << strategy << " " << level << " " << window;
            }
        }
    }
    for (const int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
        const Bytes stream = test::zlibCompress(text, 6, Z_DEFAULT_STRATEGY, -15, 777, flush);
        // The flush variants are rebuilt with strong set.
        EXPECT_EQ(rebuild(stream, true), stream) << flush;
    }
}

TEST(DeflateRecipe, MostBlocksRebuild) {
    // 262,144 fixed blocks of one literal each.
    BlockWriter w;
    // kMaxDeflateBlocks blocks, the most the analysis accepts; only the last is final, and the
    // literal cycles through byte values.
    for (std::uint32_t i = 0; i < kMaxDeflateBlocks; ++i) {
        w.fixedHeader(i + 1 == kMaxDeflateBlocks);
        w.literal(i & 0xFF);
        w.endOfBlock();
    }
    EXPECT_EQ(rebuild(w.bytes()), w.bytes());
}

// A recipe whose analysis was changed before it was encoded.
std::string refusalAfter(const Bytes& stream, const std::function<void(DeflateAnalysis&)>& change) {
    // The change alters the analysis, not the recipe bytes, so the encoder writes it and
    // decodeDeflateRecipe must detect it; the message of any exception is returned.
    DeflateAnalysis analysis = analyzeDeflateStream(stream, {});
    change(analysis);
    const Bytes recipe = encodeDeflateRecipe(analysis, {}, false);
    return messageOf([&] { decodeDeflateRecipe(recipe, {}, analysis.compressedLength); });
}

Bytes threeFixedBlocks() {
    // Each block holds two equal literals and a 3-byte copy at distance 1, adding 5 bytes, so the
    // whole decodes to 15; only the third block is final.
    BlockWriter w;
    for (int i = 0; i < 3; ++i) {
        w.fixedHeader(i == 2);
        w.literal('a' + i);
        w.literal('a' + i);
        w.match(257, 0, 0, 0, 0, 0);  // 3 bytes at distance 1
        w.endOfBlock();
    }
    return w.bytes();
}

Bytes onlyLetterA() {
    // Only 'a' has a literal code, with two-bit codes for 256 and 257, so any other literal has no
    // code.
    std::vector<std::uint32_t> literalLengths(258, 0);
    literalLengths['a'] = 1;
    literalLengths[256] = 2;
    literalLengths[257] = 2;
    BlockWriter w;
    w.dynamicHeader(true, literalLengths, {1});
    w.literal('a');
    w.literal('a');
    w.endOfBlock();
    return w.bytes();
}

// A non-final stored block of LEN 2 holding "hi", then a final empty fixed block.
Bytes storedThenFixed() { return {0x00, 0x02, 0x00, 0xFD, 0xFF, 'h', 'i', 0x03, 0x00}; }

// Header records: varint 3, one byte of header bits, u32 count; per block 6 bytes.
TEST(DeflateRecipe, ReEncoderRefusalTable) {
    struct Row {
        const char* message;
        Bytes stream;
        std::function<void(DeflateAnalysis&)> change;
    };
    const Bytes three = threeFixedBlocks();
    // In three, each block's record is 6 bytes from byte 6k, so headers[7] is block 1's header
    // bits and bytes 2-5 hold block 0's token count of 3; in {0x03, 0x00} headers[6] is padding
    // count 6 and headers[7] its value, so 5 and 64 cannot fit. Distance symbol 3 means distance 4
    // behind 2 bytes, and raw length 4 ends inside the first copy, which ends at 5.
    const std::vector<Row> rows = {
        {"DEFLATE: Headerbitlaenge", three, [](DeflateAnalysis& a) { a.headers[0] = 2; }},
        {"DEFLATE: Headerbitlaenge", three,
         [](DeflateAnalysis& a) {
             // 0x81 0x40 decodes as 1 + 64 x 128 = 8193 header bits.
             a.headers[0] = 0x81;
             a.headers.insert(a.headers.begin() + 1, 0x40);  // 8193
         }},
        {kVarintNonCanonicalMessage, three,
         [](DeflateAnalysis& a) {
             // 0x83 0x00 still decodes to 3, but with a needless continuation byte.
             a.headers[0] = 0x83;
             a.headers.insert(a.headers.begin() + 1, 0x00);
         }},
        {"DEFLATE: Blockrezept widerspruechlich", three, [](DeflateAnalysis& a) { a.headers[7] |= 1; }},
        {"DEFLATE: Blockrezept widerspruechlich", three, [](DeflateAnalysis& a) { a.headers[0] = 4; }},
        {"DEFLATE: Anzahl Tokens zu gross", three,
         [](DeflateAnalysis& a) { storeLE(a.headers.data() + 2, kMaxDeflateTokenCount + 1, 4); }},
        {"DEFLATE: Befehlsanzahl", three, [](DeflateAnalysis& a) { storeLE(a.headers.data() + 2, 10, 4); }},
        {"DEFLATE: Literal fehlt", three, [](DeflateAnalysis& a) { a.literals.resize(1); }},
        {"DEFLATE: Literal fehlt", three, [](DeflateAnalysis& a) { a.rawLength = 1; }},
        {"Nicht definiertes Huffman-Symbol", onlyLetterA(), [](DeflateAnalysis& a) { a.literals[1] = 'b'; }},
        {"Nicht definiertes Huffman-Symbol", onlyLetterA(),
         [](DeflateAnalysis& a) {
             a.tokenKinds[1] = 2;  // length symbol 258 has no code here
             // Length symbol 258 copies 4 bytes, so the match replaces the second literal and the
             // raw length becomes 1 + 4 = 5.
             a.distanceSymbols.push_back(0);
             a.literals.pop_back();
             a.rawLength = 5;
         }},
        {"DEFLATE: Kopiertoken ungueltig", three, [](DeflateAnalysis& a) { a.tokenKinds[2] = 30; }},
        {"DEFLATE: Kopiertoken ungueltig", three, [](DeflateAnalysis& a) { a.distanceSymbols.clear(); }},
        {"DEFLATE: Abstandsklasse", three, [](DeflateAnalysis& a) { a.distanceSymbols[0] = 30; }},
        {"DEFLATE: Kopiergrenze", three, [](DeflateAnalysis& a) { a.distanceSymbols[0] = 3; }},
        {"DEFLATE: Kopiergrenze", three, [](DeflateAnalysis& a) { a.rawLength = 4; }},
        {"DEFLATE: Rohblocklaenge", storedThenFixed(), [](DeflateAnalysis& a) { a.headers[6] = 3; }},
        {"DEFLATE: Rohblocklaenge", storedThenFixed(), [](DeflateAnalysis& a) { a.literals.resize(1); }},
        {"DEFLATE: Rohblocklaenge", storedThenFixed(), [](DeflateAnalysis& a) { a.rawLength = 1; }},
        {"DEFLATE: Padding ungueltig", {0x03, 0x00}, [](DeflateAnalysis& a) { a.headers[6] = 5; }},
        {"DEFLATE: Padding ungueltig", {0x03, 0x00}, [](DeflateAnalysis& a) { a.headers[7] = 64; }},
        {kTruncatedStreamMessage, {0x03, 0x00}, [](DeflateAnalysis& a) { a.headers.pop_back(); }},
        {kTrailingStreamDataMessage, {0x03, 0x00}, [](DeflateAnalysis& a) { a.headers.push_back(0); }},
        {"DEFLATE: Restdaten oder falsche Rekonstruktionslaenge", three,
         [](DeflateAnalysis& a) { a.tokenKinds.push_back(0); }},
        {"DEFLATE: Restdaten oder falsche Rekonstruktionslaenge", three,
         [](DeflateAnalysis& a) { ++a.rawLength; }},
        {"DEFLATE: Restdaten oder falsche Rekonstruktionslaenge", three,
         [](DeflateAnalysis& a) { ++a.compressedLength; }},
        {"DEFLATE-Ausgabe-Limit", three, [](DeflateAnalysis& a) { a.compressedLength -= 2; }},
        {"DEFLATE: Bitteilstromlaenge", three, [](DeflateAnalysis& a) { a.lengthExtra.bitCount += 8; }},
        {"DEFLATE: Bitteilstromlaenge", three,
         [](DeflateAnalysis& a) { a.distanceExtra.bytes.push_back(0); }},
    };
    // Each message is streamed too, so a failure names its row.
    for (const Row& row : rows) EXPECT_EQ(refusalAfter(row.stream, row.change), row.message) << row.message;
}

// A copy may reach back to the first byte produced and no further: the first
// match of threeFixedBlocks comes after 2 bytes, so distance 2 (symbol 1) is
// taken and distance 3 (symbol 2) refused.
TEST(DeflateRecipe, ACopyReachesBackToTheFirstByteAndNoFurther) {
    const Bytes three = threeFixedBlocks();
    // An empty message means the decode threw nothing.
    EXPECT_EQ(refusalAfter(three, [](DeflateAnalysis& a) { a.distanceSymbols[0] = 1; }), "");
    EXPECT_EQ(refusalAfter(three, [](DeflateAnalysis& a) { a.distanceSymbols[0] = 2; }),
              "DEFLATE: Kopiergrenze");
}

// Inside a long block the token loop ticks every 4096 tokens, so a cancel
// there stops the decode before the next block's tick.
TEST(DeflateRecipe, TheTickRunsInsideALongBlock) {
    // Block 0: 3 x 4096 + 1 literals (token ticks at 0, 4096, 8192 and 12288);
    // block 1: one literal (a token tick at 0).
    BlockWriter w;
    w.fixedHeader(false);
    // i % 7 cycles the literals 'a' to 'g', giving block 0 its 12,289 literal tokens.
    for (int i = 0; i < 3 * 4096 + 1; ++i) w.literal('a' + i % 7);
    w.endOfBlock();
    w.fixedHeader(true);
    w.literal('z');
    w.endOfBlock();
    const DeflateAnalysis analysis = analyzeDeflateStream(w.bytes(), {});
    const Bytes recipe = encodeDeflateRecipe(analysis, {}, false);
    struct Run {
        std::uint64_t ticks = 0;  // once all six sub-streams are unpacked
        bool cancelled = false;
        Bytes stream;
    };
    const auto run = [&](std::uint64_t cancelAt) {
        Run r;
        // The counter is read before each run, so only sub-streams unpacked during this run count
        // and ticks while they are unpacked are left out.
        const std::uint64_t start = detail::unpackedSubStreamCount();
        const Tick tick = [&] {
            if (detail::unpackedSubStreamCount() - start < 6) return;
            // ticks starts at 1, so cancelAt 0 never matches and run(0) decodes the whole stream.
            if (++r.ticks == cancelAt) throw Cancelled();
        };
        try {
            r.stream = decodeDeflateRecipe(recipe, tick, analysis.compressedLength);
        } catch (const Cancelled&) {
            r.cancelled = true;
        }
        return r;
    };
    const Run whole = run(0);
    EXPECT_FALSE(whole.cancelled);
    EXPECT_EQ(whole.stream, w.bytes());
    // Block 0, its four token ticks, block 1 and its token tick.
    EXPECT_EQ(whole.ticks, 7u);
    // The third: token 4096 of block 0.
    const Run cancelled = run(3);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.ticks, 3u);
}

// The recipe of the three-block stream, the base for the edits below.
Bytes validRecipe() { return encodeDeflateRecipe(analyzeDeflateStream(threeFixedBlocks(), {}), {}, false); }

TEST(DeflateRecipe, HeadRefusalTable) {
    const Bytes valid = validRecipe();
    const std::uint64_t length = analyzeDeflateStream(threeFixedBlocks(), {}).compressedLength;
    struct Row {
        const char* message;
        std::function<void(Bytes&)> change;
    };
    // Byte 0 is the version, bytes 1-4 the compressed length, bytes 5-8 a length checked against
    // the output limit and bytes 9-12 the block count; a compressed length of 1000 disagrees with
    // the length passed to the decode.
    const std::vector<Row> rows = {
        {kTruncatedStreamMessage, [](Bytes& r) { r.clear(); }},
        {"DEFLATE-Rezeptversion", [](Bytes& r) { r[0] = 2; }},
        {kTruncatedStreamMessage, [](Bytes& r) { r.resize(20); }},
        {"DEFLATE-Rezeptlimit", [](Bytes& r) { storeLE(r.data() + 1, 0, 4); }},
        {"DEFLATE-Rezeptlimit", [](Bytes& r) { storeLE(r.data() + 1, kMaxDeflateInputBytes + 1, 4); }},
        {"DEFLATE-Rezeptlimit", [](Bytes& r) { storeLE(r.data() + 5, kMaxDeflateOutputBytes + 1, 4); }},
        {"DEFLATE-Rezeptlimit", [](Bytes& r) { storeLE(r.data() + 9, 0, 4); }},
        {"DEFLATE-Rezeptlimit", [](Bytes& r) { storeLE(r.data() + 9, kMaxDeflateBlocks + 1, 4); }},
        {kWrongRebuiltSizeMessage, [](Bytes& r) { storeLE(r.data() + 1, 1000, 4); }},
        {kTrailingStreamDataMessage, [](Bytes& r) { r.push_back(0); }},
    };
    for (const Row& row : rows) {
        Bytes recipe = valid;
        row.change(recipe);
        EXPECT_EQ(messageOf([&] { decodeDeflateRecipe(recipe, {}, length); }), row.message) << row.message;
    }
    // A correct recipe is still refused when the caller expects another length.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeDeflateRecipe(valid, {}, length + 1); }),
              kWrongRebuiltSizeMessage);
}

TEST(DeflateRecipe, DeclaredLengthsAreRefusedBeforeAnySubStreamIsRead) {
    const Bytes valid = validRecipe();
    const std::uint64_t before = detail::unpackedSubStreamCount();
    // 3 is not the recipe's length, and the unchanged counter shows the check ran before any
    // sub-stream was unpacked.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeDeflateRecipe(valid, {}, 3); }), kWrongRebuiltSizeMessage);
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);

    // A recipe of a 2-byte stream may declare at most 23 x 2 + 7 x 1 + 4 = 57
    // sub-stream bytes; a header stream that declares 58 is refused before it is read.
    Bytes recipe = {kDeflateRecipeVersion};
    // Compressed length 2, 0, one block, then three declared lengths of which the last is 58.
    appendLE(recipe, 2, 4);
    appendLE(recipe, 0, 4);
    appendLE(recipe, 1, 4);
    appendLE(recipe, 0, 4);
    appendLE(recipe, 0, 4);
    appendLE(recipe, 58, 4);
    EXPECT_EQ(deflateRecipeStreamBudget(2, 1), 57u);
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeDeflateRecipe(recipe, {}, 2); }),
              "Kumulatives Format-Teilstromlimit");
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);
    // At the largest input and block count the budget equals the overall cap.
    EXPECT_EQ(deflateRecipeStreamBudget(kMaxDeflateInputBytes, kMaxDeflateBlocks),
              kMaxDeflateRecipeStreamBytes);
}

TEST(DeflateRecipe, EveryRealStreamFitsItsSubStreamBudget) {
    // The densest streams: one-bit literal codes, and matches of two-bit codes.
    std::vector<std::uint32_t> literalLengths(258, 0);
    literalLengths['a'] = 1;
    literalLengths[256] = 2;
    literalLengths[257] = 2;
    BlockWriter w;
    w.dynamicHeader(true, literalLengths, {1});
    // 5000 one-bit literals, then 5000 three-bit matches copying 3 bytes each at distance 1.
    for (int i = 0; i < 5000; ++i) w.literal('a');
    for (int i = 0; i < 5000; ++i) w.match(257, 0, 0, 0, 0, 0);
    w.endOfBlock();
    EXPECT_EQ(rebuild(w.bytes()), w.bytes());
}

}  // namespace
}  // namespace oxa::format
