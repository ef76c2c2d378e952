// The chunk index: chains of node records in "index.nodes", newest first, one
// chain per head slot; the head table in memory or in "index.heads".
#include "engine/dedup_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/encoding.h"
#include "base/memory_pressure.h"

namespace oxa {

namespace {

// The head table is moved to disk in pieces of this many slots.
constexpr std::uint64_t kSpillPieceSlots = 8192;

// Offsets of the node record fields.
constexpr unsigned kNodeLengthAt = 32;
// The node record holds the digest at offset 0, its 4-byte length at 32, and the next node, pool
// offset and chunk index as 8-byte little-endian values after it.
constexpr unsigned kNodeNextAt = 36;
constexpr unsigned kNodeOffsetAt = 44;
constexpr unsigned kNodeChunkIndexAt = 52;
static_assert(kNodeChunkIndexAt + 8 == kIndexNodeBytes);

// XORs the first and third 8-byte words of the digest and keeps the low bits, so `headCount` must
// be a power of two for the mask to reach every slot.
std::uint64_t headSlot(const Digest& digest, std::uint64_t headCount) noexcept {
    return (loadLE(digest.data(), 8) ^ loadLE(digest.data() + 16, 8)) & (headCount - 1);
}

}  // namespace

// Starts at kMinHeadCount and doubles until the count reaches one head per kSourceBytesPerHead
// source bytes (plus one), capped by kMaxHeadCount. For example, a bound of 5 and a minimum of 4
// give 8.
std::uint64_t dedupHeadCount(std::uint64_t totalBytes) noexcept {
    const std::uint64_t bound = std::min(totalBytes / kSourceBytesPerHead + 1, kMaxHeadCount);
    std::uint64_t count = kMinHeadCount;
    while (count < bound) count *= 2;
    return count;
}

DedupIndex::DedupIndex(const std::filesystem::path& folder, detail::ScratchFile& pool,
                       std::uint64_t totalBytes, std::uint64_t indexBudget, std::uint64_t cacheBudget,
                       bool memoryAdaptive)
    : nodeFile_(detail::makeScratchFile(folder / kIndexNodesFileName)),
      headFile_(detail::makeScratchFile(folder / kIndexHeadsFileName)),
      pool_(pool),
      headCount_(dedupHeadCount(totalBytes)),
      memoryAdaptive_(memoryAdaptive) {
    // The table goes to disk when it exceeds the index budget, or when allocating it in memory
    // fails.
    headsOnDisk_ = headCount_ * kHeadBytes > indexBudget;
    if (!headsOnDisk_) {
        try {
            heads_.assign(headCount_, 0);
        } catch (const std::bad_alloc&) {
            headsOnDisk_ = true;
        }
    }
    if (headsOnDisk_) {
        // Zero-filled slots mean empty chains, because node numbers start at 1. With the table on
        // disk, the two files share the cache budget half and half.
        headFile_->appendZeros(headCount_ * kHeadBytes);
        nodeFile_->setCache(cacheBudget / 2, memoryAdaptive_);
        headFile_->setCache(cacheBudget / 2, memoryAdaptive_);
    } else {
        nodeFile_->setCache(cacheBudget, memoryAdaptive_);
    }
}

DedupIndex::~DedupIndex() = default;

// Counts lookups only while the table is in memory. After one spill, `headsOnDisk_` stops all
// later checks, so the table moves to disk at most once.
void DedupIndex::reactToMemory() {
    if (!memoryAdaptive_ || headsOnDisk_) return;
    ++lookups_;
    if (lookups_ % kIndexPressureCheckInterval != 0) return;
    if (currentMemoryPressure()) spillHeads();
}

void DedupIndex::spillHeads() {
    std::vector<std::uint8_t> piece(kSpillPieceSlots * kHeadBytes);
    // Writes the whole table in pieces of kSpillPieceSlots slots, so the spill needs only one
    // piece of extra memory.
    for (std::uint64_t first = 0; first < headCount_; first += kSpillPieceSlots) {
        const std::uint64_t slots = std::min(kSpillPieceSlots, headCount_ - first);
        for (std::uint64_t s = 0; s < slots; ++s)
            storeLE(piece.data() + s * kHeadBytes, heads_[first + s], 8);
        headFile_->write(first * kHeadBytes, piece.data(), slots * kHeadBytes);
    }
    // Only a complete table on disk may replace the one in memory.
    headsOnDisk_ = true;
    // With the table gone from memory, both caches are dropped as well, to give memory back while
    // pressure is high.
    std::vector<std::uint64_t>().swap(heads_);
    nodeFile_->dropCache();
    headFile_->dropCache();
}

std::uint64_t DedupIndex::readHead(std::uint64_t slot) {
    if (!headsOnDisk_) return heads_[slot];
    return headFile_->readLEAt(slot * kHeadBytes, 8);
}

void DedupIndex::writeHead(std::uint64_t slot, std::uint64_t node) {
    if (!headsOnDisk_) {
        heads_[slot] = node;
        return;
    }
    std::uint8_t bytes[kHeadBytes];
    storeLE(bytes, node, 8);
    headFile_->write(slot * kHeadBytes, bytes, kHeadBytes);
}

DedupIndexNode DedupIndex::readNode(std::uint64_t number) {
    std::uint8_t bytes[kIndexNodeBytes];
    // Node numbers are 1-based, so node n sits at (n - 1) records into the file.
    nodeFile_->readCached((number - 1) * kIndexNodeBytes, bytes, kIndexNodeBytes);
    DedupIndexNode node;
    std::memcpy(node.digest.data(), bytes, node.digest.size());
    node.length = static_cast<std::uint32_t>(loadLE(bytes + kNodeLengthAt, 4));
    node.next = loadLE(bytes + kNodeNextAt, 8);
    node.offset = loadLE(bytes + kNodeOffsetAt, 8);
    node.chunkIndex = loadLE(bytes + kNodeChunkIndexAt, 8);
    return node;
}

DedupIndex::Lookup DedupIndex::findOrInsert(const std::uint8_t* data, std::uint32_t length,
                                            const Digest& digest, CancelFlag cancel) {
    reactToMemory();
    const std::uint64_t slot = headSlot(digest, headCount_);
    const std::uint64_t head = readHead(slot);
    std::uint64_t steps = 0;
    for (std::uint64_t n = head; n != 0;) {
        throwIfCancelled(cancel);
        ++steps;
        // A node number past the last node written, or a walk longer than the node count, can only
        // come from a damaged chain or a cycle.
        if (n > nodeCount_ || steps > nodeCount_) throw std::runtime_error(kCorruptIndexMessage);
        const DedupIndexNode node = readNode(n);
        // A chunk counts as a match only when its length, its digest and its bytes, read back from
        // the pool, are all equal. Equal digests alone never merge different data.
        if (node.length == length && node.digest == digest) {
            compareBuffer_.resize(length);
            pool_.readAt(node.offset, compareBuffer_.data(), length);
            if (length == 0 || std::memcmp(compareBuffer_.data(), data, length) == 0)
                return {node.chunkIndex, false};
        }
        n = node.next;
    }

    std::uint8_t record[kIndexNodeBytes];
    std::memcpy(record, digest.data(), digest.size());
    storeLE(record + kNodeLengthAt, length, 4);
    // The new node links to the old head, so each chain lists its newest node first.
    storeLE(record + kNodeNextAt, head, 8);
    storeLE(record + kNodeOffsetAt, pool_.size(), 8);
    // The chunk index is the 0-based count of nodes before this one, while the node's number is
    // one higher. The first chunk, for example, gets index 0 and node 1.
    storeLE(record + kNodeChunkIndexAt, nodeCount_, 8);
    // The bytes go into the pool before the node and the head point at them.
    pool_.write(pool_.size(), data, length);
    nodeFile_->write(nodeFile_->size(), record, kIndexNodeBytes);
    writeHead(slot, nodeCount_ + 1);
    return {nodeCount_++, true};
}

}  // namespace oxa
