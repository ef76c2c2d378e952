// The real engine behind the jobs' interface: plain forwarding to the public
// operations and to the encryption test.
#include "gui/job_engine.h"

#include "engine/operations.h"
#include "wrappers/encryption_container.h"

namespace oxa::gui {

namespace fs = std::filesystem;

// Each operation passes all of its arguments unchanged to the oxa function of the same name and
// returns that Result as is. Any exception goes straight through to the caller, where runJob turns
// it into the stored outcome.
oxa::Result PublicEngine::compressDirectory(const fs::path& source, const fs::path& archive,
                                            const oxa::Options& options,
                                            const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) {
    return oxa::compressDirectory(source, archive, options, callback, cancel);
}

// targetFolder receives request.output, the new folder that startJob builds inside the chosen
// target from the archive stem plus "_entpackt".
oxa::Result PublicEngine::extractArchive(const fs::path& archive, const fs::path& targetFolder,
                                         const oxa::Options& options, const oxa::ProgressCallback& callback,
                                         oxa::CancelFlag cancel) {
    return oxa::extractArchive(archive, targetFolder, options, callback, cancel);
}

oxa::Result PublicEngine::verifyArchive(const fs::path& archive, const oxa::Options& options,
                                        const oxa::ProgressCallback& callback, oxa::CancelFlag cancel) {
    return oxa::verifyArchive(archive, options, callback, cancel);
}

oxa::Result PublicEngine::repairArchive(const fs::path& archive, const fs::path& output,
                                        const oxa::Options& options, const oxa::ProgressCallback& callback,
                                        oxa::CancelFlag cancel) {
    return oxa::repairArchive(archive, output, options, callback, cancel);
}

oxa::Result PublicEngine::protectArchive(const fs::path& archive, const fs::path& output,
                                         const oxa::Options& options, const oxa::ProgressCallback& callback,
                                         oxa::CancelFlag cancel) {
    return oxa::protectArchive(archive, output, options, callback, cancel);
}

// This takes no callback and no cancel flag. startJob calls it on the window's thread before any
// worker exists, so a read error is thrown from startJob itself.
bool PublicEngine::needsPassword(const fs::path& archive) { return oxa::encryption::needsPassword(archive); }

}  // namespace oxa::gui
