// ReadAhead: the pool tasks that read, hash and cut whole small files ahead of
// the deduplicated writer's loop, held in entry order within a byte bound.
#include "engine/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "engine/content_chunker.h"
#include "platform/files.h"

namespace oxa {

namespace {

std::function<void(const std::filesystem::path&)>& doneHook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

}  // namespace

namespace detail {

void setReadAheadDoneHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
    doneHook() = std::move(hook);
}

std::unique_ptr<AheadFile> readFileAhead(const ScanEntry& entry) {
    auto file = std::make_unique<AheadFile>();
    std::error_code error;
    platform::OpenedFileStatus opened;
    const platform::FileDescriptor fd =
        platform::openRegularFileForReading(entry.path, platform::FinalLink::refuse, opened, error);
    if (error || !fd || !matchesScan(entry, opened)) return nullptr;

    // One byte more than the scan saw, so a file that grew shows at once.
    file->bytes.resize(static_cast<std::size_t>(entry.size) + 1);
    const platform::ReadOutcome read = platform::readFully(fd.get(), file->bytes.data(), file->bytes.size());
    if (read.failed || read.bytes != entry.size) return nullptr;
    file->bytes.pop_back();
    const platform::OpenedFileStatus after = platform::descriptorStatus(fd.get(), error);
    if (error || !matchesScan(entry, after)) return nullptr;

    file->fileDigest = sha256(file->bytes.data(), file->bytes.size());
    // The same cuts as the loop's pieces give: the chunker's state carries
    // from one range to the next, so where the ranges end does not matter.
    ContentChunker chunker;
    std::size_t begin = 0;
    std::size_t at = 0;
    const std::size_t size = file->bytes.size();
    while (at < size) {
        const std::size_t cut = chunker.findCut(file->bytes.data() + at, size - at);
        at = cut == 0 ? size : at + cut;
        file->chunkEnds.push_back(static_cast<std::uint32_t>(at));
        file->chunkDigests.push_back(sha256(file->bytes.data() + begin, at - begin));
        begin = at;
    }
    return file;
}

}  // namespace detail

std::uint64_t readAheadBudget(const Options& options) {
    const std::uint64_t budget = std::min(kReadAheadHeldBytes, options.cacheBytes / kReadAheadCacheShare);
    return budget >= kReadAheadFileBytes ? budget : 0;
}

ReadAhead::ReadAhead(const std::vector<ScanEntry>& entries, std::shared_ptr<parallel::Pool> pool,
                     CancelFlag cancel, std::uint64_t heldBytes)
    : entries_(entries),
      pool_(std::move(pool)),
      cancel_(cancel),
      limit_(std::max(heldBytes, kReadAheadFileBytes)) {}

ReadAhead::~ReadAhead() {
    for (Slot& slot : slots_) {
        if (slot.file.valid()) slot.file.wait();
    }
}

void ReadAhead::fill() {
    while (next_ < entries_.size() && slots_.size() < kReadAheadFiles) {
        const ScanEntry& entry = entries_[next_];
        if (entry.isDirectory || entry.size == 0 || entry.size > kReadAheadFileBytes) {
            ++next_;
            continue;
        }
        // The bound is at least one whole file, so a file never waits on itself.
        if (held_ + taken_ + entry.size > limit_) return;
        Slot slot;
        slot.index = next_;
        slot.bytes = entry.size;
        const CancelFlag cancel = cancel_;
        slot.file = pool_->submit([&entry, cancel]() -> std::unique_ptr<AheadFile> {
            if (cancel && cancel->load()) return nullptr;
            std::unique_ptr<AheadFile> file;
            try {
                file = detail::readFileAhead(entry);
            } catch (const std::exception&) {
                // The loop reads the file itself and reports what it finds.
            }
            if (doneHook()) doneHook()(entry.path);
            return file;
        });
        held_ += slot.bytes;
        peak_ = std::max(peak_, held_ + taken_);
        slots_.push_back(std::move(slot));
        ++next_;
    }
}

std::unique_ptr<AheadFile> ReadAhead::take(std::size_t index) {
    // The loop is done with the file it took before.
    taken_ = 0;
    // The files of entries the loop has passed are dropped.
    while (!slots_.empty() && slots_.front().index < index) {
        slots_.front().file.wait();
        held_ -= slots_.front().bytes;
        slots_.pop_front();
    }
    if (next_ < index) next_ = index;
    fill();
    if (slots_.empty() || slots_.front().index != index) return nullptr;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    held_ -= slot.bytes;
    std::unique_ptr<AheadFile> file = slot.file.get();
    if (file) taken_ = slot.bytes;
    fill();
    return file;
}

}  // namespace oxa
