// The stage step: gates, the source checks around each stage, the keep rule
// of the work-file stages, the format stage's read, trial comparison and
// result cache, and the Result counters of a kept output.
#include "engine/stage_selection.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "accel/resource_planner.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/message_text.h"
#include "base/pool.h"
#include "codecs/search/trial_size.h"
#include "engine/source_file.h"
#include "engine/trial_samples.h"
#include "media/format/format_file.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_container.h"
#include "platform/files.h"
#include "stages/special/special_analysis.h"
#include "stages/special/special_container.h"
#include "stages/tensor/model_plan.h"
#include "stages/tensor/tensor_container.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFormatExtensions[] = {".pdf",  ".jpg",  ".jpeg", ".jpe",     ".png", ".zip", ".docx",
                                             ".xlsx", ".xlsm", ".pptx", ".odt",     ".ods", ".odp", ".gz",
                                             ".gzip", ".zlib", ".zz",   ".deflate", ".dfl"};
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The source length (u32) and stored length (u32) in front of every record
// of the work-file stages' streams.
constexpr std::uint64_t kRecordFramingBytes = 8;

bool specialOffered(const Options& o) { return o.textStage || o.pcmStage || o.rasterStage; }
bool videoOffered(const Options& o) { return o.videoStage; }
bool tensorOffered(const Options& o) { return o.tensorStage; }

// What a work-file stage says when its source is not the file the scan saw
// before it began, while it ran, or while its output was compared.
struct StageSourceTexts {
    const char* before;
    const char* during;
    const char* compare;
};
constexpr StageSourceTexts kSpecialTexts{"Quelle vor Spezialpruefung veraendert: ",
                                         "Quelle waehrend Spezialpruefung veraendert: ",
                                         "Quelle waehrend Spezialvergleich veraendert: "};
constexpr StageSourceTexts kVideoTexts{"Quelle vor Videopruefung veraendert: ",
                                       "Quelle waehrend Videopruefung veraendert: ",
                                       "Quelle waehrend Videovergleich veraendert: "};
constexpr StageSourceTexts kTensorTexts{"Quelle vor Tensorpruefung veraendert: ",
                                        "Quelle waehrend Tensorpruefung veraendert: ",
                                        "Quelle waehrend Tensorvergleich veraendert: "};

[[noreturn]] void fail(const char* message, const ScanEntry& entry) {
    throw std::runtime_error(message + escapeForMessage(entry.name));
}

// The test seam called right after a pass's open and check; empty unless a
// test set it.
std::function<void()>& stagePassOpened() {
    static std::function<void()> opened;
    return opened;
}

bool unchangedOpened(const ScanEntry& entry, const platform::FileDescriptor& fd) {
    if (!fd) return false;
    std::error_code error;
    const platform::OpenedFileStatus status = platform::descriptorStatus(fd.get(), error);
    return !error && matchesScan(entry, status);
}

// The entry's file for one pass of a work-file stage (its analysis or its
// preparation): opened here, checked against the scan before the stage reads
// a byte and again after its last read, and handed to the stage, which never
// opens a source by its path. A path open would follow a folder on the way
// swapped for another, or for a link to one outside the source, and read
// another file of the same name and size. A file that is gone or another is
// refused with the pass's changed text; one that is there but cannot be
// opened with the stage's own unreadable text. The drivers' open hooks are
// not called here: they stand for the last moment before the step's and the
// drivers' own reads. A test seam is called after the check: a folder
// swapped then reaches only a stage that opens the path again.
class StagePass {
  public:
    StagePass(const ScanEntry& entry, const char* changedMessage, const std::string& unreadableMessage)
        : entry_(entry) {
        platform::OpenedFileStatus status;
        std::error_code error;
        fd_ = platform::openRegularFileForReading(entry.path, platform::FinalLink::refuse, status, error);
        if (!fd_ && !openFoundAnotherFile(error)) throw std::runtime_error(unreadableMessage);
        if (!fd_ || !matchesScan(entry, status)) fail(changedMessage, entry);
        if (stagePassOpened()) stagePassOpened()();
    }

    int fd() const noexcept { return fd_.get(); }

    // After the pass's last read: the file is still as the scan saw it, so
    // no write came between the reads.
    void checkUnchanged(const char* changedMessage) const {
        if (!unchangedOpened(entry_, fd_)) fail(changedMessage, entry_);
    }

  private:
    const ScanEntry& entry_;
    platform::FileDescriptor fd_;
};

std::string specialUnreadable(const ScanEntry& entry) {
    return special::impl::kSourceUnreadableMessage + escapeForMessage(pathToUtf8(entry.path));
}

std::string videoUnreadable(const ScanEntry& entry) {
    return video::kVideoOpenMessage + escapeForMessage(pathToUtf8(entry.path));
}

// This program's analyses of the three work-file stages. Each returns an
// empty plan for a file its stage does not take; the plan's prepare writes
// the stage's record stream into the work file. Both read through a StagePass.
WorkFileStagePlan specialAnalysis(const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
    const StagePass pass(entry, kSpecialTexts.before, specialUnreadable(entry));
    auto plan = std::make_shared<const special::SpecialPlan>(special::analyze(
        pass.fd(), entry.path, entry.size, options.textStage, options.pcmStage, options.rasterStage, ticks.stage));
    pass.checkUnchanged(kSpecialTexts.during);
    if (plan->family == special::SpecialFamily::none) return {};
    const unsigned family = static_cast<unsigned>(plan->family);
    WorkFileStagePlan stage;
    stage.kind = static_cast<EntryKind>(family + 4);
    stage.prepare = [plan, entry, intensive = options.intensive, tick = ticks.stage](detail::ScratchFile& out) {
        const StagePass pass(entry, kSpecialTexts.during, specialUnreadable(entry));
        const special::Prepared prepared = special::prepare(pass.fd(), *plan, out, intensive, tick);
        pass.checkUnchanged(kSpecialTexts.during);
        return WorkFileStagePreparation{prepared.sourceDigest, prepared.saving};
    };
    stage.count = [family](Result& result, std::uint64_t saved) {
        checkedAdd(result.specialSavings[family - 1], saved);
        checkedAdd(result.specialFiles[family - 1], 1);
    };
    return stage;
}

WorkFileStagePlan videoAnalysis(const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
    const StagePass pass(entry, kVideoTexts.before, videoUnreadable(entry));
    auto plan =
        std::make_shared<const video::VideoPlan>(video::analyze(pass.fd(), entry.path, entry.size, ticks.stage));
    pass.checkUnchanged(kVideoTexts.during);
    if (plan->container.empty()) return {};
    WorkFileStagePlan stage;
    stage.kind = EntryKind::video;
    stage.prepare = [plan, entry, intensive = options.intensive, tick = ticks.stage](detail::ScratchFile& out) {
        const StagePass pass(entry, kVideoTexts.during, videoUnreadable(entry));
        const video::PrepareResult prepared = video::prepare(pass.fd(), *plan, out, intensive, tick);
        pass.checkUnchanged(kVideoTexts.during);
        return WorkFileStagePreparation{prepared.sourceDigest, prepared.savedBytes};
    };
    stage.count = [units = plan->mediaUnits](Result& result, std::uint64_t saved) {
        checkedAdd(result.videoSavings, saved);
        checkedAdd(result.videoFiles, 1);
        checkedAdd(result.videoRecords, units);
    };
    return stage;
}

WorkFileStagePlan tensorAnalysis(const ScanEntry& entry, const Options& options, const StageTicks& ticks) {
    const StagePass pass(entry, kTensorTexts.before, llm::kSourceUnreadableMessage);
    auto plan = std::make_shared<const llm::Plan>(
        llm::planModelFile(pass.fd(), entry.path, entry.size, ticks.cancel, options.extendedTensorMethods));
    pass.checkUnchanged(kTensorTexts.during);
    if (plan->typedTensorCount == 0) return {};
    WorkFileStagePlan stage;
    stage.kind = EntryKind::tensorModel;
    stage.prepare = [plan, entry, intensive = options.intensive, tick = ticks.stage,
                     extended = options.extendedTensorMethods](detail::ScratchFile& out) {
        const StagePass pass(entry, kTensorTexts.during, llm::kPrepareUnreadableMessage);
        const llm::Prepared prepared = llm::prepare(pass.fd(), *plan, out, intensive, tick, extended);
        pass.checkUnchanged(kTensorTexts.during);
        return WorkFileStagePreparation{prepared.sourceDigest, prepared.saving};
    };
    stage.count = [tensors = plan->tensors.size()](Result& result, std::uint64_t saved) {
        checkedAdd(result.tensorSavings, saved);
        checkedAdd(result.tensorFiles, 1);
        checkedAdd(result.tensorRecords, static_cast<std::uint64_t>(tensors));
    };
    return stage;
}

WorkFileStageAnalysis builtInAnalysis(WorkFileStageId id) {
    switch (id) {
        case WorkFileStageId::special:
            return specialAnalysis;
        case WorkFileStageId::video:
            return videoAnalysis;
        case WorkFileStageId::tensor:
            return tensorAnalysis;
    }
    return {};
}

std::array<WorkFileStage, kWorkFileStageCount> makeStages() {
    std::array<WorkFileStage, kWorkFileStageCount> stages;
    stages[0] = {specialOffered,
                 8,
                 64,
                 kSpecialTexts.before,
                 kSpecialTexts.during,
                 kSpecialTexts.compare,
                 "special-current.raw",
                 special::kContainerHeadBytes,
                 builtInAnalysis(WorkFileStageId::special)};
    stages[1] = {videoOffered,
                 16,
                 64,
                 kVideoTexts.before,
                 kVideoTexts.during,
                 kVideoTexts.compare,
                 "video-current.raw",
                 video::kVxaHeaderBytes,
                 builtInAnalysis(WorkFileStageId::video)};
    // The tensor stage reports a saving only when its container is more than
    // 64 bytes smaller, so any saving counts.
    stages[2] = {tensorOffered,
                 16,
                 0,
                 kTensorTexts.before,
                 kTensorTexts.during,
                 kTensorTexts.compare,
                 "llm-current.raw",
                 llm::kLxaHeadBytes,
                 builtInAnalysis(WorkFileStageId::tensor)};
    return stages;
}

std::array<WorkFileStage, kWorkFileStageCount>& stageTable() {
    static std::array<WorkFileStage, kWorkFileStageCount> stages = makeStages();
    return stages;
}

detail::TrialSizeFunction& trialSizeOverride() {
    static detail::TrialSizeFunction function;
    return function;
}

std::uint64_t& trialLimitOverride() {
    static std::uint64_t bytes = 0;
    return bytes;
}

// The records of a stage's stream as segments of the comparison: each stands
// for the source bytes it rebuilds (the stream's head goes with the first).
// A stream that does not walk cleanly is one segment.
std::vector<TrialSegment> recordSegments(detail::ScratchFile& work, std::uint64_t headBytes,
                                         std::uint64_t sourceBytes) {
    const std::vector<TrialSegment> whole{{sourceBytes, work.size()}};
    std::vector<TrialSegment> segments;
    std::uint64_t position = headBytes;
    std::uint64_t covered = 0;
    while (work.size() - std::min(work.size(), position) >= kRecordFramingBytes) {
        const std::uint64_t raw = work.readLEAt(position, 4);
        const std::uint64_t stored = work.readLEAt(position + 4, 4);
        if (raw == 0 || raw > sourceBytes - covered || stored > work.size() - position - kRecordFramingBytes)
            return whole;
        segments.push_back({raw, kRecordFramingBytes + stored});
        covered += raw;
        position += kRecordFramingBytes + stored;
    }
    if (segments.empty() || position != work.size() || covered != sourceBytes) return whole;
    segments.front().outputBytes += headBytes;
    return segments;
}

// The entry's name still holds the file the scan saw, unchanged (a link in
// its place is not followed).
bool unchangedAtPath(const ScanEntry& entry) {
    std::error_code error;
    platform::OpenedFileStatus status;
    return platform::entryKindNoFollow(entry.path, status, error) == platform::EntryKind::regularFile &&
           !error && matchesScan(entry, status);
}

// Whether exactly length bytes were read at offset.
bool readExactlyAt(int fd, std::uint64_t offset, std::uint8_t* data, std::size_t length) {
    const platform::ReadOutcome read = platform::readFullyAt(fd, offset, data, length);
    return !read.failed && read.bytes == length;
}

// Whether the file holds a byte at offset (it grew past what was read).
bool byteAt(int fd, std::uint64_t offset) {
    std::uint8_t extra = 0;
    return platform::readFullyAt(fd, offset, &extra, 1).bytes != 0;
}

// Copies from the concatenation of the given ranges' source bytes (source)
// or recipes (otherwise).
void readRanges(const std::vector<std::uint8_t>& data, const std::vector<format::FormatRange>& ranges,
                const std::vector<std::size_t>& group, bool source, std::uint64_t offset, std::uint8_t* to,
                std::uint64_t length) {
    for (const std::size_t index : group) {
        if (length == 0) return;
        const format::FormatRange& range = ranges[index];
        const std::uint64_t bytes = source ? range.length : range.recipe.size();
        if (offset >= bytes) {
            offset -= bytes;
            continue;
        }
        const std::uint64_t n = std::min(bytes - offset, length);
        const std::uint8_t* from =
            source ? data.data() + range.offset + offset : range.recipe.data() + offset;
        std::copy(from, from + n, to);
        to += n;
        length -= n;
        offset = 0;
    }
}

// The trial size of an output sample, scaled back to the output it stands
// for where the plan cut it.
std::uint64_t scaledBack(std::uint64_t trial, const TrialSamplePlan& plan) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(trial) * plan.outputStandsFor /
                                      std::max<std::uint64_t>(plan.outputTaken, 1));
}

bool formatExtension(const std::string& extension) {
    return std::any_of(std::begin(kFormatExtensions), std::end(kFormatExtensions),
                       [&](const char* e) { return extension == e; });
}

bool formatMagic(const std::array<std::uint8_t, kFormatGateBytes>& b) {
    if (std::equal(std::begin(kPngSignature), std::end(kPngSignature), b.begin())) return true;
    if (b[0] == 0xFF && b[1] == 0xD8) return true;
    if (b[0] == 0x1F && b[1] == 0x8B) return true;
    if (b[0] == 0x50 && b[1] == 0x4B && b[2] == 0x03 && b[3] == 0x04) return true;
    return (b[0] & 0x0F) == 8 && (b[0] & 0x80) == 0 && (std::uint32_t{b[0]} * 256 + b[1]) % 31 == 0;
}

}  // namespace

std::vector<std::vector<std::size_t>> formatTrialGroups(const std::vector<format::FormatRange>& ranges) {
    std::vector<std::size_t> order(ranges.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranges[a].kind < ranges[b].kind; });
    std::uint64_t total = 0;
    for (const format::FormatRange& range : ranges) total += range.length;
    const std::uint64_t target = (total + kFormatTrialGroups - 1) / kFormatTrialGroups;
    std::vector<std::vector<std::size_t>> groups;
    std::uint64_t groupBytes = 0;
    for (const std::size_t index : order) {
        if (groups.empty() || groupBytes >= target ||
            ranges[groups.back().back()].kind != ranges[index].kind) {
            groups.emplace_back();
            groupBytes = 0;
        }
        groups.back().push_back(index);
        groupBytes += ranges[index].length;
    }
    return groups;
}

std::uint64_t trialLimit(const Options& options) {
    if (trialLimitOverride() != 0) return trialLimitOverride();
    return options.intensive ? kIntensiveTrialLimitBytes : kTrialLimitBytes;
}

const std::array<WorkFileStage, kWorkFileStageCount>& workFileStages() { return stageTable(); }

namespace detail {
void setWorkFileStageAnalysisForTesting(WorkFileStageId id, WorkFileStageAnalysis analyse) {
    stageTable()[static_cast<std::size_t>(id)].analyse = analyse ? std::move(analyse) : builtInAnalysis(id);
}
void setTrialSizeForTesting(TrialSizeFunction trialSize) { trialSizeOverride() = std::move(trialSize); }
void setTrialLimitForTesting(std::uint64_t bytes) { trialLimitOverride() = bytes; }
void setStagePassOpenedForTesting(std::function<void()> opened) { stagePassOpened() = std::move(opened); }
StageSelectionCounts& stageSelectionCounts() {
    static StageSelectionCounts counts;
    return counts;
}
}  // namespace detail

// ---- format result cache ----------------------------------------------------

const FormatCacheEntry* FormatResultCache::find(const Digest& digest, const std::vector<std::uint8_t>& source,
                                                CancelFlag cancel) const {
    for (const FormatCacheEntry& entry : entries_) {
        throwIfCancelled(cancel);
        if (entry.digest == digest && entry.source == source) return &entry;
    }
    return nullptr;
}

void FormatResultCache::insert(FormatCacheEntry entry) {
    const std::uint64_t size = entry.source.size() + entry.formatFile.size();
    if (size > budget_) return;
    while (!entries_.empty() && (entries_.size() >= kFormatCacheElements || bytes_ + size > budget_)) {
        bytes_ -= entries_.front().source.size() + entries_.front().formatFile.size();
        entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
    bytes_ += size;
}

void FormatResultCache::clear() noexcept {
    entries_.clear();
    bytes_ = 0;
}

// ---- the source trial ahead of the stage ----------------------------------------

// The source side's windows and bytes and the trial size its task computes.
// Ending it before the task has ended stops the task at its next tick and
// waits for it.
class StageSelection::AheadTrial {
  public:
    AheadTrial() = default;
    AheadTrial(std::vector<TrialWindow> windows, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
               std::shared_ptr<std::atomic<bool>> stop, std::future<std::uint64_t> size)
        : windows_(std::move(windows)),
          bytes_(std::move(bytes)),
          stop_(std::move(stop)),
          size_(std::move(size)) {}
    AheadTrial(AheadTrial&&) = default;
    AheadTrial& operator=(AheadTrial&&) = delete;
    ~AheadTrial() {
        if (!size_.valid()) return;
        stop_->store(true, std::memory_order_relaxed);
        size_.wait();
    }

    // Whether the trial is of exactly these windows of the source.
    bool covers(const std::vector<TrialWindow>& windows) const {
        return size_.valid() && windows.size() == windows_.size() &&
               std::equal(windows.begin(), windows.end(), windows_.begin(),
                          [](const TrialWindow& a, const TrialWindow& b) {
                              return a.offset == b.offset && a.length == b.length;
                          });
    }
    const std::vector<std::uint8_t>& bytes() const { return *bytes_; }
    // Waits for the trial; its failure passes on.
    std::uint64_t size() { return size_.get(); }

  private:
    std::vector<TrialWindow> windows_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::future<std::uint64_t> size_;
};

// ---- the step ----------------------------------------------------------------

StageSelection::StageSelection(StageSelectionContext context)
    : context_(std::move(context)),
      cache_(context_.options.cacheBytes / 2 -
             std::min(context_.readAheadBytes, context_.options.cacheBytes / 2)) {}

void StageSelection::setStage(ProgressStage stage) {
    context_.progress.stage = static_cast<std::int32_t>(stage);
    context_.report();
}

StageOutcome StageSelection::select(const ScanEntry& entry) {
    if (context_.options.autoResources && !cache_.empty() && memoryPressure()) cache_.clear();
    StageOutcome outcome;
    if (entry.isDirectory) {
        outcome.kind = EntryKind::directory;
        return outcome;
    }
    outcome.dataLength = entry.size;
    if (!context_.options.enhanced) return outcome;
    for (const WorkFileStage& stage : stageTable())
        if (tryWorkFileStage(stage, entry, outcome)) return outcome;
    if (context_.options.formatStage && entry.size >= kFormatStageMinBytes &&
        entry.size <= kFormatStageMaxBytes)
        formatStage(entry, outcome);
    return outcome;
}

bool StageSelection::tryWorkFileStage(const WorkFileStage& stage, const ScanEntry& entry,
                                      StageOutcome& outcome) {
    const Options& options = context_.options;
    if (!stage.analyse || !stage.offered(options) || entry.size < stage.minimumSize) return false;
    if (!unchangedAtPath(entry)) fail(stage.beforeMessage, entry);
    const StageTicks ticks{context_.stageTick, context_.cancelTick};
    const WorkFileStagePlan plan = stage.analyse(entry, options, ticks);
    if (!plan.prepare) return false;

    setStage(ProgressStage::structures);
    std::unique_ptr<detail::ScratchFile> work =
        detail::remakeScratchFile(context_.scratch / stage.workFileName);
    AheadTrial ahead = startSourceTrial(entry);
    const WorkFileStagePreparation prepared = plan.prepare(*work);
    if (!unchangedAtPath(entry)) fail(stage.whileMessage, entry);
    const bool kept = keepWorkFileOutput(stage, entry, prepared, *work, ahead);
    if (kept) {
        const std::uint64_t dataLength = work->size();
        const std::uint64_t saved = entry.size - dataLength;
        Result& result = context_.result;
        checkedAdd(result.structuredSavings, saved);
        checkedAdd(result.structuredFiles, 1);
        if (plan.count) plan.count(result, saved);
        outcome.kind = plan.kind;
        outcome.source = StageDataSource::workFile;
        outcome.dataLength = dataLength;
        outcome.digest = prepared.sourceDigest;
        outcome.workFile = std::move(work);
    }
    work.reset();
    setStage(ProgressStage::deduplicate);
    return kept;
}

StageSelection::AheadTrial StageSelection::startSourceTrial(const ScanEntry& entry) {
    const Options& options = context_.options;
    if (!options.trialCompare) return {};
    // The windows keepWorkFileOutput plans: the whole file up to the limit,
    // else the evenly spaced ones, which do not depend on the output.
    const std::uint64_t limit = trialLimit(options);
    const bool whole = entry.size <= limit;
    std::vector<TrialWindow> windows =
        whole ? std::vector<TrialWindow>{{0, entry.size}} : sourceTrialWindows(entry.size, limit);
    std::uint64_t sampleBytes = 0;
    for (const TrialWindow& window : windows) sampleBytes += window.length;
    if (sampleBytes == 0 || !spareTrialWorker(sampleBytes)) return {};

    // Read with the comparison's own checks; whatever fails here is left to
    // the comparison, which reads again and refuses with the stage's text.
    platform::OpenedFileStatus status;
    const platform::FileDescriptor fd = openSourceForStage(entry, status);
    if (!fd || !unchangedOpened(entry, fd)) return {};
    bool complete = true;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
        gatherTrialSample(windows, [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
            complete = complete && readExactlyAt(fd.get(), offset, to, static_cast<std::size_t>(length));
        }));
    if (!complete || byteAt(fd.get(), entry.size) || !unchangedOpened(entry, fd)) return {};

    auto stop = std::make_shared<std::atomic<bool>>(false);
    const advanced::Tick tick = [stop, &cancel = context_.cancelTick] {
        if (stop->load(std::memory_order_relaxed)) throw Cancelled();
        cancel();
    };
    std::future<std::uint64_t> size =
        parallel::currentPool()->submit([this, execution = captureExecutionContext(), bytes, tick] {
            const AdoptedContext adopted(execution, Adopt::all);
            return trialSize(*bytes, tick, true);
        });
    return AheadTrial(std::move(windows), std::move(bytes), std::move(stop), std::move(size));
}

bool StageSelection::keepWorkFileOutput(const WorkFileStage& stage, const ScanEntry& entry,
                                        const WorkFileStagePreparation& prepared, detail::ScratchFile& work,
                                        AheadTrial& ahead) {
    if (prepared.saving <= stage.savingAbove) return false;
    // The container admits a staged entry only when its data are shorter
    // than the file: a stage that claims a saving its work file does not
    // show is not trusted.
    if (work.size() >= entry.size) return false;
    const Options& options = context_.options;
    if (!options.trialCompare) return true;

    // Up to the trial limit the whole source (checked against the stage's
    // digest) is trialled against the whole output; above it evenly spaced
    // windows of the source against the records' bytes that stand for them,
    // two samples of at most the limit's bytes each.
    const std::uint64_t limit = trialLimit(options);
    const bool whole = entry.size <= limit;
    const TrialSamplePlan plan =
        whole ? planTrialSamples({{entry.size, work.size()}}, entry.size)
              : planTrialSamples(recordSegments(work, stage.recordStreamHeadBytes, entry.size), limit);
    const auto readOutput = [&] {
        return gatherTrialSample(plan.output,
                                 [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
                                     work.readCached(offset, to, length);
                                 });
    };
    std::uint64_t sourceTrial = 0;
    std::uint64_t outputTrial = 0;
    if (ahead.covers(plan.source)) {
        // Read and trialled while the stage ran; the source was unchanged
        // then and after the stage, and, whole, is what the stage read.
        if (whole && sha256(ahead.bytes().data(), ahead.bytes().size()) != prepared.sourceDigest)
            fail(stage.compareMessage, entry);
        detail::stageSelectionCounts().trialSizes += 2;
        outputTrial = scaledBack(trialSize(readOutput(), context_.stageTick), plan);
        sourceTrial = ahead.size();
    } else {
        platform::OpenedFileStatus status;
        const platform::FileDescriptor fd = openSourceForStage(entry, status);
        if (!fd || (!whole && !unchangedOpened(entry, fd))) fail(stage.compareMessage, entry);
        const std::vector<std::uint8_t> source =
            gatherTrialSample(plan.source, [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
                if (!readExactlyAt(fd.get(), offset, to, static_cast<std::size_t>(length)))
                    fail(stage.compareMessage, entry);
            });
        if (byteAt(fd.get(), entry.size)) fail(stage.compareMessage, entry);
        if (whole ? sha256(source.data(), source.size()) != prepared.sourceDigest
                  : !unchangedOpened(entry, fd))
            fail(stage.compareMessage, entry);
        const std::vector<std::uint8_t> output = readOutput();
        const std::vector<std::uint64_t> trials = trialSizes({&source, &output});
        sourceTrial = trials[0];
        outputTrial = scaledBack(trials[1], plan);
    }
    const std::uint64_t margin = kTrialMarginBytes + (whole ? 0 : sourceTrial / kSampledTrialMarginDivisor);
    return outputTrial + margin < sourceTrial;
}

std::vector<std::uint64_t> StageSelection::trialSizes(
    const std::vector<const std::vector<std::uint8_t>*>& buffers) const {
    detail::stageSelectionCounts().trialSizes += buffers.size();
    std::vector<std::uint64_t> sizes(buffers.size(), 0);
    if (buffers.empty()) return sizes;
    std::uint64_t largest = 0;
    for (const std::vector<std::uint8_t>* buffer : buffers)
        largest = std::max<std::uint64_t>(largest, buffer->size());
    if (buffers.size() < 2 || !spareTrialWorker(largest)) {
        for (std::size_t i = 0; i < buffers.size(); ++i)
            sizes[i] = trialSize(*buffers[i], context_.stageTick);
        return sizes;
    }
    // The tasks take this thread's context, as the search's own trial tasks
    // do; they only check the cancel flag, since the stage tick reports on
    // this thread.
    const ExecutionContext execution = captureExecutionContext();
    std::vector<std::future<std::uint64_t>> others;
    others.reserve(buffers.size() - 1);
    try {
        for (std::size_t i = 1; i < buffers.size(); ++i)
            others.push_back(parallel::currentPool()->submit([this, &execution, buffer = buffers[i]] {
                const AdoptedContext adopted(execution, Adopt::all);
                return trialSize(*buffer, context_.cancelTick);
            }));
        sizes[0] = trialSize(*buffers[0], context_.stageTick);
    } catch (...) {
        // The tasks refer to this frame: let them end first.
        for (std::future<std::uint64_t>& task : others) task.wait();
        throw;
    }
    std::exception_ptr failure;
    for (std::size_t i = 0; i < others.size(); ++i) {
        try {
            sizes[i + 1] = others[i].get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    return sizes;
}

std::uint64_t StageSelection::trialSize(const std::vector<std::uint8_t>& bytes, const advanced::Tick& tick,
                                        bool queueTrials) const {
    if (trialSizeOverride()) return trialSizeOverride()(bytes, context_.options, tick);
    return formatTrialSize(bytes, context_.options, tick, queueTrials);
}

bool StageSelection::spareTrialWorker(std::uint64_t trialBytes) const {
    const Options& options = context_.options;
    const std::shared_ptr<parallel::Pool>& pool = parallel::currentPool();
    const unsigned planned = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
    // A trial holds about what a pack worker holds for a pack of its size.
    // On a worker of the pool itself a submitted task would run inline.
    return options.parallel && planned >= 2 && pool && pool->threadCount() >= 2 &&
           parallel::workerPool() != pool.get() &&
           (!options.autoResources || packWorkerCount(2, trialBytes) >= 2);
}

// The format file of a file read whole. Up to the trial limit it is kept only
// when it packs smaller than the file; above it each group of recoded ranges
// is kept only when its recipes pack smaller than the ranges they replace,
// compared on samples of at most the limit's bytes a side in all.
format::FormatResult StageSelection::buildFormatFile(const ScanEntry& entry,
                                                     const std::vector<std::uint8_t>& bytes) {
    const Options& options = context_.options;
    const std::uint64_t limit = trialLimit(options);
    if (!options.trialCompare || entry.size <= limit) {
        format::FormatResult built =
            format::buildFormatFile(bytes, entry.name, context_.stageTick, options.intensive);
        if (!options.trialCompare || built.data.empty()) return built;
        const std::vector<std::uint64_t> trials = trialSizes({&built.data, &bytes});
        if (trials[0] + kTrialMarginBytes >= trials[1]) {
            built.data.clear();
            built.recoded = 0;
            built.saved = 0;
        }
        return built;
    }
    const format::FormatScan scan =
        format::scanFormatRanges(bytes, entry.name, context_.stageTick, options.intensive);
    std::uint64_t total = 0;
    for (const format::FormatRange& range : scan.ranges) total += range.length;
    // Every group's samples first, then all their trials at once.
    const std::vector<std::vector<std::size_t>> groups = formatTrialGroups(scan.ranges);
    std::vector<TrialSamplePlan> plans;
    std::vector<std::vector<std::uint8_t>> samples;  // source, recipes, per group
    plans.reserve(groups.size());
    samples.reserve(2 * groups.size());
    for (const std::vector<std::size_t>& group : groups) {
        std::vector<TrialSegment> segments;
        std::uint64_t groupBytes = 0;
        for (const std::size_t index : group) {
            segments.push_back({scan.ranges[index].length, scan.ranges[index].recipe.size()});
            groupBytes += scan.ranges[index].length;
        }
        // The group's share of the samples, in proportion to its bytes.
        const std::uint64_t share =
            total <= limit
                ? groupBytes
                : static_cast<std::uint64_t>(static_cast<unsigned __int128>(limit) * groupBytes / total);
        const TrialSamplePlan& plan =
            plans.emplace_back(planTrialSamples(segments, std::max<std::uint64_t>(share, 1)));
        samples.push_back(
            gatherTrialSample(plan.source, [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
                readRanges(bytes, scan.ranges, group, true, offset, to, length);
            }));
        samples.push_back(
            gatherTrialSample(plan.output, [&](std::uint64_t offset, std::uint8_t* to, std::uint64_t length) {
                readRanges(bytes, scan.ranges, group, false, offset, to, length);
            }));
    }
    std::vector<const std::vector<std::uint8_t>*> buffers;
    for (const std::vector<std::uint8_t>& sample : samples) buffers.push_back(&sample);
    const std::vector<std::uint64_t> trials = trialSizes(buffers);

    std::vector<bool> keep(scan.ranges.size(), false);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uint64_t sourceTrial = trials[2 * g];
        const std::uint64_t recipeTrial = scaledBack(trials[2 * g + 1], plans[g]);
        // Each kept range costs its part head and the head of the raw part
        // it splits off.
        std::uint64_t margin = 2 * format::kFormatPartHeadBytes * groups[g].size();
        if (!plans[g].whole) margin += sourceTrial / kSampledRangeMarginDivisor;
        if (recipeTrial + margin < sourceTrial)
            for (const std::size_t index : groups[g]) keep[index] = true;
    }
    std::vector<format::FormatRange> kept;
    for (std::size_t i = 0; i < scan.ranges.size(); ++i)
        if (keep[i]) kept.push_back(scan.ranges[i]);
    return format::writeFormatFile(bytes, kept, scan);
}

void StageSelection::formatStage(const ScanEntry& entry, StageOutcome& outcome) {
    // One open for the gate, the checks and the read: what is read is what
    // was checked, and nothing put in the file's place is waited on.
    platform::OpenedFileStatus status;
    std::error_code openError;
    const platform::FileDescriptor fd = openSourceForStage(entry, status, &openError);
    std::array<std::uint8_t, kFormatGateBytes> first{};
    if (fd) platform::readFullyAt(fd.get(), 0, first.data(), first.size());
    if (!formatExtension(lowerPathExtension(entry.path)) && !formatMagic(first)) return;
    // A file that is there but cannot be opened has not changed: it is
    // unreadable.
    if (!fd && !openFoundAnotherFile(openError)) fail(kFormatReadMessage, entry);
    if (!unchangedOpened(entry, fd)) fail(kBeforeFormatMessage, entry);

    setStage(ProgressStage::structures);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.size));
    Sha256 hasher;
    for (std::uint64_t position = 0; position < entry.size;) {
        throwIfCancelled(context_.cancel);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - position, kFormatReadPieceBytes));
        if (!readExactlyAt(fd.get(), position, bytes.data() + position, n)) fail(kFormatReadMessage, entry);
        hasher.update(bytes.data() + position, n);
        position += n;
        context_.report();
    }
    const Digest digest = sha256Final(hasher);
    if (byteAt(fd.get(), entry.size) || !unchangedOpened(entry, fd))
        fail(kWhileFormatMessage, entry);

    FormatCacheEntry run;
    if (const FormatCacheEntry* hit = cache_.find(digest, bytes, context_.cancel)) {
        run.formatFile = hit->formatFile;
        run.candidates = hit->candidates;
        run.recoded = hit->recoded;
        run.skipped = hit->skipped;
        run.saved = hit->saved;
    } else {
        detail::stageSelectionCounts().formatRuns += 1;
        format::FormatResult built = buildFormatFile(entry, bytes);
        run.formatFile = std::move(built.data);
        run.candidates = built.candidates;
        run.recoded = built.recoded;
        run.skipped = built.skipped;
        run.saved = built.saved;
        // Copied only when it can enter: an element above the budget never does.
        if (run.candidates != 0 && bytes.size() + run.formatFile.size() <= cache_.budget()) {
            FormatCacheEntry element = run;
            element.digest = digest;
            element.source = bytes;
            cache_.insert(std::move(element));
        }
    }

    outcome.source = StageDataSource::memory;
    outcome.digest = digest;
    if (!run.formatFile.empty()) {
        Result& result = context_.result;
        outcome.kind = EntryKind::formatFile;
        outcome.bytes = std::move(run.formatFile);
        outcome.dataLength = outcome.bytes.size();
        checkedAdd(result.structuredSavings, entry.size - outcome.dataLength);
        checkedAdd(result.structuredFiles, 1);
        checkedAdd(result.formatStreams, run.recoded);
    } else {
        outcome.bytes = std::move(bytes);
        outcome.dataLength = entry.size;
    }
    setStage(ProgressStage::deduplicate);
}

}  // namespace oxa
