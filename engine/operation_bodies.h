// What the public operations run inside the operation frame. Every body
// builds its output in a work directory beside the destination, checks it and
// publishes it with one no-replace move at the very end; the work directory
// goes away on success, failure and cancellation alike.
#pragma once

#include <filesystem>

#include "base/records.h"

namespace oxa {

// The compression entry below the public operation: option limits, pending
// cancel, then the driver of Options::mode (which publishes by itself).
Result compressDirectoryImpl(const std::filesystem::path& source, const std::filesystem::path& target,
                             const Options& options, const ProgressCallback& progress, CancelFlag cancel);

// Compression; with encryption or protection the plain archive is built in
// the work directory first and the wrapped, verified file is published.
Result compressAndPublish(const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::filesystem::path& destination, const Options& options,
                          const ProgressCallback& relay, CancelFlag cancel);

// Verifies the archive, protects it into a new file, verifies that file
// against the input's source digest and publishes it.
Result protectAndPublish(const std::filesystem::path& destination, const std::filesystem::path& archive,
                         const Options& options, const ProgressCallback& relay, CancelFlag cancel);

// Recovers the wrapped archive of a protected file, verifies it, protects it
// again and publishes the new file.
Result repairAndPublish(const std::filesystem::path& destination, const std::filesystem::path& archive,
                        const Options& options, const ProgressCallback& relay, CancelFlag cancel);

// Restores the tree into a staging folder and moves the folder into place.
Result extractIntoStaging(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                          const Options& options, const ProgressCallback& relay, CancelFlag cancel);

}  // namespace oxa
