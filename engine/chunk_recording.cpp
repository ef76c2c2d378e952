// addChunk: one finished chunk into the index, the records and the counters.
#include "engine/chunk_recording.h"

#include <stdexcept>

#include "base/encoding.h"
#include "base/sha256.h"
#include "engine/content_chunker.h"

namespace oxa {

void addHashedChunk(const std::uint8_t* data, std::uint32_t length, const Digest& digest, CancelFlag cancel,
                    Result& result, const Options& options, DedupIndex& index, Progress& progress,
                    ChunkRecordFiles files) {
    if (length == 0) return;
    throwIfCancelled(cancel);
    // The reference limit is checked before the lookup, so a refused chunk never enters the index.
    if (result.references >= options.maxReferences) throw std::runtime_error(kTooManyReferencesMessage);
    // The chunker never makes a chunk above kMaxChunkBytes; the length list
    // stores u32 and every reader refuses longer chunks.
    if (length > kMaxChunkBytes) throw std::logic_error("chunk above kMaxChunkBytes");

    const DedupIndex::Lookup found = index.findOrInsert(data, length, digest, cancel);
    // The on-disk flag is copied once, when the index first keeps its heads on disk.
    if (index.headsOnDisk() && !result.indexOnDisk) {
        progress.indexOnDisk = true;
        result.indexOnDisk = true;
    }

    // Every chunk appends its index to the records, while only a new chunk appends its 4-byte
    // length, so the lengths list grows by one entry per unique chunk.
    files.records.appendVarint(found.chunkIndex);
    checkedAdd(result.references, 1);
    if (found.isNew) {
        if (result.uniqueChunks >= options.maxUniqueChunks)
            throw std::runtime_error(kTooManyUniqueChunksMessage);
        files.lengths.appendLE(length, 4);
        checkedAdd(result.uniqueChunks, 1);
        checkedAdd(result.uniqueBytes, length);
    } else {
        checkedAdd(result.reusedBytes, length);
    }

    checkedAdd(progress.done, length);
    progress.uniqueBytes = result.uniqueBytes;
    progress.reusedBytes = result.reusedBytes;
    progress.uniqueChunks = result.uniqueChunks;
    progress.references = result.references;

    const std::uint64_t recordBytes = files.records.size();
    // The combined limit is tested as lengths against the limit minus records, which cannot
    // overflow the way adding the two sizes could.
    if (recordBytes > options.maxMetadataBytes ||
        files.lengths.size() > options.maxMetadataBytes - recordBytes)
        throw std::runtime_error(kMetadataLimitMessage);
}

void addChunk(std::vector<std::uint8_t>& buffer, CancelFlag cancel, Result& result, const Options& options,
              DedupIndex& index, Progress& progress, ChunkRecordFiles files) {
    if (buffer.empty()) return;
    // The size is checked before it is narrowed to 32 bits, so the cast cannot cut it.
    if (buffer.size() > kMaxChunkBytes) throw std::logic_error("chunk above kMaxChunkBytes");
    const auto length = static_cast<std::uint32_t>(buffer.size());
    addHashedChunk(buffer.data(), length, sha256(buffer.data(), length), cancel, result, options, index,
                   progress, files);
    // The buffer is cleared only after a successful add; if the add throws, it keeps the chunk.
    buffer.clear();
}

}  // namespace oxa
