// What the keep comparison weighs above the trial limit, seen where the
// samples are handed to the trial: the planned windows of the source and of
// the records that stand for them (a work-file stage), each format group's
// share of the ranges and of their recipes, the same bytes whether the
// trials run one after another or on a pool, the whole file at exactly the
// limit, and the format groups' sampled margin.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/pool.h"
#include "base/sha256.h"
#include "engine/stage_selection.h"
#include "engine/trial_samples.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "stages/special/special_container.h"
#include "support/error_message.h"
#include "support/pool_context.h"
#include "support/stage_step.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

constexpr std::uint64_t kMiB = 1048576;

Bytes windowsOf(const Bytes& bytes, const std::vector<TrialWindow>& windows) {
    Bytes out;
    for (const TrialWindow& w : windows)
        out.insert(out.end(), bytes.begin() + static_cast<long>(w.offset),
                   bytes.begin() + static_cast<long>(w.offset + w.length));
    return out;
}

// One record of a work-file stage's stream: the source bytes it rebuilds and
// the bytes it stores.
struct Record {
    std::uint32_t sourceBytes;
    std::uint32_t storedBytes;
};

// A special stage that writes a record stream of the given layout (the
// container's head, then per record its source length, stored length and
// stored bytes) and reports its saving.
struct RecordStage {
    std::vector<Record> records;
    bool wrongDigest = false;
    Bytes written;

    WorkFileStageAnalysis analysis() {
        return [this](const ScanEntry& e, const Options&, const StageTicks&) {
            WorkFileStagePlan plan;
            plan.kind = EntryKind::specialPcm;
            plan.prepare = [this, e](detail::ScratchFile& out) {
                const Bytes source = test::readFile(e.path);
                written = test::randomBytes(special::kContainerHeadBytes, 1);
                std::uint32_t seed = 2;
                for (const Record& r : records) {
                    appendLE(written, r.sourceBytes, 4);
                    appendLE(written, r.storedBytes, 4);
                    const Bytes stored = test::randomBytes(r.storedBytes, seed++);
                    written.insert(written.end(), stored.begin(), stored.end());
                }
                out.write(0, written.data(), written.size());
                WorkFileStagePreparation p;
                p.sourceDigest = sha256(source.data(), source.size());
                if (wrongDigest) p.sourceDigest[0] ^= 1;
                p.saving = source.size() - written.size();
                return p;
            };
            return plan;
        };
    }

    // The segments the comparison maps through: a record and the source range
    // it rebuilds, the stream's head with the first.
    std::vector<TrialSegment> segments() const {
        std::vector<TrialSegment> out;
        for (const Record& r : records) out.push_back({r.sourceBytes, 8 + std::uint64_t{r.storedBytes}});
        out.front().outputBytes += special::kContainerHeadBytes;
        return out;
    }
};

WorkFileStagePlan takesNothing(const ScanEntry&, const Options&, const StageTicks&) { return {}; }

class ComparisonSamples : public ::testing::Test {
  protected:
    ComparisonSamples() {
        fs::create_directory(root / "scratch");
        options.autoResources = false;
        options.speed = false;
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), takesNothing);
        detail::setTrialSizeForTesting([this](const Bytes& b, const Options&, const advanced::Tick&) {
            const std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(b);
            return trialSize ? trialSize(seen.size() - 1, b) : b.size();
        });
    }
    ~ComparisonSamples() override {
        detail::setTrialSizeForTesting({});
        detail::setTrialLimitForTesting(0);
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
    }

    StageOutcome select(const std::string& name, const Bytes& bytes) {
        const ScanEntry e = test::writeScanEntry(root.path(), name, bytes);
        seen.clear();
        return test::selectOnce(options, result, root / "scratch", e);
    }

    // Whether the samples seen are these, in any order (trials on a pool are
    // handed over in any order).
    bool seenInAnyOrder(const std::vector<Bytes>& expected) const {
        return seen.size() == expected.size() &&
               std::is_permutation(seen.begin(), seen.end(), expected.begin());
    }

    TempFolder root{"comparison-samples"};
    Options options;
    Result result;
    std::mutex mutex;
    std::vector<Bytes> seen;
    // The trial size of the n-th sample handed over; empty: its length.
    std::function<std::uint64_t(std::size_t n, const Bytes& sample)> trialSize;
};

// Records of very different weight: a short head record for a large source
// range, a long stretch stored at full size, and records that shrink to a
// tenth. Each source window must come with exactly the record bytes that
// stand for it: a proportional map of the whole output takes most of its
// sample from the wrong records.
TEST_F(ComparisonSamples, AWorkFileStageWeighsTheSourceWindowsAgainstTheRecordsThatStandForThem) {
    RecordStage stage;
    stage.records = {{700000, 40},    {500000, 495000}, {300000, 30000},
                     {900000, 90000}, {600000, 560000}, {145728, 14570}};
    std::uint64_t sourceBytes = 0;
    for (const Record& r : stage.records) sourceBytes += r.sourceBytes;
    ASSERT_EQ(sourceBytes, 3 * kMiB);
    const Bytes source = test::randomBytes(sourceBytes, 9);
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, stage.analysis());
    detail::setTrialLimitForTesting(kMiB);

    const TrialSamplePlan plan = planTrialSamples(stage.segments(), kMiB);
    ASSERT_FALSE(plan.whole);
    ASSERT_EQ(plan.outputTaken, plan.outputStandsFor);  // nothing cut: the bytes are the windows'

    const auto pool = parallel::makePool(4);
    for (const bool onPool : {false, true}) {
        SCOPED_TRACE(onPool ? "on a pool" : "one after another");
        const test::PoolContext context(onPool ? pool : nullptr, false, onPool);
        options.parallel = onPool;
        const StageOutcome out = select("ton.pcm", source);
        EXPECT_EQ(out.kind, EntryKind::specialPcm);
        const Bytes expectedSource = windowsOf(source, plan.source);
        const Bytes expectedOutput = windowsOf(stage.written, plan.output);
        EXPECT_EQ(expectedSource.size(), kMiB);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seenInAnyOrder({expectedSource, expectedOutput}));
        if (!onPool) {
            EXPECT_TRUE(seen[0] == expectedSource);
            EXPECT_TRUE(seen[1] == expectedOutput);
        }
    }
    pool->shutdown();
}

// Up to the limit the whole file is weighed, and it must be what the stage
// read (a stage digest that does not match refuses the file); one byte more
// and the file is sampled, where no digest is compared.
TEST_F(ComparisonSamples, AFileOfExactlyTheLimitIsWeighedWhole) {
    constexpr std::uint64_t kLimit = 262144;
    detail::setTrialLimitForTesting(kLimit);
    const auto pool = parallel::makePool(4);
    for (const bool onPool : {false, true}) {
        const test::PoolContext context(onPool ? pool : nullptr, false, onPool);
        options.parallel = onPool;
        for (const std::uint64_t size : {kLimit, kLimit + 1}) {
            SCOPED_TRACE(std::to_string(size) + (onPool ? " on a pool" : ""));
            RecordStage stage;
            stage.records = {{static_cast<std::uint32_t>(size / 2), 1000},
                             {static_cast<std::uint32_t>(size - size / 2), 2000}};
            detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, stage.analysis());
            const Bytes source = test::randomBytes(size, 3);
            EXPECT_EQ(select("ton.pcm", source).kind, EntryKind::specialPcm);
            ASSERT_EQ(seen.size(), 2u);
            const bool wholeSource = std::find(seen.begin(), seen.end(), source) != seen.end();
            const bool wholeOutput = std::find(seen.begin(), seen.end(), stage.written) != seen.end();
            EXPECT_EQ(wholeSource, size == kLimit);
            EXPECT_EQ(wholeOutput, size == kLimit);

            stage.wrongDigest = true;
            if (size == kLimit)
                EXPECT_EQ(test::messageOf([&] { select("ton.pcm", source); }),
                          "Quelle waehrend Spezialvergleich veraendert: ton.pcm");
            else
                EXPECT_EQ(select("ton.pcm", source).kind, EntryKind::specialPcm);
        }
    }
    pool->shutdown();
}

// A PDF of many small stored zlib streams between other bytes.
Bytes pdfOfStreams(int count) {
    Bytes pdf;
    const auto text = [&](const std::string& s) { pdf.insert(pdf.end(), s.begin(), s.end()); };
    text("%PDF-1.4\n");
    for (int i = 0; i < count; ++i) {
        text(std::to_string(i + 1) + " 0 obj\n<< /Length 0 >>\nstream\n");
        const Bytes stream = format::test::zlibCompress(format::test::sampleText(900 + 37 * (i % 11), i + 1),
                                                        0, Z_DEFAULT_STRATEGY, 15);
        pdf.insert(pdf.end(), stream.begin(), stream.end());
        text("\nendstream\nendobj\n");
    }
    return pdf;
}

// Each group's source sample is its share of the limit, taken from the
// group's ranges as they lie in the file, and its recipe sample the recipes
// that stand for the same windows.
TEST_F(ComparisonSamples, EachFormatGroupWeighsItsShareOfItsRangesAndTheirRecipes) {
    constexpr std::uint64_t kLimit = 16384;
    const Bytes pdf = pdfOfStreams(300);
    const format::FormatScan scan = format::scanFormatRanges(
        pdf, "viele.pdf", [] {}, false);
    ASSERT_GE(scan.ranges.size(), 250u);
    std::uint64_t total = 0;
    for (const format::FormatRange& r : scan.ranges) total += r.length;
    ASSERT_GT(total, 16 * kLimit);

    // What each group must hand over, from the ranges' bytes in the file.
    std::vector<Bytes> expected;
    std::uint64_t sourceSampleBytes = 0;
    const std::vector<std::vector<std::size_t>> groups = formatTrialGroups(scan.ranges);
    ASSERT_GE(groups.size(), 8u);
    for (const std::vector<std::size_t>& group : groups) {
        Bytes ranges;
        Bytes recipes;
        std::vector<TrialSegment> segments;
        std::uint64_t groupBytes = 0;
        for (const std::size_t i : group) {
            const format::FormatRange& r = scan.ranges[i];
            ranges.insert(ranges.end(), pdf.begin() + static_cast<long>(r.offset),
                          pdf.begin() + static_cast<long>(r.offset + r.length));
            recipes.insert(recipes.end(), r.recipe.begin(), r.recipe.end());
            segments.push_back({r.length, r.recipe.size()});
            groupBytes += r.length;
        }
        const std::uint64_t share = kLimit * groupBytes / total;
        const TrialSamplePlan plan = planTrialSamples(segments, share);
        expected.push_back(windowsOf(ranges, plan.source));
        expected.push_back(windowsOf(recipes, plan.output));
        sourceSampleBytes += expected[expected.size() - 2].size();
    }
    EXPECT_LE(sourceSampleBytes, kLimit);
    EXPECT_GE(sourceSampleBytes, kLimit - groups.size());

    detail::setTrialLimitForTesting(kLimit);
    const auto pool = parallel::makePool(4);
    for (const bool onPool : {false, true}) {
        SCOPED_TRACE(onPool ? "on a pool" : "one after another");
        const test::PoolContext context(onPool ? pool : nullptr, false, onPool);
        options.parallel = onPool;
        select("viele.pdf", pdf);
        ASSERT_EQ(seen.size(), expected.size());
        if (!onPool) {
            for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i] == expected[i]) << i;
        }
        EXPECT_TRUE(seenInAnyOrder(expected));
    }
    pool->shutdown();
}

// Three large streams make three groups of one range each. Sampled, a group's
// recipes must win by a part head and the raw part's head (18 bytes) and a
// thousandth of the ranges' trial size; taken whole, by the 18 bytes alone.
TEST_F(ComparisonSamples, ASampledFormatGroupMustWinByAThousandth) {
    Bytes pdf;
    const auto text = [&](const std::string& s) { pdf.insert(pdf.end(), s.begin(), s.end()); };
    text("%PDF-1.4\n");
    for (int i = 0; i < 3; ++i) {
        text("stream\n");
        const Bytes stream =
            format::test::zlibCompress(format::test::sampleText(90000, 7 + i), 0, Z_DEFAULT_STRATEGY, 15);
        pdf.insert(pdf.end(), stream.begin(), stream.end());
        text("\nendstream\n");
    }
    // Bytes outside the streams: the file is above each limit below, the
    // streams together above the first only.
    const Bytes tail = test::randomBytes(40000, 4);
    pdf.insert(pdf.end(), tail.begin(), tail.end());
    constexpr std::uint64_t kSource = 1000000;  // the ranges' trial size of every group
    const struct Row {
        const char* label;
        std::uint64_t limit;
        std::uint64_t win;  // source trial - recipe trial
        std::uint64_t recoded;
    } rows[] = {
        {"sampled, 18 + 1000", 65536, 18 + 1000, 0},
        {"sampled, 18 + 1001", 65536, 18 + 1001, 3},
        {"whole, 18", 300000, 18, 0},
        {"whole, 19", 300000, 19, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        detail::setTrialLimitForTesting(row.limit);
        trialSize = [&](std::size_t n, const Bytes&) { return n % 2 == 0 ? kSource : kSource - row.win; };
        ASSERT_GT(pdf.size(), row.limit);
        const StageOutcome out = select("drei.pdf", pdf);
        ASSERT_EQ(seen.size(), 6u);
        EXPECT_EQ(result.formatStreams, row.recoded);
        EXPECT_EQ(out.kind, row.recoded != 0 ? EntryKind::formatFile : EntryKind::file);
    }
}

}  // namespace
}  // namespace oxa
