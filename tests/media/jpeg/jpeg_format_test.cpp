// JPEG candidates in the format stage: glued images become JPEG parts that
// the reader rebuilds, a refused image is stepped over whole, the per-file
// JPEG work budget ends the attempts of a crafted file, and the recipe's
// length checks refuse before anything is decoded (the sub-stream counter
// shows it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/records.h"
#include "media/format/format_file.h"
#include "media/jpeg/jpeg_recipe.h"
#include "media/jpeg/jpeg_test_support.h"
#include "support/error_message.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;
using oxa::test::Refusals;
using test::jpegFixture;

// The kinds of the parts of a format file, in order.
std::vector<int> partKinds(const Bytes& file) {
    std::vector<int> kinds;
    std::size_t at = kFormatFileHeadBytes;
    while (at < file.size()) {
        kinds.push_back(file[at]);
        at += kFormatPartHeadBytes + loadLE(file.data() + at + 5, 4);
    }
    return kinds;
}

TEST(JpegFormat, GluedImagesBecomeJpegPartsWithRawPartsBetween) {
    const Bytes glued = jpegFixture("glued.bin");
    const FormatResult result = buildFormatFile(glued, "bilder.bin", {}, false);
    EXPECT_EQ(result.candidates, 3u);
    EXPECT_EQ(result.recoded, 3u);
    EXPECT_EQ(result.skipped, 0u);
    ASSERT_FALSE(result.data.empty());
    EXPECT_EQ(partKinds(result.data), std::vector<int>({1, 0, 1, 0, 1, 0}));
    std::uint64_t recoded = 0;
    EXPECT_EQ(readFormatFile(result.data, glued.size(), {}, &recoded), glued);
    EXPECT_EQ(recoded, 3u);
}

// The thumbnail inside the refused image's EXIF block is never tried: the
// scan steps over the whole image.
TEST(JpegFormat, RefusedImageIsSteppedOverWhole) {
    const Bytes progressive = jpegFixture("progressive_thumb.jpg");
    const Bytes file = test::concat({progressive, Bytes(100, 'x')});
    Refusals refusals;
    const FormatResult result = buildFormatFile(file, "bild.jpg", {}, false);
    EXPECT_EQ(result.candidates, 1u);
    EXPECT_EQ(result.skipped, 1u);
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(refusals.messages,
              std::vector<std::string>({"JPEG: progressiver/erweiterter/arithmetic Prozess bleibt unveraendert (nur SOF0)"}));
    EXPECT_EQ(findJpegEnd(progressive, {}), progressive.size());
}

// 8192 starts of images whose comment segments each reach over every later
// start: each candidate walks the rest of the file twice (the recipe and
// findJpegEnd). The budget of 64 MiB ends the walks after some hundred
// candidates; every later one is refused at once.
TEST(JpegFormat, CraftedFileOfManyImageStartsEndsAtTheWorkBudget) {
    const Bytes block = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04};
    Bytes file;
    for (std::uint32_t i = 0; i < kMaxFormatAttempts; ++i) file.insert(file.end(), block.begin(), block.end());
    Refusals refusals;
    const FormatResult result = buildFormatFile(file, "soi.bin", {}, false);
    EXPECT_EQ(result.candidates, kMaxFormatAttempts);
    EXPECT_TRUE(result.data.empty());
    ASSERT_EQ(refusals.messages.size(), kMaxFormatAttempts);
    EXPECT_EQ(refusals.messages.front(), "JPEG: Segment abgeschnitten");
    std::size_t first = 0;
    while (first < refusals.messages.size() && refusals.messages[first] != kJpegWorkBudgetMessage) ++first;
    ASSERT_LT(first, refusals.messages.size());
    // The budget is 64 MiB; a walk costs about 2 x 6 x (8192 - j) bytes.
    EXPECT_GT(first, 500u);
    EXPECT_LT(first, 900u);
    for (std::size_t i = first; i < refusals.messages.size(); ++i)
        ASSERT_EQ(refusals.messages[i], kJpegWorkBudgetMessage) << i;
    EXPECT_EQ(jpegWorkBudget(), nullptr);
}

TEST(JpegFormat, BudgetCountsWhatCandidatesReadAndFindJpegEndAnswersZeroWhenSpent) {
    const Bytes image = jpegFixture("q50.jpg");
    {
        const JpegBudgetGuard guard(image.size() * 2);
        encodeJpegRecipe(image, {}, nullptr);
        EXPECT_EQ(findJpegEnd(image, {}), image.size());
        // One walk of the image reads it about once; the two took most of the budget.
        EXPECT_LT(guard.remaining(), image.size() / 4);
        EXPECT_EQ(messageOf<Unsupported>([&] { encodeJpegRecipe(image, {}, nullptr); }), kJpegWorkBudgetMessage);
        EXPECT_EQ(guard.remaining(), 0u);
        EXPECT_EQ(findJpegEnd(image, {}), 0u);
        EXPECT_EQ(messageOf<Unsupported>([&] { encodeJpegRecipe(image, {}, nullptr); }), kJpegWorkBudgetMessage);
    }
    // Outside a budget scope (the video stage) nothing is counted.
    EXPECT_EQ(jpegWorkBudget(), nullptr);
    EXPECT_EQ(encodeJpegRecipe(image, {}, nullptr).jpegLength, image.size());
    EXPECT_EQ(jpegWorkBudgetFor(1000), kMinDeflateWorkBudget);
    EXPECT_EQ(jpegWorkBudgetFor(std::uint64_t{100} << 20), std::uint64_t{800} << 20);
    EXPECT_EQ(jpegWorkBudgetFor(std::uint64_t{512} << 20), kMaxDeflateWorkBudget);
}

TEST(JpegFormat, LengthChecksRefuseBeforeAnythingIsDecoded) {
    const Bytes image = jpegFixture("restart1b.jpg");
    const Bytes recipe = encodeJpegRecipe(image, {}, nullptr).recipe;
    const test::RecipeParts parts = test::splitRecipe(recipe);

    // Another JPEG length than the part yields: nothing unpacked.
    std::uint64_t before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(recipe, {}, nullptr, image.size() + 1); }),
              kWrongRebuiltSizeMessage);
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);

    // A skeleton that declares more than the JPEG length: refused by its budget.
    test::RecipeParts bigSkeleton = parts;
    bigSkeleton.skeleton.resize(image.size() + 1, 0);
    const Bytes big = test::joinRecipe(bigSkeleton);
    before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(big, {}, nullptr, image.size()); }),
              "Kumulatives Format-Teilstromlimit");
    EXPECT_EQ(detail::unpackedSubStreamCount(), before);
    // Without a known length the Part's own check refuses it after reading.
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(big, {}, nullptr); }), "JPEG: Markerskelett");

    // A scan whose segment is longer than what is left of the JPEG length:
    // only the skeleton is read, not the scan's side stream.
    test::RecipeParts shorter = parts;
    shorter.jpegLength -= 1;
    const Bytes cut = test::joinRecipe(shorter);
    before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(cut, {}, nullptr, image.size() - 1); }),
              kFormatBufferLimitMessage);
    EXPECT_EQ(detail::unpackedSubStreamCount(), before + 1);

    // A side stream larger than its entries can need: refused before its parts are read.
    test::ScanParts scan = test::splitScan(parts.scans[0]);
    scan.side.resize(scan.entries * kMaxJpegSideEntryBytes + 1, 0);
    test::RecipeParts bigSide = parts;
    bigSide.scans[0] = test::joinScan(scan);
    const Bytes side = test::joinRecipe(bigSide);
    before = detail::unpackedSubStreamCount();
    EXPECT_EQ(messageOf<Unsupported>([&] { decodeJpegRecipe(side, {}, nullptr, image.size()); }),
              "Kumulatives Format-Teilstromlimit");
    EXPECT_EQ(detail::unpackedSubStreamCount(), before + 1);

    // The real recipe passes every check.
    EXPECT_EQ(decodeJpegRecipe(recipe, {}, nullptr, image.size()), image);
    EXPECT_EQ(decodeFormatRecipe(FormatPartKind::jpeg, recipe, {}, image.size()), image);
}

}  // namespace
}  // namespace oxa::format
