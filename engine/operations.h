// The five public operations of the engine and the normalisation of the
// caller's options. Each operation checks its settings and paths in a fixed
// order before anything is written, then runs its body inside the operation
// frame. The caller's Options are never changed.
#pragma once

#include <filesystem>

#include "base/records.h"

namespace oxa {

// The working copy of an operation's options: resource plan, 32-lane coder
// availability and confidential mode. Throws "Dieses Archiv benoetigt ein
// Passwort." when encryption is wanted or the archive is encrypted and no
// password is present.
Options normalizeOptions(const Options& options, bool archiveEncrypted);

Result compressDirectory(const std::filesystem::path& source, const std::filesystem::path& target,
                         const Options& options, const ProgressCallback& callback, CancelFlag cancel);

Result extractArchive(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                      const Options& options, const ProgressCallback& callback, CancelFlag cancel);

Result verifyArchive(const std::filesystem::path& archive, const Options& options,
                     const ProgressCallback& callback, CancelFlag cancel);

Result repairArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                     const Options& options, const ProgressCallback& callback, CancelFlag cancel);

Result protectArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                      const Options& options, const ProgressCallback& callback, CancelFlag cancel);

}  // namespace oxa
