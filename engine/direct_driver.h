// The direct compression driver: writes a version-1 container of a source
// tree, every file in blocks of the pack size, each block coded with "OXA-1"
// only where that is shorter. One thread reads, codes and writes; the archive
// is written to a work file, optionally read back in full, and moved onto the
// target without replacing anything.
#pragma once

#include <filesystem>
#include <functional>

#include "base/records.h"

namespace oxa {

Result compressDirect(const std::filesystem::path& source, const std::filesystem::path& target,
                      const Options& options, const ProgressCallback& callback, CancelFlag cancel);

namespace detail {
// Test seam: called with each source file's path right before it is opened
// for reading, after the checks of the scan, so a test can change the file at
// the last moment. An empty function switches it off.
void setBeforeSourceOpenForTesting(std::function<void(const std::filesystem::path&)> hook);
}  // namespace detail

}  // namespace oxa
