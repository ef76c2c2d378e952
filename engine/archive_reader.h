// The single entry through which an archive file is read, verified and, with
// a destination, restored: the protection and encryption layers are peeled
// into work files, then the container is dispatched on its magic. The
// version-1 reader and restore are here; deduplicated containers have their
// own reader.
#pragma once

#include <filesystem>

#include "base/records.h"

namespace oxa {

// destination null: verify only (nothing is written outside work folders);
// otherwise entries are created under *destination, which must exist.
Result readAnyArchive(const std::filesystem::path& archive,
                      const std::filesystem::path* destination, const Options& options,
                      const ProgressCallback& progress, CancelFlag cancel);

// Reads one version-1 container, checking every record, block and digest.
// Files are restored as they pass; directory times are set only after the
// whole container, trailer included, has passed.
Result readArchiveV1(const std::filesystem::path& archive,
                     const std::filesystem::path* destination, const Options& options,
                     const ProgressCallback& progress, CancelFlag cancel);

}  // namespace oxa
