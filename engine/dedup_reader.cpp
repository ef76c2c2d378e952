// Deduplicated reader: header checks, pack decoding into work files, the
// chunk map, a check pass over all entry records and the restore pass.
#include "engine/dedup_reader.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/execution_context.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/pool.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "engine/ahead_file_digests.h"
#include "engine/archive_io.h"
#include "engine/entry_paths.h"
#include "engine/pack_reader.h"
#include "engine/publication.h"
#include "engine/report_throttle.h"
#include "engine/restore_targets.h"
#include "engine/stage_restorers.h"
#include "media/format/format_file.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

// A progress report after every this-many references of the whole stream.
constexpr std::uint64_t kReferencesPerReport = 128;
// Adjacent chunks of a file are read from the pool and written out together,
// up to this many bytes at once.
constexpr std::uint64_t kRestoreRunBytes = 1048576;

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
// With ahead digests, it also hands every plain file's chunks to them.
class CheckPass final : public DedupEntryVisitor {
  public:
    explicit CheckPass(AheadFileDigests* ahead) : ahead_(ahead) {}

    void beginEntry(const DedupEntryRecord& record, std::uint64_t) override {
        const EntryKind kind = static_cast<EntryKind>(record.kind);
        if (!stageRestorerAvailable(kind))
            throw std::runtime_error(stageUnavailableMessage(kind, record.name));
        if (ahead_ != nullptr && kind == EntryKind::file) ahead_->beginFile();
    }
    void chunk(const DedupEntryRecord& record, const ChunkLocation& location) override {
        if (ahead_ != nullptr && isPlainFile(record)) ahead_->chunk(location);
    }
    void endFile(const DedupEntryRecord& record, const Digest& stored) override {
        if (ahead_ != nullptr && isPlainFile(record)) ahead_->endFile(stored);
    }

    static bool isPlainFile(const DedupEntryRecord& record) {
        return record.kind == static_cast<std::uint8_t>(EntryKind::file);
    }

  private:
    AheadFileDigests* ahead_;
};

// Where the restore pass puts what it rebuilds, and what it is handed.
struct RestoreSetting {
    const fs::path* destination;
    // The work directory, for the record streams of kinds 3 to 7.
    fs::path work;
    unsigned containerVersion;
    CancelFlag cancel;
};

// Second walk: rebuilds each file from the pool, checks its digest and, with
// a destination, writes it. A format file (kind 2) is rebuilt part by part as
// its runs come from the pool; the record stream of kinds 3 to 7 is gathered
// in a work file and handed to its stage's restorer, which reads it record by
// record and passes the rebuilt bytes back through a sink.
class RestorePass final : public DedupEntryVisitor {
  public:
    // ahead: the plain files' digests computed by the check pass, or null
    // (then this pass hashes every file itself).
    RestorePass(const RestoreSetting& setting, const detail::ScratchFile& pool, AheadFileDigests* ahead,
                Progress& progress, const std::function<void()>& report, Result& result)
        : destination_(setting.destination),
          work_(setting.work),
          version_(setting.containerVersion),
          cancel_(setting.cancel),
          pool_(pool),
          ahead_(ahead),
          progress_(progress),
          report_(report),
          result_(result),
          folders_(destination_ != nullptr ? *destination_ : fs::path{}),
          run_(std::make_unique_for_overwrite<std::uint8_t[]>(kRestoreRunBytes)),
          tick_([this] {
              throwIfCancelled(cancel_);
              if (tickReports_.due()) report_();
          }) {}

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
        // Kinds without a restorer were refused by the check pass before
        // anything was made.
        kind_ = static_cast<EntryKind>(record.kind);
        if (record.isStaged()) beginStaged(record);
        result_.fileCount += 1;
        if (destination_ != nullptr) {
            RestoredFileMessages messages = kDedupFileMessages;
            if (record.isStaged()) messages.write = stagedWriteFailureMessage(kind_);
            output_ = std::make_unique<RestoredFile>(target_, record.name, messages);
        }
        fileDigest_ = Sha256();
        hashHere_ = ahead_ == nullptr || !CheckPass::isPlainFile(record);
    }

    void chunk(const DedupEntryRecord& record, const ChunkLocation& location) override {
        if (output_ || hashHere_) {
            // Adjacent chunks join the run; it is read and written as one.
            const bool adjacent = location.offset == runOffset_ + runLength_ &&
                                  runLength_ + location.length <= kRestoreRunBytes;
            if (runLength_ != 0 && !adjacent) flushRun();
            if (runLength_ == 0) runOffset_ = location.offset;
            runLength_ += location.length;
        }
        progress_.done += location.length;
        // A staged entry counts the bytes it rebuilds, once they are there.
        if (!record.isStaged()) contentBytes_ += location.length;
        references_ += 1;
        if (references_ % kReferencesPerReport == 0) {
            // What was written before a report is on disk when it is sent.
            flushRun();
            report_();
        }
    }

    void endFile(const DedupEntryRecord& record, const Digest& stored) override {
        flushRun();
        if (record.isStaged()) rebuildStaged(record);
        sourceDigest_.update(stored.data(), stored.size());
        const bool intact = hashHere_ ? stored == sha256Final(fileDigest_) : ahead_->matches(plainFiles_);
        if (!hashHere_) plainFiles_ += 1;
        if (!intact) throw std::runtime_error("SHA-256-Dateipruefung fehlgeschlagen: " +
                                                 escapeForMessage(record.name));
        if (output_) {
            output_->close();
            output_.reset();
            setFileTimeSeconds(target_, record.mtime);
        }
        progress_.filesDone += 1;
        report_();
        releaseStream();
    }

    std::uint64_t contentBytes() const { return contentBytes_; }
    const Sha256& sourceDigest() const { return sourceDigest_; }
    // Directory times are set last, once every entry exists.
    void setDirectoryTimes() const { folders_.setTimes(); }

  private:
    void beginStaged(const DedupEntryRecord& record) {
        result_.structuredFiles += 1;
        const std::uint64_t saved = record.size - record.dataLength;
        if (kind_ == EntryKind::formatFile) {
            // Rebuilt part by part as its bytes come from the pool.
            formatFile_ = std::make_unique<format::FormatFileRestorer>(
                record.dataLength, record.size,
                [this](std::span<const std::uint8_t> bytes) { deliver(bytes.data(), bytes.size()); }, tick_);
            return;
        }
        requireFreeSpace(work_, record.dataLength, "Streaming-Rekonstruktionsdaten");
        stream_ = detail::remakeScratchFile(work_ / "stream-restore.raw");
        if (kind_ == EntryKind::tensorModel) {
            result_.tensorFiles += 1;
            checkedAdd(result_.tensorSavings, saved);
        } else if (kind_ == EntryKind::video) {
            result_.videoFiles += 1;
            checkedAdd(result_.videoSavings, saved);
        } else {
            const std::size_t family = static_cast<std::size_t>(record.kind) - 5;
            result_.specialFiles[family] += 1;
            checkedAdd(result_.specialSavings[family], saved);
        }
    }

    // The rebuilt bytes of a staged entry, in file order.
    void deliver(const std::uint8_t* data, std::size_t length) {
        fileDigest_.update(data, length);
        if (output_) output_->write(data, length);
        contentBytes_ += length;
    }

    void rebuildStaged(const DedupEntryRecord& record) {
        if (kind_ == EntryKind::formatFile) {
            formatFile_->finish();
            checkedAdd(result_.formatStreams, formatFile_->recipeParts());
            formatFile_.reset();
        } else {
            const StreamRestorer* restorer = streamRestorer(kind_);
            // The check pass refused every kind without one.
            if (restorer == nullptr) throw std::logic_error("no restorer for a streamed kind");
            stream_->flush();
            (*restorer)(
                *stream_, record.size, version_,
                [this](std::span<const std::uint8_t> bytes) { deliver(bytes.data(), bytes.size()); }, tick_);
        }
        progress_.done += record.size - record.dataLength;
    }

    void releaseStream() {
        if (!stream_) return;
        const fs::path path = stream_->path();
        stream_.reset();
        // The next streamed entry makes it anew; the work directory goes at the end.
        std::error_code ignored;
        fs::remove(path, ignored);
    }

    void flushRun() {
        std::uint64_t offset = runOffset_;
        std::uint64_t left = runLength_;
        runLength_ = 0;
        // In pieces of the buffer's size, whatever a chunk's length.
        while (left > 0) {
            const std::uint64_t length = std::min(left, kRestoreRunBytes);
            pool_.readShared(offset, run_.get(), length);
            if (kind_ == EntryKind::formatFile) {
                formatFile_->feed(
                    std::span<const std::uint8_t>(run_.get(), static_cast<std::size_t>(length)));
            } else if (stream_) {
                stream_->write(stream_->size(), run_.get(), length);
            } else {
                if (hashHere_) fileDigest_.update(run_.get(), length);
                if (output_) output_->write(run_.get(), static_cast<std::size_t>(length));
            }
            offset += length;
            left -= length;
        }
    }

    const fs::path* destination_;
    fs::path work_;
    unsigned version_;
    CancelFlag cancel_;
    EntryKind kind_ = EntryKind::file;
    // The rebuild of a kind-2 entry, or the gathered record stream of a
    // kind 3 to 7.
    std::unique_ptr<format::FormatFileRestorer> formatFile_;
    std::unique_ptr<detail::ScratchFile> stream_;
    const detail::ScratchFile& pool_;
    AheadFileDigests* ahead_;
    Progress& progress_;
    const std::function<void()>& report_;
    Result& result_;
    RestoredFolders folders_;
    // The run of adjacent chunks not yet read and written.
    std::unique_ptr<std::uint8_t[]> run_;
    std::uint64_t runOffset_ = 0;
    std::uint64_t runLength_ = 0;
    bool hashHere_ = true;
    std::uint64_t plainFiles_ = 0;
    Sha256 sourceDigest_;
    Sha256 fileDigest_;
    std::unique_ptr<RestoredFile> output_;
    fs::path target_;
    std::uint64_t contentBytes_ = 0;
    std::uint64_t references_ = 0;
    // The stages' tick: the cancel check, and a report at most every 50 ms
    // (a stage ticks per record, part or few thousand tokens).
    ReportThrottle tickReports_;
    const advanced::Tick tick_;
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

    // The pool is complete: from here on it is only read, by the restore pass
    // and, with more than one worker, by the tasks that hash the files ahead.
    pool->flush();
    std::unique_ptr<AheadFileDigests> ahead;
    if (const std::shared_ptr<parallel::Pool>& workers = parallel::currentPool();
        parallelEnabled() && workers && workers->threadCount() > 1)
        ahead = std::make_unique<AheadFileDigests>(*pool, workers);
    CheckPass check(ahead.get());
    walkDedupEntries(cursor, header, *chunkMap, check, cancel);
    if (ahead) ahead->finish();

    progress.total = header.originalBytes;
    progress.done = 0;
    report();
    RestorePass restore({destination, work.path(), header.version, cancel}, *pool, ahead.get(), progress,
                        report, result);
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
