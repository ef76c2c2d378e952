// Recording one finished chunk of the deduplicated driver: the safety limits,
// the lookup in the chunk index, the chunk reference appended to the entry
// records, the length of a new chunk appended to the length list, and the
// counters of the Result and the Progress.
#pragma once

#include <cstdint>
#include <vector>

#include "base/records.h"
#include "base/scratch_file.h"
#include "engine/dedup_index.h"

namespace oxa {

// The driver's chunk buffer keeps this much reserved, so no chunk allocates.
inline constexpr std::size_t kChunkBufferReserve = 65536;

inline constexpr char kTooManyReferencesMessage[] = "Zu viele Deduplizierungsverweise (Sicherheitslimit).";
inline constexpr char kTooManyUniqueChunksMessage[] = "Zu viele eindeutige Datenbloecke (Sicherheitslimit).";
inline constexpr char kMetadataLimitMessage[] = "Metadaten ueberschreiten das konfigurierte Limit.";

// Where addChunk records: the entry records ("recipes.raw", the current
// entry's record head already written) and the length list ("lengths.raw").
struct ChunkRecordFiles {
    detail::ScratchFile& records;
    detail::ScratchFile& lengths;
};

// Stores the chunk in buffer and empties it; does nothing when it is empty.
// Limits (Options::maxReferences before the lookup, Options::maxUniqueChunks
// after a new chunk entered the index and the pool, Options::maxMetadataBytes
// after the records were appended) fail with the messages above, counter
// overflow with "Groessenueberlauf.", a set cancel flag with Cancelled.
void addChunk(std::vector<std::uint8_t>& buffer, CancelFlag cancel, Result& result, const Options& options,
              DedupIndex& index, Progress& progress, ChunkRecordFiles files);

// The same for a chunk whose SHA-256 is known already (computed ahead on
// another thread); data[0..length) stays the caller's.
void addHashedChunk(const std::uint8_t* data, std::uint32_t length, const Digest& digest, CancelFlag cancel,
                    Result& result, const Options& options, DedupIndex& index, Progress& progress,
                    ChunkRecordFiles files);

}  // namespace oxa
