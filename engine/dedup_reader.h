// Reading, verifying and restoring deduplicated containers (versions 2 to
// 11): the pool and metadata packs are decoded into work files, the chunk
// lengths become a chunk map, and the entry records are walked twice: once
// to check every record and reference before anything is made at the
// destination, then to rebuild and check every file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/records.h"
#include "engine/dedup_container.h"

namespace oxa {

// destination null: verification only (nothing is written outside the work
// directory); otherwise the tree is created under *destination, which must
// exist. progress may be empty, cancel null.
Result readArchiveV2(const std::filesystem::path& archive, const std::filesystem::path* destination,
                     const Options& options, const ProgressCallback& progress, CancelFlag cancel);

// The bytes the work folder must offer for a restore of this header: pool,
// metadata and chunk map, plus the original size when the restored files
// land on the same folder ("Groessenueberlauf." on overflow, "Chunk-Tabelle
// zu gross." when the chunk map's size would not fit 64 bits).
std::uint64_t dedupWorkSpaceNeed(const DedupHeader& header, bool restoreBesideWork);

}  // namespace oxa
