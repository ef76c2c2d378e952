// The public operations: option normalisation, the checks each operation makes
// before the frame starts (in their order, with their own messages), and the
// hand-over of the body to the operation frame.
#include "engine/operations.h"

#include <system_error>

#include "accel/cuda_backend.h"
#include "accel/resource_planner.h"
#include "engine/archive_reader.h"
#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "engine/operation_bodies.h"
#include "engine/operation_frame.h"
#include "engine/publication.h"
#include "platform/files.h"
#include "wrappers/encryption_container.h"
#include "wrappers/protection_check.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

// Path queries on a path the user gave; a failure names that path in German.
fs::path absoluteOf(const fs::path& p) {
    std::error_code ec;
    // The error_code form lets a failure name the user's path in German instead of passing on the
    // library's exception text.
    fs::path absolute = fs::absolute(p, ec);
    if (ec) throw fileSystemError(pathToUtf8(p), ec);
    return absolute;
}

fs::path canonicalOf(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::canonical(p, ec);
    if (ec) throw fileSystemError(pathToUtf8(p), ec);
    return canonical;
}

enum class DirectoryState { directory, missing, notDirectory };

// Status of p following links. A failure that means a missing path reports
// missing; any other failure names p in German.
DirectoryState directoryState(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) {
        // A missing path counts as a state, not an error, so callers can give their own message.
        if (platform::isMissingPathError(ec)) return DirectoryState::missing;
        throw fileSystemError(pathToUtf8(p), ec);
    }
    // A query that succeeds with not_found also counts as missing.
    if (st.type() == fs::file_type::not_found) return DirectoryState::missing;
    return st.type() == fs::file_type::directory ? DirectoryState::directory : DirectoryState::notDirectory;
}

void checkSource(const fs::path& source) {
    // A directory that isReparsePoint reports as such is refused as well.
    if (directoryState(source) != DirectoryState::directory || isReparsePoint(source))
        throw std::runtime_error("Quelle muss ein vorhandenes, nicht verknuepftes Verzeichnis sein.");
}

void checkWorkFolder(const fs::path& workFolder, const fs::path& canonicalSource) {
    // The work folder must already exist. A junction anywhere on its absolute path is refused, and
    // its canonical form must not lie inside the canonical source.
    if (directoryState(workFolder) != DirectoryState::directory)
        throw std::runtime_error("Arbeitsverzeichnis existiert nicht.");
    rejectJunctionInPath(absoluteOf(workFolder));
    if (isInside(canonicalOf(workFolder), canonicalSource))
        throw std::runtime_error("Arbeitsverzeichnis muss ausserhalb der Quelle liegen.");
}

void checkSelectorPath(const fs::path& selectorPath, const fs::path& canonicalSource,
                       const fs::path& destination) {
    std::error_code ec;
    // weakly_canonical accepts a profile file that does not exist yet; only its existing leading
    // part is resolved.
    const fs::path profile = fs::weakly_canonical(selectorPath, ec);
    if (ec) throw fileSystemError(pathToUtf8(selectorPath), ec);
    // Comparing with the already checked destination keeps the profile from being written over the
    // new archive.
    if (isInside(profile, canonicalSource) || profile == destination)
        throw std::runtime_error(
            "Lernprofil muss ausserhalb der Quelle liegen und darf nicht das Archiv ersetzen.");
}

// The first steps that protect and repair share: the encryption probe, the
// normalised copy, the option limits, a pending cancel and the output path.
struct CheckedOutput {
    Options options;
    fs::path destination;
};

CheckedOutput checkArchiveToNewFile(const fs::path& archive, const fs::path& output, const Options& options,
                                    CancelFlag cancel) {
    // The encryption probe comes before normalisation, so an encrypted input switches on
    // confidential mode and requires a password.
    const bool encrypted = encryption::needsPassword(archive);
    // destination is filled only after the option and cancel checks.
    CheckedOutput checked{normalizeOptions(options, encrypted), {}};
    validateOptions(checked.options);
    throwIfCancelled(cancel);
    checked.destination = checkDestination(output);
    return checked;
}

}  // namespace

Options normalizeOptions(const Options& options, bool archiveEncrypted) {
    // The resource plan is applied first. Parallel 32-bit ANS then stays on only if the GPU is
    // used and CUDA is ready, when the plan says it needs CUDA.
    Options out = applyResourcePlan(options);
    if (out.parallelAnsNeedsCuda)
        out.ansParallel32 = out.ansParallel32 && out.useGpu && cuda_backend::isReady();
    const bool passwordPresent = out.password != nullptr;
    // Any one of these makes the run confidential. A password given for a plain archive is enough.
    // The learning selector is then off, its path cleared and verification forced.
    if (out.confidential || out.encrypt || archiveEncrypted || passwordPresent) {
        out.confidential = true;
        out.learningSelector = false;
        out.selectorPath.clear();
        out.verify = true;
    } else {
        out.confidential = false;
    }
    // Checked after normalisation: encryption or an encrypted input without a password fails here,
    // before any frame is built.
    if ((out.encrypt || archiveEncrypted) && !passwordPresent)
        throw std::runtime_error("Dieses Archiv benoetigt ein Passwort.");
    return out;
}

Result compressDirectory(const fs::path& source, const fs::path& target, const Options& options,
                         const ProgressCallback& callback, CancelFlag cancel) {
    // false because a source directory is never an encrypted archive.
    const Options opts = normalizeOptions(options, false);
    validateOptions(opts);
    throwIfCancelled(cancel);
    checkSource(source);
    const fs::path destination = checkDestination(target);
    const fs::path canonicalSource = canonicalOf(source);
    // An archive inside the source would become part of its own input.
    if (isInside(destination, canonicalSource))
        throw std::runtime_error("Archiv muss ausserhalb der Quelle liegen.");
    if (!opts.workFolder.empty()) checkWorkFolder(opts.workFolder, canonicalSource);
    // Confidential runs clear selectorPath during normalisation, so they skip this check.
    if (!opts.selectorPath.empty()) checkSelectorPath(opts.selectorPath, canonicalSource, destination);
    // runOperation calls the body synchronously, so capturing the locals by reference is valid for
    // its whole run.
    return runOperation(opts, callback, [&](const ProgressCallback& relay) {
        return compressAndPublish(source, target, destination, opts, relay, cancel);
    });
}

Result extractArchive(const fs::path& archive, const fs::path& targetFolder, const Options& options,
                      const ProgressCallback& callback, CancelFlag cancel) {
    const bool encrypted = encryption::needsPassword(archive);
    const Options opts = normalizeOptions(options, encrypted);
    throwIfCancelled(cancel);
    // Called here only for its checks; extractIntoStaging computes the destination again inside
    // the frame.
    checkDestination(targetFolder);
    return runOperation(opts, callback, [&](const ProgressCallback& relay) {
        return extractIntoStaging(archive, targetFolder, opts, relay, cancel);
    });
}

Result verifyArchive(const fs::path& archive, const Options& options, const ProgressCallback& callback,
                     CancelFlag cancel) {
    const bool encrypted = encryption::needsPassword(archive);
    const Options opts = normalizeOptions(options, encrypted);
    throwIfCancelled(cancel);
    return runOperation(opts, callback, [&](const ProgressCallback& relay) {
        // Checked again inside the frame, after the pool and GPU set-up, before the archive is
        // read.
        throwIfCancelled(cancel);
        return readAnyArchive(archive, nullptr, opts, relay, cancel);
    });
}

Result protectArchive(const fs::path& archive, const fs::path& output, const Options& options,
                      const ProgressCallback& callback, CancelFlag cancel) {
    const CheckedOutput checked = checkArchiveToNewFile(archive, output, options, cancel);
    // Protecting an already protected archive is refused before the frame starts; repair is the
    // operation for that case.
    if (protection::isProtectedArchive(archive))
        throw std::runtime_error(
            "Archiv besitzt bereits OXAP1-Schutz. Zum Wiederherstellen Reparieren verwenden.");
    return runOperation(checked.options, callback, [&](const ProgressCallback& relay) {
        return protectAndPublish(checked.destination, archive, checked.options, relay, cancel);
    });
}

Result repairArchive(const fs::path& archive, const fs::path& output, const Options& options,
                     const ProgressCallback& callback, CancelFlag cancel) {
    const CheckedOutput checked = checkArchiveToNewFile(archive, output, options, cancel);
    // Repair accepts only protected archives, since only those carry ECC data to recover from.
    if (!protection::isProtectedArchive(archive))
        throw std::runtime_error(
            "Kein geschuetztes OXAP1-Archiv. Alte Archive besitzen keine nachtraeglich erratbaren "
            "ECC-Daten.");
    return runOperation(checked.options, callback, [&](const ProgressCallback& relay) {
        return repairAndPublish(checked.destination, archive, checked.options, relay, cancel);
    });
}

}  // namespace oxa
