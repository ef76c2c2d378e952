// The chunk index of the deduplicated driver: maps a chunk's SHA-256, length
// and bytes to its chunk index and appends new chunks to the unique-data pool.
// Node records live in the work file "index.nodes"; the table of chain heads
// lives in memory when the budget allows, otherwise (or after memory pressure)
// in the work file "index.heads". Used by the driver's thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/records.h"
#include "base/scratch_file.h"
#include "base/sha256.h"

namespace oxa {

inline constexpr char kIndexNodesFileName[] = "index.nodes";
inline constexpr char kIndexHeadsFileName[] = "index.heads";
// Head slots: a power of two, about one per kSourceBytesPerHead source bytes.
inline constexpr std::uint64_t kMinHeadCount = 1024;
inline constexpr std::uint64_t kMaxHeadCount = 67108864;
inline constexpr std::uint64_t kSourceBytesPerHead = 4096;
inline constexpr std::uint64_t kHeadBytes = 8;
// A node record: digest 32, length 4, next 8, offset 8, chunk index 8.
inline constexpr std::uint64_t kIndexNodeBytes = 60;
// With adaptive memory, the pressure query runs once per this many lookups.
inline constexpr std::uint64_t kIndexPressureCheckInterval = 32768;
static_assert((kMaxHeadCount & (kMaxHeadCount - 1)) == 0 && (kMinHeadCount & (kMinHeadCount - 1)) == 0);

inline constexpr char kCorruptIndexMessage[] = "Beschaedigter interner Deduplizierungsindex.";

// Head slots for a source of totalBytes: the smallest power of two at least
// min(totalBytes / 4096 + 1, 67,108,864), and at least 1,024.
std::uint64_t dedupHeadCount(std::uint64_t totalBytes) noexcept;

// One node record as stored in "index.nodes" (little-endian).
struct DedupIndexNode {
    Digest digest{};
    std::uint32_t length = 0;
    // Number of the next (older) node of the same chain; 0 ends the chain.
    std::uint64_t next = 0;
    // Offset of the chunk in the pool.
    std::uint64_t offset = 0;
    // 0-based order of first appearance.
    std::uint64_t chunkIndex = 0;
};

class DedupIndex {
  public:
    struct Lookup {
        std::uint64_t chunkIndex = 0;
        bool isNew = false;
    };

    // Creates "index.nodes" and "index.heads" in folder. pool is the driver's
    // unique-data pool; it must outlive the index and grow only through it.
    // indexBudget bounds the head table in memory; cacheBudget is shared by
    // the page caches of the index files; memoryAdaptive lets memory pressure
    // move the heads to disk.
    DedupIndex(const std::filesystem::path& folder, detail::ScratchFile& pool, std::uint64_t totalBytes,
               std::uint64_t indexBudget, std::uint64_t cacheBudget, bool memoryAdaptive);
    DedupIndex(const DedupIndex&) = delete;
    DedupIndex& operator=(const DedupIndex&) = delete;
    // Closes both work files; the driver removes them.
    ~DedupIndex();

    // The index of the chunk with these bytes, appending it to the pool and
    // the index when it is new. Equal digests alone never match: the bytes are
    // compared. A set cancel flag throws Cancelled during the chain walk; a
    // broken chain: kCorruptIndexMessage.
    Lookup findOrInsert(const std::uint8_t* data, std::uint32_t length, const Digest& digest,
                        CancelFlag cancel);

    bool headsOnDisk() const noexcept { return headsOnDisk_; }
    std::uint64_t headCount() const noexcept { return headCount_; }
    std::uint64_t nodeCount() const noexcept { return nodeCount_; }
    std::uint64_t lookups() const noexcept { return lookups_; }
    // The index files (tests read the node records and heads through them).
    detail::ScratchFile& nodeFile() noexcept { return *nodeFile_; }
    detail::ScratchFile& headFile() noexcept { return *headFile_; }

  private:
    void reactToMemory();
    void spillHeads();
    std::uint64_t readHead(std::uint64_t slot);
    void writeHead(std::uint64_t slot, std::uint64_t node);
    DedupIndexNode readNode(std::uint64_t number);

    std::unique_ptr<detail::ScratchFile> nodeFile_;
    std::unique_ptr<detail::ScratchFile> headFile_;
    detail::ScratchFile& pool_;
    std::vector<std::uint64_t> heads_;
    std::uint64_t headCount_ = 0;
    std::uint64_t nodeCount_ = 0;
    bool headsOnDisk_ = false;
    bool memoryAdaptive_ = false;
    std::uint64_t lookups_ = 0;
    std::vector<std::uint8_t> compareBuffer_;
};

}  // namespace oxa
