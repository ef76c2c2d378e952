// The stage step before chunking, called directly: the enhanced switch, the
// order of the stages and their gates, the format stage (extension and magic
// gate, size bounds, the read and its digest, the trial comparison and its
// limit, the result cache with its eviction, budget and purge), the keep rule
// of the work-file stages through fake stages, the source checks around each
// stage with their texts, and a FIFO put in a file's place.
#include "engine/stage_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accel/resource_planner.h"
#include "base/archive_names.h"
#include "base/sha256.h"
#include "engine/source_file.h"
#include "media/format/format_file.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_container.h"
#include "media/video/video_test_bytes.h"
#include "support/bounded_call.h"
#include "support/error_message.h"
#include "support/scan_entry.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// One mebibyte (2^20 bytes), used for the padded gzip sizes and the cache budgets below.
constexpr std::uint64_t kMiB = 1048576;

// Reads a file from the shared media fixtures folder, which sits beside the test data folder.
Bytes fixture(const std::string& name) {
    return test::readFile(fs::path(OXA_TEST_DATA_DIR) / ".." / "media" / "fixtures" / name);
}

// 64 bytes behind the given first bytes, the rest zero.
Bytes headed(std::initializer_list<std::uint8_t> first, std::size_t size = 64) {
    // resize pads with zeros up to size, or cuts the list if size is below its length, so
    // headed({0x78, 0x9C}) is those two bytes and 62 zeros.
    Bytes b(first);
    b.resize(size, 0);
    return b;
}

// A stored gzip member (which the format stage recodes) padded with zeros.
Bytes gzipPaddedTo(std::uint64_t size) {
    // The zeros follow the single gzip member, so the format stage finds one range and the
    // trailing bytes stay as they are; callers always pass sizes well above the fixture's length.
    Bytes b = fixture("text_stored.gz");
    b.resize(static_cast<std::size_t>(size), 0);
    return b;
}

// Installs a trial function for its own scope only. The destructor sets the seam back to empty,
// not to lengthTrial, so a test that needs trials after a seam has ended must install one again.
struct TrialSeam {
    explicit TrialSeam(detail::TrialSizeFunction f) { detail::setTrialSizeForTesting(std::move(f)); }
    ~TrialSeam() { detail::setTrialSizeForTesting({}); }
};

// Trial sizes that only look at the length: a smaller output always wins.
std::uint64_t lengthTrial(const std::vector<std::uint8_t>& b, const Options&, const advanced::Tick&) {
    // With trial size equal to length, each keep comparison reduces to comparing lengths plus the
    // margin.
    return b.size();
}

// Stands in for a work-file stage that takes no file, so a test sees only the
// stages it installs (the real analyses read and tick on their own).
WorkFileStagePlan takesNothing(const ScanEntry&, const Options&, const StageTicks&) { return {}; }

// With takesNothing installed, the stage's analysis still runs, but its empty plan takes no file.
void neutralise(WorkFileStageId id) { detail::setWorkFileStageAnalysisForTesting(id, takesNothing); }

// Fixture that calls one StageSelection directly. It records the progress stage of every report
// and gives each test a fixed trial function and inert work-file stages, so only the format stage
// acts unless a test installs its own stage.
class StageStep : public ::testing::Test {
  protected:
    // autoResources stays off so that no system memory probe can empty the result cache in the
    // middle of a test.
    StageStep() {
        fs::create_directory(root / "scratch");
        options.autoResources = false;
        // The run counters are global, so they are zeroed here and tests compare differences.
        detail::stageSelectionCounts() = {};
        detail::setTrialSizeForTesting(lengthTrial);
        // Every work-file stage is neutralised; a test installs fakes only for the stages it
        // checks.
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i) neutralise(static_cast<WorkFileStageId>(i));
    }
    // Empty functions put the real trial, open hook and analyses back in place, so the next test
    // starts from the engine's own behaviour.
    ~StageStep() override {
        detail::setTrialSizeForTesting({});
        detail::setBeforeSourceOpenForTesting({});
        for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
            detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
    }

    // The file is written first and then scanned, so the entry's size and time match what is on
    // disk.
    ScanEntry write(const std::string& name, const Bytes& bytes) {
        const fs::path path = root / name;
        test::writeFile(path, bytes);
        return entryOf(name);
    }
    ScanEntry entryOf(const std::string& name) { return test::scanEntryOf(root / name, name); }

    // A fresh step (and cache) for the current options.
    StageSelection& step() {
        // Built on first use and reused until selection.reset(), so the result cache carries over
        // between selects in one test; tests reset it after changing options or to start with an
        // empty cache. No cancel flag is passed, so nothing here can cancel.
        if (!selection)
            selection = std::make_unique<StageSelection>(StageSelectionContext{
                options, result, progress, report, stageTick, cancelTick, nullptr, root / "scratch"});
        return *selection;
    }
    // The format-run and trial-size counts below are read from the same global record that the
    // constructor zeroed.
    StageOutcome select(const ScanEntry& e) { return step().select(e); }
    std::uint64_t formatRuns() const { return detail::stageSelectionCounts().formatRuns; }
    std::uint64_t trialSizes() const { return detail::stageSelectionCounts().trialSizes; }

    TempFolder root{"stage-step"};
    Options options;
    Result result;
    Progress progress;
    std::vector<std::int32_t> stages;  // the progress stage of every report
    // Optional hook run after each report is recorded; tests use it to change the source or raise
    // a cancel in the middle of a read.
    std::function<void()> onReport;
    const std::function<void()> report = [this] {
        stages.push_back(progress.stage);
        if (onReport) onReport();
    };
    // Stage ticks are routed into report, so progress seen during a stage's work also lands in
    // stages.
    const advanced::Tick stageTick = [this] { report(); };
    // The cancel tick does nothing; tests that cancel pass a flag of their own or build a step
    // with a throwing tick.
    const advanced::Tick cancelTick = [] {};
    std::unique_ptr<StageSelection> selection;
};

// ---- gates ---------------------------------------------------------------------

TEST_F(StageStep, EnhancedOffRunsNoStageEvenWithEveryStageOn) {
    // Counts analyses across all work-file stages, which would show any stage being asked at all.
    int analysed = 0;
    for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
        detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i),
                                                   [&](const ScanEntry&, const Options&, const StageTicks&) {
                                                       analysed += 1;
                                                       return WorkFileStagePlan{};
                                                   });
    options.enhanced = false;
    const StageOutcome out = select(write("a.gz", fixture("text_stored.gz")));
    EXPECT_EQ(out.kind, EntryKind::file);
    EXPECT_EQ(out.source, StageDataSource::file);
    EXPECT_EQ(out.dataLength, fs::file_size(root / "a.gz"));
    // No digest, because with the enhanced switch off the bytes are never read.
    EXPECT_FALSE(out.digest);
    EXPECT_EQ(analysed, 0);
    EXPECT_EQ(formatRuns(), 0u);
    // Not a single progress report is made when no stage runs.
    EXPECT_TRUE(stages.empty());

    options.enhanced = true;
    selection.reset();
    // With enhanced on, each of the three analyses is asked once, each takes nothing, and the
    // format stage then recodes the stored gzip.
    EXPECT_EQ(select(entryOf("a.gz")).kind, EntryKind::formatFile);
    EXPECT_EQ(analysed, 3);
}

TEST_F(StageStep, DirectoriesAreNotOffered) {
    // The directory's name carries a format extension, yet it is returned as a directory and the
    // format stage never runs.
    fs::create_directory(root / "ordner.gz");
    ScanEntry e;
    e.path = root / "ordner.gz";
    e.name = "ordner.gz";
    e.isDirectory = true;
    EXPECT_EQ(select(e).kind, EntryKind::directory);
    EXPECT_EQ(formatRuns(), 0u);
}

// Which files the format stage is offered: the bytes are read into memory
// (kind 1 or 2 from memory) exactly for these.
TEST_F(StageStep, FormatGates) {
    // The first byte is set to 'n' so the random bytes cannot begin with any of the magic numbers
    // tested below.
    Bytes noise = test::randomBytes(200, 11);
    noise[0] = 'n';
    const struct Row {
        const char* name;
        Bytes bytes;
        bool offered;
    } rows[] = {
        {"png-63.png", headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 63), false},
        {"png-64.png", headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 64), true},
        {"upper.PDF", noise, true},
        {"mixed.Docx", noise, true},
        {"stream.pdf:zone", noise, true},
        {".pdf", noise, false},
        {"pdf", noise, false},
        {"x.pdf.bin", noise, false},
        {"zlib.bin", headed({0x78, 0x9C}), true},
        {"notzlib.bin", headed({0x78, 0x9D}), false},
        {"zlib-01.bin", headed({0x78, 0x01}), true},
        {"bit7.bin", headed({0x88, 0x1C}), false},  // low nibble 8, 0x881C % 31 == 0, bit 7 set
        {"png.bin", headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 65), true},  // not the cached 64
        {"png7.bin", headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0B}), false},
        {"jpeg.bin", headed({0xFF, 0xD8}), true},
        {"gzip.bin", headed({0x1F, 0x8B}), true},
        {"zip.bin", headed({0x50, 0x4B, 0x03, 0x04}), true},
        {"zip5.bin", headed({0x50, 0x4B, 0x05, 0x06}), false},
        {"noise.bin", noise, false},
    };
    // Checks the zlib header arithmetic the rows depend on: 0x881C is 34844 = 31 × 1124, so that
    // header passes the check modulo 31 and is refused only for its high nibble 8, while 0x789D
    // fails the check.
    static_assert((0x88 * 256 + 0x1C) % 31 == 0 && (0x78 * 256 + 0x9D) % 31 != 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // For each row, being offered means exactly one format run and bytes served from memory;
        // either way the data length is the file's size.
        const std::uint64_t before = formatRuns();
        const StageOutcome out = select(write(row.name, row.bytes));
        EXPECT_EQ(out.source == StageDataSource::memory, row.offered);
        EXPECT_EQ(formatRuns() - before, row.offered ? 1u : 0u);
        EXPECT_EQ(out.dataLength, row.bytes.size());
        if (row.offered) {
            EXPECT_EQ(out.bytes, row.bytes);
            ASSERT_TRUE(out.digest);
            // The digest is SHA-256 of exactly the bytes read.
            EXPECT_EQ(*out.digest, sha256(row.bytes.data(), row.bytes.size()));
        }
    }
    // Above 512 MiB (a sparse file): not offered, and not read.
    const fs::path big = root / "big.png";
    test::writeFile(big, headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    // Extending the file to one byte past the format stage's maximum makes it too large while only
    // the header is real data.
    fs::resize_file(big, kFormatStageMaxBytes + 1);
    const std::uint64_t before = formatRuns();
    EXPECT_EQ(select(entryOf("big.png")).source, StageDataSource::file);
    EXPECT_EQ(formatRuns(), before);
    // The format stage switched off.
    options.formatStage = false;
    // A fresh step ensures no cached result from the earlier png-64.png select can answer for it.
    selection.reset();
    EXPECT_EQ(select(entryOf("png-64.png")).source, StageDataSource::file);
    EXPECT_EQ(formatRuns(), before);
}

TEST_F(StageStep, AFormatFileIsKeptAndCounted) {
    const Bytes source = fixture("text_stored.gz");
    // The stored gzip in the fixture packs smaller once recoded, so the format stage keeps its
    // output.
    const StageOutcome out = select(write("text.gz", source));
    ASSERT_EQ(out.kind, EntryKind::formatFile);
    EXPECT_EQ(out.source, StageDataSource::memory);
    EXPECT_EQ(out.dataLength, out.bytes.size());
    EXPECT_LT(out.dataLength, source.size());
    ASSERT_TRUE(out.digest);
    EXPECT_EQ(*out.digest, sha256(source.data(), source.size()));
    std::uint64_t recoded = 0;
    // The format file restores the source byte for byte and reports one recoded stream, in
    // agreement with the result's counts.
    EXPECT_EQ(format::readFormatFile(out.bytes, source.size(), {}, &recoded), source);
    EXPECT_EQ(recoded, 1u);
    EXPECT_EQ(result.formatStreams, 1u);
    EXPECT_EQ(result.structuredFiles, 1u);
    // The saving counted is source length minus format file length, the same difference checked
    // two lines above.
    EXPECT_EQ(result.structuredSavings, source.size() - out.dataLength);
    // Stage 1 while it works, back to 2 before the step ends.
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages.front(), static_cast<std::int32_t>(ProgressStage::structures));
    EXPECT_EQ(stages.back(), static_cast<std::int32_t>(ProgressStage::deduplicate));
    EXPECT_EQ(progress.stage, static_cast<std::int32_t>(ProgressStage::deduplicate));
}

// A format file is kept only when its trial size plus 72 stays below the
// source's; the comparison runs for files up to the trial limit.
TEST_F(StageStep, TrialComparisonOfTheFormatFile) {
    // The seam tells the source from the format file by length: the source's trial is 100000, the
    // format file's trial is 100000 minus the row's margin, so with the margin equal to
    // kTrialMarginBytes the two sides tie and the output is dropped.
    const Bytes source = fixture("text_stored.gz");
    const struct Row {
        const char* label;
        std::uint64_t marginBelowSource;  // source trial - format file trial
        bool kept;
    } rows[] = {{"equal after the margin", kTrialMarginBytes, false},
                {"one below", kTrialMarginBytes + 1, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const TrialSeam seam([&](const std::vector<std::uint8_t>& b, const Options&, const advanced::Tick&) {
            return b.size() == source.size() ? std::uint64_t{100000} : 100000 - row.marginBelowSource;
        });
        selection.reset();
        result = {};
        const std::uint64_t trials = trialSizes();
        // Each row writes a file of its own name, so "one below.gz" exists for the select made
        // after the loop.
        const StageOutcome out = select(write(std::string(row.label) + ".gz", source));
        // Two trials per select: one of the source and one of the format file.
        EXPECT_EQ(trialSizes() - trials, 2u);
        EXPECT_EQ(out.kind, row.kept ? EntryKind::formatFile : EntryKind::file);
        EXPECT_EQ(out.source, StageDataSource::memory);
        EXPECT_EQ(result.formatStreams, row.kept ? 1u : 0u);
        EXPECT_EQ(result.structuredFiles, row.kept ? 1u : 0u);
        if (!row.kept) {
            // A rejected format file still leaves the bytes in memory, returned unchanged as a
            // plain file.
            EXPECT_EQ(out.bytes, source);
            // The rejection is cached as "nothing usable".
            ASSERT_EQ(step().cache().size(), 1u);
            EXPECT_TRUE(step().cache().entries().front().formatFile.empty());
            EXPECT_EQ(step().cache().entries().front().recoded, 0u);
            EXPECT_EQ(step().cache().entries().front().saved, 0u);
        }
    }
    // With the comparison off the output is kept without any trial; the seam has ended by now, and
    // no trial is called here.
    options.trialCompare = false;
    selection.reset();
    const std::uint64_t trials = trialSizes();
    EXPECT_EQ(select(entryOf("one below.gz")).kind, EntryKind::formatFile);
    EXPECT_EQ(trialSizes(), trials);
}

// Up to the limit the format file is trialled against the whole file; above
// it each recoded range's recipe against the range (here the one gzip
// member), never the whole file.
TEST_F(StageStep, TrialLimitOfTheFormatStage) {
    // Length of the single gzip member that every padded file below holds.
    const std::uint64_t member = fixture("text_stored.gz").size();
    const struct Row {
        std::uint64_t size;
        bool intensive;
        bool whole;
    } rows[] = {
        {kTrialLimitBytes, false, true},
        {kTrialLimitBytes + 1, false, false},
        {kTrialLimitBytes + 1, true, true},
        {kIntensiveTrialLimitBytes, true, true},
        {kIntensiveTrialLimitBytes + 1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + (row.intensive ? " intensive" : ""));
        options.intensive = row.intensive;
        selection.reset();
        std::vector<std::uint64_t> trialled;
        // Records the length of every buffer trialled, in call order, and sizes it with
        // lengthTrial.
        const TrialSeam seam([&](const std::vector<std::uint8_t>& b, const Options&, const advanced::Tick&) {
            trialled.push_back(b.size());
            return lengthTrial(b, options, {});
        });
        const StageOutcome out = select(write("gross.gz", gzipPaddedTo(row.size)));
        EXPECT_EQ(out.kind, EntryKind::formatFile);
        ASSERT_EQ(trialled.size(), 2u);
        // Up to the limit the output is trialled first, then the whole padded source; above it the
        // member range is trialled first, then its recipe, which is shorter.
        if (row.whole) {
            EXPECT_EQ(trialled[0], out.dataLength);
            EXPECT_EQ(trialled[1], row.size);
        } else {
            EXPECT_EQ(trialled[0], member);
            EXPECT_LT(trialled[1], member);
        }
    }
    // With default options the limit is 4194304 bytes, which is 4 MiB.
    EXPECT_EQ(trialLimit(Options{}), 4194304u);
}

// ---- the format result cache -------------------------------------------------------

// The format result cache has half the cache budget, less what the
// driver's read-ahead holds of it.
TEST_F(StageStep, TheCacheBudgetLeavesTheReadAheadItsShare) {
    options.cacheBytes = 64 * kMiB;
    // Half of 64 MiB.
    EXPECT_EQ(step().cache().budget(), 32 * kMiB);
    // The ninth context field is what the read-ahead holds; 32 MiB less 16 MiB leaves 16 MiB for
    // the cache.
    const StageSelection shared(
        {options, result, progress, report, stageTick, cancelTick, nullptr, root / "scratch", 16 * kMiB});
    EXPECT_EQ(shared.cache().budget(), 16 * kMiB);
}

TEST_F(StageStep, IdenticalFilesAreServedFromTheCache) {
    const struct Row {
        const char* fixtureName;
        EntryKind kind;
    } rows[] = {{"text_stored.gz", EntryKind::formatFile}, {"text_gzip9.gz", EntryKind::file}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fixtureName);
        selection.reset();
        result = {};
        const Bytes source = fixture(row.fixtureName);
        const StageOutcome first = select(write("eins.gz", source));
        const Result afterFirst = result;
        const std::uint64_t runs = formatRuns();
        const std::uint64_t trials = trialSizes();
        EXPECT_EQ(step().cache().size(), 1u);
        const StageOutcome second = select(write("zwei.gz", source));
        // The second identical file causes neither a format run nor a trial, yet its kind, bytes
        // and digest match the first.
        EXPECT_EQ(formatRuns(), runs);
        EXPECT_EQ(trialSizes(), trials);
        EXPECT_EQ(second.kind, row.kind);
        EXPECT_EQ(first.kind, row.kind);
        EXPECT_EQ(second.bytes, first.bytes);
        EXPECT_EQ(second.digest, first.digest);
        // A cache hit counts its streams and savings again, so the totals double.
        EXPECT_EQ(result.formatStreams, 2 * afterFirst.formatStreams);
        EXPECT_EQ(result.structuredSavings, 2 * afterFirst.structuredSavings);
        // Other bytes of the same length are not a hit.
        Bytes other = source;
        // Flipping one bit in the middle keeps the length, and the changed file is a miss that
        // runs the format stage again.
        other[other.size() / 2] ^= 1;
        select(write("drei.gz", other));
        EXPECT_EQ(formatRuns(), runs + 1);
    }
}

TEST_F(StageStep, AnEntryAboveHalfTheCacheBytesIsNeverCached) {
    const Bytes source = fixture("text_stored.gz");
    const StageOutcome probe = select(write("probe.gz", source));
    // One cache element holds the source and its format file, so its size is the sum of the two
    // lengths.
    const std::uint64_t element = source.size() + probe.bytes.size();
    for (const std::uint64_t cacheBytes : {2 * element - 2, 2 * element}) {
        SCOPED_TRACE(cacheBytes);
        options.cacheBytes = cacheBytes;
        selection.reset();
        select(entryOf("probe.gz"));
        // With cacheBytes = 2·element − 2, half the budget is element − 1 and the element is
        // refused; at 2·element it fits exactly.
        EXPECT_EQ(step().cache().size(), cacheBytes >= 2 * element ? 1u : 0u);
        EXPECT_LE(step().cache().bytes(), cacheBytes / 2);
    }
}

TEST(FormatResultCache, EvictsTheOldestAtThe257thElementAndKeepsItsBudget) {
    const auto element = [](std::uint8_t tag, std::size_t bytes) {
        FormatCacheEntry e;
        e.digest[0] = tag;
        e.source.assign(bytes, tag);
        return e;
    };
    FormatResultCache cache(1000000);
    // 256 one-byte elements with distinct first digest bytes, filling the element count.
    for (unsigned i = 0; i < kFormatCacheElements; ++i)
        cache.insert(element(static_cast<std::uint8_t>(i), 1));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_NE(cache.find(element(0, 1).digest, element(0, 1).source, nullptr), nullptr);
    // Its digest equals that of element 7, but its bytes differ; it is added next to element 7,
    // and the oldest element, tag 0, is evicted instead.
    cache.insert(element(7, 2));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_EQ(cache.find(element(0, 1).digest, element(0, 1).source, nullptr), nullptr);
    EXPECT_NE(cache.find(element(1, 1).digest, element(1, 1).source, nullptr), nullptr);
    // 255 one-byte elements remain, plus the new two-byte one.
    EXPECT_EQ(cache.bytes(), 255u + 2u);

    FormatResultCache small(100);
    // 101 bytes exceeds the whole budget of 100, so it is not stored at all.
    small.insert(element(1, 101));
    EXPECT_TRUE(small.empty());
    // 60 and 40 fill the budget of 100 exactly, which is still allowed.
    small.insert(element(1, 60));
    small.insert(element(2, 40));
    EXPECT_EQ(small.size(), 2u);
    small.insert(element(3, 1));  // 101 bytes: the oldest goes
    EXPECT_EQ(small.size(), 2u);
    EXPECT_EQ(small.bytes(), 41u);
    // 41 + 100 is 141; the 40-byte and then the 1-byte element are evicted until 100 remains.
    small.insert(element(4, 100));  // everything else goes
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(small.bytes(), 100u);
    // The lookup sees the cancel flag before every element.
    std::atomic<bool> cancel{true};
    // The flag is raised although the element is present, so the throw comes before any match.
    EXPECT_THROW(small.find(element(4, 100).digest, element(4, 100).source, &cancel), Cancelled);
}

// The digest only narrows the lookup: an element whose digest is equal but
// whose bytes are not is no hit.
TEST(FormatResultCache, AnEqualDigestWithOtherBytesIsNoHit) {
    FormatCacheEntry element;
    element.digest[0] = 9;
    element.source.assign(100, 'a');
    element.formatFile = {1, 2, 3};
    FormatResultCache cache(1000000);
    cache.insert(element);
    Bytes other = element.source;
    other[50] = 'b';
    // A single changed byte, or a source one byte longer, misses despite the equal digest.
    EXPECT_EQ(cache.find(element.digest, other, nullptr), nullptr);
    EXPECT_EQ(cache.find(element.digest, Bytes(101, 'a'), nullptr), nullptr);
    Digest otherDigest = element.digest;
    otherDigest[1] ^= 1;
    // Bytes that are equal under another digest miss as well: both must match.
    EXPECT_EQ(cache.find(otherDigest, element.source, nullptr), nullptr);
    const FormatCacheEntry* hit = cache.find(element.digest, element.source, nullptr);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->formatFile, element.formatFile);
}

TEST_F(StageStep, MemoryPressureEmptiesTheCacheWithAutomaticResources) {
    // Restores the default system probe when the test ends, even if an expectation fails.
    struct ResetProbe {
        ~ResetProbe() { setSystemProbe({}); }
    } reset;
    // Installing a probe makes the next question take a new snapshot.
    const auto setPressure = [](bool pressure) {
        setSystemProbe([pressure] {
            SystemResources s;
            s.totalRam = 64ull << 30;
            // 64 GiB of RAM with either 1 MiB or 32 GiB free, so that only the pressure case is
            // low on memory.
            s.availableRam = s.availablePageFile = pressure ? 1ull << 20 : 32ull << 30;
            s.logicalCpus = s.physicalCores = 8;
            s.known = true;
            return s;
        });
    };
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic);
        options.autoResources = automatic;
        setPressure(false);
        selection.reset();
        select(write("a.gz", fixture("text_stored.gz")));
        EXPECT_EQ(step().cache().size(), 1u);
        setPressure(true);
        // The plain text file isn't offered to the format stage, yet its select is where the
        // pressure is checked, so under automatic resources the cache is emptied regardless of
        // which file comes next.
        select(write("plain.txt", Bytes(100, 'x')));
        EXPECT_EQ(step().cache().size(), automatic ? 0u : 1u);
        EXPECT_EQ(step().cache().bytes(), automatic ? 0u
                                                    : step().cache().entries().front().source.size() +
                                                          step().cache().entries().front().formatFile.size());
    }
}

// ---- the source around the format stage --------------------------------------------

TEST_F(StageStep, TheSourceChangedBeforeOrWhileTheFormatStageReads) {
    const struct Row {
        const char* label;
        std::function<void(const fs::path&)> beforeOpen;
        std::function<void(const fs::path&)> onFirstPieceReport;
        std::string message;
    } rows[] = {
        {"time changed before",
         [](const fs::path& p) { setFileTimeSeconds(p, 1500000000); },
         {},
         "Quelle vor Formatpruefung veraendert: gross.gz"},
        {"grown before",
         [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; },
         {},
         "Quelle vor Formatpruefung veraendert: gross.gz"},
        {"removed before",
         [](const fs::path& p) { fs::remove(p); },
         {},
         "Quelle vor Formatpruefung veraendert: gross.gz"},
        {"grown while read",
         {},
         [](const fs::path& p) { std::ofstream(p, std::ios::app) << "x"; },
         "Quelle waehrend Formatpruefung veraendert: gross.gz"},
        {"time changed while read",
         {},
         [](const fs::path& p) { setFileTimeSeconds(p, 1500000000); },
         "Quelle waehrend Formatpruefung veraendert: gross.gz"},
        {"shrunk while read",
         {},
         [](const fs::path& p) { fs::resize_file(p, kMiB + 5); },
         "Formatquelle nicht vollstaendig lesbar: gross.gz"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        selection.reset();
        // 2 MiB and 100 bytes, large enough for the read to report pieces before it ends.
        const ScanEntry e = write("gross.gz", gzipPaddedTo(2 * kMiB + 100));
        // Sets a known time and rescans, so the entry records it and each row's change to another
        // time stands out.
        setFileTimeSeconds(e.path, 1600000000);
        const ScanEntry scanned = entryOf("gross.gz");
        detail::setBeforeSourceOpenForTesting(row.beforeOpen);
        // Ensures the change runs once, at the first stage-1 report after the read begins, not at
        // every piece.
        bool changed = false;
        onReport = [&] {
            if (row.onFirstPieceReport && !changed && progress.stage == 1) {
                changed = true;
                row.onFirstPieceReport(scanned.path);
            }
        };
        // The message is matched exactly: a change before the open, a change during the read, and
        // a file shrunk below the size read each give a different text.
        EXPECT_EQ(test::messageOf([&] { select(scanned); }), row.message);
        detail::setBeforeSourceOpenForTesting({});
        onReport = {};
    }
}

// The read of a large file sees the cancel flag before every piece: a cancel
// raised from the report of the first piece stops it there.
TEST_F(StageStep, ACancelDuringTheFormatReadStopsIt) {
    std::atomic<bool> cancel{false};
    const ScanEntry e = write("gross.gz", gzipPaddedTo(3 * kMiB));
    // Only this step holds the cancel flag, so the flag is seen through it.
    StageSelection cancellable(StageSelectionContext{options, result, progress, report, stageTick, cancelTick,
                                                     &cancel, root / "scratch"});
    int structureReports = 0;  // the stage's own report, then one per piece read
    onReport = [&] {
        // The first structures report is the stage's own, the second comes from the first piece
        // read; the cancel is raised on that second report.
        if (progress.stage == static_cast<std::int32_t>(ProgressStage::structures) && ++structureReports == 2)
            cancel = true;
    };
    EXPECT_THROW(cancellable.select(e), Cancelled);
    EXPECT_EQ(structureReports, 2);
    // The cancelled read leaves no format run and nothing in the cache.
    EXPECT_EQ(formatRuns(), 0u);
    EXPECT_TRUE(cancellable.cache().empty());
}

// A FIFO put in the file's place after the scan is never waited on: for a
// name the format list holds, the check refuses it at once; for another the
// gate sees no bytes and passes the file on as kind 1, whose own open
// refuses it.
TEST_F(StageStep, AFifoInTheFilesPlaceIsRefusedAtOnce) {
    const struct Row {
        const char* name;
        std::string message;
    } rows[] = {{"bild.png", "Quelle vor Formatpruefung veraendert: bild.png"}, {"daten.bin", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScanEntry e = write(row.name, headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 100));
        // The hook swaps the file for a FIFO just before the step opens it, and only for this
        // entry's path.
        detail::setBeforeSourceOpenForTesting([&](const fs::path& p) {
            if (p != e.path) return;
            fs::remove(p);
            test::makeFifo(p);
        });
        StageOutcome out;
        const test::BoundedOutcome outcome =
            test::runBounded([&] { out = select(e); }, [&] { test::releaseFifoReader(e.path); });
        EXPECT_TRUE(outcome.finishedInTime);
        EXPECT_EQ(outcome.message, row.message);
        if (row.message.empty()) {
            // For a name outside the format list the gate gets no bytes from the FIFO, so the PNG
            // magic is never seen and the entry passes on as a plain file.
            EXPECT_EQ(out.kind, EntryKind::file);
            EXPECT_EQ(out.source, StageDataSource::file);
            // The driver's own open refuses it, also without waiting.
            const test::BoundedOutcome open =
                test::runBounded([&] { SourceFile file(e, "Quelldatei nicht lesbar: "); },
                                 [&] { test::releaseFifoReader(e.path); });
            EXPECT_TRUE(open.finishedInTime);
            EXPECT_EQ(open.message, "Quelldatei wurde nach der Analyse veraendert: daten.bin");
        }
        detail::setBeforeSourceOpenForTesting({});
        // The FIFO is removed so the next row's write creates a regular file instead of opening
        // the FIFO.
        fs::remove(e.path);
    }
}

// A file that is there but cannot be opened is named unreadable by the stage
// that first opens it, not changed: a format name by the format stage, any
// other by the driver's own open.
TEST_F(StageStep, AnUnreadableSourceIsNamedUnreadable) {
    const struct Row {
        const char* name;
        std::string message;
    } rows[] = {{"a.png", "Formatquelle nicht vollstaendig lesbar: a.png"}, {"b.bin", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ScanEntry e = write(row.name, headed({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, 100));
        // Every source open now fails with EACCES, although the file exists.
        detail::setSourceOpenErrorForTesting(EACCES);
        StageOutcome out;
        EXPECT_EQ(test::messageOf([&] { out = select(e); }), row.message);
        if (row.message.empty()) {
            // b.bin carries PNG magic but the gate can't read it, so it passes as a plain file and
            // only the driver's open reports it.
            EXPECT_EQ(out.kind, EntryKind::file);
            EXPECT_EQ(test::messageOf([&] { SourceFile file(e, "Quelldatei nicht lesbar: "); }),
                      "Quelldatei nicht lesbar: b.bin");
        }
        // Setting 0 turns the injected open error off again.
        detail::setSourceOpenErrorForTesting(0);
    }
}

// ---- the work-file stages ------------------------------------------------------

// The real stages refuse what only looks like their files at the first bytes:
// each file stays kind 1 and no stage output is left behind.
TEST_F(StageStep, FilesTheWorkFileStagesRefuseStayPlainFiles) {
    for (std::size_t i = 0; i < kWorkFileStageCount; ++i)
        detail::setWorkFileStageAnalysisForTesting(static_cast<WorkFileStageId>(i), {});
    for (const WorkFileStage& stage : workFileStages()) EXPECT_TRUE(stage.analyse) << stage.workFileName;
    const std::string wave = "RIFF\x24\x00\x00\x00WAVEfmt ";
    const std::string model = "GGUF\x03\x00\x00\x00";
    const std::string movie("\x00\x00\x00\x18"
                            "ftypmp42",
                            12);
    const struct {
        const char* name;
        std::string head;
    } files[] = {{"datei.wav", wave}, {"modell.gguf", model}, {"film.mp4", movie}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        Bytes bytes(f.head.begin(), f.head.end());
        // Padding with bytes of 1 to 4096 keeps each file above every stage's minimum size while
        // only its head looks like the format.
        bytes.resize(4096, 1);
        const StageOutcome out = select(write(f.name, bytes));
        EXPECT_EQ(out.kind, EntryKind::file);
        EXPECT_EQ(out.source, StageDataSource::file);
        // A refusing stage leaves no work file attached to the outcome.
        EXPECT_FALSE(out.workFile);
    }
    EXPECT_EQ(result.structuredFiles, 0u);
}

// A fake stage: takes every file, writes `output` bytes and claims `saving`
// and the digest of the file (or another one).
struct FakeStage {
    EntryKind kind = EntryKind::specialText;
    std::uint64_t output = 10;
    std::uint64_t saving = 1000;
    bool wrongDigest = false;
    std::function<void(const ScanEntry&)> duringPrepare;
    int analysed = 0;
    int prepared = 0;
    std::uint64_t counted = 0;

    // The returned analysis captures this, so the FakeStage must outlive every select that can
    // reach it; the tests neutralise the stage or finish before it goes out of scope.
    WorkFileStageAnalysis analysis() {
        return [this](const ScanEntry& e, const Options&, const StageTicks& ticks) {
            analysed += 1;
            WorkFileStagePlan plan;
            plan.kind = kind;
            plan.prepare = [this, e, &ticks](detail::ScratchFile& out) {
                prepared += 1;
                // The step hands prepare an empty work file each time.
                EXPECT_EQ(out.size(), 0u);
                // The stage tick is a report, which puts the structures stage at the front of the
                // recorded stages.
                ticks.stage();
                const Bytes source = test::readFile(e.path);
                // Copies up to output bytes of the source and pads with zeros up to output, so the
                // work file is exactly output bytes long.
                out.write(0, source.data(), std::min<std::uint64_t>(output, source.size()));
                if (output > source.size()) out.appendZeros(output - source.size());
                if (duringPrepare) duringPrepare(e);
                WorkFileStagePreparation p;
                p.sourceDigest = sha256(source.data(), source.size());
                // Flipping the first byte gives a digest that no longer matches the file, which
                // the step's comparison must catch.
                if (wrongDigest) p.sourceDigest[0] ^= 1;
                p.saving = saving;
                return p;
            };
            // Receives the saving the step computes, not the one the stage claimed.
            plan.count = [this](Result&, std::uint64_t saved) { counted += saved; };
            return plan;
        };
    }
};

TEST_F(StageStep, KeepRuleOfTheWorkFileStages) {
    const struct Row {
        const char* label;
        WorkFileStageId id;
        std::uint64_t size;
        std::uint64_t output;
        std::uint64_t saving;
        bool trialCompare;
        std::uint64_t trialMargin;  // source trial - output trial
        // Special and video outputs need a saving above 64, tensor outputs one above 0; with
        // trials the output's trial plus 72 must be below the source's.
        bool kept;
    } rows[] = {
        {"special saving 64", WorkFileStageId::special, 1000, 10, 64, false, 0, false},
        {"special saving 65", WorkFileStageId::special, 1000, 10, 65, false, 0, true},
        {"video saving 64", WorkFileStageId::video, 1000, 10, 64, false, 0, false},
        {"video saving 65", WorkFileStageId::video, 1000, 10, 65, false, 0, true},
        {"tensor saving 0", WorkFileStageId::tensor, 1000, 10, 0, false, 0, false},
        {"tensor saving 1", WorkFileStageId::tensor, 1000, 10, 1, false, 0, true},
        {"trial plus 72 equal", WorkFileStageId::special, 1000, 10, 990, true, 72, false},
        {"trial plus 72 below", WorkFileStageId::special, 1000, 10, 990, true, 73, true},
        // Above the limit the samples must differ by 72 and a hundredth more.
        {"sampled trial plus 1072 equal", WorkFileStageId::video, kTrialLimitBytes + 1, 10, 990, true, 1072,
         false},
        {"sampled trial plus 1072 below", WorkFileStageId::video, kTrialLimitBytes + 1, 10, 990, true, 1073,
         true},
        {"above the trial limit, no trial comparison", WorkFileStageId::video, kTrialLimitBytes + 1, 10, 990,
         false, 0, true},
        {"output not shorter than the file", WorkFileStageId::tensor, 1000, 1000, 500, false, 0, false},
    };
    const char* workFiles[] = {"special-current.raw", "video-current.raw", "llm-current.raw"};
    const EntryKind kinds[] = {EntryKind::specialPcm, EntryKind::video, EntryKind::tensorModel};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto index = static_cast<std::size_t>(row.id);
        FakeStage fake;
        fake.kind = kinds[index];
        fake.output = row.output;
        fake.saving = row.saving;
        detail::setWorkFileStageAnalysisForTesting(row.id, fake.analysis());
        options.trialCompare = row.trialCompare;
        // The source's bytes (or sample) are longer than any output here.
        const TrialSeam seam([&](const std::vector<std::uint8_t>& b, const Options&, const advanced::Tick&) {
            // Anything longer than the output is the source or its sample and trials at 100000;
            // the output trials that much less the row's margin.
            return b.size() > row.output ? std::uint64_t{100000} : 100000 - row.trialMargin;
        });
        selection.reset();
        result = {};
        stages.clear();
        const std::uint64_t trials = trialSizes();
        // Not a format file: a dropped output leaves kind 1 from the file.
        const Bytes source = test::randomBytes(static_cast<std::size_t>(row.size), 5);
        StageOutcome out = select(write("datei.dat", source));
        EXPECT_EQ(fake.prepared, 1);
        EXPECT_EQ(trialSizes() - trials, row.trialCompare ? 2u : 0u);
        // The work file is written whether or not the output is kept.
        EXPECT_TRUE(fs::exists(root / "scratch" / workFiles[index]));
        EXPECT_EQ(stages.front(), static_cast<std::int32_t>(ProgressStage::structures));
        EXPECT_EQ(stages.back(), static_cast<std::int32_t>(ProgressStage::deduplicate));
        if (row.kept) {
            EXPECT_EQ(out.kind, kinds[index]);
            EXPECT_EQ(out.source, StageDataSource::workFile);
            ASSERT_TRUE(out.workFile);
            EXPECT_EQ(out.workFile->path(), root / "scratch" / workFiles[index]);
            EXPECT_EQ(out.dataLength, row.output);
            EXPECT_EQ(out.workFile->size(), row.output);
            EXPECT_EQ(out.digest, sha256(source.data(), source.size()));
            EXPECT_EQ(result.structuredFiles, 1u);
            // The saving counted is size minus output, e.g. 1000 − 10 = 990, even where the stage
            // claimed only 65.
            EXPECT_EQ(result.structuredSavings, row.size - row.output);
            EXPECT_EQ(fake.counted, row.size - row.output);
        } else {
            EXPECT_EQ(out.kind, EntryKind::file);
            EXPECT_EQ(out.source, StageDataSource::file);
            EXPECT_FALSE(out.workFile);
            EXPECT_EQ(out.dataLength, row.size);
            EXPECT_EQ(result.structuredFiles, 0u);
            EXPECT_EQ(fake.counted, 0u);
        }
        // Neutralised before fake leaves scope, so the next row's select cannot call into it.
        neutralise(row.id);
    }
}

// The real video stage at the keep rule's boundary: an AVI of two equal audio
// chunks of random bytes saves what the copy of the second one spares, so the
// chunk length sets the stage's own saving (a chunk of another stream between
// them, a byte long, makes it even).
TEST_F(StageStep, AVideoSavingOf64IsDroppedAnd65Kept) {
    using namespace test::video;
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::video, {});
    // Only the real video stage is left on, and with trials off only its own saving decides.
    options.textStage = options.pcmStage = options.rasterStage = false;
    options.tensorStage = false;
    options.formatStage = false;
    options.trialCompare = false;
    const struct Row {
        std::size_t audioBytes;
        bool between;
        std::uint64_t saving;
    } rows[] = {{152, true, 64}, {138, false, 65}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.saving);
        const Bytes audio = test::randomBytes(row.audioBytes, 3);
        Bytes movi = chunk("01wb", audio);
        // A one-byte chunk of another stream between the two equal audio chunks is what makes the
        // 152-byte row's saving even.
        if (row.between) movi = concat({movi, chunk("02wb", {7})});
        movi = concat({movi, chunk("01wb", audio)});
        const Bytes bytes =
            list("RIFF", "AVI ",
                 concat({list("LIST", "hdrl", chunk("avih", Bytes(56, 0))), list("LIST", "movi", movi)}));
        // What the stage itself reports for the file.
        const ScanEntry probe = write("probe.avi", bytes);
        // The stage's analyse and prepare are run directly on a probe copy, to confirm the saving
        // before the step sees the file.
        const video::VideoPlan plan = video::analyze(probe.path, probe.size, {});
        ASSERT_EQ(plan.container, video::kContainerAvi);
        const auto work = detail::remakeScratchFile(root / "probe.raw");
        ASSERT_EQ(video::prepare(probe.path, plan, *work, false, {}).savedBytes, row.saving);

        selection.reset();
        result = {};
        const StageOutcome out = select(write("film.avi", bytes));
        const bool kept = row.saving > 64;
        EXPECT_EQ(out.kind, kept ? EntryKind::video : EntryKind::file);
        EXPECT_EQ(out.source, kept ? StageDataSource::workFile : StageDataSource::file);
        // A kept output is the file's length less the saving.
        EXPECT_EQ(out.dataLength, kept ? bytes.size() - row.saving : bytes.size());
        EXPECT_EQ(result.videoFiles, kept ? 1u : 0u);
        EXPECT_EQ(result.videoSavings, kept ? row.saving : 0u);
    }
}

// A to D in order; the first kept output ends the step.
TEST_F(StageStep, StagesAreTriedInOrderAndTheFirstKeptOutputEndsTheStep) {
    FakeStage special, video, tensor;
    special.kind = EntryKind::specialText;
    video.kind = EntryKind::video;
    tensor.kind = EntryKind::tensorModel;
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, special.analysis());
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::video, video.analysis());
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::tensor, tensor.analysis());
    const ScanEntry e = write("a.gz", fixture("text_stored.gz"));
    // Special takes the stored gzip first, so none of the later stages and not even the format
    // stage is reached.
    EXPECT_EQ(select(e).kind, EntryKind::specialText);
    EXPECT_EQ(video.analysed + tensor.analysed + static_cast<int>(formatRuns()), 0);

    // A saving of 0 drops each output in turn, handing the same entry on to the next stage and
    // finally to the format stage.
    special.saving = 0;
    EXPECT_EQ(select(e).kind, EntryKind::video);
    EXPECT_EQ(tensor.analysed, 0);
    video.saving = 0;
    EXPECT_EQ(select(e).kind, EntryKind::tensorModel);
    tensor.saving = 0;
    EXPECT_EQ(select(e).kind, EntryKind::formatFile);
    // Special is prepared on all four selects, and the format stage runs only on the last.
    EXPECT_EQ(special.prepared, 4);
    EXPECT_EQ(formatRuns(), 1u);
}

TEST_F(StageStep, SizeAndOptionGatesOfTheWorkFileStages) {
    FakeStage special, video, tensor;
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, special.analysis());
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::video, video.analysis());
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::tensor, tensor.analysis());
    // Every output is dropped, so each stage that is offered the file is asked.
    special.saving = video.saving = tensor.saving = 0;  // every output dropped
    const auto offered = [&](std::size_t size) {
        special.analysed = video.analysed = tensor.analysed = 0;
        selection.reset();
        select(write("f.bin", Bytes(size, 'a')));
        return std::vector<int>{special.analysed, video.analysed, tensor.analysed};
    };
    // Below 8 bytes no stage is offered; from 8 only special; from 16 all three.
    EXPECT_EQ(offered(7), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(offered(8), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(offered(15), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(offered(16), (std::vector<int>{1, 1, 1}));
    options.textStage = options.pcmStage = false;
    EXPECT_EQ(offered(16), (std::vector<int>{1, 1, 1}));  // the raster stage alone still offers A
    options.rasterStage = false;
    options.videoStage = false;
    // With text, PCM, raster and video off, only the tensor stage is still offered.
    EXPECT_EQ(offered(16), (std::vector<int>{0, 0, 1}));
    options.tensorStage = false;
    EXPECT_EQ(offered(16), (std::vector<int>{0, 0, 0}));
}

TEST_F(StageStep, SourceChecksAroundTheWorkFileStages) {
    const WorkFileStageId ids[] = {WorkFileStageId::special, WorkFileStageId::video, WorkFileStageId::tensor};
    const char* words[] = {"Spezial", "Video", "Tensor"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string word = words[i];
        const struct Row {
            const char* label;
            bool changeBefore;
            bool changeDuring;
            bool wrongDigest;
            std::string message;
        } rows[] = {
            {"before", true, false, false, "Quelle vor " + word + "pruefung veraendert: d/x.dat"},
            {"during", false, true, false, "Quelle waehrend " + word + "pruefung veraendert: d/x.dat"},
            {"compared", false, false, true, "Quelle waehrend " + word + "vergleich veraendert: d/x.dat"},
        };
        // Only the stage under test is offered, so no earlier stage checks the source first.
        options.textStage = options.pcmStage = options.rasterStage = i == 0;
        options.videoStage = i == 1;
        options.tensorStage = i == 2;
        for (const Row& row : rows) {
            SCOPED_TRACE(word + " " + row.label);
            FakeStage fake;
            fake.wrongDigest = row.wrongDigest;
            if (row.changeDuring)
                fake.duringPrepare = [](const ScanEntry& e) { setFileTimeSeconds(e.path, 1500000000); };
            detail::setWorkFileStageAnalysisForTesting(ids[i], fake.analysis());
            fs::create_directories(root / "d");
            ScanEntry e = write("d/x.dat", Bytes(1000, 'z'));
            // An entry ten seconds older than the file on disk looks like a change made before the
            // stage.
            if (row.changeBefore) e.mtime -= 10;
            selection.reset();
            EXPECT_EQ(test::messageOf([&] { select(e); }), row.message);
            neutralise(ids[i]);
        }
    }
    // Defaults turn every stage and the trial comparison back on; autoResources is switched off
    // again as in the fixture.
    options = Options{};
    options.autoResources = false;
    // A FIFO in the file's place for the comparison's read is refused at once.
    FakeStage fake;
    detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::video, fake.analysis());
    const ScanEntry e = write("v.dat", Bytes(1000, 'v'));
    // Every source open now meets a FIFO; the expected text shows the comparison's read is the one
    // that meets it, after the stage has prepared from the regular file.
    detail::setBeforeSourceOpenForTesting([&](const fs::path& p) {
        fs::remove(p);
        test::makeFifo(p);
    });
    selection.reset();
    const test::BoundedOutcome outcome =
        test::runBounded([&] { select(e); }, [&] { test::releaseFifoReader(e.path); });
    EXPECT_TRUE(outcome.finishedInTime);
    EXPECT_EQ(outcome.message, "Quelle waehrend Videovergleich veraendert: v.dat");
}

// The keep comparison reads the file again: one that grew meanwhile fails
// there, with the comparison's own text, though the bytes the stage read are
// all still there.
TEST_F(StageStep, AFileThatGrowsDuringTheKeepComparisonFailsIt) {
    const WorkFileStageId ids[] = {WorkFileStageId::special, WorkFileStageId::video, WorkFileStageId::tensor};
    const char* words[] = {"Spezial", "Video", "Tensor"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(words[i]);
        options.textStage = options.pcmStage = options.rasterStage = i == 0;
        options.videoStage = i == 1;
        options.tensorStage = i == 2;
        options.trialCompare = true;
        FakeStage fake;
        detail::setWorkFileStageAnalysisForTesting(ids[i], fake.analysis());
        const ScanEntry e = write("x.dat", Bytes(1000, 'z'));
        // Each source open appends a byte; the stage prepares once, and the comparison's fresh
        // read then finds the file longer.
        detail::setBeforeSourceOpenForTesting(
            [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << 'z'; });
        selection.reset();
        EXPECT_EQ(test::messageOf([&] { select(e); }),
                  "Quelle waehrend " + std::string(words[i]) + "vergleich veraendert: x.dat");
        EXPECT_EQ(fake.prepared, 1);
        detail::setBeforeSourceOpenForTesting({});
        neutralise(ids[i]);
    }
}

TEST_F(StageStep, StageFailuresPassUnchanged) {
    detail::setWorkFileStageAnalysisForTesting(
        WorkFileStageId::tensor,
        [](const ScanEntry&, const Options&, const StageTicks&) -> WorkFileStagePlan {
            // Whatever the analysis throws reaches the caller with its text unchanged.
            throw std::runtime_error("LLM-Quelldatei nicht lesbar");
        });
    EXPECT_EQ(test::messageOf([&] { select(write("m.gguf", Bytes(100, 1))); }),
              "LLM-Quelldatei nicht lesbar");
    std::atomic<bool> cancel{true};
    const advanced::Tick cancelling = [&] { throwIfCancelled(&cancel); };
    StageSelection cancelled(StageSelectionContext{options, result, progress, report, cancelling, cancelling,
                                                   &cancel, root / "scratch"});
    // Neutralising the throwing tensor stage keeps its error from being reached, so the only
    // failure left is the throwing tick.
    neutralise(WorkFileStageId::tensor);
    // With the flag already raised and both ticks throwing, the select stops with Cancelled.
    EXPECT_THROW(cancelled.select(write("a.gz", fixture("text_stored.gz"))), Cancelled);
}

}  // namespace
}  // namespace oxa
