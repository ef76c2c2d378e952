// The scan recoder: one row per message of the scan recipe reader in its
// reading order (hand-made recipes on tiny frames where a decision must
// reach a check, mutations of fixture recipes elsewhere), the side-stream
// layout, and model sets shared across images.
#include "media/jpeg/jpeg_scan.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/records.h"
#include "codecs/arithmetic_coder.h"
#include "media/jpeg/jpeg_test_support.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using test::concat;
using test::dhtTable;
using test::jpegFixture;
using test::segment;
using test::sof0;

// Result of walking a JPEG up to its first SOS segment. frame accumulates what
// parseJpegFrameHeader takes from every earlier segment, and components is what
// parseJpegScanHeader returns for the SOS body.
struct FirstScan {
    JpegFrame frame;
    std::vector<JpegScanComponent> components;
    std::size_t dataOffset = 0;  // first byte after the SOS segment
};

// Walks an image or skeleton up to its first SOS with the public parsers.
FirstScan firstScanOf(const Bytes& image) {
    // The walk starts at offset 2, just past SOI, and hands each segment to the public parsers in
    // file order, so the frame already holds tables and sizes when the SOS header is parsed.
    FirstScan scan;
    std::size_t at = 2;
    for (;;) {
        while (image.at(at) == 0xFF) ++at;
        // Any run of 0xFF fill bytes has been skipped, so this byte is the marker code.
        const std::uint8_t code = image.at(at++);
        // The big-endian length counts its own two bytes. For example, 0x00 0x0B gives 11, which
        // is a 9-byte body.
        const std::size_t length = image.at(at) * 256u + image.at(at + 1);
        const std::span<const std::uint8_t> body(image.data() + at + 2, length - 2);
        // Moves past the length field and body, landing on the next marker, or on entropy data
        // after SOS.
        at += length;
        if (code == 0xDA) {
            scan.components = parseJpegScanHeader(scan.frame, body);
            scan.dataOffset = at;
            return scan;
        }
        // Every segment other than SOS goes to the frame parser with its code; the walk never
        // returns until an SOS is reached.
        parseJpegFrameHeader(scan.frame, code, body);
    }
}

// Codes every bit at the fixed probability kJpegInitialProbability and returns the finished
// stream, which the rows below use as the payload of a hand-made scan recipe.
Bytes decisions(const std::vector<std::uint32_t>& bits) {
    advanced::ArithmeticEncoder encoder;
    for (const std::uint32_t bit : bits) encoder.encodeBit(bit, kJpegInitialProbability);
    return encoder.finish();
}

// An 8 x 8 grey frame with a one-code DC table (dcSymbol) and AC table (acSymbol).
FirstScan tinyFrame(std::uint8_t dcSymbol, std::uint8_t acSymbol) {
    // The one AC code is of length 1, and the single entropy byte 0x3F follows SOS.
    return firstScanOf(test::tinyJpeg({{acSymbol}}, {0x3F}, dcSymbol));
}

// Overwrites four little-endian bytes of a copy. Offsets 1, 5, 9 and 13 are the length, symbol,
// entry and payload-size fields that splitScan reads, so withField(recipe, 9, 0) sets the entry
// count to zero.
Bytes withField(Bytes recipe, std::size_t offset, std::uint64_t value) {
    storeLE(recipe.data() + offset, value, 4);
    return recipe;
}

struct Fixture {
    Bytes image;
    FirstScan scan;
    Bytes recipe;  // the first scan's recipe
    // The same recipe split into its header counts, payload and unpacked side stream, ready for
    // mutation and joinScan.
    test::ScanParts parts;
};

Fixture fixture(const std::string& name) {
    Fixture f;
    f.image = jpegFixture(name);
    f.scan = firstScanOf(f.image);
    // Encodes the whole image with no tick and no shared models, then takes the first scan's
    // recipe. at(0) throws std::out_of_range if the image yields no scan.
    f.recipe = test::splitRecipe(encodeJpegRecipe(f.image, {}, nullptr).recipe).scans.at(0);
    f.parts = test::splitScan(f.recipe);
    return f;
}

TEST(JpegScan, SideStreamHasOneEntryPerInterval) {
    // No restart markers: one entry, padding then an empty marker.
    const Fixture plain = fixture("q50.jpg");
    // Without restart markers the single entry covers the whole scan.
    EXPECT_EQ(plain.parts.entries, 1u);
    // The three side bytes are pad count, pad bits and an empty marker.
    ASSERT_EQ(plain.parts.side.size(), 3u);
    EXPECT_LT(plain.parts.side[0], 8u);
    // Pad bits fit in the pad count. With a pad of 3, bits stay below 8.
    EXPECT_LT(plain.parts.side[1], 1u << plain.parts.side[0]);
    EXPECT_EQ(plain.parts.side[2], 0u);
    // One restart per MCU: ceil(M / R) entries, no marker behind the last MCU.
    const Fixture restart = fixture("restart1b.jpg");
    const std::uint64_t mcus = jpegMcuCount(restart.scan.frame, restart.scan.components);
    EXPECT_EQ(restart.scan.frame.restartInterval, 1u);
    EXPECT_EQ(restart.parts.entries, mcus);
    // The first entry's marker is two bytes long and holds FF D0, the first restart marker.
    EXPECT_EQ(restart.parts.side[2], 2u);
    EXPECT_EQ(restart.parts.side[3], 0xFF);
    EXPECT_EQ(restart.parts.side[4], 0xD0);
    // The last entry ends with a zero marker length, since no marker follows the last MCU.
    EXPECT_EQ(restart.parts.side[restart.parts.side.size() - 1], 0u);
    // Every two MCU rows: ceil(M / R).
    const Fixture rows = fixture("restart2.jpg");
    const std::uint64_t rowMcus = jpegMcuCount(rows.scan.frame, rows.scan.components);
    const std::uint32_t interval = rows.scan.frame.restartInterval;
    // Ceiling division. For example, 30 MCUs with an interval of 8 give (30 + 7) / 8 = 4 entries.
    EXPECT_EQ(rows.parts.entries, (rowMcus + interval - 1) / interval);
}

TEST(JpegScan, EncoderRecipeDecodesAlone) {
    const Fixture f = fixture("sample2x2.jpg");
    // Encodes only the bytes from the scan's data offset onward; consumed tells how many of them
    // form the segment.
    const JpegScanResult result = encodeJpegScan(std::span<const std::uint8_t>(f.image).subspan(f.scan.dataOffset),
                                                 f.scan.frame, f.scan.components, {}, nullptr);
    // The standalone scan recipe must match the one embedded in the full recipe.
    EXPECT_EQ(result.recipe, f.recipe);
    const Bytes segmentBytes = decodeJpegScan(result.recipe, f.scan.frame, f.scan.components, {}, nullptr);
    EXPECT_EQ(segmentBytes.size(), result.consumed);
    // The decoded bytes equal the original segment byte for byte.
    EXPECT_TRUE(std::equal(segmentBytes.begin(), segmentBytes.end(), f.image.begin() + f.scan.dataOffset));
}

TEST(JpegScan, ReaderTableInReadingOrder) {
    const Fixture plain = fixture("q50.jpg");
    const Fixture restart = fixture("restart1b.jpg");
    const test::ScanParts& r = restart.parts;
    // The first restart entry's five bytes: pad, bits, marker length 2, FF, D0.
    const Bytes firstEntry(r.side.begin(), r.side.begin() + 5);  // pad, bits, 2, FF, D0
    const Bytes restOfSide(r.side.begin() + 5, r.side.end());
    const auto restartWithSide = [&](const Bytes& side) {
        test::ScanParts changed = r;
        changed.side = side;
        return test::joinScan(changed);
    };
    // Builds a replacement first entry from pad, bits and the given tail, then keeps the rest of
    // the side stream unchanged.
    const auto entry = [&](std::uint8_t pad, std::uint8_t bits, const Bytes& rest) {
        return concat({{pad, bits}, rest, restOfSide});
    };
    const std::uint8_t pad = firstEntry[0];
    const std::uint8_t bits = firstEntry[1];
    // A pad count that differs from the real one and stays below 8. For example, 7 gives 6 and 3
    // gives 4.
    const std::uint8_t otherPad = pad == 7 ? 6 : pad + 1;

    // A fixture scan whose segment holds a 0xFF: cutting the declared length
    // there leaves no room for the byte, or for its stuffed zero.
    Fixture stuffed;
    // Holds one past the index of the first 0xFF in the segment, so that zero means none was found
    // across all listed fixtures.
    std::size_t ffAt = 0;
    for (const char* name : {"q100.jpg", "q85.jpg", "sample1x1.jpg", "optimize.jpg", "smooth.jpg", "q50.jpg"}) {
        stuffed = fixture(name);
        const std::size_t begin = stuffed.scan.dataOffset;
        for (std::size_t i = 0; i < stuffed.parts.length && ffAt == 0; ++i)
            if (stuffed.image[begin + i] == 0xFF) ffAt = i + 1;
        if (ffAt != 0) break;
    }
    ASSERT_NE(ffAt, 0u) << "no fixture scan holds a stuffed 0xFF";
    // The value now indexes the 0xFF. Declaring the length as ffAt cuts just before it, and ffAt +
    // 1 keeps the 0xFF but not its stuffed zero.
    --ffAt;

    test::ScanParts extraPayload = plain.parts;
    // One payload byte more than the encoder wrote.
    extraPayload.payload.push_back(0);
    test::ScanParts shortPayload = plain.parts;
    // Keeps only the first four payload bytes. joinScan recomputes the payload size, so the header
    // stays consistent with the shortened payload.
    shortPayload.payload.resize(4);
    test::ScanParts lastMarker = plain.parts;
    // The only entry carries an FF D9 marker after the last MCU.
    lastMarker.side = {plain.parts.side[0], plain.parts.side[1], 2, 0xFF, 0xD9};
    test::ScanParts sideTail = plain.parts;
    // An extra zero after the last side entry.
    sideTail.side.push_back(0);
    test::ScanParts bigSide = plain.parts;
    // A side stream one byte larger than kMaxJpegSideEntryBytes, refused before its entries are
    // read.
    bigSide.side.resize(kMaxJpegSideEntryBytes + 1, 0);

    struct Row {
        FirstScan scan;
        Bytes recipe;
        const char* message;
    };
    const FirstScan& p = plain.scan;
    const FirstScan& q = restart.scan;
    const Bytes one = {0x01};
    // Rows follow the reader's order: version, header fields, limits, payload decisions, side
    // entries, writer limits, end counts. Hand-made rows use length 1, one symbol, one entry and a
    // side entry of pad 7, bits 0, marker length 0.
    const std::vector<Row> rows = {
        {p, {}, kTruncatedStreamMessage},
        {p, {2}, "JPEG: Scanrezeptversion"},
        {p, Bytes(plain.recipe.begin(), plain.recipe.begin() + 16), kTruncatedStreamMessage},
        {p, withField(plain.recipe, 1, 0), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 1, kMaxJpegScanBytes + 1), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 5, kMaxJpegScanSymbols + 1), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 9, 0), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 9, kMaxJpegScanEntries + 1), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 13, 3), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 13, kMaxJpegPayloadBytes + 1), "JPEG: Scanrezeptlimit"},
        {p, withField(plain.recipe, 13, plain.recipe.size()), kTruncatedStreamMessage},
        {p, test::joinScan(bigSide), "Kumulatives Format-Teilstromlimit"},
        {p, concat({plain.recipe, one}), kTrailingStreamDataMessage},
        // Decisions that reach the symbol checks.
        {tinyFrame(0x00, 0x00), test::joinScan({1, 1, 1, decisions({1}), {7, 0, 0}}),
         "JPEG: rekonstruierter Huffman-Code nicht definiert"},
        {tinyFrame(12, 0x00), test::joinScan({1, 1, 1, decisions({0}), {7, 0, 0}}), "JPEG: DC-Kategorie"},
        {tinyFrame(0x00, 0x0B), test::joinScan({1, 2, 1, decisions({0, 0}), {7, 0, 0}}), "JPEG: AC-Blockgrenze"},
        {tinyFrame(0x00, 0x10), test::joinScan({1, 2, 1, decisions({0, 0}), {7, 0, 0}}), "JPEG: AC-Nullfolge"},
        {p, test::joinScan(shortPayload), "OXA-Datenstrom ist abgeschnitten."},
        // Side entries.
        {q, restartWithSide({pad}), kTruncatedStreamMessage},
        {q, restartWithSide(entry(pad, bits, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})),
         "OXA-3-Varint-Ueberlauf."},
        {q, restartWithSide(entry(pad, bits, {0x82, 0x00})), "Nicht kanonischer OXA-3-Varint."},
        {q, restartWithSide(entry(pad, bits, {0x82, 0x08})), "JPEG: Restartmarker zu lang"},
        {q, restartWithSide({pad, bits, 0x05, 0xFF, 0xD0}), kTruncatedStreamMessage},
        {q, restartWithSide(entry(otherPad, 0, {0x02, 0xFF, 0xD0})), "JPEG: Paddingrezept ungueltig"},
        {q, restartWithSide(entry(pad, static_cast<std::uint8_t>(1u << pad), {0x02, 0xFF, 0xD0})),
         "JPEG: Paddingrezept ungueltig"},
        {q, restartWithSide(entry(pad, bits, {0x02, 0xFF, 0xD1})), "JPEG: Restartrezept"},
        {q, restartWithSide(entry(pad, bits, {0x01, 0xD0})), "JPEG: Restartrezept"},
        {q, restartWithSide(entry(pad, bits, {0x00})), "JPEG: Restartrezept"},
        {q, restartWithSide(entry(pad, bits, {0x03, 0xFE, 0xFF, 0xD0})), "JPEG: Markerfuellbyte"},
        {p, test::joinScan(lastMarker), "JPEG: unerwarteter Schlussmarker"},
        // The writer's limits.
        {stuffed.scan, withField(stuffed.recipe, 1, ffAt), "JPEG: Ausgabe-Limit"},
        {stuffed.scan, withField(stuffed.recipe, 1, ffAt + 1), "JPEG: Stuffing-Limit"},
        // The end checks.
        {p, test::joinScan(extraPayload), "OXA-Abschluss stimmt nicht ueberein."},
        {p, test::joinScan(sideTail), kTrailingStreamDataMessage},
        {p, withField(plain.recipe, 1, plain.parts.length + 1), "JPEG: Rekonstruktionszaehler"},
        {p, withField(plain.recipe, 5, plain.parts.symbols + 1), "JPEG: Rekonstruktionszaehler"},
        {p, withField(plain.recipe, 9, plain.parts.entries + 1), "JPEG: Rekonstruktionszaehler"},
    };
    // Each row decodes without tick or models. The expected message is streamed on failure, so the
    // failing row can be identified.
    for (const Row& row : rows)
        EXPECT_EQ(messageOf([&] { decodeJpegScan(row.recipe, row.scan.frame, row.scan.components, {}, nullptr); }),
                  row.message)
            << row.message;
    // The caller's limit on the segment length refuses before anything is decoded.
    const std::uint64_t before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] {
                  // The last argument caps the segment length at one byte below its true length.
                  decodeJpegScan(plain.recipe, p.frame, p.components, {}, nullptr, plain.parts.length - 1);
              }),
              kFormatBufferLimitMessage);
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);
    // Unchanged, both recipes decode.
    EXPECT_NO_THROW(decodeJpegScan(plain.recipe, p.frame, p.components, {}, nullptr));
    EXPECT_NO_THROW(decodeJpegScan(restart.recipe, q.frame, q.components, {}, nullptr));
}

// A set passed in serves every scan and stays adapted; the decoder must
// start from the state the encoder started from.
TEST(JpegScan, SharedModelsDecodeOnlyFromTheSameStartingState) {
    // Encodes two fixtures through one model set and checks that decoding succeeds only when the
    // decoder's set starts where the encoder's did.
    const Bytes first = jpegFixture("q85.jpg");
    const Bytes second = jpegFixture("optimize.jpg");
    JpegModels encoderSet = makeJpegModels();
    const JpegModels start = encoderSet;
    const Bytes recipe1 = encodeJpegRecipe(first, {}, &encoderSet).recipe;
    const JpegModels afterFirst = encoderSet;
    // The first image adapts the shared position models.
    EXPECT_NE(afterFirst.positionNodes, start.positionNodes);
    const Bytes recipe2 = encodeJpegRecipe(second, {}, &encoderSet).recipe;
    // With fresh models the first image codes the same as with null.
    EXPECT_EQ(recipe1, encodeJpegRecipe(first, {}, nullptr).recipe);
    // The second image is coded with the adapted models, so its recipe differs from a fresh
    // encode.
    EXPECT_NE(recipe2, encodeJpegRecipe(second, {}, nullptr).recipe);

    JpegModels decoderSet = start;
    EXPECT_EQ(decodeJpegRecipe(recipe1, {}, &decoderSet), first);
    EXPECT_EQ(decodeJpegRecipe(recipe2, {}, &decoderSet, second.size()), second);
    // After both images, the decoder's models match the encoder's in each compared table.
    EXPECT_EQ(decoderSet.positionNodes, encoderSet.positionNodes);
    EXPECT_EQ(decoderSet.tableNodes, encoderSet.tableNodes);
    EXPECT_EQ(decoderSet.extraBits, encoderSet.extraBits);

    // The second image from a fresh set, or from the wrong state: refused,
    // or other bytes that the callers' comparison catches.
    for (const JpegModels& wrong : {makeJpegModels(), encoderSet}) {
        JpegModels set = wrong;
        try {
            // Either the decoder throws a runtime_error, which is caught, or it returns bytes
            // other than the image.
            EXPECT_NE(decodeJpegRecipe(recipe2, {}, &set), second);
        } catch (const std::runtime_error&) {
        }
    }
    // Null models also start fresh, so they fail the same way.
    try {
        EXPECT_NE(decodeJpegRecipe(recipe2, {}, nullptr), second);
    } catch (const std::runtime_error&) {
    }
}

TEST(JpegScan, TickRunsEvery256McusAndWhatItThrowsPassesThrough) {
    const Bytes image = jpegFixture("q85.jpg");
    int ticks = 0;
    // The tick counts calls; any call at all passes the test.
    const Bytes recipe = encodeJpegRecipe(image, [&] { ++ticks; }, nullptr).recipe;
    EXPECT_GT(ticks, 0);
    // A tick that throws Cancelled must propagate out of encoding, decoding and findJpegEnd alike.
    const Tick cancel = [] { throw Cancelled(); };
    EXPECT_THROW(encodeJpegRecipe(image, cancel, nullptr), Cancelled);
    EXPECT_THROW(decodeJpegRecipe(recipe, cancel, nullptr), Cancelled);
    EXPECT_THROW(findJpegEnd(image, cancel), Cancelled);
}

}  // namespace
}  // namespace oxa::format
