// The rebuild of format files part by part: pieces of any size give the bytes
// and the refusals of a whole read, each recipe costs what the writer charged
// for its stream, files the writer makes at the edge of its per-file budgets
// read back, a file that repeats costly parts is refused once they are
// spent, holding no more than one part at a time, and the rebuild ticks at
// least once per part.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/execution_context.h"
#include "media/format/deflate_analysis.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "media/format/format_restore_budget.h"
#include "media/jpeg/jpeg_recipe.h"
#include "support/error_message.h"
#include "support/format_file_bytes.h"
#include "support/format_scopes.h"

namespace oxa::format {
namespace {

using oxa::test::messageOf;
using test::Bytes;

using oxa::test::FormatBytes;

// The one recipe part of the format file of a file that is a single stream.
struct RecipePart {
    std::uint8_t kind = 0;
    Bytes recipe;
};
RecipePart recipeOf(const Bytes& stream, const std::string& name) {
    const FormatResult built = buildFormatFile(stream, name, {}, false);
    EXPECT_EQ(built.recoded, 1u) << name;
    if (built.recoded != 1) return {};
    advanced::Cursor cursor(built.data, kFormatFileHeadBytes);
    RecipePart part;
    part.kind = readByte(cursor);
    EXPECT_EQ(readLE(cursor, 4), stream.size()) << name;
    const std::uint64_t stored = readLE(cursor, 4);
    const std::uint8_t* bytes = takeBytes(cursor, stored);
    part.recipe.assign(bytes, bytes + stored);
    return part;
}

Bytes gzipOf(const Bytes& data) { return test::zlibCompress(data, 9, Z_DEFAULT_STRATEGY, 15 + 16); }

// What a read of the format file gives: the bytes, or the failure's message.
struct Outcome {
    Bytes bytes;
    std::string message;
    bool operator==(const Outcome&) const = default;
};
Outcome readInPieces(const Bytes& formatFile, std::uint64_t size, std::size_t piece) {
    Outcome outcome;
    outcome.message = messageOf([&] {
        FormatFileRestorer restorer(formatFile.size(), size,
                                    [&](std::span<const std::uint8_t> b) {
                                        outcome.bytes.insert(outcome.bytes.end(), b.begin(), b.end());
                                    },
                                    {});
        for (std::size_t at = 0; at < formatFile.size(); at += piece)
            restorer.feed(std::span<const std::uint8_t>(formatFile)
                              .subspan(at, std::min(piece, formatFile.size() - at)));
        restorer.finish();
    });
    return outcome;
}

std::uint64_t readerCharge(const Bytes& formatFile, std::uint64_t size) {
    detail::restoreWorkCounts() = {};
    readFormatFile(formatFile, size, {}, nullptr);
    return detail::restoreWorkCounts().deflateUnits + detail::restoreWorkCounts().jpegBytes;
}

TEST(FormatFileRestorer, PiecesOfAnySizeGiveTheBytesAndRefusalsOfAWholeRead) {
    struct Row {
        std::string label;
        Bytes formatFile;
        std::uint64_t size;
    };
    std::vector<Row> rows;
    for (const char* name :
         {"text_stored.gz", "two_members.gz", "grey.png", "plain.zip", "streams_lf.pdf", "jpeg/photo.jpg"}) {
        const Bytes source = test::readFixture(name);
        const FormatResult built = buildFormatFile(source, name, {}, false);
        ASSERT_FALSE(built.data.empty()) << name;
        rows.push_back({name, built.data, source.size()});
        for (const std::size_t cut :
             {std::size_t{3}, std::size_t{14}, std::size_t{20}, built.data.size() - 1})
            rows.push_back({std::string(name) + " cut at " + std::to_string(cut),
                            Bytes(built.data.begin(), built.data.begin() + static_cast<std::ptrdiff_t>(cut)),
                            source.size()});
        Bytes trailing = built.data;
        trailing.push_back(7);
        rows.push_back({std::string(name) + " with a byte behind", trailing, source.size()});
        rows.push_back({std::string(name) + " of another size", built.data, source.size() + 1});
    }
    const Bytes some = test::sampleText(300);
    rows.push_back({"parts short of the size", FormatBytes(400, 1).part(0, 300, some).bytes, 400});
    rows.push_back({"two raw parts", FormatBytes(600, 2).part(0, 300, some).part(0, 300, some).bytes, 600});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome whole = readInPieces(row.formatFile, row.size, row.formatFile.size() + 1);
        if (whole.message.empty()) {
            EXPECT_EQ(whole.bytes.size(), row.size);
            EXPECT_EQ(readFormatFile(row.formatFile, row.size, {}, nullptr), whole.bytes);
        }
        for (const std::size_t piece : {1, 2, 9, 16, 4096})
            EXPECT_EQ(readInPieces(row.formatFile, row.size, piece).message, whole.message) << piece;
        if (whole.message.empty()) {
            for (const std::size_t piece : {1, 7, 4096})
                EXPECT_EQ(readInPieces(row.formatFile, row.size, piece).bytes, whole.bytes) << piece;
        }
    }
}

// Each stream's recipe costs exactly what the writer's budget lost to that
// stream: with that budget the writer keeps it and the reader reads it, one
// unit less and both refuse.
TEST(FormatFileRestorer, EachRecipeCostsWhatTheWriterChargedForItsStream) {
    struct Row {
        const char* name;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"text_stored.gz", kDeflateWorkBudgetMessage}, {"grey.png", kDeflateWorkBudgetMessage},
        {"raw_stream.DFL", kDeflateWorkBudgetMessage}, {"zlib_fixed.zz", kDeflateWorkBudgetMessage},
        {"jpeg/photo.jpg", kJpegWorkBudgetMessage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes source = test::readFixture(row.name);
        const FormatResult built = buildFormatFile(source, row.name, {}, false);
        ASSERT_EQ(built.recoded, 1u);
        const std::uint64_t charge = readerCharge(built.data, source.size());
        ASSERT_GT(charge, 0u);
        {
            const oxa::test::WorkBudget budget(charge);
            EXPECT_EQ(buildFormatFile(source, row.name, {}, false).data, built.data);
            EXPECT_EQ(readFormatFile(built.data, source.size(), {}, nullptr), source);
        }
        const oxa::test::WorkBudget budget(charge - 1);
        const oxa::test::Refusals refusals;
        EXPECT_EQ(buildFormatFile(source, row.name, {}, false).recoded, 0u);
        EXPECT_EQ(refusals.messages, std::vector<std::string>{row.message});
        EXPECT_EQ(messageOf([&] { readFormatFile(built.data, source.size(), {}, nullptr); }), row.message);
    }
}

// A file of streams whose analysis spends the writer's budget: the writer
// keeps the streams before the budget ran out, and the reader, held to the
// same budget, rebuilds every one of them.
TEST(FormatFileRestorer, FilesTheWriterMakesAtTheEdgeOfItsBudgetReadBack) {
    struct Row {
        const char* label;
        Bytes stream;
        const char* message;
    };
    const std::vector<Row> rows = {
        {"gzip members", test::zlibCompress(test::sampleText(40000, 3), 0, Z_DEFAULT_STRATEGY, 15 + 16),
         kDeflateWorkBudgetMessage},
        {"JPEG images", test::readFixture("jpeg/photo.jpg"), kJpegWorkBudgetMessage},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Bytes one = row.stream;
        const Bytes filler = test::sampleText(100, 5);
        one.insert(one.end(), filler.begin(), filler.end());
        const std::uint64_t charge = readerCharge(buildFormatFile(one, "a.bin", {}, false).data, one.size());
        Bytes file;
        for (int i = 0; i < 8; ++i) file.insert(file.end(), one.begin(), one.end());
        // The file's budget lets the writer take three and a half streams.
        const oxa::test::WorkBudget budget(charge * 7 / 2);
        const oxa::test::Refusals refusals;
        const FormatResult built = buildFormatFile(file, "a.bin", {}, false);
        EXPECT_EQ(built.recoded, 3u);
        ASSERT_FALSE(refusals.messages.empty());
        EXPECT_EQ(refusals.messages.front(), row.message);
        detail::restoreWorkCounts() = {};
        EXPECT_EQ(readFormatFile(built.data, file.size(), {}, nullptr), file);
        EXPECT_EQ(detail::restoreWorkCounts().deflateUnits + detail::restoreWorkCounts().jpegBytes,
                  3 * charge);
    }
}

// A format file repeating one cheap-to-store, costly-to-rebuild part: the
// recipes rebuilt before the file's budget is spent pass on, the next one is
// refused before it is decoded, and no more than one part is held at a time.
TEST(FormatFileRestorer, RepeatedCostlyPartsAreRefusedOnceTheFilesBudgetIsSpent) {
    const Bytes zeros = gzipOf(Bytes(std::size_t{8} << 20, 0));
    const RecipePart part = recipeOf(zeros, "zeros.gz");
    ASSERT_LT(part.recipe.size(), 1000u);
    const std::uint64_t parts = 4000;
    FormatBytes file(parts * zeros.size(), parts);
    for (std::uint64_t i = 0; i < parts; ++i) file.part(part.kind, zeros.size(), part.recipe);
    const std::uint64_t size = parts * zeros.size();
    const std::uint64_t charge = readerCharge(
        FormatBytes(zeros.size(), 1).part(part.kind, zeros.size(), part.recipe).bytes, zeros.size());

    detail::restoreWorkCounts() = {};
    std::uint64_t rebuilt = 0;
    EXPECT_EQ(messageOf([&] {
                  FormatFileRestorer restorer(file.bytes.size(), size,
                                              [&](std::span<const std::uint8_t> b) { rebuilt += b.size(); },
                                              {});
                  restorer.feed(file.bytes);
                  restorer.finish();
              }),
              kDeflateWorkBudgetMessage);
    const std::uint64_t budget = deflateWorkBudgetFor(size);
    EXPECT_EQ(rebuilt, budget / charge * zeros.size());
    EXPECT_LE(detail::restoreWorkCounts().deflateUnits, budget + charge);
    EXPECT_LE(detail::restoreWorkCounts().largestPartBytes, part.recipe.size() + zeros.size());

    // JPEG parts the same, against the JPEG budget.
    const Bytes photo = test::readFixture("jpeg/photo.jpg");
    const RecipePart jpeg = recipeOf(photo, "photo.jpg");
    FormatBytes images(10 * photo.size(), 10);
    for (int i = 0; i < 10; ++i) images.part(jpeg.kind, photo.size(), jpeg.recipe);
    const oxa::test::WorkBudget small((photo.size() - kJpegSoiBytes) * 7 / 2);
    rebuilt = 0;
    EXPECT_EQ(messageOf([&] {
                  FormatFileRestorer restorer(images.bytes.size(), 10 * photo.size(),
                                              [&](std::span<const std::uint8_t> b) { rebuilt += b.size(); },
                                              {});
                  restorer.feed(images.bytes);
                  restorer.finish();
              }),
              kJpegWorkBudgetMessage);
    EXPECT_EQ(rebuilt, 3 * photo.size());
}

// The restorer ticks at least once per part, raw or recipe: a tick that
// throws on its n-th call ends the restore, with what it throws, before more
// than the first n parts are delivered.
TEST(FormatFileRestorer, ATickThatThrowsStopsTheRestoreWithinAPartPerTick) {
    struct Row {
        const char* label;
        FormatBytes file;
        Bytes source;
        std::vector<std::uint64_t> partEnds;  // end offset of each part in the source
    };
    const auto makeRow = [](const char* label, bool withRecipes) {
        constexpr std::uint64_t kParts = 20;
        // The original size goes into the head once the parts are known.
        Row row{label, FormatBytes(0, kParts), {}, {}};
        for (std::uint64_t i = 0; i < kParts; ++i) {
            const std::uint32_t seed = 40 + static_cast<std::uint32_t>(i);
            if (withRecipes && i % 2 == 1) {
                const Bytes member =
                    test::zlibCompress(test::sampleText(3000, seed), 0, Z_DEFAULT_STRATEGY, 15 + 16);
                const RecipePart part = recipeOf(member, "part.gz");
                row.file.part(part.kind, member.size(), part.recipe);
                row.source.insert(row.source.end(), member.begin(), member.end());
            } else {
                const Bytes raw = test::sampleText(300, seed);
                row.file.raw(raw);
                row.source.insert(row.source.end(), raw.begin(), raw.end());
            }
            row.partEnds.push_back(row.source.size());
        }
        storeLE(row.file.bytes.data() + 4, row.source.size(), 8);
        return row;
    };
    const std::vector<Row> rows = {makeRow("raw parts", false), makeRow("raw and recipe parts", true)};
    struct Stop {};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(readFormatFile(row.file.bytes, row.source.size(), {}, nullptr), row.source);
        for (std::size_t n = 1; n <= row.partEnds.size(); ++n) {
            SCOPED_TRACE(n);
            Bytes delivered;
            std::size_t ticks = 0;
            bool stopped = false;
            try {
                FormatFileRestorer restorer(
                    row.file.bytes.size(), row.source.size(),
                    [&](std::span<const std::uint8_t> b) {
                        delivered.insert(delivered.end(), b.begin(), b.end());
                    },
                    [&] {
                        if (++ticks == n) throw Stop{};
                    });
                restorer.feed(row.file.bytes);
                restorer.finish();
            } catch (const Stop&) {
                stopped = true;
            }
            EXPECT_TRUE(stopped);
            EXPECT_LE(delivered.size(), row.partEnds[n - 1]);
            EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), row.source.begin()));
        }
    }
}

}  // namespace
}  // namespace oxa::format
