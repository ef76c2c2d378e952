// The deduplicated compression driver: scans a source tree, cuts every file
// into content-defined chunks, keeps each distinct chunk once in the
// unique-data pool, optionally regroups the pool by structure, and writes a
// version 2 or 5..11 container (header, pool packs, metadata packs, trailer)
// to a work file that is read back when verification is on and then moved
// onto the target without replacing anything. Before a file is chunked, the
// structured stages may replace its bytes by their own stream (entry kinds 2
// to 7); the rest are stored as their own bytes (kind 1).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/records.h"

namespace oxa {

// progress may be empty, cancel null. Failures are exceptions; nothing is
// left at the target or in the work folders on failure.
Result compressDeduplicated(const std::filesystem::path& source, const std::filesystem::path& target,
                            const Options& options, const ProgressCallback& progress, CancelFlag cancel);

namespace detail {
// How the last run's files reached the chunking: taken as read ahead on the
// pool, or read by the entry loop itself.
struct EntryReadTrace {
    std::uint64_t aheadFiles = 0;
    std::uint64_t loopFiles = 0;
    // The most bytes the read-ahead held at once (0 without one).
    std::uint64_t peakAheadBytes = 0;
};
EntryReadTrace lastEntryReadTrace();
}  // namespace detail

}  // namespace oxa
