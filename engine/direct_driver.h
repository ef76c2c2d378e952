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

}  // namespace oxa
