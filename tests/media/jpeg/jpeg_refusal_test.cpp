// Refusals of the JPEG recipe: one row per message of the image walk, the
// marker segments and the scan encoder, in the order the walk meets them;
// then one row per message of the recipe reader; hand-made images at the
// edges (the block limit, fill bytes, restart markers, a fifth scan); and
// the fixtures of other JPEG processes.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/records.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_scan.h"
#include "media/jpeg/jpeg_test_support.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using test::concat;
using test::dhtTable;
using test::jpegFixture;
using test::kEoi;
using test::kSoi;
using test::segment;
using test::sof0;
using test::sos;
using test::tinyJpeg;

// DC "0" and AC EOB "0": one block is the two bits 00, padded with ones.
const Bytes kTinyData = {0x3F};
// One DHT segment where DC table 0 and AC table 0 each hold a single one-bit code "0" for symbol
// 0x00, so a DC category 0 and an end-of-block each take one bit.
const Bytes kTinyTables = segment(0xC4, concat({dhtTable(0x00, {{0x00}}), dhtTable(0x10, {{0x00}})}));

// Builds SOI, the caller's segments, an SOS that codes component 1 with DC and AC tables 0, the
// scan data and EOI. The caller supplies the frame and the tables.
Bytes tinyWith(const Bytes& beforeSos, const Bytes& data = kTinyData) {
    return concat({kSoi, beforeSos, sos({{1, 0x00}}), data, kEoi});
}
// One 8 x 8 component sampled 1x1: one block and one MCU.
Bytes grey8x8() { return sof0(8, 8, {{1, 0x11}}); }

// Returns the text of the format::Unsupported thrown while encoding image.
std::string encodeMessage(const Bytes& image) {
    return messageOf<Unsupported>([&] { encodeJpegRecipe(image, {}, nullptr); });
}

// The encoder's length, findJpegEnd and a decode told that length must all agree on the first
// length bytes of image.
void expectRoundTrip(const Bytes& image, std::uint64_t length) {
    const JpegRecipeResult result = encodeJpegRecipe(image, {}, nullptr);
    EXPECT_EQ(result.jpegLength, length);
    EXPECT_EQ(findJpegEnd(image, {}), length);
    EXPECT_EQ(decodeJpegRecipe(result.recipe, {}, nullptr, length), Bytes(image.begin(), image.begin() + length));
}

TEST(JpegRefusal, TinyImageComesBack) {
    const Bytes image = tinyJpeg({{0x00}}, kTinyData);
    expectRoundTrip(image, image.size());
}

TEST(JpegRefusal, EncoderTableInWalkOrder) {
    // 255 symbols of 16 bits: the tree needs 518 nodes.
    std::vector<std::vector<std::uint8_t>> deep(16);
    // Prefix nodes: 255 at length 16; 128, 64, 32, 16, 8, 4 and 2 at lengths 15 down to 9; one at
    // each of lengths 1 to 8; and the root.
    for (int s = 0; s < 255; ++s) deep[15].push_back(static_cast<std::uint8_t>(s));
    const Bytes twoComponents = sof0(8, 8, {{1, 0x11}, {2, 0x11}});
    // Declares two one-bit codes, but the last symbol byte is cut off, so the segment ends before
    // the declared symbols.
    Bytes shortTable = dhtTable(0x00, {{0x00, 0x01}});
    shortTable.pop_back();
    struct Row {
        Bytes image;
        const char* message;
    };
    // Worked rows: length 0x0001 is below its own two bytes and 0x0009 runs past the end; sampling
    // 0x51 is h = 5 and 0x10 is v = 0; DHT 0x20 names class 2 and 0x04 id 4; three one-bit codes
    // overfill the tree; 8000 x 8001 is one MCU row past the block limit; 1025 fill bytes exceed
    // what 1024 still meets; AC 0xF0 on data 0x07 runs ZRL from k 1 to 17, 33, 49 and 65; AC 0xF1
    // on zero data reaches k 49, where run 15 passes 63.
    const std::vector<Row> rows = {
        {{0xFF, 0xD8, 0xFF}, "JPEG: SOI fehlt"},
        {{0xFF, 0xD9, 0xFF, 0xD9}, "JPEG: SOI fehlt"},
        {{0xFF, 0xD8, 0x00, 0x00}, "JPEG: Marker fehlt"},
        {{0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, "JPEG: Marker abgeschnitten"},
        {{0xFF, 0xD8, 0xFF, 0xD0, 0x00}, "JPEG: ungueltiger Marker"},
        {{0xFF, 0xD8, 0xFF, 0x00, 0x00}, "JPEG: ungueltiger Marker"},
        {{0xFF, 0xD8, 0xFF, 0xD8, 0x00}, "JPEG: ungueltiger Marker"},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "JPEG: Segmentlaenge fehlt"},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0x00, 0x00}, "JPEG: Segment abgeschnitten"},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09, 0x00, 0x00}, "JPEG: Segment abgeschnitten"},
        // (A 17th SOS cannot be reached: every scan codes a new component of at most four.)
        {{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02}, "JPEG: EOI/Bilddaten fehlen"},
        {{0xFF, 0xD8, 0xFF, 0xD9}, "JPEG: EOI/Bilddaten fehlen"},
        {concat({kSoi, grey8x8(), kEoi}), "JPEG: EOI/Bilddaten fehlen"},
        {concat({kSoi, twoComponents, kTinyTables, sos({{1, 0x00}}), kTinyData, kEoi}),
         "JPEG: Komponente nicht vollstaendig"},
        // Marker segments.
        {concat({kSoi, segment(0xC2, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}), kEoi}),
         "JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)"},
        {concat({kSoi, segment(0xC9, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}), kEoi}),
         "JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)"},
        {concat({kSoi, segment(0xCC, {0, 0}), kEoi}), "JPEG: DNL/Hierarchie/arithmetische Codierung nicht unterstuetzt"},
        {concat({kSoi, segment(0xDC, {0, 8}), kEoi}), "JPEG: DNL/Hierarchie/arithmetische Codierung nicht unterstuetzt"},
        {concat({kSoi, segment(0xDD, {0, 1, 0}), kEoi}), "JPEG: DRI-Laenge"},
        {concat({kSoi, grey8x8(), grey8x8(), kEoi}), "JPEG: nur ein SOF0 mit 8 Bit unterstuetzt"},
        {concat({kSoi, segment(0xC0, {12, 0, 8, 0, 8, 1, 1, 0x11, 0}), kEoi}),
         "JPEG: nur ein SOF0 mit 8 Bit unterstuetzt"},
        {concat({kSoi, segment(0xC0, {8, 0, 8, 0, 8}), kEoi}), "JPEG: nur ein SOF0 mit 8 Bit unterstuetzt"},
        {concat({kSoi, sof0(0, 8, {{1, 0x11}}), kEoi}), "JPEG: Bildgroesse/Komponentenlimit"},
        {concat({kSoi, sof0(10001, 10000, {{1, 0x11}}), kEoi}), "JPEG: Bildgroesse/Komponentenlimit"},
        {concat({kSoi, sof0(8, 8, {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}, {5, 0x11}}), kEoi}),
         "JPEG: Bildgroesse/Komponentenlimit"},
        {concat({kSoi, segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0}), kEoi}), "JPEG: Bildgroesse/Komponentenlimit"},
        {concat({kSoi, sof0(8, 8, {{1, 0x51}}), kEoi}), "JPEG: Sampling ungueltig"},
        {concat({kSoi, sof0(8, 8, {{1, 0x10}}), kEoi}), "JPEG: Sampling ungueltig"},
        {concat({kSoi, segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 4}), kEoi}), "JPEG: Sampling ungueltig"},
        {concat({kSoi, sof0(8, 8, {{1, 0x11}, {1, 0x11}}), kEoi}), "JPEG: doppelte Komponente"},
        {concat({kSoi, segment(0xC4, Bytes(16, 0)), kEoi}), "JPEG: DHT abgeschnitten"},
        {concat({kSoi, segment(0xC4, dhtTable(0x20, {{0x00}})), kEoi}), "JPEG: Huffmantabellen-ID"},
        {concat({kSoi, segment(0xC4, dhtTable(0x04, {{0x00}})), kEoi}), "JPEG: Huffmantabellen-ID"},
        {concat({kSoi, segment(0xC4, dhtTable(0x00, {})), kEoi}), "JPEG: DHT-Symbole fehlen"},
        {concat({kSoi, segment(0xC4, shortTable), kEoi}), "JPEG: DHT-Symbole fehlen"},
        {concat({kSoi, segment(0xC4, dhtTable(0x00, {{0x00, 0x01, 0x02}})), kEoi}), "Ueberbelegter Huffman-Baum"},
        {concat({kSoi, segment(0xC4, dhtTable(0x00, {{0x00, 0x00}})), kEoi}), "Doppeltes Huffman-Symbol"},
        {concat({kSoi, segment(0xC4, dhtTable(0x00, deep)), kEoi}), "JPEG: Huffman-Knotenlimit"},
        // Scan headers.
        {concat({kSoi, kTinyTables, sos({{1, 0x00}}), kTinyData, kEoi}), "JPEG: SOS ohne Bildkopf"},
        {concat({kSoi, grey8x8(), kTinyTables, segment(0xDA, {}), kEoi}), "JPEG: SOS ohne Bildkopf"},
        {concat({kSoi, grey8x8(), kTinyTables, segment(0xDA, {0, 0, 63, 0}), kEoi}), "JPEG: SOS-Komponenten"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{1, 0x00}, {2, 0x00}}), kEoi}), "JPEG: SOS-Komponenten"},
        {concat({kSoi, grey8x8(), kTinyTables, segment(0xDA, {1, 1, 0, 0, 63, 0, 0}), kEoi}),
         "JPEG: SOS-Komponenten"},
        {concat({kSoi, grey8x8(), kTinyTables, segment(0xDA, {1, 1, 0, 0, 62, 0}), kEoi}),
         "JPEG: nur sequentielle Baseline-Scans"},
        {concat({kSoi, grey8x8(), kTinyTables, segment(0xDA, {1, 1, 0, 0, 63, 0x10}), kEoi}),
         "JPEG: nur sequentielle Baseline-Scans"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{7, 0x00}}), kEoi}),
         "JPEG: unbekannte/mehrfach codierte Komponente"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{1, 0x01}}), kEoi}), "JPEG: Huffmantabelle fehlt"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{1, 0x40}}), kEoi}), "JPEG: Huffmantabelle fehlt"},
        {concat({kSoi, sof0(8000, 8001, {{1, 0x44}, {2, 0x44}, {3, 0x44}, {4, 0x44}}), kTinyTables,
                 sos({{1, 0x00}, {2, 0x00}, {3, 0x00}, {4, 0x00}}), kEoi}),
         "JPEG: MCU-/Koeffizientenlimit"},
        // Restart markers (16 x 8: two MCUs, one restart interval each).
        {tinyWith(concat({sof0(16, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})}), {0x3F, 0x3F, 0x3F}),
         "JPEG: Restart fehlt"},
        {tinyWith(concat({sof0(16, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})}),
                  concat({{0x3F}, Bytes(1025, 0xFF), {0xD0, 0x3F}})),
         "JPEG: Marker-Fuelllimit"},
        {tinyWith(concat({sof0(16, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})}), {0x3F, 0xFF, 0xD1, 0x3F}),
         "JPEG: Restart-Reihenfolge"},
        {tinyWith(concat({sof0(16, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})}), {0x3F, 0xFF, 0xFF}),
         "JPEG: Restart-Reihenfolge"},
        // The scan encoder.
        {tinyJpeg({{0x00}}, {0x80}), "JPEG: Huffman-Code nicht definiert"},
        {tinyJpeg({{0x00}}, {0x3F}, 12), "JPEG: DC-Kategorie ausserhalb Baseline"},
        {tinyJpeg({{0x0B}}, {0x3F}), "JPEG: AC-Koeffizient ausserhalb Block"},
        {tinyJpeg({{0xF1}}, {0x00, 0x00}), "JPEG: AC-Koeffizient ausserhalb Block"},
        {tinyJpeg({{0x10}}, {0x3F}), "JPEG: AC-Nullfolge ungueltig"},
        {tinyJpeg({{0xF0}}, {0x07}), "JPEG: AC-Nullfolge ungueltig"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{1, 0x00}})}), "JPEG: Entropiestrom abgeschnitten"},
        {tinyJpeg({{0x00}}, {}), "JPEG: unerwarteter Marker im Entropiestrom"},
        {concat({kSoi, grey8x8(), kTinyTables, sos({{1, 0x00}}), {0xFF}}), "JPEG: unerwarteter Marker im Entropiestrom"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(encodeMessage(row.image), row.message) << row.message;
        // A refused image is never half recoded: the same refusal every time.
        EXPECT_EQ(encodeMessage(row.image), row.message) << row.message;
    }
}

// 0x3F holds one block (two bits) and six padding ones. After one bit the reader is mid-byte, so a
// restart is refused. After all eight bits, FF D0 is taken and the reader stands at byte 3, just
// past it.
TEST(JpegRefusal, RestartAtAnUnalignedReaderIsRefused) {
    const Bytes data = {0x3F, 0xFF, 0xD0};
    JpegBitReader reader(data);
    reader.readBit();
    EXPECT_EQ(messageOf<Unsupported>([&] { handleJpegRestart(reader, 0); }), "JPEG: Restart nicht ausgerichtet");
    for (int i = 0; i < 7; ++i) reader.readBit();
    // Returns the marker bytes it stepped over.
    const std::span<const std::uint8_t> marker = handleJpegRestart(reader, 0);
    EXPECT_EQ(Bytes(marker.begin(), marker.end()), Bytes({0xFF, 0xD0}));
    EXPECT_EQ(reader.position(), 3u);
}

TEST(JpegRefusal, EdgesThatComeBack) {
    // Two MCUs across (16 x 8, one block each) with an interval of one MCU, so exactly one marker,
    // RST0, lies between them.
    const Bytes restartFrame = concat({sof0(16, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})});
    // DC "1" and EOB "1" (two codes of length 1 each): one block is 11, so
    // padding with ones makes the byte 0xFF and its stuffed 0x00.
    const Bytes onesTables =
        segment(0xC4, concat({dhtTable(0x00, {{0x05, 0x00}}), dhtTable(0x10, {{0x01, 0x00}})}));
    // 0xE1 "0" (run 14, one bit), ZRL "10", EOB "11": 0 | 0 1 | 10 10 10 ends at 64 without EOB.
    const Bytes zrlTables = segment(0xC4, concat({dhtTable(0x00, {{0x00}}), dhtTable(0x10, {{0xE1}, {0xF0, 0x00}})}));
    struct Row {
        const char* what;
        Bytes image;
    };
    // 0x15 is the block 00 followed by the padding 010101, which comes back because the padding is
    // stored and not assumed. 1024 fill bytes before 0xD0 are accepted, while the 1025 row in the
    // refusal table is refused. The fill-bytes row puts 0xFF runs before SOF0, DHT and EOI.
    const std::vector<Row> rows = {
        {"padding bits not all ones", tinyWith(concat({grey8x8(), kTinyTables}), {0x15})},
        {"padding byte 0xFF with its stuffed 0x00", tinyWith(concat({grey8x8(), onesTables}), {0xFF, 0x00})},
        {"block ending in ZRL at 64", tinyWith(concat({grey8x8(), zrlTables}), {0x35, 0x7F})},
        {"restart markers", tinyWith(restartFrame, {0x3F, 0xFF, 0xD0, 0x15})},
        {"1024 fill bytes before a restart code", tinyWith(restartFrame, concat({{0x3F}, Bytes(1024, 0xFF), {0xD0, 0x3F}}))},
        {"fill bytes before markers", concat({kSoi, {0xFF, 0xFF}, grey8x8(), {0xFF}, kTinyTables, sos({{1, 0x00}}),
                                              kTinyData, {0xFF, 0xFF}, kEoi})},
        {"TEM and other segments", concat({kSoi, {0xFF, 0x01}, segment(0xFE, {'h', 'i'}), segment(0xDB, Bytes(65, 1)),
                                           grey8x8(), kTinyTables, sos({{1, 0x00}}), kTinyData, kEoi})},
        {"1 x 1 image", tinyJpeg({{0x00}}, kTinyData, 0, 1, 1)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        expectRoundTrip(row.image, row.image.size());
    }
}

// After RST7 the next expected marker is RST0.
TEST(JpegRefusal, RestartIndexWrapsAfterSeven) {
    // Nine MCUs across, one per interval: each of the first eight blocks is followed by the next
    // RST code, from RST0 to RST7, and the ninth block by EOI.
    Bytes data;
    for (int i = 0; i < 9; ++i) {
        data.push_back(0x3F);
        if (i < 8) data.insert(data.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + i % 8)});
    }
    const Bytes image = tinyWith(concat({sof0(72, 8, {{1, 0x11}}), kTinyTables, segment(0xDD, {0, 1})}), data);
    expectRoundTrip(image, image.size());
    const test::ScanParts scan = test::splitScan(test::splitRecipe(encodeJpegRecipe(image, {}, nullptr).recipe).scans[0]);
    // Eight intervals closed by markers plus the last one give nine side entries.
    EXPECT_EQ(scan.entries, 9u);
}

// A DRI of 0 after a non-zero one switches restart markers off for the later scan.
TEST(JpegRefusal, RestartIntervalZeroAfterNonZero) {
    // Two one-component scans of a 16 x 8 frame, with two blocks each. With DRI 1 the first scan
    // has one RST0 and two entries; the DRI of 0 before the second scan leaves it one entry. 0x0F
    // carries both blocks' 00 codes and four padding ones.
    const Bytes image = concat({kSoi, sof0(16, 8, {{1, 0x11}, {2, 0x11}}), kTinyTables, segment(0xDD, {0, 1}),
                                sos({{1, 0x00}}), {0x3F, 0xFF, 0xD0, 0x3F}, segment(0xDD, {0, 0}), sos({{2, 0x00}}),
                                {0x0F}, kEoi});
    expectRoundTrip(image, image.size());
    const test::RecipeParts parts = test::splitRecipe(encodeJpegRecipe(image, {}, nullptr).recipe);
    ASSERT_EQ(parts.scans.size(), 2u);
    EXPECT_EQ(test::splitScan(parts.scans[0]).entries, 2u);
    EXPECT_EQ(test::splitScan(parts.scans[1]).entries, 1u);
}

// Every scan codes a new component: four one-component scans pass, a fifth
// SOS names a component already coded.
TEST(JpegRefusal, FourScansPassAndAFifthIsRefused) {
    // Four components of one block each; every SOS codes one of them with the tiny tables and
    // data.
    const Bytes frame = concat({sof0(8, 8, {{1, 0x11}, {2, 0x11}, {3, 0x11}, {4, 0x11}}), kTinyTables});
    Bytes image = concat({kSoi, frame});
    for (int c = 1; c <= 4; ++c) image = concat({image, sos({{c, 0x00}}), kTinyData});
    const Bytes four = concat({image, kEoi});
    expectRoundTrip(four, four.size());
    EXPECT_EQ(encodeJpegRecipe(four, {}, nullptr).scanCount, 4u);
    // The fifth SOS names component 1 again.
    const Bytes five = concat({image, sos({{1, 0x00}}), kTinyData, kEoi});
    EXPECT_EQ(encodeMessage(five), "JPEG: unbekannte/mehrfach codierte Komponente");
}

// 4 components of 4 x 4 blocks in 8000 x 8000 pixels: 250 x 250 MCUs of 64
// blocks, exactly 4,000,000. One more line of pixels adds a row of MCUs and
// is refused before a byte of scan data is read.
TEST(JpegRefusal, BlockLimit) {
    // Feeds the SOF0 and DHT bodies straight into a frame, skipping the four marker and length
    // bytes of each segment.
    const auto frameOf = [](std::uint32_t height) {
        JpegFrame frame;
        const Bytes sof = sof0(8000, height, {{1, 0x44}, {2, 0x44}, {3, 0x44}, {4, 0x44}});
        parseJpegFrameHeader(frame, 0xC0, std::span<const std::uint8_t>(sof).subspan(4));
        parseJpegFrameHeader(frame, 0xC4, std::span<const std::uint8_t>(kTinyTables).subspan(4));
        return frame;
    };
    // SOS body: four components on tables 0/0, spectral range 0..63, no approximation.
    const Bytes sosBody = {4, 1, 0, 2, 0, 3, 0, 4, 0, 0, 63, 0};
    JpegFrame exact = frameOf(8000);
    // 8000 / 32 = 250 MCUs each way and 4 x 16 = 64 blocks per MCU: 62,500 MCUs and 4,000,000
    // blocks, right on the limit.
    EXPECT_EQ(jpegMcuCount(exact, parseJpegScanHeader(exact, sosBody)), 62500u);
    // Height 8001 needs 251 MCU rows: 250 x 251 x 64 = 4,016,000 blocks, which is refused.
    JpegFrame over = frameOf(8001);
    const std::vector<JpegScanComponent> components = parseJpegScanHeader(over, sosBody);
    EXPECT_EQ(messageOf<Unsupported>([&] { jpegMcuCount(over, components); }), "JPEG: MCU-/Koeffizientenlimit");
    // Through the walk: the exact image reads its (missing) data, the larger one never gets there.
    const Bytes head = concat({kSoi, sof0(8000, 8000, {{1, 0x44}, {2, 0x44}, {3, 0x44}, {4, 0x44}}), kTinyTables,
                               sos({{1, 0x00}, {2, 0x00}, {3, 0x00}, {4, 0x00}}), kEoi});
    // The 8000 x 8000 image passes the limit and only then fails on EOI, where scan data should
    // be.
    EXPECT_EQ(encodeMessage(head), "JPEG: unerwarteter Marker im Entropiestrom");
    // 2000 x 2000 with 4:2:0: 125 x 125 MCUs of six blocks.
    JpegFrame photo;
    const Bytes sof = sof0(2000, 2000, {{1, 0x22}, {2, 0x11}, {3, 0x11}});
    parseJpegFrameHeader(photo, 0xC0, std::span<const std::uint8_t>(sof).subspan(4));
    parseJpegFrameHeader(photo, 0xC4, std::span<const std::uint8_t>(kTinyTables).subspan(4));
    const std::vector<JpegScanComponent> all = parseJpegScanHeader(photo, Bytes{3, 1, 0, 2, 0, 3, 0, 0, 63, 0});
    EXPECT_EQ(jpegMcuCount(photo, all), 125u * 125u);
    EXPECT_EQ(all[0].blocksPerMcu + all[1].blocksPerMcu + all[2].blocksPerMcu, 6u);
}

TEST(JpegRefusal, OtherProcessesAndDamagedFixtures) {
    const Bytes baseline = jpegFixture("restart1b.jpg");
    // The second restart marker of the fixture made RST2.
    Bytes outOfOrder = baseline;
    // Looks for 0xFF followed by 0xD0..0xD7, expects RST1 at the second hit, and turns it into
    // RST2.
    int seen = 0;
    for (std::size_t i = 0; i + 1 < outOfOrder.size(); ++i)
        if (outOfOrder[i] == 0xFF && outOfOrder[i + 1] >= 0xD0 && outOfOrder[i + 1] <= 0xD7 && ++seen == 2) {
            ASSERT_EQ(outOfOrder[i + 1], 0xD1);
            outOfOrder[i + 1] = 0xD2;
            break;
        }
    // The scans fixture: the second scan names the first component again, or
    // the third scan is left out.
    const Bytes scans = jpegFixture("scans.jpg");
    // Offsets of the three SOS markers. Byte 5 after each is the first component selector, after
    // 0xFF, 0xDA, two length bytes and the component count.
    std::vector<std::size_t> sosAt;
    for (std::size_t i = 0; i + 1 < scans.size(); ++i)
        if (scans[i] == 0xFF && scans[i + 1] == 0xDA) sosAt.push_back(i);
    ASSERT_EQ(sosAt.size(), 3u);
    Bytes twice = scans;
    // The second scan is made to name the first scan's component.
    twice[sosAt[1] + 5] = scans[sosAt[0] + 5];
    // Keeps everything before the third SOS and closes with EOI, so one component is never coded.
    Bytes none(scans.begin(), scans.begin() + static_cast<std::ptrdiff_t>(sosAt[2]));
    none = concat({none, kEoi});
    // A 12-bit SOF0.
    Bytes twelve = jpegFixture("q50.jpg");
    // Byte 4 after 0xFF 0xC0 is the sample precision, which follows the two length bytes.
    for (std::size_t i = 0; i + 4 < twelve.size(); ++i)
        if (twelve[i] == 0xFF && twelve[i + 1] == 0xC0) {
            twelve[i + 4] = 12;
            break;
        }
    // A DNL segment after the scan.
    Bytes dnl = jpegFixture("q50.jpg");
    // Inserts a DNL segment (length 4, 32 lines) just before the final EOI.
    dnl.insert(dnl.end() - 2, {0xFF, 0xDC, 0x00, 0x04, 0x00, 0x20});
    struct Row {
        const char* what;
        Bytes image;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"progressive", jpegFixture("progressive.jpg"),
         "JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)"},
        {"arithmetic", jpegFixture("arithmetic.jpg"),
         "JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)"},
        {"12 bit", twelve, "JPEG: nur ein SOF0 mit 8 Bit unterstuetzt"},
        {"DNL", dnl, "JPEG: DNL/Hierarchie/arithmetische Codierung nicht unterstuetzt"},
        {"RST2 after RST0", outOfOrder, "JPEG: Restart-Reihenfolge"},
        {"component in two scans", twice, "JPEG: unbekannte/mehrfach codierte Komponente"},
        {"component in no scan", none, "JPEG: Komponente nicht vollstaendig"},
    };
    // Only the progressive and arithmetic fixtures are checked for their end, since findJpegEnd
    // walks them to EOI even though the encoder refuses them.
    for (const Row& row : rows) {
        EXPECT_EQ(encodeMessage(row.image), row.message) << row.what;
        // The refused image is stepped over whole where it has an end.
        if (std::string(row.what) == "progressive" || std::string(row.what) == "arithmetic") {
            EXPECT_EQ(findJpegEnd(row.image, {}), row.image.size()) << row.what;
        }
    }
}

// findJpegEnd returns the length through EOI, or 0 when it finds no complete image.
TEST(JpegRefusal, FindJpegEndTable) {
    const Bytes tiny = tinyJpeg({{0x00}}, kTinyData);
    struct Row {
        const char* what;
        Bytes data;
        std::uint64_t end;
    };
    // Stuffing row: SOI (2 bytes), the SOS segment (5), nine data bytes and EOI (2) make 18.
    // Inside the data, FF 00 is stuffing, FF FF D3 is fill before RST3, and the closing FF FF is
    // fill before EOI.
    const std::vector<Row> rows = {
        {"three bytes", {0xFF, 0xD8, 0xFF}, 0},
        {"no SOI", {0xFF, 0xD9, 0xFF, 0xD9}, 0},
        {"SOI and EOI", {0xFF, 0xD8, 0xFF, 0xD9}, 4},
        {"fill bytes and TEM", {0xFF, 0xD8, 0xFF, 0xFF, 0x01, 0xFF, 0xD9}, 7},
        {"no marker", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}, 0},
        {"fill to the end", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF}, 0},
        {"RST outside a scan", {0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xD9}, 0},
        {"short segment length", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9}, 0},
        {"segment past the end", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x09, 0xFF, 0xD9}, 0},
        {"segment to the end", {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02}, 0},
        {"tiny image and more", concat({tiny, {0x12, 0x34}}), tiny.size()},
        {"stuffing, restarts and fill in the data",
         concat({kSoi, segment(0xDA, {0}), {0x12, 0xFF, 0x00, 0xFF, 0xFF, 0xD3, 0x00, 0xFF, 0xFF}, kEoi}), 18},
        {"data without an end", concat({kSoi, segment(0xDA, {0}), {0x12, 0xFF, 0x00}}), 0},
        {"data ending in fill", concat({kSoi, segment(0xDA, {0}), {0x12, 0xFF, 0xFF}}), 0},
    };
    for (const Row& row : rows) EXPECT_EQ(findJpegEnd(row.data, {}), row.end) << row.what;
    // 100,000 markers are walked, not one more.
    Bytes many = kSoi;
    for (int i = 0; i < 99999; ++i) many.insert(many.end(), {0xFF, 0x01});
    EXPECT_EQ(findJpegEnd(concat({many, kEoi}), {}), many.size() + 2);
    EXPECT_EQ(findJpegEnd(concat({many, {0xFF, 0x01}, kEoi}), {}), 0u);
}

// ---- the recipe reader --------------------------------------------------

Bytes withField(Bytes recipe, std::size_t offset, std::uint64_t value) {
    // Overwrites four bytes little-endian at offset. The rows use offset 1 for the JPEG length and
    // offset 5 for the scan count.
    storeLE(recipe.data() + offset, value, 4);
    return recipe;
}

// Puts a recipe back together from its split parts.
Bytes recipeOf(const test::RecipeParts& parts) { return test::joinRecipe(parts); }

// Each row is changed so that it fails one check of the recipe reader, in the order the reader
// reaches them.
TEST(JpegRefusal, RecipeReaderTableInReadingOrder) {
    const Bytes tiny = tinyJpeg({{0x00}}, kTinyData);
    const Bytes good = encodeJpegRecipe(tiny, {}, nullptr).recipe;
    const test::RecipeParts parts = test::splitRecipe(good);
    const Bytes scansImage = jpegFixture("scans.jpg");
    const Bytes scansRecipe = encodeJpegRecipe(scansImage, {}, nullptr).recipe;
    const test::RecipeParts scanParts = test::splitRecipe(scansRecipe);

    const auto withSkeleton = [&](const Bytes& skeleton) {
        test::RecipeParts changed = parts;
        changed.skeleton = skeleton;
        return recipeOf(changed);
    };
    // The tiny skeleton with a second component in its SOF0 and the scan moved by three bytes.
    test::RecipeParts missing = parts;
    {
        const Bytes sof2 = sof0(8, 8, {{1, 0x11}, {2, 0x11}});
        missing.skeleton = concat({kSoi, sof2, kTinyTables, sos({{1, 0x00}}), kEoi});
        missing.offsets[0] += 3;
        missing.jpegLength += 3;
    }
    // A scan offset one byte late, or an empty scan, no longer matches the skeleton.
    test::RecipeParts movedScan = parts;
    movedScan.offsets[0] += 1;
    test::RecipeParts emptyScan = parts;
    emptyScan.scans[0].clear();
    test::RecipeParts thirdHeadCut = scanParts;
    Bytes cutRecipe = recipeOf(thirdHeadCut);
    // Drops the last scan's bytes and four more, so the recipe ends early.
    cutRecipe.resize(cutRecipe.size() - scanParts.scans[2].size() - 4);
    // Loses the final byte of the last scan.
    Bytes scanPastEnd = good;
    scanPastEnd.pop_back();
    // Adds a byte after EOI in the skeleton and grows the length to match.
    test::RecipeParts afterEoi = parts;
    afterEoi.skeleton.push_back(0);
    afterEoi.jpegLength += 1;
    // A DRI segment with a one-byte body (5 bytes in all), with the scan offset and the length
    // moved by 5.
    test::RecipeParts dri = parts;
    dri.skeleton = concat({kSoi, segment(0xDD, {0}), grey8x8(), kTinyTables, sos({{1, 0x00}}), kEoi});
    dri.offsets[0] += 5;
    dri.jpegLength += 5;

    struct Row {
        Bytes recipe;
        const char* message;
    };
    // A scan count of 2 is fewer than the three SOS markers of the scans skeleton, and 4 is more
    // than it holds. A length one too large is refused as the wrong size, and one too small as
    // over the buffer limit.
    const std::vector<Row> rows = {
        {{}, kTruncatedStreamMessage},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "JPEG: Rezeptversion"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, kTruncatedStreamMessage},
        {withField(good, 1, 0), "JPEG: Rezeptlimit"},
        {withField(good, 1, kMaxJpegBytes + 1), "JPEG: Rezeptlimit"},
        {withField(good, 5, 0), "JPEG: Rezeptlimit"},
        {withField(good, 5, kMaxJpegScans + 1), "JPEG: Rezeptlimit"},
        {Bytes(good.begin(), good.begin() + 11), kTruncatedStreamMessage},
        {withSkeleton({0xFF, 0xD8, 0xFF}), "JPEG: Markerskelett"},
        {withSkeleton({0xFF, 0xD9, 0xFF, 0xD9}), "JPEG: Markerskelett"},
        {withSkeleton(concat({parts.skeleton, Bytes(tiny.size(), 0)})), "JPEG: Markerskelett"},
        {withSkeleton({0xFF, 0xD8, 0x00, 0x00}), "JPEG: Skelettmarker"},
        {withSkeleton({0xFF, 0xD8, 0xFF, 0xFF}), "JPEG: Skelett abgeschnitten"},
        {withSkeleton({0xFF, 0xD8, 0xFF, 0xD0}), "JPEG: Skelettmarker ungueltig"},
        {withSkeleton({0xFF, 0xD8, 0xFF, 0xE0, 0x00}), "JPEG: Skelettlaenge fehlt"},
        {withSkeleton({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x09}), "JPEG: Skelettsegment abgeschnitten"},
        {withField(scansRecipe, 5, 2), "JPEG: Zu viele Scans"},
        {cutRecipe, kTruncatedStreamMessage},
        {recipeOf(movedScan), "JPEG: Scanposition/Laenge"},
        {recipeOf(emptyScan), "JPEG: Scanposition/Laenge"},
        {scanPastEnd, kTruncatedStreamMessage},
        {withSkeleton({0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x02}), "JPEG: Skelettabschluss"},
        {recipeOf(afterEoi), "JPEG: Skelettabschluss"},
        {withField(scansRecipe, 5, 4), "JPEG: Skelettabschluss"},
        {recipeOf(dri), "JPEG: DRI-Laenge"},
        {recipeOf(missing), "JPEG: Fehlende Komponente"},
        {concat({good, {0}}), kTrailingStreamDataMessage},
        {withField(good, 1, tiny.size() + 1), "JPEG: Originalgroesse stimmt nicht"},
        {withField(good, 1, tiny.size() - 1), kFormatBufferLimitMessage},
    };
    for (const Row& row : rows)
        EXPECT_EQ(messageOf([&] { decodeJpegRecipe(row.recipe, {}, nullptr); }), row.message) << row.message;
    // JPEG texts are format::Unsupported, stream texts plain runtime errors.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(rows[1].recipe, {}, nullptr); }), "JPEG: Rezeptversion");
    // The unchanged recipes still decode to their images, so each row's change alone caused its
    // refusal.
    EXPECT_EQ(decodeJpegRecipe(good, {}, nullptr), tiny);
    EXPECT_EQ(decodeJpegRecipe(scansRecipe, {}, nullptr), scansImage);
}

}  // namespace
}  // namespace oxa::format
