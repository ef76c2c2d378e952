// Deduplicated reader: header checks, pack decoding into work files, the
// chunk map, a check pass over all entry records and the restore pass.
#include "engine/dedup_reader.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "engine/archive_io.h"
#include "engine/entry_paths.h"
#include "engine/pack_reader.h"
#include "engine/publication.h"
#include "engine/restore_targets.h"
#include "engine/stage_restorers.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

// A progress report after every this-many references of the whole stream.
constexpr std::uint64_t kReferencesPerReport = 128;

constexpr RestoredFileMessages kDedupFileMessages{
    "Zieldatei nicht erstellbar: ", "Schreibfehler beim Entpacken: ", "Zieldatei nicht abgeschlossen: "};

// The folder that holds the given folder (a trailing separator names the
// folder itself).
fs::path parentFolder(const fs::path& folder) {
    fs::path normal = fs::absolute(folder).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.parent_path();
}

fs::path workBase(const Options& options, const fs::path* destination) {
    if (!options.workFolder.empty()) return options.workFolder;
    if (destination != nullptr) return parentFolder(*destination);
    return fs::temp_directory_path();
}

// First walk: every record and reference check runs before anything exists
// at the destination, and entries no stage of this program can rebuild are
// refused by their kind.
class CheckPass final : public DedupEntryVisitor {
  public:
    void beginEntry(const DedupEntryRecord& record, std::uint64_t) override {
        const EntryKind kind = static_cast<EntryKind>(record.kind);
        if (!stageRestorerAvailable(kind))
            throw std::runtime_error(stageUnavailableMessage(kind, record.name));
    }
    void chunk(const DedupEntryRecord&, const ChunkLocation&) override {}
    void endFile(const DedupEntryRecord&, const Digest&) override {}
};

// Second walk: rebuilds each file from the pool, checks its digest and, with
// a destination, writes it.
class RestorePass final : public DedupEntryVisitor {
  public:
    RestorePass(const fs::path* destination, detail::ScratchFile& pool, Progress& progress,
                const std::function<void()>& report, Result& result)
        : destination_(destination),
          pool_(pool),
          progress_(progress),
          report_(report),
          result_(result),
          folders_(destination != nullptr ? *destination : fs::path{}) {
        chunk_.resize(kMaxChunkBytes);
    }

    void beginEntry(const DedupEntryRecord& record, std::uint64_t parentRecord) override {
        progress_.item = record.name;
        hashEntryRecord(sourceDigest_, record.name, record.isDirectory(), record.size, record.mtime);
        if (destination_ != nullptr) {
            const fs::path parent = folders_.folderOf(parentRecord);
            target_ = parent / pathFromUtf8(lastComponent(record.name));
            if (!isExistingDirectory(parent, record.name) || existsOrIsLink(target_, record.name))
                throw std::runtime_error("Kollidierender oder ungueltiger Zielpfad: " +
                                         escapeForMessage(record.name));
        }
        if (record.isDirectory()) {
            result_.directoryCount += 1;
            if (destination_ != nullptr)
                folders_.create(record.recordOffset, parentRecord, target_, record.name, record.mtime);
            report_();
            return;
        }
        // Staged kinds were refused by the check pass before anything was made.
        result_.fileCount += 1;
        if (destination_ != nullptr)
            output_ = std::make_unique<RestoredFile>(target_, record.name, kDedupFileMessages);
        fileDigest_ = Sha256();
    }

    void chunk(const DedupEntryRecord&, const ChunkLocation& location) override {
        pool_.readAt(location.offset, chunk_.data(), location.length);
        fileDigest_.update(chunk_.data(), location.length);
        if (output_) output_->write(chunk_.data(), location.length);
        progress_.done += location.length;
        contentBytes_ += location.length;
        references_ += 1;
        if (references_ % kReferencesPerReport == 0) report_();
    }

    void endFile(const DedupEntryRecord& record, const Digest& stored) override {
        sourceDigest_.update(stored.data(), stored.size());
        if (stored != sha256Final(fileDigest_))
            throw std::runtime_error("SHA-256-Dateipruefung fehlgeschlagen: " +
                                     escapeForMessage(record.name));
        if (output_) {
            output_->close();
            output_.reset();
            setFileTimeSeconds(target_, record.mtime);
        }
        progress_.filesDone += 1;
        report_();
    }

    std::uint64_t contentBytes() const { return contentBytes_; }
    const Sha256& sourceDigest() const { return sourceDigest_; }
    // Directory times are set last, once every entry exists.
    void setDirectoryTimes() const { folders_.setTimes(); }

  private:
    const fs::path* destination_;
    detail::ScratchFile& pool_;
    Progress& progress_;
    const std::function<void()>& report_;
    Result& result_;
    std::vector<std::uint8_t> chunk_;
    RestoredFolders folders_;
    Sha256 sourceDigest_;
    Sha256 fileDigest_;
    std::unique_ptr<RestoredFile> output_;
    fs::path target_;
    std::uint64_t contentBytes_ = 0;
    std::uint64_t references_ = 0;
};

}  // namespace

std::uint64_t dedupWorkSpaceNeed(const DedupHeader& header, bool restoreBesideWork) {
    std::uint64_t need = header.poolBytes;
    checkedAdd(need, header.metadataBytes);
    if (header.uniqueChunks > kMaxChunkMapEntries) throw std::runtime_error("Chunk-Tabelle zu gross.");
    checkedAdd(need, kChunkMapEntryBytes * header.uniqueChunks);
    if (restoreBesideWork) checkedAdd(need, header.originalBytes);
    return need;
}

Result readArchiveV2(const fs::path& archive, const fs::path* destination, const Options& options,
                     const ProgressCallback& callback, CancelFlag cancel) {
    const SteadyTime start = std::chrono::steady_clock::now();
    Reader reader(archive);
    const DedupHeader header = readDedupHeader(reader, options);

    Result result;
    result.containerVersion = static_cast<std::int32_t>(header.version);
    result.deduplicated = true;
    result.archiveBytes = reader.fileSize();
    result.originalBytes = header.originalBytes;
    result.uniqueBytes = header.poolBytes;
    result.uniqueChunks = header.uniqueChunks;
    result.references = header.references;
    result.metadataBytes = header.metadataBytes;
    result.structuredSavings = header.structuredSavings;
    result.reusedBytes = header.originalBytes - header.structuredSavings - header.poolBytes;

    const fs::path base = workBase(options, destination);
    bool besideWork = false;
    if (destination != nullptr) {
        std::error_code error;
        besideWork = fs::equivalent(parentFolder(*destination), base, error);
        if (error) throw fileSystemError(pathToUtf8(base), error);
    }
    requireFreeSpace(base, dedupWorkSpaceNeed(header, besideWork),
                     "Datenpool, Metadaten und Wiederherstellung");
    if (destination != nullptr)
        requireFreeSpace(*destination, header.originalBytes, "wiederhergestellte Dateien");

    WorkDirectory work = createWorkDirectory(base);
    auto pool = detail::makeScratchFile(work.path() / "unique.raw");
    auto metadata = detail::makeScratchFile(work.path() / "metadata.raw");
    auto chunkMap = detail::makeScratchFile(work.path() / "chunk.map");

    Progress progress;
    progress.stage =
        static_cast<std::int32_t>(destination != nullptr ? ProgressStage::extract : ProgressStage::verify);
    progress.dedupValid = true;
    progress.total = header.poolBytes;
    progress.archiveBytes = reader.fileSize();
    progress.originalBytes = header.originalBytes;
    progress.uniqueBytes = header.poolBytes;
    progress.reusedBytes = result.reusedBytes;
    progress.uniqueChunks = header.uniqueChunks;
    progress.references = header.references;
    progress.fileCount = header.files;
    progress.item = "Einmaligen Datenpool entpacken und pruefen";
    const std::function<void()> report = [&] { reportElapsed(progress, start, callback); };
    const ProgressCallback packReport = [&](const Progress&) { report(); };
    report();

    const bool allowFrames = header.version >= static_cast<unsigned>(ContainerVersion::dedupFramed);
    result.poolPackedBytes = readPacks(reader, *pool, header.poolBytes, header.packSize, progress, packReport,
                                       cancel, allowFrames, result);
    progress.total = header.metadataBytes;
    progress.done = 0;
    progress.item = "Wiederherstellungslisten entpacken und pruefen";
    report();
    result.metadataPackedBytes = readPacks(reader, *metadata, header.metadataBytes, header.packSize, progress,
                                           packReport, cancel, allowFrames, result);
    verifyArchiveEnd(reader, containerEndMarker(header.version));
    throwIfCancelled(cancel);

    ScratchCursor cursor{metadata.get(), 0};
    buildChunkMap(cursor, header, *chunkMap, cancel);
    // Chunk lookups jump through the map; its pages are kept within the
    // operation's cache budget.
    chunkMap->setCache(std::min(options.cacheBytes, chunkMap->size() + detail::kScratchPageBytes), true);
    const std::uint64_t entriesOffset = cursor.offset;

    CheckPass check;
    walkDedupEntries(cursor, header, *chunkMap, check, cancel);

    progress.total = header.originalBytes;
    progress.done = 0;
    report();
    RestorePass restore(destination, *pool, progress, report, result);
    cursor.offset = entriesOffset;
    walkDedupEntries(cursor, header, *chunkMap, restore, cancel);
    if (restore.contentBytes() != header.originalBytes) throw std::runtime_error(kEntryListMismatchMessage);

    throwIfCancelled(cancel);
    if (destination != nullptr) restore.setDirectoryTimes();

    result.storedPacks = progress.storedPacks;
    result.codedPacks = progress.codedPacks;
    result.verified = true;
    result.sourceDigest = toHex(sha256Final(restore.sourceDigest()));
    result.seconds = secondsSince(start);
    progress.stage = static_cast<std::int32_t>(ProgressStage::done);
    report();
    return result;
}

}  // namespace oxa
