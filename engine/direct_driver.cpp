// Direct compression: source checks, scan, header, entries with their blocks,
// trailer, verification read and publication.
#include "engine/direct_driver.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "engine/archive_reader.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "engine/direct_container.h"
#include "engine/pack_head.h"
#include "engine/publication.h"
#include "engine/source_file.h"
#include "engine/source_scan.h"
#include "platform/files.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace


// Everything runs on the calling thread, and the callback is called synchronously. The steps are:
// validate, scan, write the header, then for each entry its record and, for a file, its blocks and
// digest, then the end marker, an optional read-back, and publication.
Result compressDirect(const fs::path& sourceIn, const fs::path& targetIn, const Options& options,
                      const ProgressCallback& callback, CancelFlag cancel) {
    validateOptions(options);
    throwIfCancelled(cancel);
    const Clock::time_point start = Clock::now();
    // Times are measured from just after option validation. Every report and the final `seconds`
    // use this clock.
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

    const fs::path source = checkedSourceFolder(sourceIn);
    const fs::path target = checkDestination(targetIn);
    // A target inside the source tree is refused before any scan or write happens.
    if (isInside(target, source))
        throw std::runtime_error("Das Archiv muss ausserhalb des Quellverzeichnisses gespeichert werden.");

    Progress progress;
    // Each report stamps the elapsed time first. The callback may be empty, and then reports are
    // silently dropped.
    auto report = [&] {
        progress.elapsedSeconds = elapsed();
        if (callback) callback(progress);
    };
    progress.stage = static_cast<std::int32_t>(ProgressStage::scan);
    report();
    const std::vector<ScanEntry> entries = scanSourceDirectory(
        source, options, progress, [&](const Progress&) { report(); }, cancel);
    // `progress.total` and `fileCount` are filled in by the scan, so the limit can only be checked
    // once the scan has finished.
    if (progress.total > options.maxTotalBytes)
        throw std::runtime_error("Quelldaten ueberschreiten das konfigurierte Archivlimit.");

    // The work directory sits beside the target, and `archive.part` is written there before
    // publication.
    WorkDirectory work = createWorkDirectory(target.parent_path());
    const fs::path workFile = work.path() / "archive.part";

    Result result;
    result.outputPath = target;
    result.originalBytes = progress.total;
    // Direct mode does not deduplicate, so `uniqueBytes` always equals `originalBytes`.
    result.uniqueBytes = progress.total;
    result.fileCount = progress.fileCount;
    // This digest collects every entry record and every file's digest in entry order. It becomes
    // `result.sourceDigest`, which Maximum compares across its variants.
    Sha256 sourceDigest;

    {
        // The writer lives only inside this block, so the work file is finished before it is read
        // back or moved.
        Writer writer(workFile);
        const std::vector<std::uint8_t> header =
            buildHeaderV1(options.packSize, entries.size(), progress.total);
        writer.write(header.data(), header.size(), true);
        progress.stage = static_cast<std::int32_t>(ProgressStage::compress);
        progress.archiveBytes = writer.bytesWritten();
        report();

        // One buffer is reused for every block of every file.
        std::vector<std::uint8_t> block;
        std::uint64_t storedBlocks = 0;
        std::uint64_t codedBlocks = 0;
        for (const ScanEntry& entry : entries) {
            throwIfCancelled(cancel);
            progress.item = entry.name;
            // An entry that vanished since the scan stops the run before its record is written.
            checkEntryStillThere(entry);
            hashEntryRecord(sourceDigest, entry.name, entry.isDirectory, entry.size, entry.mtime);
            writeDirectEntryRecord(writer, entry.name, entry.isDirectory, entry.size, entry.mtime);
            progress.archiveBytes = writer.bytesWritten();
            if (entry.isDirectory) {
                result.directoryCount += 1;
                report();
                continue;
            }

            SourceFile file(entry, "Quelldatei ist nicht lesbar: ");
            Sha256 fileDigest;
            std::uint64_t done = 0;
            // The loop cuts the file into blocks of `packSize`. For example, a 2.5 MiB file with a
            // 1 MiB pack size gives blocks of 1, 1 and 0.5 MiB. An empty file gives no blocks but
            // still gets a digest.
            while (done < entry.size) {
                throwIfCancelled(cancel);
                // The minimum is at most `packSize`, so the narrowing cast to `size_t` keeps the
                // value.
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(entry.size - done, options.packSize));
                block.resize(n);
                // A short read means the file shrank or failed, and the run stops.
                if (file.read(block.data(), n) != n)
                    throw std::runtime_error("Quelldatei nicht vollstaendig lesbar: " +
                                             escapeForMessage(entry.name));
                PackHeader head;
                head.rawLength = static_cast<std::uint32_t>(n);
                // The block head carries the digest of the raw block. `fileDigest` covers the
                // whole file across all of its blocks.
                head.digest = sha256(block.data(), n);
                fileDigest.update(block.data(), n);

                // `before` is the byte count at the block's start, and the encoder's positions are
                // added to it.
                const std::uint64_t before = progress.done;
                const std::vector<std::uint8_t> coded = advanced::encodeOxa1(
                    block, [&](std::uint64_t position, std::uint64_t codedSoFar) {
                        throwIfCancelled(cancel);
                        progress.done = before + position;
                        progress.originalBytes = before + position;
                        // During encoding, the archive size is shown as bytes written plus the
                        // coded bytes so far plus one block head.
                        progress.archiveBytes = writer.bytesWritten() + codedSoFar + kPackHeadBytes;
                        report();
                    });
                // Coding is used only when it is strictly shorter. For example, n = 1000 with 1000
                // coded bytes is stored raw.
                const bool useCoded = coded.size() < n;
                head.method = static_cast<std::uint8_t>(useCoded ? PackMethod::oxa1 : PackMethod::stored);
                head.storedLength = static_cast<std::uint32_t>(useCoded ? coded.size() : n);
                writeDirectBlock(writer, head, useCoded ? coded.data() : block.data());
                if (useCoded) {
                    codedBlocks += 1;
                    progress.codedPacks += 1;
                } else {
                    storedBlocks += 1;
                    progress.storedPacks += 1;
                }
                done += n;
                progress.done = before + n;
                progress.originalBytes = before + n;
                progress.archiveBytes = writer.bytesWritten();
                report();
            }
            // One more successful byte after `entry.size` bytes means the file grew since the
            // scan.
            std::uint8_t extra = 0;
            if (file.read(&extra, 1) == 1)
                throw std::runtime_error("Quelldatei wurde waehrend der Verarbeitung vergroessert: " +
                                         escapeForMessage(entry.name));
            if (!file.unchangedSinceScan())
                throw std::runtime_error("Quelldatei wurde waehrend der Verarbeitung veraendert: " +
                                         escapeForMessage(entry.name));
            // The file digest follows its last block in the archive and is also folded into the
            // source digest.
            const Digest digest = sha256Final(fileDigest);
            sourceDigest.update(digest.data(), digest.size());
            writer.write(digest.data(), digest.size(), true);
            progress.filesDone += 1;
            progress.archiveBytes = writer.bytesWritten();
            report();
        }
        finishArchive(writer, containerEndMarker(ContainerVersion::direct));
        result.archiveBytes = writer.bytesWritten();
        // `codecUses[0]` counts stored blocks and `codecUses[1]` counts OXA-1 blocks.
        result.storedPacks = result.codecUses[0] = storedBlocks;
        result.codedPacks = result.codecUses[1] = codedBlocks;
    }

    throwIfCancelled(cancel);
    if (options.verify) {
        // The whole work file is read back. Its reports are relayed as the verify stage with the
        // same clock, and any throw here prevents publication.
        readArchiveV1(workFile, nullptr, options,
                      [&](const Progress& inner) {
                          Progress relayed = inner;
                          relayed.stage = static_cast<std::int32_t>(ProgressStage::verify);
                          relayed.elapsedSeconds = elapsed();
                          if (callback) callback(relayed);
                      },
                      cancel);
        result.verified = true;
    }

    // The target is published only after writing and any verification have succeeded, and
    // cancellation is still honoured here.
    publishOutput(workFile, target, cancel);

    result.sourceDigest = toHex(sha256Final(sourceDigest));
    result.seconds = elapsed();
    progress.stage = static_cast<std::int32_t>(ProgressStage::done);
    // The last report is marked done, with done set to total and the final archive size.
    progress.done = progress.total;
    progress.originalBytes = result.originalBytes;
    progress.archiveBytes = result.archiveBytes;
    report();
    return result;
}

}  // namespace oxa
