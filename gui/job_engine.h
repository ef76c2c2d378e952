// The engine as the window's jobs reach it: the five public operations and the
// encryption test of an archive, behind one interface so that tests can put a
// fake engine in its place. PublicEngine forwards to the real operations.
#pragma once

#include <filesystem>

#include "base/records.h"

namespace oxa::gui {

class JobEngine {
  public:
    virtual ~JobEngine() = default;

    virtual oxa::Result compressDirectory(const std::filesystem::path& source,
                                          const std::filesystem::path& archive, const oxa::Options& options,
                                          const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) = 0;
    virtual oxa::Result extractArchive(const std::filesystem::path& archive,
                                       const std::filesystem::path& targetFolder, const oxa::Options& options,
                                       const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) = 0;
    virtual oxa::Result verifyArchive(const std::filesystem::path& archive, const oxa::Options& options,
                                      const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) = 0;
    virtual oxa::Result repairArchive(const std::filesystem::path& archive,
                                      const std::filesystem::path& output, const oxa::Options& options,
                                      const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) = 0;
    virtual oxa::Result protectArchive(const std::filesystem::path& archive,
                                       const std::filesystem::path& output, const oxa::Options& options,
                                       const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) = 0;
    // True when the archive is encrypted, also inside a protection container.
    // Throws "Archiv nicht lesbar." when the file cannot be opened or read.
    virtual bool needsPassword(const std::filesystem::path& archive) = 0;
};

class PublicEngine final : public JobEngine {
  public:
    oxa::Result compressDirectory(const std::filesystem::path& source, const std::filesystem::path& archive,
                                  const oxa::Options& options, const oxa::ProgressCallback& callback,
                                  oxa::CancelFlag cancel) override;
    oxa::Result extractArchive(const std::filesystem::path& archive,
                               const std::filesystem::path& targetFolder, const oxa::Options& options,
                               const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override;
    oxa::Result verifyArchive(const std::filesystem::path& archive, const oxa::Options& options,
                              const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) override;
    oxa::Result repairArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                              const oxa::Options& options, const oxa::ProgressCallback& callback,
                              oxa::CancelFlag cancel) override;
    oxa::Result protectArchive(const std::filesystem::path& archive, const std::filesystem::path& output,
                               const oxa::Options& options, const oxa::ProgressCallback& callback,
                               oxa::CancelFlag cancel) override;
    bool needsPassword(const std::filesystem::path& archive) override;
};

}  // namespace oxa::gui
