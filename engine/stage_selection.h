// The per-file step of the deduplicated driver that offers a file to the
// structured stages before it is chunked: the special stages, the video
// stage and the tensor stage (A to C, each writing the whole file into a work
// file), then the format stage (D, which works on the file read into memory
// and keeps a cache of its results for identical files). The first stage
// whose output is kept decides the entry kind; a file no stage improves is
// stored as its own bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/records.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "codecs/tick.h"
#include "engine/entry_kind.h"
#include "engine/source_scan.h"
#include "engine/trial_samples.h"
#include "media/format/format_file.h"

namespace oxa {

// Files up to this size are compared by trial packing before a stage output
// is kept (the larger limit with Options::intensive).
inline constexpr std::uint64_t kTrialLimitBytes = 4194304;
inline constexpr std::uint64_t kIntensiveTrialLimitBytes = 16777216;
// A stage output must stay this far below the source's trial size.
inline constexpr std::uint64_t kTrialMarginBytes = 72;
// Above the trial limit the comparison runs on samples of at most the limit's
// bytes a side; a sampled output must also win by this share of the
// source's trial size (1 / divisor), which covers what samples miss.
inline constexpr std::uint64_t kSampledTrialMarginDivisor = 100;
// Above the trial limit the format stage's recoded ranges are compared in at
// most this many groups of neighbouring ranges of one kind (a group for each
// kind more where kinds change), each group kept or dropped as a whole. A
// sampled group's recipes must win by a thousandth of the ranges' trial size:
// DEFLATE and JPEG bytes pack to about their own size, so windows of them
// miss little of what the whole would show, and a recipe often gains less
// than a hundredth.
inline constexpr std::size_t kFormatTrialGroups = 16;
inline constexpr std::uint64_t kSampledRangeMarginDivisor = 1000;
// The format stage takes files of these sizes only.
inline constexpr std::uint64_t kFormatStageMinBytes = 64;
inline constexpr std::uint64_t kFormatStageMaxBytes = 536870912;
// The format stage reads a file in pieces of at most this size.
inline constexpr std::size_t kFormatReadPieceBytes = 1048576;
// First bytes the format stage's magic gate looks at.
inline constexpr std::size_t kFormatGateBytes = 12;
// The format result cache holds at most this many elements.
inline constexpr std::size_t kFormatCacheElements = 256;

inline constexpr char kBeforeFormatMessage[] = "Quelle vor Formatpruefung veraendert: ";
inline constexpr char kFormatReadMessage[] = "Formatquelle nicht vollstaendig lesbar: ";
inline constexpr char kWhileFormatMessage[] = "Quelle waehrend Formatpruefung veraendert: ";

// The size up to which a stage's output is compared whole with its source;
// above it the comparison runs on samples of this many bytes a side.
std::uint64_t trialLimit(const Options& options);

// The groups in which the format stage compares the recoded ranges of a file
// above the trial limit (indices into ranges): neighbouring ranges of one
// kind, in file order, at most kFormatTrialGroups of about equal bytes, a
// group more at each change of kind.
std::vector<std::vector<std::size_t>> formatTrialGroups(const std::vector<format::FormatRange>& ranges);

// Where the chunking takes a file's bytes from.
enum class StageDataSource {
    file,      // the file itself, read and hashed by the driver
    memory,    // StageOutcome::bytes (after the format stage's read)
    workFile,  // StageOutcome::workFile (a stage's record stream)
};

struct StageOutcome {
    EntryKind kind = EntryKind::file;
    StageDataSource source = StageDataSource::file;
    // The bytes the chunk references cover: the file size for kind 1.
    std::uint64_t dataLength = 0;
    // The file's SHA-256 as the stage read it; absent when the driver
    // computes it while reading the file.
    std::optional<Digest> digest;
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<detail::ScratchFile> workFile;
};

// One element of the format result cache.
struct FormatCacheEntry {
    Digest digest{};
    std::vector<std::uint8_t> source;
    // Empty when the format stage gave nothing usable.
    std::vector<std::uint8_t> formatFile;
    std::uint64_t candidates = 0;
    std::uint64_t recoded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t saved = 0;
};

// The format stage's results of one run, oldest first: at most
// kFormatCacheElements elements and at most `budget` bytes (source plus
// format file per element).
class FormatResultCache {
  public:
    explicit FormatResultCache(std::uint64_t budget) : budget_(budget) {}

    // The element holding exactly these source bytes, or null; the cancel
    // flag is seen before every element compared.
    const FormatCacheEntry* find(const Digest& digest, const std::vector<std::uint8_t>& source,
                                 CancelFlag cancel) const;
    // Inserts the element unless it alone is above the budget; evicts the
    // oldest elements until it fits.
    void insert(FormatCacheEntry entry);
    void clear() noexcept;

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    std::uint64_t bytes() const noexcept { return bytes_; }
    std::uint64_t budget() const noexcept { return budget_; }
    const std::deque<FormatCacheEntry>& entries() const noexcept { return entries_; }

  private:
    std::uint64_t budget_;
    std::uint64_t bytes_ = 0;
    std::deque<FormatCacheEntry> entries_;
};

// The two ticks a stage is handed: the stage tick checks the cancel flag and
// reports the driver's progress, the cancel tick only checks the flag.
struct StageTicks {
    const advanced::Tick& stage;
    const advanced::Tick& cancel;
};

// What the preparation of a work-file stage hands back.
struct WorkFileStagePreparation {
    // SHA-256 of the whole source as the stage read it.
    Digest sourceDigest{};
    // What the stage reports it saves (0: nothing worth keeping).
    std::uint64_t saving = 0;
};

// A work-file stage's answer for one file. An empty prepare means the
// analysis did not take the file and the step goes on to the next stage.
struct WorkFileStagePlan {
    EntryKind kind = EntryKind::file;
    // Writes the complete record stream into the new, empty work file.
    std::function<WorkFileStagePreparation(detail::ScratchFile& out)> prepare;
    // Adds the stage's own Result counters for a kept output that saves
    // `saved` bytes (checkedAdd: "Groessenueberlauf." on overflow).
    std::function<void(Result& result, std::uint64_t saved)> count;
};

using WorkFileStageAnalysis =
    std::function<WorkFileStagePlan(const ScanEntry& entry, const Options& options, const StageTicks& ticks)>;

enum class WorkFileStageId { special = 0, video = 1, tensor = 2 };
inline constexpr std::size_t kWorkFileStageCount = 3;

// A stage of A to C: its gates, its texts, its work file and its analysis.
struct WorkFileStage {
    bool (*offered)(const Options&) = nullptr;
    std::uint64_t minimumSize = 0;
    // The output is kept only when the saving is above this.
    std::uint64_t savingAbove = 0;
    const char* beforeMessage = "";
    const char* whileMessage = "";
    const char* compareMessage = "";
    const char* workFileName = "";
    // The record stream's head; the records behind it each begin with their
    // source length (u32) and stored length (u32).
    std::uint64_t recordStreamHeadBytes = 0;
    // Empty while the stage is not part of this program: it is never entered.
    WorkFileStageAnalysis analyse;
};

// The three stages in the order they are tried.
const std::array<WorkFileStage, kWorkFileStageCount>& workFileStages();

// Everything the step needs of its driver for one run.
struct StageSelectionContext {
    const Options& options;
    Result& result;
    Progress& progress;
    const std::function<void()>& report;
    const advanced::Tick& stageTick;
    const advanced::Tick& cancelTick;
    CancelFlag cancel;
    std::filesystem::path scratch;
    // Bytes of the cache budget's format half that the driver's read-ahead
    // holds; the format result cache has the rest.
    std::uint64_t readAheadBytes = 0;
};

// The step for a whole run; holds the format result cache.
class StageSelection {
  public:
    explicit StageSelection(StageSelectionContext context);

    // For every entry in scan order, after its entry check: purges the cache
    // under memory pressure (with automatic resources), then, for a file
    // with Options::enhanced, offers it to the stages. A directory gives
    // kind 0; a file no stage takes gives kind 1 from the file itself.
    // Stage failures pass unchanged.
    StageOutcome select(const ScanEntry& entry);

    const FormatResultCache& cache() const noexcept { return cache_; }

  private:
    class AheadTrial;

    bool tryWorkFileStage(const WorkFileStage& stage, const ScanEntry& entry, StageOutcome& outcome);
    void formatStage(const ScanEntry& entry, StageOutcome& outcome);
    format::FormatResult buildFormatFile(const ScanEntry& entry, const std::vector<std::uint8_t>& bytes);
    // The trial of the comparison's source side, started on the pool before
    // the stage writes its output where the pool has a worker to spare, so
    // that it runs beside the stage; not started when it could not read the
    // source whole and unchanged (the comparison then reads it itself).
    AheadTrial startSourceTrial(const ScanEntry& entry);
    bool keepWorkFileOutput(const WorkFileStage& stage, const ScanEntry& entry,
                            const WorkFileStagePreparation& prepared, detail::ScratchFile& work,
                            AheadTrial& ahead);
    // Whether a trial of this many bytes may run on the pool beside this
    // thread's work: parallel work is on, the plan has a second worker (and,
    // with automatic resources, the memory for one), the pool a second
    // thread, and this thread is none of its workers.
    bool spareTrialWorker(std::uint64_t trialBytes) const;
    // The trial sizes of the buffers, in their order: the first on this
    // thread with the stage tick, the others at once on the operation's pool
    // where it has a worker to spare (with the cancel tick); each size is the
    // one a run of its own gives.
    std::vector<std::uint64_t> trialSizes(const std::vector<const std::vector<std::uint8_t>*>& buffers) const;
    std::uint64_t trialSize(const std::vector<std::uint8_t>& bytes, const advanced::Tick& tick,
                            bool queueTrials = false) const;
    void setStage(ProgressStage stage);

    StageSelectionContext context_;
    FormatResultCache cache_;
};

namespace detail {
// Test seams of the step, on the calling thread's run.
// Replaces a stage's analysis (an empty function restores this program's).
void setWorkFileStageAnalysisForTesting(WorkFileStageId id, WorkFileStageAnalysis analyse);
// Replaces oxa::formatTrialSize in the trial comparisons (empty restores it).
using TrialSizeFunction = std::function<std::uint64_t(const std::vector<std::uint8_t>& bytes,
                                                      const Options& options, const advanced::Tick& tick)>;
void setTrialSizeForTesting(TrialSizeFunction trialSize);
// Replaces the trial limit, for both search profiles (0 restores it).
void setTrialLimitForTesting(std::uint64_t bytes);
// Called in every pass of a work-file stage (its analysis, its preparation)
// right after the pass opened the entry's file and found it the one the scan
// saw, before the stage reads a byte (empty: nothing is called).
void setStagePassOpenedForTesting(std::function<void()> opened);
// How often the format stage ran and how many trial sizes were taken.
struct StageSelectionCounts {
    std::uint64_t formatRuns = 0;
    std::uint64_t trialSizes = 0;
};
StageSelectionCounts& stageSelectionCounts();
}  // namespace detail

}  // namespace oxa
