// The layout of one entry record of the deduplicated metadata: kind (1 byte),
// name length (u32), name, size (u64), modification time (u64), for the
// structured kinds the data length (u64), then, for every kind but the
// directory, the chunk references (varints) and the 32-byte file digest.
// Only the layout lives here, with a writer of the record head.
#pragma once

#include <cstdint>
#include <string>

#include "base/scratch_file.h"
#include "engine/entry_kind.h"

namespace oxa {

inline constexpr std::uint64_t kEntryDigestBytes = 32;

// Kinds 2..7 store the length of the stage output their references cover.
inline constexpr bool hasDataLength(std::uint8_t kind) noexcept {
    return kind >= 2 && kind <= kHighestEntryKind;
}
// Every kind but the directory has chunk references and a file digest.
inline constexpr bool hasChunkReferences(std::uint8_t kind) noexcept {
    return kind >= 1 && kind <= kHighestEntryKind;
}

// Appends kind, name length, name, size, modification time and (kinds 2..7)
// the data length; the references and the digest follow from the caller.
inline void appendEntryRecordHead(detail::ScratchFile& records, EntryKind kind, const std::string& name,
                                  std::uint64_t size, std::int64_t modificationTime,
                                  std::uint64_t dataLength) {
    const auto k = static_cast<std::uint8_t>(kind);
    records.appendLE(k, 1);
    records.appendLE(name.size(), 4);
    records.write(records.size(), name.data(), name.size());
    records.appendLE(size, 8);
    records.appendLE(static_cast<std::uint64_t>(modificationTime), 8);
    if (hasDataLength(k)) records.appendLE(dataLength, 8);
}

}  // namespace oxa
