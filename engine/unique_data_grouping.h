// Grouping of unique data: reorders the deduplicated pool so that chunks of a
// similar byte structure stand together before it is cut into packs, and
// rewrites the chunk-length list and every chunk reference of the entry
// records to the new chunk order. Readers see an ordinary pool, length list
// and records; nothing of the grouping is stored.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/records.h"
#include "base/scratch_file.h"

namespace oxa {

// The structure groups, in output order.
enum class StructureGroup : unsigned {
    text = 0,            // at least 90 % printable bytes
    zeroHeavy = 1,       // at least 65 % zero bytes
    zeroUpperLanes = 2,  // more than 35 % zeros at offsets 2 and 3 of every 4
    zeroOddBytes = 3,    // more than 30 % zeros at odd offsets
    lowEntropy = 4,      // everything else below the entropy threshold
    highEntropy = 5,     // order-0 entropy above 0.94 bytes per byte, and empty chunks
};
inline constexpr unsigned kStructureGroupCount = 6;

// Only this many leading bytes of a chunk are examined.
inline constexpr std::uint64_t kClassifiedPrefixBytes = 4096;
// The lane rules need at least this many examined bytes.
inline constexpr std::uint64_t kMinLaneClassifiedBytes = 32;
// Records and chunks between two progress reports.
inline constexpr std::uint64_t kGroupingReportInterval = 128;

inline constexpr char kGroupingItem[] = "Einmalige Daten nach Struktur gruppieren";
inline constexpr char kGroupingCoverageMessage[] = "Interne Gruppierung deckt Datenpool nicht ab.";
inline constexpr char kGroupingIdCountMessage[] = "Interne Gruppierungs-ID-Zahl stimmt nicht.";
inline constexpr char kGroupingReferenceOutsideMessage[] = "Interner Gruppierungsverweis ausserhalb Tabelle.";
inline constexpr char kGroupingReferenceLengthMessage[] =
    "Interner Gruppierungsverweis ueberschreitet Datei.";
inline constexpr char kGroupingMetadataMessage[] = "Interne Gruppierungsmetadaten stimmen nicht.";

// The group of a chunk of length bytes (only its first 4,096 are examined).
StructureGroup classifyChunk(const std::uint8_t* data, std::uint64_t length);

// Writes groupedPool, groupedLengths and groupedRecords (each empty on entry)
// from pool, lengths and records of entryCount entry records. Reads
// Result::uniqueChunks, uniqueBytes and references; adds one to
// Result::groupCount per non-empty group and changes no other Result field.
// The group work folder is made inside scratchFolder and removed before the
// call returns, also on failure. lengths is read through a page cache of its
// own during the record rewrite; the cache is dropped at the end.
void groupUniqueDataByStructure(detail::ScratchFile& pool, detail::ScratchFile& lengths,
                                detail::ScratchFile& records, detail::ScratchFile& groupedPool,
                                detail::ScratchFile& groupedLengths, detail::ScratchFile& groupedRecords,
                                const std::filesystem::path& scratchFolder, std::uint64_t entryCount,
                                Result& result, Progress& progress, const ProgressCallback& report,
                                CancelFlag cancel);

}  // namespace oxa
