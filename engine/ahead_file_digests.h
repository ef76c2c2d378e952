// File digests of a deduplicated restore computed ahead on the worker pool.
// The check pass visits every chunk reference before the restore pass begins;
// it hands each plain file's chunk list to pool tasks in batches, which hash
// the file's bytes straight from the pool work file and compare them with the
// stored digest. The restore pass then only asks for the answer, in its own
// order and at its own point, so its failures and reports stay as they were
// while the hashing, the largest share of a restore, runs on every worker.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "base/pool.h"
#include "base/sha256.h"
#include "engine/dedup_container.h"

namespace oxa {

namespace detail {
class ScratchFile;
}

// A batch is handed to the pool once it covers this many bytes (a larger file
// makes a batch of its own), ...
inline constexpr std::uint64_t kAheadBatchBytes = 1048576;
// ... or this many chunk references, or this many files.
inline constexpr std::size_t kAheadBatchReferences = 65536;
inline constexpr std::size_t kAheadBatchFiles = 4096;

class AheadFileDigests {
  public:
    // pool: the decoded pool work file, flushed, which nothing writes while
    // this object lives. workers: the operation's pool.
    AheadFileDigests(const detail::ScratchFile& pool, std::shared_ptr<parallel::Pool> workers);
    // Waits for every task still running.
    ~AheadFileDigests();
    AheadFileDigests(const AheadFileDigests&) = delete;
    AheadFileDigests& operator=(const AheadFileDigests&) = delete;

    // The check pass's view: one plain file after the other, in walk order.
    void beginFile();
    void chunk(const ChunkLocation& location);
    void endFile(const Digest& stored);
    // Hands the last batch to the pool; call after the check pass.
    void finish();

    // Whether plain file number `ordinal` (0-based, walk order) holds the
    // bytes of its stored digest. Asked in rising order; waits for its batch,
    // whose failure (a read error of the work file) it passes on.
    bool matches(std::uint64_t ordinal);

  private:
    struct Batch {
        std::vector<ChunkLocation> locations;
        // Per file: the end of its locations in `locations`, and its stored digest.
        std::vector<std::size_t> fileEnds;
        std::vector<Digest> stored;
        std::uint64_t bytes = 0;
    };
    struct Submitted {
        std::uint64_t firstFile = 0;
        std::uint64_t files = 0;
        std::future<std::vector<std::uint8_t>> answer;
        std::vector<std::uint8_t> matches;
        bool answered = false;
    };

    void submit();

    const detail::ScratchFile& pool_;
    std::shared_ptr<parallel::Pool> workers_;
    Batch open_;
    std::uint64_t nextFile_ = 0;
    std::deque<Submitted> submitted_;
};

}  // namespace oxa
