// Small real files made by tools (fixtures/make_fixtures.sh): which the
// analysis takes, which it refuses, and the round trip of every taken one
// through the container with the source digest, plain and intensive.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "stages/special/special_analysis.h"
#include "stages/special/special_container.h"
#include "support/test_files.h"

namespace oxa::special {
namespace {

// Joins OXA_TEST_DATA_DIR, one level up, with stages/special/fixtures and the name. The build must
// define that macro, and the files come from the fixture script, so a missing file makes readFile
// return empty bytes and the ASSERT below fails.
std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(OXA_TEST_DATA_DIR) / ".." / "stages" / "special" / "fixtures" / name;
}

// Each row gives the expected analysis of one fixture. Every fixture the analysis takes is then
// prepared into a scratch container and restored, and the restored bytes must equal the file's
// bytes.
TEST(SpecialFixtures, AnalysisAndRoundTrip) {
    struct Row {
        const char* name;
        SpecialFamily family;
        const char* description;
        std::size_t regions;
        // When true, prepare must report at least one coded record. palette8.bmp sets it false
        // because its noise indices are not expected to code.
        bool coded = true;  // at least one record coded
    };
    const Row rows[] = {
        {"pcm16_stereo.wav", SpecialFamily::pcm, "WAV Integer-PCM", 1},
        {"pcm24_stereo.wav", SpecialFamily::pcm, "WAV Integer-PCM", 1},
        {"pcm8_mono.wav", SpecialFamily::pcm, "WAV Integer-PCM", 1},
        {"pcm16_three.wav", SpecialFamily::pcm, "WAV Integer-PCM", 1},  // written as extensible
        {"float32.wav", SpecialFamily::none, "", 0},
        {"alaw.wav", SpecialFamily::none, "", 0},
        {"pcm16_stereo.aiff", SpecialFamily::pcm, "AIFF Integer-PCM", 1},
        {"sowt.aifc", SpecialFamily::pcm, "AIFF-C Integer-PCM", 1},
        {"float32.aifc", SpecialFamily::none, "", 0},
        {"rgb24.bmp", SpecialFamily::raster, "BMP unkomprimiert", 1},
        {"palette8.bmp", SpecialFamily::raster, "BMP unkomprimiert", 1, false},  // plasma noise indices
        {"palette4.bmp", SpecialFamily::none, "", 0},
        {"bitfields32.bmp", SpecialFamily::none, "", 0},
        {"rgb8.tif", SpecialFamily::raster, "TIFF unkomprimierte Streifen", 1},
        {"grey16_mm.tif", SpecialFamily::raster, "TIFF unkomprimierte Streifen", 1},
        {"two_pages.tif", SpecialFamily::raster, "TIFF unkomprimierte Streifen", 2},
        {"lzw.tif", SpecialFamily::none, "", 0},
        {"tiled.tif", SpecialFamily::none, "", 0},
    };
    oxa::test::TempFolder folder("special-fixtures");
    // Counts only the taken fixtures, because it is incremented only where a work file is made.
    // For example, pcm16_stereo.wav gets 0 (plain) and pcm24_stereo.wav gets 1 (intensive).
    int index = 0;
    for (const Row& row : rows) {
        const auto path = fixture(row.name);
        const std::vector<std::uint8_t> bytes = oxa::test::readFile(path);
        ASSERT_FALSE(bytes.empty()) << row.name;
        // The file size and three true flags go to analyze. Family, description and region count
        // must all match the row; two_pages.tif is the only row with two regions.
        const SpecialPlan plan = analyze(path, bytes.size(), true, true, true, {});
        EXPECT_EQ(plan.family, row.family) << row.name;
        EXPECT_EQ(plan.description, row.description) << row.name;
        EXPECT_EQ(plan.regions.size(), row.regions) << row.name;
        // A refused fixture has no regions, so it has nothing to prepare or restore.
        if (plan.family == SpecialFamily::none) continue;
        // Every second file with the intensive search (OXA-1 trials).
        const bool intensive = index % 2 == 1;
        auto work = detail::makeScratchFile(folder / ("work-" + std::to_string(index++)));
        const Prepared prepared = prepare(path, plan, *work, intensive, {});
        // The digest must be SHA-256 over the whole source file, not over the regions alone.
        EXPECT_EQ(prepared.sourceDigest, sha256(bytes.data(), bytes.size())) << row.name;
        if (row.coded) {
            EXPECT_GE(prepared.codedRecordCount, 1u) << row.name;
        }
        std::vector<std::uint8_t> rebuilt;
        // restore receives the original size and the family as an unsigned number. It hands its
        // output out in parts, and the callback concatenates them in order.
        restore(*work, bytes.size(), static_cast<unsigned>(plan.family),
                [&](std::span<const std::uint8_t> part) { rebuilt.insert(rebuilt.end(), part.begin(), part.end()); },
                {});
        EXPECT_EQ(rebuilt, bytes) << row.name;
    }
}

}  // namespace
}  // namespace oxa::special
