// File digests computed ahead: batching in the check pass, the pool tasks
// that hash each file from the pool work file, and the answers in order.
#include "engine/ahead_file_digests.h"

#include <algorithm>
#include <utility>

#include "base/scratch_file.h"

namespace oxa {
namespace {

// One read of the work file covers at most this many bytes of adjacent chunks.
constexpr std::uint64_t kAheadReadBytes = 1048576;

std::vector<std::uint8_t> checkFiles(const detail::ScratchFile& pool,
                                     const std::vector<ChunkLocation>& locations,
                                     const std::vector<std::size_t>& fileEnds,
                                     const std::vector<Digest>& stored) {
    // Every byte of the buffer is read over before it is hashed.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kAheadReadBytes);
    std::vector<std::uint8_t> matches(fileEnds.size());
    std::size_t next = 0;
    for (std::size_t file = 0; file < fileEnds.size(); ++file) {
        Sha256 digest;
        while (next < fileEnds[file]) {
            // Chunks that follow each other in the pool are read at once.
            const std::uint64_t offset = locations[next].offset;
            std::uint64_t length = locations[next].length;
            ++next;
            while (next < fileEnds[file] && locations[next].offset == offset + length &&
                   length + locations[next].length <= kAheadReadBytes) {
                length += locations[next].length;
                ++next;
            }
            pool.readShared(offset, buffer.get(), length);
            digest.update(buffer.get(), length);
        }
        matches[file] = sha256Final(digest) == stored[file] ? 1 : 0;
    }
    return matches;
}

}  // namespace

AheadFileDigests::AheadFileDigests(const detail::ScratchFile& pool, std::shared_ptr<parallel::Pool> workers)
    : pool_(pool), workers_(std::move(workers)) {}

AheadFileDigests::~AheadFileDigests() {
    for (Submitted& batch : submitted_)
        if (batch.answer.valid()) batch.answer.wait();
}

void AheadFileDigests::beginFile() {
    // A file starts a batch of its own once the open one is full.
    if (open_.bytes >= kAheadBatchBytes || open_.locations.size() >= kAheadBatchReferences ||
        open_.fileEnds.size() >= kAheadBatchFiles)
        submit();
}

void AheadFileDigests::chunk(const ChunkLocation& location) {
    open_.locations.push_back(location);
    open_.bytes += location.length;
}

void AheadFileDigests::endFile(const Digest& stored) {
    open_.fileEnds.push_back(open_.locations.size());
    open_.stored.push_back(stored);
}

void AheadFileDigests::finish() { submit(); }

void AheadFileDigests::submit() {
    if (open_.fileEnds.empty()) return;
    Batch batch = std::move(open_);
    open_ = Batch{};
    Submitted entry;
    entry.firstFile = nextFile_;
    entry.files = batch.fileEnds.size();
    nextFile_ += entry.files;
    const detail::ScratchFile& pool = pool_;
    entry.answer = workers_->submit([&pool, batch = std::move(batch)] {
        return checkFiles(pool, batch.locations, batch.fileEnds, batch.stored);
    });
    submitted_.push_back(std::move(entry));
}

bool AheadFileDigests::matches(std::uint64_t ordinal) {
    while (!submitted_.empty() && submitted_.front().firstFile + submitted_.front().files <= ordinal) {
        if (submitted_.front().answer.valid()) submitted_.front().answer.wait();
        submitted_.pop_front();
    }
    if (submitted_.empty() || ordinal < submitted_.front().firstFile) return false;
    Submitted& batch = submitted_.front();
    if (!batch.answered) {
        batch.matches = batch.answer.get();
        batch.answered = true;
    }
    return batch.matches[static_cast<std::size_t>(ordinal - batch.firstFile)] != 0;
}

}  // namespace oxa
