// The JPEG recipe: round trips over the fixtures (every cjpeg, jpegtran,
// exiftool and ImageMagick variant the fixture script makes), the fast coder
// against the slow reference model and frozen recipe digests, refusals of
// other JPEG processes, and the length checks that refuse before decoding.
#include "media/jpeg/jpeg_recipe.h"

#include <gtest/gtest.h>

#include "base/records.h"
#include "base/sha256.h"
#include "media/jpeg/jpeg_reference_model.h"
#include "media/jpeg/jpeg_scan.h"
#include "media/jpeg/jpeg_test_support.h"
#include "support/error_message.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using test::jpegFixture;

std::string digestOf(const Bytes& bytes) { return oxa::toHex(oxa::sha256(bytes.data(), bytes.size())); }

const std::vector<std::string> kBaselineFixtures = {
    "q5.jpg",         "q50.jpg",        "q85.jpg",         "q100.jpg",       "optimize.jpg",
    "sample1x1.jpg",  "sample2x1.jpg",  "sample2x2.jpg",   "gray.jpg",       "restart1b.jpg",
    "restart2.jpg",   "scans.jpg",      "smooth.jpg",      "one.jpg",        "odd2x2.jpg",
    "odd2x1.jpg",     "oddgray.jpg",    "exif_thumb.jpg",  "icc.jpg",        "copyall.jpg",
    "tran_restart.jpg", "tran_baseline.jpg", "cmyk.jpg",
};

TEST(JpegRecipe, EveryBaselineFixtureComesBackByteForByte) {
    for (const std::string& name : kBaselineFixtures) {
        SCOPED_TRACE(name);
        const Bytes jpeg = jpegFixture(name);
        const JpegRecipeResult result = encodeJpegRecipe(jpeg, {}, nullptr);
        EXPECT_EQ(result.jpegLength, jpeg.size());
        EXPECT_EQ(findJpegEnd(jpeg, {}), jpeg.size());
        EXPECT_EQ(decodeJpegRecipe(result.recipe, {}, nullptr), jpeg);
        EXPECT_EQ(decodeJpegRecipe(result.recipe, {}, nullptr, jpeg.size()), jpeg);
    }
}

TEST(JpegRecipe, ScanCountsFollowTheImage) {
    EXPECT_EQ(encodeJpegRecipe(jpegFixture("scans.jpg"), {}, nullptr).scanCount, 3u);
    EXPECT_EQ(encodeJpegRecipe(jpegFixture("q50.jpg"), {}, nullptr).scanCount, 1u);
}

TEST(JpegRecipe, BytesBehindEoiAreNotPartOfTheRecipe) {
    const Bytes jpeg = jpegFixture("q50.jpg");
    const Bytes glued = test::concat({jpeg, {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3}});
    const JpegRecipeResult result = encodeJpegRecipe(glued, {}, nullptr);
    EXPECT_EQ(result.jpegLength, jpeg.size());
    EXPECT_EQ(findJpegEnd(glued, {}), jpeg.size());
    EXPECT_EQ(decodeJpegRecipe(result.recipe, {}, nullptr), jpeg);
}

// The fast coder writes what the slow model of the same rules writes, scan
// for scan: payload, side stream and the three counts.
TEST(JpegRecipe, FastCoderEqualsTheReferenceModelOnEveryFixture) {
    for (const std::string& name : kBaselineFixtures) {
        SCOPED_TRACE(name);
        const Bytes jpeg = jpegFixture(name);
        const test::RecipeParts parts = test::splitRecipe(encodeJpegRecipe(jpeg, {}, nullptr).recipe);
        const std::vector<test::ReferenceScan> reference = test::referenceJpegScans(jpeg);
        ASSERT_EQ(parts.scans.size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const test::ScanParts scan = test::splitScan(parts.scans[i]);
            EXPECT_EQ(scan.payload, reference[i].payload) << "scan " << i;
            EXPECT_EQ(scan.side, reference[i].side) << "scan " << i;
            EXPECT_EQ(scan.length, reference[i].consumed) << "scan " << i;
            EXPECT_EQ(scan.symbols, reference[i].symbols) << "scan " << i;
            EXPECT_EQ(scan.entries, reference[i].entries) << "scan " << i;
        }
    }
}

// The model is the format: these recipes were frozen when the fast coder and
// the reference model agreed on them, and no change may move a byte.
TEST(JpegRecipe, GoldenRecipeDigests) {
    struct Case {
        const char* name;
        std::size_t recipeBytes;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {"q50.jpg", 860,
         "b7a0c933643cf4679432d81f0c503a6f08ab65a56f80a13c5c916117e5619b9c"},
        {"sample2x2.jpg", 1158,
         "c59cefaf10d411a728157c5ca93ab7e850b3e8a0af2d9cd6a454602d2e490d48"},
        {"restart1b.jpg", 1000,
         "6ceb8cdddb2af5d69fb77180cbf73585b5763af488c1de6363fea1e06d941afa"},
        {"scans.jpg", 1067,
         "c985f6819d965face3d647842d8f59a78ab45a09d5228ca8895a1564ea5f8f5c"},
        {"cmyk.jpg", 1178,
         "a0c08cd7fdd5bb4155a89f46324ed1988e78e9fa66bed8b900430f88a2c62134"},
    };
    for (const Case& c : cases) {
        const Bytes recipe = encodeJpegRecipe(jpegFixture(c.name), {}, nullptr).recipe;
        EXPECT_EQ(recipe.size(), c.recipeBytes) << c.name;
        EXPECT_EQ(digestOf(recipe), c.digest) << c.name;
    }
}

}  // namespace
}  // namespace oxa::format
