// Whole small source files read ahead of the deduplicated writer's entry loop
// on the operation's pool: each task opens one file, reads it, hashes it and
// finds its chunk cuts and their digests, so the loop only records the chunks
// in the index. The loop still opens every file itself and checks it against
// the scan, so every refusal stays the loop's own. A task whose file was not
// the one the scan saw, unchanged from its open to the end of its read, hands
// back nothing, and the loop reads that file itself, as it does files too
// large to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "base/no_fill_allocator.h"
#include "base/pool.h"
#include "base/records.h"
#include "base/sha256.h"
#include "engine/source_scan.h"

namespace oxa {

// A file is read ahead only up to this size; larger ones stream through the loop.
inline constexpr std::uint64_t kReadAheadFileBytes = 4u << 20;
// At most this many bytes and files are held ahead of the loop at once, and
// never more than a quarter of the operation's cache budget: the read-ahead
// holds whole files for the loop as the format result cache does, and takes
// its bytes from the half of the budget that cache would have.
inline constexpr std::uint64_t kReadAheadHeldBytes = 64u << 20;
inline constexpr std::uint64_t kReadAheadCacheShare = 4;
inline constexpr std::size_t kReadAheadFiles = 256;

// The bytes the read-ahead may hold in this operation, the file the loop has
// taken included: 0 (no read-ahead) when the budget holds no whole file of
// the largest size read ahead.
std::uint64_t readAheadBudget(const Options& options);

// One file as its task read it.
struct AheadFile {
    NoFillBytes bytes;  // read over as soon as it is sized
    Digest fileDigest{};
    // End offset and SHA-256 of each chunk, in file order.
    std::vector<std::uint32_t> chunkEnds;
    std::vector<Digest> chunkDigests;
};

class ReadAhead {
  public:
    // Reads the regular files of entries ahead on pool (which must not be a
    // pool whose worker runs this), holding at most heldBytes (at least
    // kReadAheadFileBytes). Nothing is read before the first take.
    ReadAhead(const std::vector<ScanEntry>& entries, std::shared_ptr<parallel::Pool> pool, CancelFlag cancel,
              std::uint64_t heldBytes);
    // Waits for every task still running.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // The file of entries[index] as read ahead, or null when it was not (a
    // folder, too large, or its task could not read it whole and unchanged).
    // Indices are taken in increasing order; an index skipped is dropped.
    std::unique_ptr<AheadFile> take(std::size_t index);

    // The most bytes held at once: files asked for, read or waiting, and the
    // one the loop took last (it holds it until it asks for the next).
    std::uint64_t peakHeldBytes() const noexcept { return peak_; }

  private:
    struct Slot {
        std::size_t index = 0;
        std::uint64_t bytes = 0;
        std::future<std::unique_ptr<AheadFile>> file;
    };
    void fill();

    const std::vector<ScanEntry>& entries_;
    std::shared_ptr<parallel::Pool> pool_;
    CancelFlag cancel_;
    std::deque<Slot> slots_;
    std::uint64_t limit_;
    std::size_t next_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t peak_ = 0;
};

namespace detail {
// Reads one entry's file whole as a read-ahead task does: null when it is not
// the file the scan saw, unchanged from the open to the end (matchesScan).
std::unique_ptr<AheadFile> readFileAhead(const ScanEntry& entry);
// Called on the pool thread after each file's read-ahead task (tests only).
void setReadAheadDoneHookForTesting(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace oxa
