// The operation bodies: the mode dispatch of compression, wrapping a new
// archive with encryption and protection, adding protection to an archive,
// repair into a new file, and extraction through a staging folder.
#include "engine/operation_bodies.h"

#include "engine/archive_reader.h"
#include "base/archive_names.h"
#include "base/file_system_error.h"
#include "base/work_directory.h"
#include "engine/dedup_driver.h"
#include "engine/direct_driver.h"
#include "engine/maximum_driver.h"
#include "engine/publication.h"
#include "wrappers/encryption_container.h"
#include "wrappers/password.h"
#include "wrappers/protection_check.h"
#include "wrappers/protection_container.h"

namespace oxa {
namespace {

namespace fs = std::filesystem;

// A relay for the steps of a body: the steps' own final reports (stage 13)
// are shown as the body's current phase, and the elapsed time is the body's.
ProgressCallback relabellingRelay(const ProgressCallback& relay, ProgressStage replacement,
                                  SteadyTime start) {
    // The returned callback holds relay by reference, so it must not outlive the caller's relay;
    // each body keeps it only in a local for its own duration. With an empty relay every report is
    // dropped.
    return [&relay, replacement, start](const Progress& report) {
        if (!relay) return;
        Progress copy = report;
        // Only the done stage is replaced. The inner compression's or encryption's closing report
        // then shows as the protect or repair phase, and the caller sees a single done report, the
        // one reportFinished sends.
        if (copy.stage == static_cast<std::int32_t>(ProgressStage::done))
            copy.stage = static_cast<std::int32_t>(replacement);
        // Elapsed time counts from the body's start, not from the step's, so it keeps growing
        // across the steps.
        copy.elapsedSeconds = secondsSince(start);
        relay(copy);
    };
}

// The protection figures of a newly written protection layer.
void takeProtectionFigures(Result& result, const protection::Statistics& written) {
    result.isProtected = true;
    // archiveBytes now means the protected file. Overhead is the difference of the two lengths: an
    // archive of 1,000,000 bytes protected to 1,150,000 gives 150,000.
    result.archiveBytes = written.protectedLength;
    result.protectionOverhead = written.protectedLength - written.archiveLength;
    result.eccBytes = written.eccBytes;
    result.metadataCopyBytes = written.mirrorLength;
}

// The repair counters of a check that corrected the input.
void takeRepairFigures(Result& result, const protection::Statistics& repaired) {
    // Both kinds of correction count as repaired symbols: 3 corrected blocks and 5 repaired ECC
    // words give 8.
    result.repairedSymbols = repaired.blocksCorrected + repaired.eccWordsRepaired;
    result.restoredMetadataBytes = repaired.metadataBytesRestored;
    result.badHeaderCopies = repaired.badHeaderCopies;
}

const encryption::Password& passwordOf(const Options& options) {
    // Same German text that normalizeOptions throws when encryption or an encrypted input has no
    // password.
    if (!options.password) throw std::runtime_error("Dieses Archiv benoetigt ein Passwort.");
    return *options.password;
}

// Protects archive (plain or encrypted) into output. An encrypted archive is
// decrypted into privateCopy first, only to find its management ranges.
protection::Statistics protectInto(const fs::path& archive, const fs::path& output,
                                   const fs::path& privateCopy, const Options& options,
                                   const ProgressCallback& relay, CancelFlag cancel) {
    // Protection is applied to the encrypted bytes of archive. The decrypted privateCopy in the
    // work directory serves only to locate the management ranges that the encrypted file does not
    // show.
    if (encryption::isEncryptedArchive(archive)) {
        encryption::decryptArchive(archive, privateCopy, passwordOf(options), options, relay, cancel);
        const encryption::ByteRanges ranges = encryption::encryptedMetadataRanges(privateCopy, options);
        return protection::protectEncryptedArchive(archive, output, ranges, options, relay, cancel);
    }
    return protection::protectNativeArchive(archive, output, options, relay, cancel);
}

// The one stage-13 report of a body whose steps were relabelled.
void reportFinished(const Result& result, const ProgressCallback& relay) {
    // total and done are both originalBytes, so the report shows completion. The elapsed time
    // comes from result.seconds, which each caller sets just before.
    if (!relay) return;
    Progress p;
    p.stage = static_cast<std::int32_t>(ProgressStage::done);
    p.total = result.originalBytes;
    p.done = result.originalBytes;
    p.originalBytes = result.originalBytes;
    p.archiveBytes = result.archiveBytes;
    p.elapsedSeconds = result.seconds;
    relay(p);
}

}  // namespace

Result compressDirectoryImpl(const fs::path& source, const fs::path& target, const Options& options,
                             const ProgressCallback& progress, CancelFlag cancel) {
    // Option limits and a pending cancel are checked before any driver starts. Mode 0 is
    // deduplicated, 1 direct and 2 maximum; any other value throws.
    validateOptions(options);
    throwIfCancelled(cancel);
    switch (options.mode) {
        case 1:
            return compressDirect(source, target, options, progress, cancel);
        case 0:
            return compressDeduplicated(source, target, options, progress, cancel);
        case 2:
            return compressMaximum(source, target, options, progress, cancel);
        default:
            throw std::runtime_error("Unbekannter Kompressionsmodus.");
    }
}

Result compressAndPublish(const fs::path& source, const fs::path& target, const fs::path& destination,
                          const Options& options, const ProgressCallback& relay, CancelFlag cancel) {
    // Without either wrapper, the mode driver writes and publishes target itself; destination is
    // not used on this path.
    if (!options.protect && !options.encrypt)
        return compressDirectoryImpl(source, target, options, relay, cancel);

    const SteadyTime start = std::chrono::steady_clock::now();
    // The work directory lies in the destination's parent folder, so the closing publishOutput
    // moves the file within that folder.
    const WorkDirectory work = createWorkDirectory(destination.parent_path());
    const ProgressCallback steps = relabellingRelay(relay, ProgressStage::protect, start);
    Options innerOptions = options;
    innerOptions.verify = false;  // the outer file is read back instead

    // The plain archive is taken from the driver's reported outputPath, not from the path passed
    // in.
    Result result = compressDirectoryImpl(source, work.path() / "inner.oxa", innerOptions, steps, cancel);
    const fs::path inner = result.outputPath;
    fs::path toPublish;
    if (options.encrypt) {
        const fs::path encrypted = work.path() / "encrypted.part";
        // encryptArchive returns the plain and container sizes; an inner archive of 10,000 bytes
        // in a 10,096-byte container gives an overhead of 96.
        const auto [innerSize, containerSize] =
            encryption::encryptArchive(inner, encrypted, passwordOf(options), options, steps, cancel);
        result.authenticated = true;
        result.encryptionOverhead = containerSize - innerSize;
        result.archiveBytes = containerSize;
        toPublish = encrypted;
        if (options.protect) {
            // The ranges are read from the plain inner archive because the encrypted file hides
            // them. The protection layer then wraps encrypted.part, and its figures replace
            // archiveBytes with the protected length.
            const encryption::ByteRanges ranges = encryption::encryptedMetadataRanges(inner, options);
            toPublish = work.path() / "protected.part";
            takeProtectionFigures(result, protection::protectEncryptedArchive(encrypted, toPublish, ranges,
                                                                              options, steps, cancel));
        }
    } else {
        // Protection only: the plain archive is wrapped directly.
        toPublish = work.path() / "protected.part";
        takeProtectionFigures(result,
                              protection::protectNativeArchive(inner, toPublish, options, steps, cancel));
    }
    // The read-back uses the full options, including the password. Only its verified flag is
    // taken; every other figure stays from the compression.
    if (options.verify) result.verified = readAnyArchive(toPublish, nullptr, options, steps, cancel).verified;

    // Nothing reaches destination before this move, so a failure in any earlier step leaves it
    // untouched.
    publishOutput(toPublish, destination, cancel);
    result.outputPath = destination;
    result.seconds = secondsSince(start);
    reportFinished(result, relay);
    return result;
}

Result protectAndPublish(const fs::path& destination, const fs::path& archive, const Options& options,
                         const ProgressCallback& relay, CancelFlag cancel) {
    const SteadyTime start = std::chrono::steady_clock::now();
    const WorkDirectory work = createWorkDirectory(destination.parent_path());
    const ProgressCallback steps = relabellingRelay(relay, ProgressStage::protect, start);
    // The input is read completely first. Its Result, digest included, becomes the operation's
    // result.
    Result result = readAnyArchive(archive, nullptr, options, steps, cancel);

    const fs::path protectedFile = work.path() / "protected.part";
    const protection::Statistics written = protectInto(
        archive, protectedFile, work.path() / "protect-private-native.oxa", options, steps, cancel);
    // Reading the new file must give the input's source digest; a mismatch throws before anything
    // is published.
    const Result check = readAnyArchive(protectedFile, nullptr, options, steps, cancel);
    if (check.sourceDigest != result.sourceDigest)
        throw std::runtime_error("Quelle waehrend Schutzaufbau veraendert.");
    takeProtectionFigures(result, written);

    publishOutput(protectedFile, destination, cancel);
    result.outputPath = destination;
    // Set without a flag check because the read-back above already succeeded.
    result.verified = true;
    result.seconds = secondsSince(start);
    reportFinished(result, relay);
    return result;
}

Result repairAndPublish(const fs::path& destination, const fs::path& archive, const Options& options,
                        const ProgressCallback& relay, CancelFlag cancel) {
    const SteadyTime start = std::chrono::steady_clock::now();
    const WorkDirectory work = createWorkDirectory(destination.parent_path());
    const ProgressCallback steps = relabellingRelay(relay, ProgressStage::repair, start);

    const fs::path recovered = work.path() / "recovered-native.oxa";
    // Writes the wrapped archive recovered from the protected input into recovered and returns
    // what was corrected.
    const protection::Statistics repaired =
        protection::checkProtection(archive, recovered, true, options, steps, cancel);
    // A recovered file that is itself protected is refused, so repair never puts one protection
    // layer inside another.
    if (protection::isProtectedArchive(recovered))
        throw std::runtime_error("Verschachtelte Schutzarchive werden abgelehnt.");
    // Verifies the recovered archive; this read supplies the Result.
    Result result = readAnyArchive(recovered, nullptr, options, steps, cancel);

    const fs::path repairedFile = work.path() / "repaired.part";
    // The recovered archive may be encrypted; protectInto decrypts a private copy only to find its
    // ranges.
    takeProtectionFigures(result, protectInto(recovered, repairedFile, work.path() / "repair-private-native.oxa",
                                              options, steps, cancel));
    // Repair counters come from the earlier check; the protection figures above have already set
    // archiveBytes to the new file's length.
    takeRepairFigures(result, repaired);

    publishOutput(repairedFile, destination, cancel);
    result.outputPath = destination;
    result.verified = true;
    result.seconds = secondsSince(start);
    reportFinished(result, relay);
    return result;
}

Result extractIntoStaging(const fs::path& archive, const fs::path& targetFolder, const Options& options,
                          const ProgressCallback& relay, CancelFlag cancel) {
    throwIfCancelled(cancel);
    // checkDestination returns the path the folder is finally moved to; the staging folder sits
    // beside it.
    const fs::path destination = checkDestination(targetFolder);
    const WorkDirectory work = createWorkDirectory(destination.parent_path());
    const fs::path staging = work.path() / "restored";
    std::error_code error;
    fs::create_directory(staging, error);
    // The failure names destination, not the staging path inside the work directory.
    if (error) throw fileSystemError(pathToUtf8(destination), error);
    Result result = readAnyArchive(archive, &staging, options, relay, cancel);
    // The whole restored folder is moved in one step, so a failed read leaves no partial tree at
    // destination.
    publishOutput(staging, destination, cancel);
    result.outputPath = destination;
    return result;
}

}  // namespace oxa
