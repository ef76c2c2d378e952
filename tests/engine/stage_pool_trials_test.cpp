// The stage step's trials on the operation's pool: format trials large
// enough for their searches to spread over trial workers end on a pool of
// two, trialled whole or sampled per group (only the trial that runs ahead
// of a stage may queue its search's trials), and the trial ahead is stopped
// as soon as its stage declines.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "base/sha256.h"
#include "codecs/search/leaf_search.h"
#include "engine/stage_selection.h"
#include "media/format/deflate_test_streams.h"
#include "media/format/format_file.h"
#include "support/bounded_call.h"
#include "support/pool_context.h"
#include "support/stage_step.h"
#include "support/test_files.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempFolder;

// One entry through a step of its own whose ticks check cancel and whose
// reports hand the progress record to onReport.
StageOutcome selectWith(const Options& options, Result& result, const fs::path& scratch, const ScanEntry& entry,
                        const std::atomic<bool>& cancel, const std::function<void(const Progress&)>& onReport) {
    result = {};
    Progress progress;
    const std::function<void()> report = [&] { onReport(progress); };
    const advanced::Tick tick = [&cancel] { throwIfCancelled(&cancel); };
    StageSelection step({options, result, progress, report, tick, tick, &cancel, scratch});
    return step.select(entry);
}

// A PDF of stored zlib streams of text, each of textBytes, with random bytes
// behind them.
constexpr std::size_t kTailBytes = 20000;

Bytes pdfOfStoredStreams(int streams, std::size_t textBytes) {
    Bytes pdf;
    // Reserved: g++ 12 misreads the growth of an empty vector as an overflow.
    pdf.reserve(static_cast<std::size_t>(streams) * (textBytes + 1024) + kTailBytes);
    const auto text = [&](const std::string& s) { pdf.insert(pdf.end(), s.begin(), s.end()); };
    text("%PDF-1.4\n");
    for (int i = 0; i < streams; ++i) {
        text(std::to_string(i + 1) + " 0 obj\n<< /Length 0 >>\nstream\n");
        const Bytes stream = format::test::zlibCompress(
            format::test::sampleText(textBytes, 11 + static_cast<std::uint32_t>(i)), 0, Z_DEFAULT_STRATEGY, 15);
        pdf.insert(pdf.end(), stream.begin(), stream.end());
        text("\nendstream\nendobj\n");
    }
    const Bytes tail = test::randomBytes(kTailBytes, 5);
    pdf.insert(pdf.end(), tail.begin(), tail.end());
    return pdf;
}

// Three streams, each at least the size from which a search spreads its
// trials over trial workers.
constexpr int kLargeStreams = 3;
constexpr std::size_t kLargeStreamTextBytes = advanced::kParallelTrialMinBytes + 20000;

class StagePoolTrials : public ::testing::Test {
  protected:
    StagePoolTrials() {
        fs::create_directory(root / "scratch");
        options.autoResources = false;
        options.workers = 2;
    }
    ~StagePoolTrials() override {
        detail::setTrialSizeForTesting({});
        detail::setTrialLimitForTesting(0);
        detail::setWorkFileStageAnalysisForTesting(WorkFileStageId::special, {});
    }

    TempFolder root{"stage-pool-trials"};
    Options options;
    Result result;
};

// Above the lowered limit the format stage trials each stream's bytes and its
// recipe at once, all but the first on a pool of two, so that two streams'
// trials, each large enough for its search to spread, run on the workers.
// Were every trial to queue its search's trials, both workers would wait for
// queued trials that no worker is left to run. The step must end, and decide
// as it does without a pool.
TEST_F(StagePoolTrials, FormatTrialsOfTheQueueingSizeEndOnAPoolOfTwo) {
    const Bytes pdf = pdfOfStoredStreams(kLargeStreams, kLargeStreamTextBytes);
    const format::FormatScan scan = format::scanFormatRanges(
        pdf, "gross.pdf", [] {}, false);
    ASSERT_EQ(scan.ranges.size(), static_cast<std::size_t>(kLargeStreams));
    std::uint64_t total = 0;
    for (const format::FormatRange& range : scan.ranges) {
        EXPECT_GE(range.length, advanced::kParallelTrialMinBytes);
        total += range.length;
    }
    // The file above the limit, the streams not: each stream is a group of
    // its own, trialled whole.
    detail::setTrialLimitForTesting(total);
    ASSERT_GT(pdf.size(), total);
    ASSERT_EQ(formatTrialGroups(scan.ranges).size(), static_cast<std::size_t>(kLargeStreams));
    const ScanEntry entry = test::writeScanEntry(root.path(), "gross.pdf", pdf);
    const auto ignore = [](const Progress&) {};

    std::atomic<bool> cancel{false};
    options.parallel = false;
    const StageOutcome alone = selectWith(options, result, root / "scratch", entry, cancel, ignore);
    const std::uint64_t aloneStreams = result.formatStreams;

    const auto pool = parallel::makePool(2);
    options.parallel = true;
    StageOutcome beside;
    const test::BoundedOutcome run = test::runBounded(
        [&] {
            const test::PoolContext context(pool, false, true);
            beside = selectWith(options, result, root / "scratch", entry, cancel, ignore);
        },
        [&] { cancel = true; }, test::kWaitLimit);
    ASSERT_TRUE(run.finishedInTime);
    EXPECT_EQ(run.message, "");
    pool->shutdown();
    EXPECT_EQ(beside.kind, alone.kind);
    EXPECT_EQ(beside.dataLength, alone.dataLength);
    EXPECT_EQ(result.formatStreams, aloneStreams);
    EXPECT_TRUE(beside.bytes == alone.bytes);
}

// Many streams above the lowered limit: the samples of all format groups,
// each large enough for its search to spread, are trialled at once, all but
// the first on a pool of two, so both workers run such a trial together. Were
// each of them to queue its search's trials, both would wait for queued
// trials that no worker is left to run, and the step would never end.
TEST_F(StagePoolTrials, SampledFormatGroupsOfTheQueueingSizeEndOnAPoolOfTwo) {
    constexpr int kStreams = 300;
    constexpr std::size_t kStreamTextBytes = 40000;
    constexpr std::uint64_t kLimit = 8u << 20;
    const Bytes pdf = pdfOfStoredStreams(kStreams, kStreamTextBytes);
    const format::FormatScan scan = format::scanFormatRanges(
        pdf, "viele.pdf", [] {}, false);
    ASSERT_EQ(scan.ranges.size(), static_cast<std::size_t>(kStreams));
    std::uint64_t total = 0;
    for (const format::FormatRange& range : scan.ranges) total += range.length;
    ASSERT_GT(total, kLimit);
    // Each group's share of the limit, as the step samples it: about 512 KiB,
    // above the size from which a search spreads its trials.
    const std::vector<std::vector<std::size_t>> groups = formatTrialGroups(scan.ranges);
    ASSERT_EQ(groups.size(), kFormatTrialGroups);
    for (const std::vector<std::size_t>& group : groups) {
        std::uint64_t groupBytes = 0;
        for (const std::size_t index : group) groupBytes += scan.ranges[index].length;
        EXPECT_GE(kLimit * groupBytes / total, advanced::kParallelTrialMinBytes);
    }
    detail::setTrialLimitForTesting(kLimit);
    const ScanEntry entry = test::writeScanEntry(root.path(), "viele.pdf", pdf);

    const auto pool = parallel::makePool(2);
    options.parallel = true;
    std::atomic<bool> cancel{false};
    StageOutcome outcome;
    const test::BoundedOutcome run = test::runBounded(
        [&] {
            const test::PoolContext context(pool, false, true);
            outcome = selectWith(options, result, root / "scratch", entry, cancel, [](const Progress&) {});
        },
        [&] { cancel = true; }, test::kWaitLimit);
    ASSERT_TRUE(run.finishedInTime);
    EXPECT_EQ(run.message, "");
    pool->shutdown();
}

// Whether the thread with this id is asleep (waiting, not running or ready
// to run), as the kernel shows it.
bool threadAsleep(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char line[512] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    // The state follows the command name, which ends at the last ')'.
    const char* end = std::strrchr(line, ')');
    return n != 0 && end != nullptr && end[1] == ' ' && end[2] == 'S';
}

enum class TrialEnd { notStarted, stopped, ranOut, waitRanOut };

std::ostream& operator<<(std::ostream& out, TrialEnd end) {
    static const char* const names[] = {"not started", "stopped", "ran out of its budget", "a wait ran out"};
    return out << names[static_cast<int>(end)];
}

// A stand-in for the trial that runs ahead of the stage. Once the stage has
// declined, it ticks only while the step's thread sleeps, which it does when
// it waits for the trial to end: having stopped the trial first, the next
// tick throws; without the stop the trial ticks its whole budget. So the
// count does not depend on how fast either thread runs.
struct AheadTrialProbe {
    static constexpr int kBudgetTicks = 2000;
    // The tick that throws, and one for each time the step's thread happened
    // to sleep on its way from the decline to the stop.
    static constexpr int kFewTicks = 3;

    pid_t stepThread = ::gettid();
    std::atomic<bool> prepared{false};  // the stage's prepare has returned
    std::atomic<bool> declined{false};  // the step reported its return to deduplication
    std::atomic<int> ticksAfterPrepare{0};
    std::atomic<TrialEnd> end{TrialEnd::notStarted};

    detail::TrialSizeFunction trial() {
        return [this](const Bytes& bytes, const Options&, const advanced::Tick& tick) -> std::uint64_t {
            if (!test::waitUntil([&] { return declined.load(); })) {
                end = TrialEnd::waitRanOut;
                return bytes.size();
            }
            try {
                for (int i = 0; i < kBudgetTicks; ++i) {
                    if (!test::waitUntil([&] { return threadAsleep(stepThread); })) {
                        end = TrialEnd::waitRanOut;
                        return bytes.size();
                    }
                    ++ticksAfterPrepare;
                    tick();
                }
            } catch (const Cancelled&) {
                end = TrialEnd::stopped;
                throw;
            }
            end = TrialEnd::ranOut;
            return bytes.size();
        };
    }

    void onReport(const Progress& progress) {
        if (prepared && progress.stage == static_cast<std::int32_t>(ProgressStage::deduplicate)) declined = true;
    }
};

// A special stage that declines its file: its saving is only the stage's
// threshold, or its work file is as long as the file.
TEST_F(StagePoolTrials, TheTrialAheadIsStoppedWhenTheStageDeclines) {
    const std::uint64_t threshold = workFileStages()[0].savingAbove;
    const struct Row {
        const char* label;
        std::uint64_t saving;
        bool workFileAsLongAsTheFile;
    } rows[] = {
        {"saving at the threshold", threshold, false},
        {"work file not shorter", threshold + 1000, true},
    };
    const Bytes source = test::randomBytes(20000, 7);
    // The stand-in trial is for the trial ahead only.
    options.formatStage = false;
    const auto pool = parallel::makePool(2);
    const test::PoolContext context(pool, false, true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        AheadTrialProbe probe;
        detail::setTrialSizeForTesting(probe.trial());
        detail::setWorkFileStageAnalysisForTesting(
            WorkFileStageId::special, [&](const ScanEntry&, const Options&, const StageTicks&) {
                WorkFileStagePlan plan;
                plan.kind = EntryKind::specialPcm;
                plan.prepare = [&](detail::ScratchFile& out) {
                    out.write(0, source.data(), row.workFileAsLongAsTheFile ? source.size() : source.size() / 2);
                    probe.prepared = true;
                    return WorkFileStagePreparation{sha256(source.data(), source.size()), row.saving};
                };
                return plan;
            });
        const ScanEntry entry = test::writeScanEntry(root.path(), "ton.pcm", source);
        std::atomic<bool> cancel{false};
        const StageOutcome out = selectWith(options, result, root / "scratch", entry, cancel,
                                            [&](const Progress& p) { probe.onReport(p); });
        EXPECT_EQ(out.kind, EntryKind::file);
        EXPECT_EQ(probe.end.load(), TrialEnd::stopped);
        EXPECT_GE(probe.ticksAfterPrepare.load(), 1);
        EXPECT_LE(probe.ticksAfterPrepare.load(), AheadTrialProbe::kFewTicks);
    }
    pool->shutdown();
}

}  // namespace
}  // namespace oxa
