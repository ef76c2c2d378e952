// The PNG recipe: hand-made PNGs from the fixtures (tails behind the zlib
// stream, empty IDATs, an fdAT run), the walk's refusals and one row per
// refusal of the reader.
#include "media/format/png_recipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/encoding.h"
#include "base/records.h"
#include "media/format/checksums.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_substreams.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;

// PNG chunk lengths and CRCs are big-endian, unlike the little-endian recipe fields that loadLE
// reads.
void appendBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length counts only the data. The CRC covers the four type bytes and the data, but not the
// length field.
Bytes chunk(const char* type, const Bytes& data) {
    Bytes out;
    appendBE32(out, static_cast<std::uint32_t>(data.size()));
    Bytes typeAndData(type, type + 4);
    typeAndData.insert(typeAndData.end(), data.begin(), data.end());
    out.insert(out.end(), typeAndData.begin(), typeAndData.end());
    appendBE32(out, crc32Of(typeAndData));
    return out;
}

const Bytes kSignature(kPngSignature, kPngSignature + 8);
// The 13 IHDR data bytes shared by every hand-made PNG here. A 12-byte IHDR is refused further
// down.
const Bytes kIhdrData = {0, 0, 0, 16, 0, 0, 0, 16, 8, 0, 0, 0, 0};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A positive window-bits value of 15 gives zlib wrapping, so this stream can be used directly as
// IDAT content.
Bytes imageStream() { return test::zlibCompress(test::sampleText(16 * 17, 4), 1, Z_HUFFMAN_ONLY, 15); }

// The smallest accepted layout: signature, IHDR, one IDAT and IEND.
Bytes simplePng() {
    return concat({kSignature, chunk("IHDR", kIhdrData), chunk("IDAT", imageStream()), chunk("IEND", {})});
}

// Expects a format::Unsupported error and returns its message.
std::string encodeRefusal(const Bytes& input) {
    return messageOf<Unsupported>([&] { encodePngRecipe(input, {}, false); });
}

TEST(PngRecipe, FixturesRebuild) {
    for (const char* name : {"grey.png", "grey_tail.png", "grey_empty_idats.png", "grey_apng_like.png",
                             "grey_huffman_only.png"}) {
        const Bytes png = test::readFixture(name);
        // Each fixture must be covered from its first byte to its last and must rebuild byte for
        // byte.
        const FormatCandidate c = encodePngRecipe(png, {}, false);
        EXPECT_EQ(c.kind, FormatPartKind::png);
        EXPECT_EQ(c.length, png.size()) << name;
        EXPECT_EQ(decodePngRecipe(c.recipe, {}, c.length), png) << name;
    }
    // These two fixtures are refused, for IDATs interrupted by another chunk and for a flipped
    // chunk CRC.
    EXPECT_EQ(encodeRefusal(test::readFixture("grey_text_between_idats.png")),
              "PNG: IDAT nicht zusammenhaengend");
    EXPECT_EQ(encodeRefusal(test::readFixture("grey_flipped_crc.png")), "PNG: Chunk-CRC stimmt nicht");
}

TEST(PngRecipe, TailBytesAndEmptyIdatsAreKeptAndBytesBehindIendAreNotCovered) {
    const Bytes stream = imageStream();
    // One zlib stream is split over four IDATs. Two of them are empty, and the last one carries
    // four bytes past the end of the zlib stream.
    const Bytes png =
        concat({kSignature, chunk("IHDR", kIhdrData), chunk("IDAT", {}),
                chunk("IDAT", Bytes(stream.begin(), stream.begin() + 10)), chunk("IDAT", {}),
                chunk("IDAT", concat({Bytes(stream.begin() + 10, stream.end()), {'t', 'a', 'i', 'l'}})),
                chunk("IEND", {})});
    Bytes withTrailer = png;
    // Three bytes after IEND lie outside the PNG.
    withTrailer.insert(withTrailer.end(), {'x', 'y', 'z'});
    const FormatCandidate c = encodePngRecipe(withTrailer, {}, false);
    // The candidate ends with the IEND chunk, so the three trailing bytes stay uncovered.
    EXPECT_EQ(c.length, png.size());
    // The recipe holds a version byte, then u32 pngBytes, so offset 5 is the IDAT count. The empty
    // IDATs are counted too.
    EXPECT_EQ(loadLE(c.recipe.data() + 5, 4), 4u);  // IDAT count
    EXPECT_EQ(decodePngRecipe(c.recipe, {}, c.length), png);
}

TEST(PngRecipe, EncoderRefusalTable) {
    const Bytes ihdr = chunk("IHDR", kIhdrData);
    const Bytes idat = chunk("IDAT", imageStream());
    const Bytes iend = chunk("IEND", {});
    Bytes badCrc = simplePng();
    // 8 signature bytes plus the 4-byte length and the 4-byte type reach the first IHDR data byte.
    // Flipping a bit there breaks only the CRC.
    badCrc[8 + 4 + 4] ^= 0x01;  // a bit of the IHDR data
    Bytes hugeChunk = concat({kSignature, ihdr});
    // A length field one above kMaxPngBytes, followed by 8 zero bytes. The declared size, not the
    // bytes present, triggers the refusal.
    appendBE32(hugeChunk, static_cast<std::uint32_t>(kMaxPngBytes + 1));
    hugeChunk.resize(hugeChunk.size() + 8, 0);
    struct Row {
        Bytes input;
        const char* message;
    };
    // One row per refusal. Missing IEND, missing IDAT and an IDAT that is only empty all share one
    // message. An IDAT cut to 11 bytes and one missing only its last CRC byte give different
    // messages. An IDAT whose payload is not zlib reaches the zlib reader.
    const std::vector<Row> rows = {
        {Bytes(kSignature.begin(), kSignature.begin() + 7), "PNG: Signatur fehlt"},
        {concat({{0x89, 'P', 'N', 'H', 13, 10, 26, 10}, ihdr, idat, iend}), "PNG: Signatur fehlt"},
        {kSignature, "PNG: Abschluss/IDAT fehlt oder Streamlimit"},
        {concat({kSignature, ihdr, idat}), "PNG: Abschluss/IDAT fehlt oder Streamlimit"},
        {concat({kSignature, ihdr, iend}), "PNG: Abschluss/IDAT fehlt oder Streamlimit"},
        {concat({kSignature, ihdr, chunk("IDAT", {}), iend}), "PNG: Abschluss/IDAT fehlt oder Streamlimit"},
        {concat({kSignature, ihdr, Bytes(idat.begin(), idat.begin() + 11)}), "PNG: Chunklimit/abgeschnitten"},
        {concat({kSignature, ihdr, Bytes(idat.begin(), idat.end() - 1)}), "PNG: Chunkgroesse"},
        {hugeChunk, "PNG: Chunkgroesse"},
        {badCrc, "PNG: Chunk-CRC stimmt nicht"},
        {concat({kSignature, idat, iend}), "PNG: IHDR fehlt"},
        {concat({kSignature, chunk("IHDR", Bytes(12, 0)), idat, iend}), "PNG: IHDR fehlt"},
        {concat({kSignature, ihdr, idat, ihdr, iend}), "PNG: doppeltes IHDR"},
        {concat({kSignature, ihdr, idat, chunk("tEXt", {'a', 0, 'b'}), idat, iend}),
         "PNG: IDAT nicht zusammenhaengend"},
        {concat({kSignature, ihdr, idat, chunk("IEND", {0})}), "PNG: IEND-Laenge"},
        {concat({kSignature, ihdr, chunk("IDAT", {1, 2, 3, 4}), iend}), "zlib: Header fehlt"},
    };
    // Streaming row.message names the failing row in the test output.
    for (const Row& row : rows) EXPECT_EQ(encodeRefusal(row.input), row.message) << row.message;
}

// The fields of a recipe, to be changed one at a time and put together again.
struct RecipeFields {
    // Each field mirrors one recipe field, so a row can change one value and leave the rest as the
    // encoder wrote them.
    std::uint32_t pngBytes, idatCount, idatBytes;
    Bytes wrapper;
    std::uint32_t tailBytes;
    Bytes tail;
    Bytes skeleton;  // the packed sub-stream
    // Pairs of u32 values, named offset and payload in assemble.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;

    // Reads at fixed offsets without bounds checks, so it needs a well-formed recipe such as the
    // encoder's. Version at 0, pngBytes at 1, idatCount at 5, idatBytes at 9, wrapper length at
    // 13, wrapper from 17, then the u32 tail length and the tail.
    explicit RecipeFields(const Bytes& r) {
        pngBytes = static_cast<std::uint32_t>(loadLE(r.data() + 1, 4));
        idatCount = static_cast<std::uint32_t>(loadLE(r.data() + 5, 4));
        idatBytes = static_cast<std::uint32_t>(loadLE(r.data() + 9, 4));
        const std::size_t w = loadLE(r.data() + 13, 4);
        wrapper.assign(r.begin() + 17, r.begin() + 17 + static_cast<std::ptrdiff_t>(w));
        tailBytes = static_cast<std::uint32_t>(loadLE(r.data() + 17 + w, 4));
        const std::size_t tailAt = 21 + w;
        tail.assign(r.begin() + static_cast<std::ptrdiff_t>(tailAt),
                    r.begin() + static_cast<std::ptrdiff_t>(tailAt + tailBytes));
        advanced::Cursor cursor(r, tailAt + tailBytes);
        // unpackPart is used only to find where the packed skeleton ends; its output is discarded.
        unpackPart(cursor, {}, nullptr);
        skeleton.assign(r.begin() + static_cast<std::ptrdiff_t>(tailAt + tailBytes),
                        r.begin() + static_cast<std::ptrdiff_t>(cursor.pos));
        // The rest is read in 8-byte steps. A remainder shorter than 8 bytes would be dropped.
        for (std::size_t at = cursor.pos; at + 8 <= r.size(); at += 8)
            entries.emplace_back(static_cast<std::uint32_t>(loadLE(r.data() + at, 4)),
                                 static_cast<std::uint32_t>(loadLE(r.data() + at + 4, 4)));
    }
    // Writes the fields back in the same order. The wrapper length is taken from wrapper.size(),
    // so clearing the wrapper writes a length of 0.
    Bytes assemble() const {
        Bytes r = {kPngRecipeVersion};
        appendLE(r, pngBytes, 4);
        appendLE(r, idatCount, 4);
        appendLE(r, idatBytes, 4);
        appendLE(r, wrapper.size(), 4);
        r.insert(r.end(), wrapper.begin(), wrapper.end());
        appendLE(r, tailBytes, 4);
        r.insert(r.end(), tail.begin(), tail.end());
        r.insert(r.end(), skeleton.begin(), skeleton.end());
        for (const auto& [offset, payload] : entries) {
            appendLE(r, offset, 4);
            appendLE(r, payload, 4);
        }
        return r;
    }
};

TEST(PngRecipe, DecoderRefusalTable) {
    const Bytes png = test::readFixture("grey_tail.png");  // three IDATs would do too; one has a tail
    const Bytes multi = test::readFixture("grey.png");
    const FormatCandidate c = encodePngRecipe(png, {}, false);
    const FormatCandidate m = encodePngRecipe(multi, {}, false);
    // Parsing and reassembling must reproduce both recipes unchanged, so each row below differs
    // from a valid recipe only by its own change.
    ASSERT_EQ(RecipeFields(c.recipe).assemble(), c.recipe);
    ASSERT_EQ(RecipeFields(m.recipe).assemble(), m.recipe);
    // The multi rows index entries 0 to 2, which needs three entries.
    ASSERT_EQ(RecipeFields(m.recipe).entries.size(), 3u);

    // Repacks a changed raw skeleton so that the sub-stream framing stays valid and only its
    // content is wrong.
    const auto packedSkeleton = [](Bytes skeleton) { return packPart(skeleton, {}, false); };
    const Bytes rawSkeleton = [&] {
        RecipeFields f(c.recipe);
        advanced::Cursor cursor(f.skeleton);
        return unpackPart(cursor, {}, nullptr);
    }();

    struct Row {
        bool multi;
        std::function<void(RecipeFields&)> change;
        const char* message;
    };
    // Rows set pngBytes, idatCount or idatBytes outside their limits, or empty the wrapper. They
    // also move pngBytes or tailBytes off the true size, shorten or alter the skeleton, and break
    // entry offsets, payload lengths or the entry count.
    const std::vector<Row> rows = {
        {false, [](RecipeFields& f) { f.pngBytes = 0; }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.pngBytes = kMaxPngBytes + 1; }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.idatCount = 0; }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.idatCount = kMaxPngChunks + 1; }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.idatBytes = kMaxPngBytes + 1; }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.wrapper.clear(); }, "PNG: Rezeptlimit"},
        {false, [](RecipeFields& f) { f.pngBytes += 1; }, kWrongRebuiltSizeMessage},
        {false, [](RecipeFields& f) { f.tailBytes = f.idatBytes; }, "PNG: IDAT-Restlaenge"},
        {false, [](RecipeFields& f) { f.tailBytes += 1; }, kWrongRebuiltSizeMessage},
        {false,
         [&](RecipeFields& f) {
             f.skeleton = packedSkeleton(Bytes(rawSkeleton.begin() + 1, rawSkeleton.end()));
         },
         "PNG: Skelettlaenge"},
        {false,
         [&](RecipeFields& f) {
             Bytes s = rawSkeleton;
             s[1] = 'Q';
             f.skeleton = packedSkeleton(s);
         },
         "PNG: Skelettlaenge"},
        {false,
         [&](RecipeFields& f) {
             Bytes s = rawSkeleton;
             // One extra skeleton byte is refused by the cumulative sub-stream budget, not by the
             // skeleton length check.
             s.push_back(0);
             f.skeleton = packedSkeleton(s);
         },
         "Kumulatives Format-Teilstromlimit"},
        {true, [](RecipeFields& f) { f.entries[1].first = f.entries[0].first - 1; },
         "PNG: Chunkrekonstruktionsgrenze"},
        {true, [](RecipeFields& f) { f.entries[2].first = 100000; }, "PNG: Chunkrekonstruktionsgrenze"},
        {true, [](RecipeFields& f) { f.entries[2].second += 1; }, "PNG: Chunkrekonstruktionsgrenze"},
        {true, [](RecipeFields& f) { f.entries[2].second -= 1; }, "PNG: IDAT-Liste unvollstaendig"},
        {true, [](RecipeFields& f) { f.entries.pop_back(); }, kTruncatedStreamMessage},
        {true, [](RecipeFields& f) { f.entries.emplace_back(0, 0); }, kTrailingStreamDataMessage},
    };
    for (const Row& row : rows) {
        // The expected length passed is the true PNG size of the base recipe, so size changes in
        // the fields show up as a wrong rebuilt size.
        const FormatCandidate& base = row.multi ? m : c;
        RecipeFields fields(base.recipe);
        row.change(fields);
        const Bytes recipe = fields.assemble();
        // Untyped messageOf, because the truncation and trailing-data messages may come from
        // errors other than Unsupported.
        EXPECT_EQ(messageOf([&] { decodePngRecipe(recipe, {}, base.length); }), row.message) << row.message;
    }

    struct Cut {
        std::function<void(Bytes&)> change;
        const char* message;
    };
    // Edits that RecipeFields cannot express: an empty recipe, version 2, cuts at 16 and at 30
    // bytes, and a wrapper length one over kMaxPngWrapperRecipeBytes written at offset 13.
    const std::vector<Cut> cuts = {
        {[](Bytes& r) { r.clear(); }, kTruncatedStreamMessage},
        {[](Bytes& r) { r[0] = 2; }, "PNG: Rezeptversion"},
        {[](Bytes& r) { r.resize(16); }, kTruncatedStreamMessage},
        {[](Bytes& r) { r.resize(30); }, kTruncatedStreamMessage},
        {[](Bytes& r) { storeLE(r.data() + 13, kMaxPngWrapperRecipeBytes + 1, 4); }, "PNG: Rezeptlimit"},
    };
    for (const Cut& cut : cuts) {
        Bytes recipe = c.recipe;
        cut.change(recipe);
        EXPECT_EQ(messageOf([&] { decodePngRecipe(recipe, {}, c.length); }), cut.message) << cut.message;
    }
}

}  // namespace
}  // namespace oxa::format
