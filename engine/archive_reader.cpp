// Archive reading: layer peeling, dispatch on the magic, and the version-1
// reader with its restore.
#include "engine/archive_reader.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "codecs/oxa1.h"
#include "engine/archive_io.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "engine/dedup_reader.h"
#include "engine/direct_container.h"
#include "engine/pack_head.h"
#include "engine/restore_targets.h"
#include "wrappers/encryption_container.h"
#include "platform/files.h"
#include "wrappers/protection_check.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr RestoredFileMessages kDirectFileMessages{"Datei kann nicht erstellt werden: ",
                                                  "Schreibfehler beim Entpacken: ",
                                                  "Datei konnte nicht abgeschlossen werden: "};

// The folder for the work directories of the peeled layers: the configured
// work folder, else the system's temporary folder; no link on the way.
WorkDirectory layerWorkDirectory(const Options& options, const char* missingMessage) {
    // An empty workFolder option falls back to the system's temporary folder; the base itself must
    // already exist as a folder, else the caller's message is thrown, which names the layer that
    // lacked it.
    const fs::path base = options.workFolder.empty() ? fs::temp_directory_path() : options.workFolder;
    if (!isExistingDirectory(base, pathToUtf8(base))) throw std::runtime_error(missingMessage);
    std::error_code error;
    // The absolute form is only used for the link check along the path; the work directory is
    // still created under the base as given.
    const fs::path absolute = fs::absolute(base, error);
    if (error) throw fileSystemError(pathToUtf8(base), error);
    rejectJunctionInPath(absolute);
    return createWorkDirectory(base);
}

}  // namespace

// One front-to-back pass: header, then every entry record in order, each file's packs and its
// stored file digest, then the size totals and the trailer, all through the one Reader, so the
// trailer digest covers every byte read with hashing on.
Result readArchiveV1(const fs::path& archive, const fs::path* destination, const Options& options,
                     const ProgressCallback& callback, CancelFlag cancel) {
    const Clock::time_point start = Clock::now();
    Reader reader(archive);
    const DirectHeader header = readDirectHeader(reader, options);

    if (destination != nullptr) {
        // The destination is the staging folder: a failure names the archive.
        std::error_code error;
        // Free space is checked against the header's total before any entry is created, so a
        // restore that cannot fit fails before writing anything.
        const fs::space_info space = fs::space(*destination, error);
        if (error) throw fileSystemError(pathToUtf8(archive), error);
        if (space.available < header.totalBytes)
            throw std::runtime_error("Nicht genug freier Platz fuer die angegebenen Originaldaten.");
    }

    Progress progress;
    // The stage is extract when a destination is given and verify otherwise; the same loop serves
    // both.
    progress.stage = static_cast<std::int32_t>(destination != nullptr ? ProgressStage::extract
                                                                      : ProgressStage::verify);
    progress.total = header.totalBytes;
    progress.originalBytes = header.totalBytes;
    progress.archiveBytes = reader.fileSize();
    // report stamps the elapsed time into the shared progress and hands it to the callback, if one
    // is set; it runs after each entry, after each pack, and from inside the decoder.
    auto report = [&] {
        progress.elapsedSeconds = secondsSince(start);
        if (callback) callback(progress);
    };
    Result result;
    result.originalBytes = header.totalBytes;
    result.archiveBytes = reader.fileSize();
    report();

    // rules admits each record and returns its parent's index; its running size sum is compared
    // with the header at the end.
    DirectEntryRules rules(reader, header);
    // When only verifying, folders gets an empty root and is never asked for a folder.
    RestoredFolders folders(destination != nullptr ? *destination : fs::path{});
    Sha256 sourceDigest;
    std::uint64_t storedBlocks = 0;
    std::uint64_t codedBlocks = 0;
    std::uint64_t contentBytes = 0;
    std::vector<std::uint8_t> payload;

    for (std::uint64_t index = 0; index < header.entryCount; ++index) {
        throwIfCancelled(cancel);
        const DirectEntryRecord record = readDirectEntryRecord(reader);
        const std::uint64_t parent = rules.admit(record);
        progress.item = record.name;
        // The source digest takes each entry's name, kind, size and time here, and each file's
        // stored digest after its packs, so it follows the exact record sequence.
        hashEntryRecord(sourceDigest, record.name, record.isDirectory(), record.size, record.mtime);

        fs::path target;
        if (destination != nullptr) {
            // The target is the parent's restored folder plus the record's last name component.
            // The parent must exist, and a target that exists or is a link is refused, so a
            // duplicate name fails instead of overwriting.
            const fs::path folder = folders.folderOf(parent);
            target = folder / pathFromUtf8(lastComponent(record.name));
            if (!isExistingDirectory(folder, record.name))
                throw std::runtime_error("Elternverzeichnis fehlt im Archiv: " +
                                         escapeForMessage(record.name));
            if (existsOrIsLink(target, record.name))
                throw std::runtime_error("Doppelter oder kollidierender Zielpfad: " +
                                         escapeForMessage(record.name));
        }

        if (record.isDirectory()) {
            result.directoryCount += 1;
            if (destination != nullptr)
                folders.create(record.recordOffset, parent, target, record.name, record.mtime);
            report();
            continue;
        }

        result.fileCount += 1;
        progress.fileCount = result.fileCount;
        std::unique_ptr<RestoredFile> output;
        if (destination != nullptr) output = std::make_unique<RestoredFile>(target, record.name, kDirectFileMessages);
        Sha256 fileDigest;
        std::uint64_t done = 0;
        // Packs are read until their raw lengths cover the record size. The head check is given
        // the bytes still owed to this file; a 100-byte file whose first pack held 64 raw bytes
        // owes 36. A zero-size file skips the loop and checks the digest of no bytes.
        while (done < record.size) {
            throwIfCancelled(cancel);
            PackHeader head = readPackHeadFields(reader);
            checkDirectBlockHead(head, header.blockSize, record.size - done);
            readPackDigest(reader, head);
            // payload is reused across packs and read with hashing on, so the stored bytes count
            // toward the trailer digest.
            payload.resize(head.storedLength);
            reader.read(payload.data(), payload.size(), true);

            std::vector<std::uint8_t> decoded;
            const std::vector<std::uint8_t>* bytes = &payload;
            // Only the oxa1 method is decoded, to rawLength bytes; any other method's payload is
            // taken as the raw bytes. The decoder callback checks cancel and reports contentBytes
            // from before this pack plus its position, so progress moves inside one large pack.
            if (head.method == static_cast<std::uint8_t>(PackMethod::oxa1)) {
                const std::uint64_t before = contentBytes;
                decoded = advanced::decodeOxa1(payload, head.rawLength,
                                               [&](std::uint64_t position, std::uint64_t) {
                                                   throwIfCancelled(cancel);
                                                   progress.done = before + position;
                                                   report();
                                               });
                bytes = &decoded;
                codedBlocks += 1;
            } else {
                storedBlocks += 1;
            }
            // The block digest is checked over the decoded bytes before they are written, so a
            // damaged pack never reaches the restored file.
            if (sha256(bytes->data(), bytes->size()) != head.digest)
                throw std::runtime_error("SHA-256-Blockpruefung fehlgeschlagen: " +
                                         escapeForMessage(record.name));
            fileDigest.update(bytes->data(), bytes->size());
            if (output) output->write(bytes->data(), bytes->size());
            // Progress counts raw bytes, not stored bytes.
            done += head.rawLength;
            contentBytes += head.rawLength;
            progress.done = contentBytes;
            report();
        }

        Digest stored{};
        // The file's stored digest follows its last pack; it is hashed for the trailer and fed
        // into the source digest before it is compared.
        reader.read(stored.data(), stored.size(), true);
        sourceDigest.update(stored.data(), stored.size());
        if (stored != sha256Final(fileDigest))
            throw std::runtime_error("SHA-256-Dateipruefung fehlgeschlagen: " +
                                     escapeForMessage(record.name));
        if (output) {
            // The file is closed before its time is set, so a later flush cannot move the time
            // again.
            output->close();
            setFileTimeSeconds(target, record.mtime);
        }
        progress.filesDone += 1;
        report();
    }

    // Both the record sizes admitted and the bytes actually decoded must equal the header's total.
    if (rules.sizeSum() != header.totalBytes || contentBytes != header.totalBytes)
        throw std::runtime_error("Originalgroesse stimmt nicht mit Archivkopf ueberein.");
    verifyArchiveEnd(reader, containerEndMarker(ContainerVersion::direct));
    throwIfCancelled(cancel);
    // Directory times come last, after the trailer has passed, because creating entries inside a
    // folder changes that folder's time.
    folders.setTimes();

    result.storedPacks = storedBlocks;
    result.codedPacks = codedBlocks;
    // Slot 0 counts stored packs and slot 1 counts oxa1 packs; nothing is deduplicated in version
    // 1, so unique bytes equal the original bytes.
    result.codecUses[0] = storedBlocks;
    result.codecUses[1] = codedBlocks;
    result.uniqueBytes = result.originalBytes;
    result.verified = true;
    result.sourceDigest = toHex(sha256Final(sourceDigest));
    result.seconds = secondsSince(start);
    progress.stage = static_cast<std::int32_t>(ProgressStage::done);
    report();
    return result;
}

Result readAnyArchive(const fs::path& archive, const fs::path* destination, const Options& options,
                      const ProgressCallback& progress, CancelFlag cancel) {
    // Each layer is unwrapped into a file in a fresh work directory and read by a recursive call;
    // work stays alive until that call returns.
    throwIfCancelled(cancel);
    // Layers nest in one order only: protection outside, encryption inside
    // it, the native container innermost; each at most once.
    if (protection::isProtectedArchive(archive)) {
        const Clock::time_point start = Clock::now();
        WorkDirectory work = layerWorkDirectory(options, "Arbeitsordner fuer Schutzpruefung fehlt.");
        const fs::path inner = work.path() / "unwrapped.oxa";
        const protection::Statistics statistics =
            protection::checkProtection(archive, inner, false, options, progress, cancel);
        // Only protection nested in protection is refused here; an encrypted inner file goes on to
        // the next branch of the recursive call.
        if (protection::isProtectedArchive(inner))
            throw std::runtime_error("Verschachtelte Schutzarchive werden abgelehnt.");
        // relay replaces the archive size with the protected file's length and the elapsed time
        // with time since this layer started, so the caller sees the outer file.
        const ProgressCallback relay = [&](const Progress& report) {
            Progress copy = report;
            copy.archiveBytes = statistics.protectedLength;
            copy.elapsedSeconds = secondsSince(start);
            if (progress) progress(copy);
        };
        Result result = readAnyArchive(inner, destination, options, relay, cancel);
        result.isProtected = true;
        // The overhead is the protected file's length minus the inner archive's length.
        result.protectionOverhead = statistics.protectedLength - statistics.archiveLength;
        result.eccBytes = statistics.eccBytes;
        result.metadataCopyBytes = statistics.mirrorLength;
        result.repairedSymbols = statistics.blocksCorrected + statistics.eccWordsRepaired;
        result.restoredMetadataBytes = statistics.metadataBytesRestored;
        result.badHeaderCopies = statistics.badHeaderCopies;
        result.archiveBytes = statistics.protectedLength;
        result.seconds = secondsSince(start);
        return result;
    }
    if (encryption::isEncryptedArchive(archive)) {
        const Clock::time_point start = Clock::now();
        // The password is checked before any work folder is made or any byte decrypted.
        if (!options.password) throw std::runtime_error("Dieses Archiv benoetigt ein Passwort.");
        WorkDirectory work = layerWorkDirectory(options, "Arbeitsordner fuer Entschluesselung fehlt.");
        const fs::path inner = work.path() / "private-native.oxa";
        const auto [innerBytes, containerBytes] =
            encryption::decryptArchive(archive, inner, *options.password, options, progress, cancel);
        // Inside encryption only the native container may follow, which keeps protection outermost
        // and each layer at most once.
        if (protection::isProtectedArchive(inner) || encryption::isEncryptedArchive(inner))
            throw std::runtime_error("Verschachtelte Verschluesselung wird abgelehnt.");
        Result result = readAnyArchive(inner, destination, options, progress, cancel);
        result.authenticated = true;
        result.encryptionOverhead = containerBytes - innerBytes;
        result.archiveBytes = containerBytes;
        result.seconds = secondsSince(start);
        return result;
    }

    // The probe lives in its own scope, so the file is closed before the version reader opens it
    // again; the magic is read unhashed.
    ContainerTag magic{};
    {
        Reader probe(archive);  // "Archiv kann nicht geoeffnet werden: " + path
        if (probe.remaining() < magic.size())
            throw std::runtime_error("Datei ist zu klein fuer ein OXA-Archiv.");
        probe.read(magic.data(), magic.size(), false);
    }

    // Version 0 means no known magic matched. Version 1 goes to the direct reader, and every other
    // known version (2 to 11) goes to the deduplicated reader.
    const unsigned version = containerVersionOfMagic(magic);
    if (version == 1) return readArchiveV1(archive, destination, options, progress, cancel);
    if (version >= 2) return readArchiveV2(archive, destination, options, progress, cancel);
    throw std::runtime_error(
        "Kein unterstuetztes OXA-1/OXA-2/OXA-3/OXA-4/OXA-5/OXA-6-Archiv. ZIP/RAR werden nicht "
        "unterstuetzt.");
}

}  // namespace oxa
