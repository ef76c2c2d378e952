// The special-stage analysis: which stage takes which byte-built file with
// which regions, the refusal of each parser check (one row per message, in
// check order), the text recognition and the source reader's Linux form.
#include "stages/special/special_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/test_files.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "stages/special/special_files.h"

namespace oxa::special {
namespace {

using namespace oxa::special::test;
using impl::SpecialSource;
using impl::Unsupported;

// Each test gets its own temporary folder to write byte-built files into. analyse runs the full
// analysis on such a file, with the expected size equal to the byte count. refusal runs one parser
// alone and returns its refusal message.
class SpecialAnalysis : public ::testing::Test {
  protected:
    oxa::test::TempFolder folder{"special-analysis"};

    // Rows reuse the same names (a.wav, refused.bin, a.tif), so each call writes the bytes again
    // under that name right before they are read.
    std::filesystem::path put(const std::string& name, const Bytes& bytes) {
        const auto path = folder / name;
        oxa::test::writeFile(path, bytes);
        return path;
    }
    // Passing bytes.size() as the expected size keeps the size check of analyze satisfied, so a
    // row tests only the parsers. text, audio and raster are the three stage switches, all on by
    // default. The last argument is passed empty.
    SpecialPlan analyse(const std::string& name, const Bytes& bytes, bool text = true, bool audio = true,
                        bool raster = true) {
        return analyze(put(name, bytes), bytes.size(), text, audio, raster, {});
    }
    // The message of a parser's refusal, "" when it takes the file.
    std::string refusal(const Bytes& bytes, const std::function<SpecialPlan(SpecialSource&)>& parse) {
        const auto path = put("refused.bin", bytes);
        // The third constructor argument is the per-read callback (see
        // SourceReaderBoundsAndTicks); empty here because ticks are not counted.
        SpecialSource source(path, bytes.size(), {});
        return oxa::test::messageOf<Unsupported>([&] {
            SpecialPlan plan = parse(source);
            impl::checkPlanRegions(plan);
        });
    }
};

// Expected region of interleaved samples: width, rowStride and colour keep their defaults, so PCM
// rows compare them against those defaults. bigEndian is stored as 0 or 1.
SpecialRegion pcmRegion(std::uint64_t offset, std::uint64_t length, std::uint32_t bytes, std::uint32_t channels,
                        bool bigEndian = false) {
    SpecialRegion r;
    r.offset = offset;
    r.length = length;
    r.bytesPerSample = bytes;
    r.channels = channels;
    r.bigEndian = bigEndian ? 1 : 0;
    return r;
}

// Same as pcmRegion plus the raster fields. Example: a 24-bit BMP 5 pixels wide has 1-byte
// samples, 3 channels and a row stride of 16, because 15 bytes are padded to a multiple of 4.
SpecialRegion rasterRegion(std::uint64_t offset, std::uint64_t length, std::uint32_t bytes, std::uint32_t channels,
                           std::uint32_t width, std::uint32_t stride, bool bigEndian, bool colour) {
    SpecialRegion r = pcmRegion(offset, length, bytes, channels, bigEndian);
    r.width = width;
    r.rowStride = stride;
    r.colour = colour ? 1 : 0;
    return r;
}

// ASSERT_EQ returns from this helper on a count mismatch, so the loop never indexes past
// plan.regions. Each field mismatch is reported with the row name and region index.
void expectRegions(const SpecialPlan& plan, const std::vector<SpecialRegion>& expected, const std::string& name) {
    ASSERT_EQ(plan.regions.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const SpecialRegion& a = plan.regions[i];
        const SpecialRegion& b = expected[i];
        EXPECT_EQ(a.offset, b.offset) << name << " region " << i;
        EXPECT_EQ(a.length, b.length) << name << " region " << i;
        EXPECT_EQ(a.bytesPerSample, b.bytesPerSample) << name << " region " << i;
        EXPECT_EQ(a.channels, b.channels) << name << " region " << i;
        EXPECT_EQ(a.width, b.width) << name << " region " << i;
        EXPECT_EQ(a.rowStride, b.rowStride) << name << " region " << i;
        EXPECT_EQ(a.bigEndian, b.bigEndian) << name << " region " << i;
        EXPECT_EQ(a.colour, b.colour) << name << " region " << i;
    }
}

// A plan that no stage takes must be entirely default. That means family none, empty description,
// size 0, no regions, CSV mode and delimiter 44 (ASCII comma). This catches a partly filled plan
// left behind by a refused parser.
void expectNone(const SpecialPlan& plan, const std::string& name) {
    EXPECT_EQ(plan.family, SpecialFamily::none) << name;
    EXPECT_EQ(plan.description, "") << name;
    EXPECT_EQ(plan.fileSize, 0u) << name;
    EXPECT_TRUE(plan.regions.empty()) << name;
    EXPECT_EQ(plan.textMode, TextMode::csv) << name;
    EXPECT_EQ(plan.delimiter, 44u) << name;
}

// Worked offsets: WAV data follows a 44-byte header, and a second data chunk starts at 44 + 400 +
// 8 = 452. A 40-byte extensible fmt adds 24, giving 68. AIFF data sits at 12 (FORM) + 26 (COMM) +
// 16 (SSND head) = 54. AIFF-C with a 24-byte COMM and data offset 4 gives 12 + 32 + 16 + 4 = 64.
TEST_F(SpecialAnalysis, TakenAudioAndRasterFiles) {
    WavFields twoData;
    twoData.dataSizes = {400, 800};
    // 24 valid bits stored in 32-bit containers must still give 4 bytes per sample, because the
    // region describes storage, not precision.
    WavFields extensible24in32;
    extensible24in32.formatTag = 0xFFFE;
    extensible24in32.formatSize = 40;
    extensible24in32.bits = 32;
    extensible24in32.validBits = 24;
    AiffFields aiff;
    AiffFields sowt;
    sowt.aiffc = true;
    sowt.commSize = 24;
    sowt.compression = "sowt";
    sowt.dataOffset = 4;
    AiffFields aiffcNone = sowt;
    aiffcNone.compression = "NONE";
    // Default BMP: 54-byte header, 5 x 3 pixels at 24 bits, so 3 rows of 16 bytes = 48. A negative
    // height (top-down) must give the same region.
    BmpFields bottomUp;
    BmpFields topDown;
    topDown.height = -3;
    // 8-bit with 16 palette entries: pixels start at 54 + 16 * 4 = 118. Width 7 pads to stride 8,
    // so 3 rows make 24 bytes, one channel, not colour.
    BmpFields grey;
    grey.bits = 8;
    grey.width = 7;
    grey.coloursUsed = 16;
    // 32 bits at width 5: 20 bytes per row with no padding needed, 3 rows = 60, four channels.
    BmpFields bgra;
    bgra.bits = 32;
    // Expected strips are 20, 20 and 10 bytes at 8, 28 and 48. That is five rows of ten one-byte
    // samples, two rows per strip, and the last strip holds one row.
    TiffPage greyStrips = tiffPage(10, 5, 2);
    // Big-endian (MM) three-channel 16-bit page, 3 x 2: rows of 3 * 3 * 2 = 18 bytes, 36 in the
    // single strip.
    TiffPage rgb16 = tiffPage(3, 2, 8, 3, 16);
    TiffPage widerStrip = tiffPage(10, 4, 4);
    widerStrip.stripBytes = {50};  // 40 needed
    // Tag 279 (StripByteCounts) is changed together with stripBytes so both agree on 50. The
    // region must still be only the 40 bytes the rows need.
    findTag(widerStrip, 279)->values = {50};
    // Second page of the last row: its compression value makes it unsupported, and the plan keeps
    // just the regions of the first page instead of refusing the file.
    TiffPage compressed = tiffPage(10, 4, 4, 1, 8, 5);

    struct Row {
        const char* name;
        const char* file;
        Bytes bytes;
        SpecialFamily family;
        const char* description;
        std::vector<SpecialRegion> regions;
    };
    const Row rows[] = {
        {"WAV 16-bit stereo", "a.wav", wavFile({}), SpecialFamily::pcm, "WAV Integer-PCM", {pcmRegion(44, 400, 2, 2)}},
        {"WAV two data chunks", "a.wav", wavFile(twoData), SpecialFamily::pcm, "WAV Integer-PCM",
         {pcmRegion(44, 400, 2, 2), pcmRegion(452, 800, 2, 2)}},
        {"WAV extensible 24 valid bits in 32", "a.wav", wavFile(extensible24in32), SpecialFamily::pcm,
         "WAV Integer-PCM", {pcmRegion(68, 400, 4, 2)}},
        {"AIFF big-endian", "a.aiff", aiffFile(aiff), SpecialFamily::pcm, "AIFF Integer-PCM",
         {pcmRegion(54, 400, 2, 2, true)}},
        {"AIFF-C sowt little-endian", "a.aifc", aiffFile(sowt), SpecialFamily::pcm, "AIFF-C Integer-PCM",
         {pcmRegion(64, 400, 2, 2, false)}},
        {"AIFF-C NONE big-endian", "a.aifc", aiffFile(aiffcNone), SpecialFamily::pcm, "AIFF-C Integer-PCM",
         {pcmRegion(64, 400, 2, 2, true)}},
        {"BMP 24-bit bottom-up", "a.bmp", bmpFile(bottomUp), SpecialFamily::raster, "BMP unkomprimiert",
         {rasterRegion(54, 48, 1, 3, 5, 16, false, true)}},
        {"BMP 24-bit top-down", "a.bmp", bmpFile(topDown), SpecialFamily::raster, "BMP unkomprimiert",
         {rasterRegion(54, 48, 1, 3, 5, 16, false, true)}},
        {"BMP 8-bit palette", "a.bmp", bmpFile(grey), SpecialFamily::raster, "BMP unkomprimiert",
         {rasterRegion(118, 24, 1, 1, 7, 8, false, false)}},
        {"BMP 32-bit", "a.bmp", bmpFile(bgra), SpecialFamily::raster, "BMP unkomprimiert",
         {rasterRegion(54, 60, 1, 4, 5, 20, false, true)}},
        {"TIFF II grey strips", "a.tif", tiffFile({greyStrips}, false), SpecialFamily::raster,
         "TIFF unkomprimierte Streifen",
         {rasterRegion(8, 20, 1, 1, 10, 10, false, false), rasterRegion(28, 20, 1, 1, 10, 10, false, false),
          rasterRegion(48, 10, 1, 1, 10, 10, false, false)}},
        {"TIFF MM RGB 16-bit", "a.tif", tiffFile({rgb16}, true), SpecialFamily::raster,
         "TIFF unkomprimierte Streifen", {rasterRegion(8, 36, 2, 3, 3, 18, true, true)}},
        {"TIFF strip longer than needed", "a.tif", tiffFile({widerStrip}, false), SpecialFamily::raster,
         "TIFF unkomprimierte Streifen", {rasterRegion(8, 40, 1, 1, 10, 10, false, false)}},
        {"TIFF second page compressed", "a.tif", tiffFile({greyStrips, compressed}, false), SpecialFamily::raster,
         "TIFF unkomprimierte Streifen",
         {rasterRegion(8, 20, 1, 1, 10, 10, false, false), rasterRegion(28, 20, 1, 1, 10, 10, false, false),
          rasterRegion(48, 10, 1, 1, 10, 10, false, false)}},
    };
    // Every row is analysed twice: once with all switches on, then with its own family's switch
    // off.
    for (const Row& row : rows) {
        const SpecialPlan plan = analyse(row.file, row.bytes);
        EXPECT_EQ(plan.family, row.family) << row.name;
        EXPECT_EQ(plan.description, row.description) << row.name;
        EXPECT_EQ(plan.fileSize, row.bytes.size()) << row.name;
        expectRegions(plan, row.regions, row.name);
        // The stage switch of the family decides; the others do not matter.
        const bool pcm = row.family == SpecialFamily::pcm;
        // For a PCM row audio is off and raster on; for a raster row the reverse. In both cases
        // the plan must be fully empty.
        expectNone(analyse(row.file, row.bytes, true, !pcm, pcm), std::string(row.name) + " switched off");
    }
}

// Rows follow the order of parseWav's checks. Each file breaks exactly one rule, so the first
// failing check names it.
TEST_F(SpecialAnalysis, WavRefusalsInCheckOrder) {
    auto with = [](auto change) {
        WavFields f;
        change(f);
        return wavFile(f);
    };
    auto extensible = [](WavFields& f) {
        f.formatTag = 0xFFFE;
        f.formatSize = 40;
    };
    // Four zero bytes appended and the RIFF length at offset 4 rewritten to cover them. The RIFF
    // then ends with a fragment too short for an 8-byte chunk head, while its own length is
    // correct.
    Bytes cutChunkHead = with([](WavFields&) {});
    cutChunkHead.resize(cutChunkHead.size() + 4, 0);  // 4 bytes behind the data inside RIFF
    storeLE(cutChunkHead.data() + 4, cutChunkHead.size() - 8, 4);
    // A 401-byte data chunk needs one pad byte. Dropping it and refitting the RIFF length leaves
    // padding as the only failing rule.
    Bytes noPadding = with([](WavFields& f) { f.dataSizes = {401}; });
    noPadding.pop_back();  // the pad byte of the odd data chunk is missing
    storeLE(noPadding.data() + 4, noPadding.size() - 8, 4);
    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Row rows[] = {
        {"RIFF length beyond file", with([](WavFields& f) { f.riffLengthDelta = 1; }), "WAV: RIFF-Laenge"},
        {"chunk head cut off", cutChunkHead, "WAV: Chunkkopf/Anzahl"},
        {"chunk longer than RIFF", with([](WavFields& f) { f.riffLengthDelta = -2; }), "WAV: Chunklaenge"},
        {"second fmt", with([](WavFields& f) { f.secondFormat = true; }), "WAV: fmt-Chunk"},
        {"fmt of 14 bytes", with([](WavFields& f) { f.formatSize = 14; }), "WAV: fmt-Chunk"},
        {"odd chunk without pad byte", noPadding, "WAV: fehlendes Padding"},
        {"only an empty data chunk", with([](WavFields& f) { f.dataSizes = {0}; }), "WAV: fmt/data fehlt"},
        {"9 channels", with([](WavFields& f) { f.channels = 9; f.dataSizes = {36}; }),
         "WAV: nur 8/16/24/32-Bit-PCM mit 1..8 Kanaelen"},
        {"12 bits", with([](WavFields& f) { f.bits = 12; }), "WAV: nur 8/16/24/32-Bit-PCM mit 1..8 Kanaelen"},
        {"extensible float", with([&](WavFields& f) { extensible(f); f.floatSubFormat = true; }),
         "WAV: Extensible-Subformat ist kein unterstuetztes Integer-PCM"},
        {"extensible valid bits above bits", with([&](WavFields& f) { extensible(f); f.validBits = 17; }),
         "WAV: Extensible-Subformat ist kein unterstuetztes Integer-PCM"},
        {"extensible of 18 bytes", with([](WavFields& f) { f.formatTag = 0xFFFE; f.formatSize = 18; }),
         "WAV: Extensible-Subformat ist kein unterstuetztes Integer-PCM"},
        {"float tag 3", with([](WavFields& f) { f.formatTag = 3; }),
         "WAV: komprimiertes/Float-Audio bleibt normal archiviert"},
        {"block align 3", with([](WavFields& f) { f.blockAlign = 3; }), "WAV: Blockalign/Samplerate"},
        {"sample rate 0", with([](WavFields& f) { f.sampleRate = 0; }), "WAV: Blockalign/Samplerate"},
        {"half frame", with([](WavFields& f) { f.dataSizes = {402}; }), "WAV: unvollstaendiger PCM-Frame"},
    };
    for (const Row& row : rows) {
        // Besides the message of parseWav alone, the full analysis of the same bytes must yield an
        // empty plan, so a refusal never escapes analyze as an error.
        EXPECT_EQ(refusal(row.bytes, [](SpecialSource& s) { return impl::parseWav(s); }), row.message) << row.name;
        expectNone(analyse("a.wav", row.bytes), row.name);
    }
}

// AIFF lengths are big-endian, so the edits below write the high byte first, unlike the WAV and
// BMP edits with storeLE.
TEST_F(SpecialAnalysis, AiffRefusalsInCheckOrder) {
    auto with = [](auto change) {
        AiffFields f;
        change(f);
        return aiffFile(f);
    };
    // The four length bytes are zeroed, then the most significant one set to 0x7F, giving a FORM
    // length of 0x7F000000, far past the file.
    Bytes formBeyond = with([](AiffFields&) {});
    storeLE(formBeyond.data() + 4, 0, 4);
    formBeyond[4] = 0x7F;  // FORM length far beyond the file
    Bytes onlyType = with([](AiffFields& f) { f.withComm = false; f.withSsnd = false; });
    // Four zero bytes appended and the FORM length set in its two low bytes to cover them. The
    // FORM then ends in an incomplete chunk head.
    Bytes cutHead = with([](AiffFields&) {});
    for (int i = 0; i < 4; ++i) cutHead.push_back(0);
    cutHead[4] = 0, cutHead[5] = 0;
    cutHead[6] = static_cast<std::uint8_t>((cutHead.size() - 8) >> 8);
    cutHead[7] = static_cast<std::uint8_t>(cutHead.size() - 8);
    Bytes longChunk = with([](AiffFields&) {});
    longChunk[7] = static_cast<std::uint8_t>(longChunk[7] - 2);  // FORM ends inside SSND
    // 101 one-byte frames: an odd SSND as the last chunk, its pad byte dropped
    Bytes oddComm = with([](AiffFields& f) { f.bits = 8; f.channels = 1; f.frames = 101; });
    oddComm.pop_back();
    oddComm[7] = static_cast<std::uint8_t>(oddComm[7] - 1);
    struct Row {
        const char* name;
        Bytes bytes;
        bool aiffc;
        const char* message;
    };
    const Row rows[] = {
        {"FORM length beyond file", formBeyond, false, "AIFF: FORM-Laenge"},
        {"FORM holds only its type", onlyType, false, "AIFF: COMM/SSND fehlt"},
        {"chunk head cut off", cutHead, false, "AIFF: Chunkkopf/Anzahl"},
        {"chunk longer than FORM", longChunk, false, "AIFF: Chunklaenge"},
        {"COMM of 16 bytes", with([](AiffFields& f) { f.commSize = 16; }), false, "AIFF: COMM"},
        {"SSND of 6 bytes", with([](AiffFields& f) { f.frames = 0; f.ssndExtra = -2; }), false, "AIFF: SSND"},
        {"odd last chunk without pad byte", oddComm, false, "AIFF: Padding"},
        {"no SSND", with([](AiffFields& f) { f.withSsnd = false; }), false, "AIFF: COMM/SSND fehlt"},
        {"12-bit samples", with([](AiffFields& f) { f.bits = 12; }), false, "AIFF: PCM-Breite/Kanaele nicht unterstuetzt"},
        {"AIFF-C without type", with([](AiffFields& f) { f.aiffc = true; }), true, "AIFF-C: Typ fehlt"},
        {"AIFF-C fl32", with([](AiffFields& f) { f.aiffc = true; f.commSize = 24; f.compression = "fl32"; }), true,
         "AIFF-C: komprimierter Typ bleibt normal archiviert"},
        {"frames beyond SSND", with([](AiffFields& f) { f.ssndExtra = -1; }), false,
         "AIFF: Sampleframes ausserhalb SSND"},
        {"0 frames", with([](AiffFields& f) { f.frames = 0; }), false, "Keine passenden Nutzdaten"},
    };
    for (const Row& row : rows) {
        // Copied to a local so the lambda can capture it by value.
        const bool aiffc = row.aiffc;
        EXPECT_EQ(refusal(row.bytes, [aiffc](SpecialSource& s) { return impl::parseAiff(s, aiffc); }), row.message)
            << row.name;
        // Every row is analysed under the .aiff name, AIFF-C rows included; the file must still
        // come out empty.
        expectNone(analyse("a.aiff", row.bytes), row.name);
    }
    // The SSND data offset field claims more than the chunk holds.
    Bytes offsetBeyond = with([](AiffFields& f) { f.frames = 0; });
    // 12 bytes of FORM head, 8 of COMM head, 18 of COMM body and 8 of SSND head: the index of the
    // SSND data offset field. Byte + 3 is its low byte in big-endian order.
    const std::size_t ssndBody = 12 + 8 + 18 + 8;
    offsetBeyond[ssndBody + 3] = 1;  // data offset 1 in an SSND of 8 bytes
    EXPECT_EQ(refusal(offsetBeyond, [](SpecialSource& s) { return impl::parseAiff(s, false); }), "AIFF: SSND-Offset");
}

// Rows follow the order of parseBmp's checks; several rows share one message to show which inputs
// reach each check.
TEST_F(SpecialAnalysis, BmpRefusalsInCheckOrder) {
    auto with = [](auto change) {
        BmpFields f;
        change(f);
        return bmpFile(f);
    };
    // Width 2^27 + 1 at 32 bits: the bit product needs more than 32 bits; cut
    // to 32 bits it would give a stride of 4 and pass.
    Bytes hugeWidth = with([](BmpFields& f) { f.height = 1; f.bits = 32; });
    // Byte 18 is where BMP's width field begins: 14 bytes of file header plus the 4-byte DIB size.
    storeLE(hugeWidth.data() + 18, (1u << 27) + 1, 4);
    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Row rows[] = {
        {"DIB size 12", with([](BmpFields& f) { f.dibSize = 12; }), "BMP: DIB-/Pixeloffset"},
        {"pixel offset inside DIB", with([](BmpFields& f) { f.pixelOffsetDelta = -1; }), "BMP: DIB-/Pixeloffset"},
        {"width 0", with([](BmpFields& f) { f.width = 0; }), "BMP: Dimensionen"},
        {"height 0", with([](BmpFields& f) { f.height = 0; }), "BMP: Dimensionen"},
        {"16 bits", with([](BmpFields& f) { f.bits = 16; }), "BMP: nur BI_RGB 8/24/32 Bit"},
        {"BI_BITFIELDS", with([](BmpFields& f) { f.bits = 32; f.compression = 3; }), "BMP: nur BI_RGB 8/24/32 Bit"},
        {"two planes", with([](BmpFields& f) { f.planes = 2; }), "BMP: nur BI_RGB 8/24/32 Bit"},
        {"rows beyond file", with([](BmpFields& f) { f.pixelBytesDelta = -1; }), "BMP: Zeilen-/Dateigrenze"},
        {"width 2^27 + 1 at 32 bits", hugeWidth, "BMP: Zeilen-/Dateigrenze"},
        {"palette of 257", with([](BmpFields& f) { f.bits = 8; f.coloursUsed = 257; }), "BMP: Farbpalette"},
        {"pixels inside palette",
         with([](BmpFields& f) { f.bits = 8; f.coloursUsed = 4; f.pixelOffsetDelta = -4; f.pixelBytesDelta = 4; }),
         "BMP: Farbpalette"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(refusal(row.bytes, [](SpecialSource& s) { return impl::parseBmp(s); }), row.message) << row.name;
        expectNone(analyse("a.bmp", row.bytes), row.name);
    }
}

// Rows in the same order as parseTiff's checks, plus skips of unsupported pages that leave no page
// to take.
TEST_F(SpecialAnalysis, TiffSkipsAndRefusals) {
    auto page = [](auto change) {
        TiffPage p = tiffPage(10, 4, 2);
        change(p);
        return p;
    };
    Bytes bigTiff = tiffFile({tiffPage(10, 4, 2)}, false);
    // Byte 2 holds the version number: 42 is classic TIFF, 43 marks BigTIFF.
    bigTiff[2] = 43;
    Bytes loop = tiffFile({tiffPage(10, 4, 2)}, false, 0);
    // The next-directory field points back at the first directory.
    const std::uint32_t first = static_cast<std::uint32_t>(loadLE(loop.data() + 4, 4));
    storeLE(loop.data() + loop.size() - 4, first, 4);
    Bytes countBeyond = tiffFile({tiffPage(10, 4, 2)}, false);
    // The first two bytes of a directory are its entry count; 4097 entries need more bytes than
    // the file holds.
    storeLE(countBeyond.data() + first, 4097, 2);
    // A second ImageWidth (256) entry, of type SHORT (3), in the same directory.
    Bytes duplicate = tiffFile({page([](TiffPage& p) { p.tags.push_back({256, 3, {10}}); })}, false);
    TiffPage pixelsOnDirectory = tiffPage(10, 4, 4);
    Bytes overlap = tiffFile({pixelsOnDirectory}, false);
    // The same page shape is used for stripBeyond below, so this directory offset holds for both
    // files.
    const std::uint32_t directory = static_cast<std::uint32_t>(loadLE(overlap.data() + 4, 4));
    // strip offset (tag 273, entry 5, value field) moved onto the directory
    storeLE(overlap.data() + directory + 2 + 12 * 5 + 8, directory - 20, 4);
    Bytes stripBeyond = tiffFile({tiffPage(10, 4, 4)}, false);
    // A 40-byte strip starting 10 bytes before the end runs 30 bytes past it.
    storeLE(stripBeyond.data() + directory + 2 + 12 * 5 + 8, stripBeyond.size() - 10, 4);
    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Row rows[] = {
        {"BigTIFF", bigTiff, "TIFF: BigTIFF ist noch nicht implementiert"},
        {"directory loop", loop, "TIFF: IFD-Zyklus/Anzahl"},
        {"4097 entries", countBeyond, "TIFF: IFD-Laenge"},
        {"duplicate tag", duplicate, "TIFF: doppelter Tag"},
        {"two widths", tiffFile({page([](TiffPage& p) { findTag(p, 256)->values = {10, 10}; })}, false),
         "TIFF: skalarer Tag erwartet"},
        {"row above 1 MiB", tiffFile({page([](TiffPage& p) {
                                          // 2^20 + 1 one-byte samples per row; type becomes LONG
                                          // (4) because SHORT cannot hold the value.
                                          findTag(p, 256)->values = {1048577};
                                          findTag(p, 256)->type = 4;
                                      })},
                                     false),
         "TIFF: Zeilenlimit"},
        {"one strip count missing", tiffFile({page([](TiffPage& p) { findTag(p, 279)->values = {20}; })}, false),
         "TIFF: Streifenanzahl"},
        {"strip runs past the end", stripBeyond, "TIFF: Streifenbereich"},
        {"pixels on the directory", overlap, "TIFF: Pixel/IFD ueberlappen"},
        {"LZW only", tiffFile({tiffPage(10, 4, 2, 1, 8, 5)}, false), "TIFF: keine unterstuetzten unkomprimierten Streifen"},
        {"tiled only", tiffFile({page([](TiffPage& p) { p.tags.push_back({324, 4, {8}}); })}, false),
         "TIFF: keine unterstuetzten unkomprimierten Streifen"},
        {"planar only", tiffFile({page([](TiffPage& p) { p.tags.push_back({284, 3, {2}}); })}, false),
         "TIFF: keine unterstuetzten unkomprimierten Streifen"},
        {"float samples only", tiffFile({page([](TiffPage& p) { p.tags.push_back({339, 3, {3}}); })}, false),
         "TIFF: keine unterstuetzten unkomprimierten Streifen"},
        {"no width", tiffFile({page([](TiffPage& p) { p.tags.erase(p.tags.begin()); })}, false),
         "TIFF: erforderlicher Tag fehlt"},
        {"width as ASCII", tiffFile({page([](TiffPage& p) { findTag(p, 256)->type = 2; })}, false),
         "TIFF: Tagtyp/Arraylimit"},
        {"two strips at one offset", tiffFile({page([](TiffPage& p) { findTag(p, 273)->values = {8, 8}; })}, false),
         "Spezialparser: ueberlappende Datenbereiche"},
    };
    for (const Row& row : rows) {
        // Byte order comes from the first header byte: 'M' for MM, otherwise little-endian. All
        // rows here are built little-endian.
        const bool bigEndian = row.bytes[0] == 'M';
        EXPECT_EQ(refusal(row.bytes, [bigEndian](SpecialSource& s) { return impl::parseTiff(s, bigEndian); }),
                  row.message)
            << row.name;
        expectNone(analyse("a.tif", row.bytes), row.name);
    }
}

// With a file of 100 bytes: an empty region, even at the very end, is dropped without error. A
// region ending exactly at 100 is kept. Start past the end, end past 100, or an offset plus length
// that wraps around 64 bits (1 + UINT64_MAX) are refused.
TEST_F(SpecialAnalysis, RegionBoundsAndCount) {
    SpecialPlan plan;
    plan.fileSize = 100;
    plan.addRegion(pcmRegion(100, 0, 1, 1));  // empty: dropped
    EXPECT_TRUE(plan.regions.empty());
    plan.addRegion(pcmRegion(90, 10, 1, 1));
    EXPECT_EQ(plan.regions.size(), 1u);
    for (const SpecialRegion& bad : {pcmRegion(101, 0, 1, 1), pcmRegion(90, 11, 1, 1), pcmRegion(1, UINT64_MAX, 1, 1)})
        EXPECT_EQ(oxa::test::messageOf<Unsupported>([&] { plan.addRegion(bad); }), "Spezialparser: Datenbereich/Anzahl");
    // Fills the list to its limit directly, bypassing addRegion, so the next add fails on the
    // count alone.
    plan.regions.resize(kMaxSpecialRegions);
    EXPECT_EQ(oxa::test::messageOf<Unsupported>([&] { plan.addRegion(pcmRegion(0, 1, 1, 1)); }),
              "Spezialparser: Datenbereich/Anzahl");
}

// Rows cover the extension match, delimiter choice on the first line, JSONL detection and the NUL
// check. Expected delimiters are ASCII codes: 9 tab, 59 semicolon, 44 comma.
TEST_F(SpecialAnalysis, TextRecognition) {
    // The NUL lands at byte 5000, past the first 4 KiB, so it is not seen and the file stays CSV.
    Bytes nulLate = textBytes("a,b\n");
    nulLate.resize(5000, 'x');
    nulLate.push_back(0);
    // Here the NUL is byte 4, within the inspected start, so the text stage refuses the file.
    Bytes nulEarly = textBytes("a,b\n");
    nulEarly.push_back(0);
    nulEarly.resize(100, 'x');
    struct Row {
        const char* name;
        const char* file;
        Bytes bytes;
        SpecialFamily family;
        TextMode mode;
        std::uint32_t delimiter;
        const char* description;
    };
    const Row rows[] = {
        {"TSV in capitals", "DATA.TSV", textBytes("a,b,c;d\n1,2,3\n"), SpecialFamily::text, TextMode::csv, 9,
         "CSV/TSV Originalfelder"},
        {"two semicolons one comma", "x.csv", textBytes("a;b;c,d\n1;2;3\n"), SpecialFamily::text, TextMode::csv, 59,
         "CSV/TSV Originalfelder"},
        {"one column", "x.csv", textBytes("alpha\nbeta\n"), SpecialFamily::text, TextMode::csv, 44,
         "CSV/TSV Originalfelder"},
        {"tie comma and tab", "x.csv", textBytes("a,b\tc\n1,2\t3\n"), SpecialFamily::text, TextMode::csv, 44,
         "CSV/TSV Originalfelder"},
        {"delimiters inside quotes", "x.csv", textBytes("\"a;b;c\",d\n"), SpecialFamily::text, TextMode::csv, 44,
         "CSV/TSV Originalfelder"},
        {"only the first line counts", "x.csv", textBytes("a\tb\n;;;;\n"), SpecialFamily::text, TextMode::csv, 9,
         "CSV/TSV Originalfelder"},
        {"jsonl", "x.jsonl", textBytes("{\"a\":1}\n"), SpecialFamily::text, TextMode::jsonl, 44,
         "JSONL/NDJSON lexikalisch"},
        {"ndjson", "x.NDJSON", textBytes("[1,2]\n[3,4]\n"), SpecialFamily::text, TextMode::jsonl, 44,
         "JSONL/NDJSON lexikalisch"},
        {"log of objects after BOM and blanks", "x.log", textBytes("\xEF\xBB\xBF \t\r\n{\"a\":1}\n"),
         SpecialFamily::text, TextMode::jsonl, 44, "JSONL/NDJSON lexikalisch"},
        {"log of dated lines", "x.log", textBytes("2026-12-16 16:00 INFO started\n"), SpecialFamily::text,
         TextMode::log, 44, "Log-Wortspalten"},
        {"NUL after the first 4 KiB", "x.csv", nulLate, SpecialFamily::text, TextMode::csv, 44,
         "CSV/TSV Originalfelder"},
        {"NUL in the first 4 KiB", "x.csv", nulEarly, SpecialFamily::none, TextMode::csv, 44, ""},
        {"name is only an extension", ".csv", textBytes("a,b\n1,2\n"), SpecialFamily::none, TextMode::csv, 44, ""},
        {"other extension", "x.txt", textBytes("a,b\n1,2\n"), SpecialFamily::none, TextMode::csv, 44, ""},
        {"extension of an earlier dot only", "x.csv.gz", textBytes("a,b\n1,2\n"), SpecialFamily::none, TextMode::csv,
         44, ""},
    };
    for (const Row& row : rows) {
        const SpecialPlan plan = analyse(row.file, row.bytes);
        EXPECT_EQ(plan.family, row.family) << row.name;
        EXPECT_EQ(plan.textMode, row.mode) << row.name;
        EXPECT_EQ(plan.delimiter, row.delimiter) << row.name;
        EXPECT_EQ(plan.description, row.description) << row.name;
        // A plan nobody takes keeps fileSize 0; a taken text file reports its full size and no
        // regions.
        EXPECT_EQ(plan.fileSize, row.family == SpecialFamily::none ? 0u : row.bytes.size()) << row.name;
        EXPECT_TRUE(plan.regions.empty()) << row.name;
        // Text switch off, audio and raster on: a text file must then produce nothing.
        expectNone(analyse(row.file, row.bytes, false, true, true), std::string(row.name) + " switched off");
    }
    // A WAV signature that is refused is not tried as text.
    WavFields floatWav;
    // Tag 3 makes parseWav refuse; the .csv name must not then fall through to text recognition.
    floatWav.formatTag = 3;
    expectNone(analyse("wave.csv", wavFile(floatWav)), "refused WAV named .csv");
}

// A claimed size of 7 returns an empty plan even for a missing file, so nothing is opened. At 8
// the open is tried and fails even with every switch off.
TEST_F(SpecialAnalysis, SmallFilesAreNeverOpenedOtherFilesAlways) {
    const auto missing = folder / "missing.wav";
    expectNone(analyze(missing, 7, true, true, true, {}), "7 bytes");
    EXPECT_EQ(oxa::test::messageOf([&] { analyze(missing, 8, false, false, false, {}); }),
              "Spezialquelle nicht lesbar: " + pathToUtf8(missing));
    const auto path = put("a.wav", wavFile({}));
    expectNone(analyze(path, std::filesystem::file_size(path), false, false, false, {}), "all switches off");
    // The file exists but the claimed size 100 differs from its real size, so analyze stops with
    // the change message.
    EXPECT_EQ(oxa::test::messageOf([&] { analyze(path, 100, true, true, true, {}); }), "Spezialquelle wurde veraendert");
    // A name with controls shows them escaped.
    const auto odd = folder / "ton\x1B[2J\n.wav";
    // Controls in the name are escaped as \x followed by two hex digits: ESC becomes \x1B, the
    // newline \x0A, printable characters stay.
    EXPECT_EQ(oxa::test::messageOf([&] { analyze(odd, 8, true, true, true, {}); }),
              "Spezialquelle nicht lesbar: " + pathToUtf8(folder.path()) + "/ton\\x1B[2J\\x0A.wav");
}

// Reads within the ten bytes succeed, including a zero-length read at offset 10. readInteger's
// flag picks the byte order: '0' '1' is 0x3031 read big-endian, 0x3130 little-endian.
TEST_F(SpecialAnalysis, SourceReaderBoundsAndTicks) {
    const auto path = put("source.bin", textBytes("0123456789"));
    int ticks = 0;
    SpecialSource source(path, 10, [&] { ++ticks; });
    EXPECT_EQ(source.expectedSize, 10u);
    EXPECT_EQ(source.readBytes(8, 2), textBytes("89"));
    EXPECT_EQ(source.readBytes(10, 0), Bytes{});
    EXPECT_EQ(source.readInteger(0, 2, true), 0x3031u);
    EXPECT_EQ(source.readInteger(0, 2, false), 0x3130u);
    // One tick per read call above, the empty one included.
    EXPECT_EQ(ticks, 4);
    // Offset and length as pair members: clang before 16 refuses lambdas that
    // capture a structured binding.
    for (const auto& range : {std::pair<std::uint64_t, std::uint64_t>{11, 0}, {9, 2}, {0, UINT64_MAX}})
        EXPECT_EQ(oxa::test::messageOf<Unsupported>([&] { source.readBytes(range.first, range.second); }),
                  "Spezialparser: Bereich/Leselimit");
    // A file that shrank under the open reader: the read comes up short.
    std::filesystem::resize_file(path, 5);
    // Not Unsupported: a short read after the file shrank to 5 bytes is reported as an ordinary
    // read failure.
    EXPECT_EQ(oxa::test::messageOf([&] { source.readBytes(0, 10); }),
              "Spezialquelle konnte nicht vollstaendig gelesen werden");
}

// A FIFO, a symbolic link to a valid WAV and a directory all fail as unreadable instead of being
// opened. The claimed size of 100 is above the small-file limit, so an open is attempted.
TEST_F(SpecialAnalysis, FifoLinkOrFolderInPlaceFailsAtOnce) {
    const auto fifo = folder / "pipe.wav";
    oxa::test::makeFifo(fifo);
    const auto target = put("real.wav", wavFile({}));
    const auto link = folder / "link.wav";
    std::filesystem::create_symlink(target, link);
    const auto dir = folder / "dir.wav";
    std::filesystem::create_directory(dir);
    for (const auto& path : {fifo, link, dir}) {
        // runBounded limits the run; the second callable releases the FIFO's reader, so an open
        // blocked on the pipe can return.
        const oxa::test::BoundedOutcome outcome = oxa::test::runBounded(
            [&] { analyze(path, 100, true, true, true, {}); }, [&] { oxa::test::releaseFifoReader(fifo); });
        EXPECT_TRUE(outcome.finishedInTime) << path;
        EXPECT_EQ(outcome.message, "Spezialquelle nicht lesbar: " + pathToUtf8(path));
    }
}

}  // namespace
}  // namespace oxa::special
