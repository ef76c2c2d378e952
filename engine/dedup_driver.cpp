// compressDeduplicated, one phase after another: the scan of the source, the
// stage step and chunking of every entry into the index and the work files,
// the grouping of the unique data with the metadata stream, the container with
// its two pack streams and trailer, the verification read, and publication
// with the learning profile.
#include "engine/dedup_driver.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "accel/resource_planner.h"
#include "base/archive_names.h"
#include "base/encoding.h"
#include "base/file_system_error.h"
#include "base/message_text.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "codecs/search/online_selector.h"
#include "engine/archive_io.h"
#include "engine/chunk_recording.h"
#include "engine/content_chunker.h"
#include "engine/dedup_container.h"
#include "engine/dedup_index.h"
#include "engine/dedup_reader.h"
#include "engine/entry_record_layout.h"
#include "engine/pack_writer.h"
#include "engine/publication.h"
#include "engine/read_ahead.h"
#include "engine/report_throttle.h"
#include "engine/source_file.h"
#include "engine/source_scan.h"
#include "engine/stage_selection.h"
#include "engine/unique_data_grouping.h"
#include "platform/files.h"

namespace oxa {
namespace fs = std::filesystem;
namespace {

// Files are read in pieces of this size into one reused buffer.
constexpr std::size_t kReadPieceBytes = 1048576;

constexpr char kChangedWhileReadMessage[] = "Quelldatei wurde waehrend der Verarbeitung veraendert: ";

// The work files of one run; closed before they are removed.
struct WorkFiles {
    std::unique_ptr<detail::ScratchFile> pool;
    std::unique_ptr<detail::ScratchFile> lengths;
    std::unique_ptr<detail::ScratchFile> records;
    std::unique_ptr<detail::ScratchFile> metadata;
    std::unique_ptr<detail::ScratchFile> groupedPool;
    std::unique_ptr<detail::ScratchFile> groupedLengths;
    std::unique_ptr<detail::ScratchFile> groupedRecords;
};

void removeWorkFile(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    if (error) throw fileSystemError(pathToUtf8(file), error);
}

// Closes the file and removes it.
void discard(std::unique_ptr<detail::ScratchFile>& file) {
    if (!file) return;
    const fs::path path = file->path();
    file.reset();
    removeWorkFile(path);
}

// The source bytes that the first `poolWritten` of `poolBytes` pool bytes stand
// for while the pool's packs are written: the same share of the whole tree.
// Duplicates refer to chunks anywhere in the pool, so the share is the
// estimate that makes the provisional factor that of the finished pool.
std::uint64_t representedSourceBytes(std::uint64_t poolWritten, std::uint64_t poolBytes,
                                     std::uint64_t originalBytes) {
    if (poolBytes == 0 || poolWritten >= poolBytes) return poolBytes == 0 ? 0 : originalBytes;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(originalBytes) * poolWritten / poolBytes);
}

detail::EntryReadTrace lastReadTrace;

fs::path scratchParent(const Options& options, const fs::path& target) {
    if (options.workFolder.empty()) return target.parent_path();
    std::error_code error;
    const fs::path folder = fs::canonical(options.workFolder, error);
    if (error) throw fileSystemError(pathToUtf8(options.workFolder), error);
    return folder;
}

// One run of the driver: what its phases share, in the order they need it.
// Members are destroyed in reverse: the work files close before the work
// folders that hold them are removed.
class DedupRun {
  public:
    DedupRun(const Options& options, const ProgressCallback& callback, CancelFlag cancel)
        : options_(options), callback_(callback), cancel_(cancel), start_(std::chrono::steady_clock::now()) {}

    Result run(const fs::path& sourceIn, const fs::path& targetIn) {
        scan(sourceIn, targetIn);
        prepareWork();
        chunkEntries();
        releaseIndex();
        groupAndListMetadata();
        writeContainer();
        discardWorkFiles();
        verifyArchive();
        publishOutput(archivePart_, target_, cancel_);
        saveSelector();
        result_.seconds = secondsSince(start_);
        progress_.stage = static_cast<std::int32_t>(ProgressStage::done);
        progress_.total = progress_.done = progress_.originalBytes = result_.originalBytes;
        progress_.archiveBytes = result_.archiveBytes;
        report();
        return result_;
    }

  private:
    void report() { reportElapsed(progress_, start_, callback_); }

    // Paths, the source scan and the work folders.
    void scan(const fs::path& sourceIn, const fs::path& targetIn) {
        const fs::path source = checkedSourceFolder(sourceIn);
        target_ = checkDestination(targetIn);
        if (isInside(target_, source))
            throw std::runtime_error(
                "Das Archiv muss ausserhalb des Quellverzeichnisses gespeichert werden.");

        progress_.stage = static_cast<std::int32_t>(ProgressStage::scan);
        progress_.dedupValid = true;
        report();
        entries_ = scanSourceDirectory(source, options_, progress_, relay_, cancel_);
        if (progress_.total > options_.maxTotalBytes)
            throw std::runtime_error("Quelldaten ueberschreiten das konfigurierte Archivlimit.");

        outputWork_ = createWorkDirectory(target_.parent_path());
        scratchWork_ = createWorkDirectory(scratchParent(options_, target_));
        archivePart_ = outputWork_.path() / "archive.part";

        version_ = containerVersion(options_);
        result_.outputPath = target_;
        result_.originalBytes = progress_.total;
        result_.fileCount = progress_.fileCount;
        result_.deduplicated = true;
        result_.containerVersion = version_;
    }

    // The learning selector, the work files and the chunk index.
    void prepareWork() {
        const fs::path& scratch = scratchWork_.path();
        learning_ = options_.enhanced && options_.learningSelector;
        if (learning_) {
            try {
                selector_.load(options_.selectorPath);
            } catch (const std::exception&) {
                selectorLoaded_ = false;
            }
        }
        files_.pool = detail::makeScratchFile(scratch / "unique.raw");
        files_.lengths = detail::makeScratchFile(scratch / "lengths.raw");
        files_.records = detail::makeScratchFile(scratch / "recipes.raw");
        files_.metadata = detail::makeScratchFile(scratch / "metadata.raw");
        index_ = std::make_unique<DedupIndex>(scratch, *files_.pool, progress_.total, options_.indexBytes,
                                              options_.cacheBytes / 2, options_.autoResources);
        result_.indexOnDisk = progress_.indexOnDisk = index_->headsOnDisk();
        result_.indexHeadBytes = index_->headCount() * kHeadBytes;
    }

    // Every entry in scan order: its record head, the stage step, and the
    // chunks of its bytes into the index, with its digest behind them.
    void chunkEntries() {
        progress_.stage = static_cast<std::int32_t>(ProgressStage::deduplicate);
        progress_.originalBytes = 0;
        report();

        readBuffer_.resize(kReadPieceBytes);
        chunk_.reserve(kChunkBufferReserve);
        const std::function<void()> reportNow = [this] { report(); };
        // Stages tick per record, block or few thousand tokens; the window
        // shows a report every 100 ms, so more than one per 50 ms is only
        // copying.
        // The tick also runs on the workers of a stage's parallel work and of
        // the trial searches; only this thread reports, since the progress
        // record and the throttle are this thread's.
        ReportThrottle tickReports;
        const std::thread::id loopThread = std::this_thread::get_id();
        const advanced::Tick stageTick = [&] {
            throwIfCancelled(cancel_);
            if (std::this_thread::get_id() == loopThread && tickReports.due()) report();
        };
        const advanced::Tick cancelTick = [this] { throwIfCancelled(cancel_); };

        // With the pool on, small files are read, hashed and cut ahead of
        // the loop; the loop then only records their chunks, in entry order,
        // so the archive is the same as when it reads every file itself.
        // What it holds comes out of the cache budget.
        lastReadTrace = {};
        std::unique_ptr<ReadAhead> readAhead;
        const std::uint64_t aheadBytes = readAheadBudget(options_);
        if (const std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
            options_.parallel && pool && pool->threadCount() >= 2 && aheadBytes != 0)
            readAhead = std::make_unique<ReadAhead>(entries_, pool, cancel_, aheadBytes);
        StageSelection stages({options_, result_, progress_, reportNow, stageTick, cancelTick, cancel_,
                               scratchWork_.path(), readAhead ? aheadBytes : 0});

        for (std::size_t entryIndex = 0; entryIndex < entries_.size(); ++entryIndex) {
            const ScanEntry& entry = entries_[entryIndex];
            throwIfCancelled(cancel_);
            progress_.item = entry.name;
            checkEntryStillThere(entry);
            // Kind, data source and length, and the digest when a stage read the file.
            StageOutcome staged = stages.select(entry);
            appendEntryRecordHead(*files_.records, staged.kind, entry.name, entry.size, entry.mtime,
                                  staged.dataLength);
            hashEntryRecord(sourceDigest_, entry.name, entry.isDirectory, entry.size, entry.mtime);
            if (entry.isDirectory) {
                result_.directoryCount += 1;
                report();
                continue;
            }
            SourceFile file(entry, "Quelldatei nicht lesbar: ");
            std::unique_ptr<AheadFile> ahead = readAhead ? readAhead->take(entryIndex) : nullptr;
            // Bytes read ahead stand for the file only when no stage read it.
            // They are of the file, in the state, that the loop opened: the
            // task's open and read and the loop's open each matched the scan.
            if (ahead && staged.source != StageDataSource::file) ahead.reset();
            const Digest digest =
                ahead ? chunkReadAhead(entry, file, *ahead) : chunkFromLoop(entry, file, staged);
            files_.records->write(files_.records->size(), digest.data(), digest.size());
            sourceDigest_.update(digest.data(), digest.size());
            progress_.filesDone += 1;
            report();
        }
        if (readAhead) lastReadTrace.peakAheadBytes = readAhead->peakHeldBytes();
    }

    // A file read, hashed and cut on the pool: only its chunks are recorded.
    Digest chunkReadAhead(const ScanEntry& entry, const SourceFile& file, const AheadFile& ahead) {
        lastReadTrace.aheadFiles += 1;
        const ChunkRecordFiles recordFiles{*files_.records, *files_.lengths};
        std::uint32_t begin = 0;
        std::uint64_t reported = 0;
        for (std::size_t i = 0; i < ahead.chunkEnds.size(); ++i) {
            const std::uint32_t end = ahead.chunkEnds[i];
            addHashedChunk(ahead.bytes.data() + begin, end - begin, ahead.chunkDigests[i], cancel_, result_,
                           options_, *index_, progress_, recordFiles);
            begin = end;
            if (end - reported >= kReadPieceBytes) {
                reported = end;
                report();
            }
        }
        if (!file.unchangedSinceScan())
            throw std::runtime_error(kChangedWhileReadMessage + escapeForMessage(entry.name));
        return ahead.fileDigest;
    }

    // A file's bytes (its own, or a stage's output in memory or in a work
    // file) read in pieces and cut here.
    Digest chunkFromLoop(const ScanEntry& entry, SourceFile& file, StageOutcome& staged) {
        lastReadTrace.loopFiles += 1;
        const ChunkRecordFiles recordFiles{*files_.records, *files_.lengths};
        Sha256 fileDigest;
        chunker_.reset();
        chunk_.clear();
        const bool fromFile = staged.source == StageDataSource::file;
        for (std::uint64_t position = 0; position < staged.dataLength;) {
            throwIfCancelled(cancel_);
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(staged.dataLength - position, kReadPieceBytes));
            const std::uint8_t* piece = readBuffer_.data();
            if (staged.source == StageDataSource::memory) {
                piece = staged.bytes.data() + position;
            } else if (staged.source == StageDataSource::workFile) {
                staged.workFile->readCached(position, readBuffer_.data(), n);
            } else {
                if (file.read(readBuffer_.data(), n) != n)
                    throw std::runtime_error("Quelldatei nicht vollstaendig lesbar: " +
                                             escapeForMessage(entry.name));
                fileDigest.update(readBuffer_.data(), n);
            }
            std::size_t at = 0;
            while (at < n) {
                const std::size_t cut = chunker_.findCut(piece + at, n - at);
                const std::size_t take = cut == 0 ? n - at : cut;
                chunk_.insert(chunk_.end(), piece + at, piece + at + take);
                at += take;
                if (cut != 0) addChunk(chunk_, cancel_, result_, options_, *index_, progress_, recordFiles);
            }
            position += n;
            report();
        }
        addChunk(chunk_, cancel_, result_, options_, *index_, progress_, recordFiles);
        // Progress counts source bytes, also for a stage's shorter output.
        checkedAdd(progress_.done, entry.size - staged.dataLength);

        std::uint8_t extra = 0;
        if ((fromFile && file.read(&extra, 1) == 1) || !file.unchangedSinceScan())
            throw std::runtime_error(kChangedWhileReadMessage + escapeForMessage(entry.name));
        return staged.digest ? *staged.digest : sha256Final(fileDigest);
    }

    // The index is not needed past the last entry; its files go at once.
    void releaseIndex() {
        std::vector<std::uint8_t>().swap(readBuffer_);
        std::vector<std::uint8_t>().swap(chunk_);
        const fs::path nodesFile = index_->nodeFile().path();
        const fs::path headsFile = index_->headFile().path();
        index_.reset();
        removeWorkFile(nodesFile);
        removeWorkFile(headsFile);

        if (result_.uniqueBytes > result_.originalBytes ||
            result_.structuredSavings > result_.originalBytes - result_.uniqueBytes ||
            result_.reusedBytes != result_.originalBytes - result_.structuredSavings - result_.uniqueBytes)
            throw std::runtime_error("Interne Deduplizierungssumme stimmt nicht.");
    }

    static std::uint64_t metadataSize(detail::ScratchFile& lengths, detail::ScratchFile& records) {
        std::uint64_t bytes = kMetadataPreambleBytes;
        checkedAdd(bytes, lengths.size());
        checkedAdd(bytes, records.size());
        return bytes;
    }

    // The optional grouping of the unique data by structure, then the
    // metadata stream of the pool that is written.
    void groupAndListMetadata() {
        const fs::path& scratch = scratchWork_.path();
        result_.metadataBytes = metadataSize(*files_.lengths, *files_.records);
        if (result_.metadataBytes > options_.maxMetadataBytes)
            throw std::runtime_error(kMetadataLimitMessage);

        files_.groupedPool = detail::makeScratchFile(scratch / "grouped.raw");
        files_.groupedLengths = detail::makeScratchFile(scratch / "grouped.lengths");
        files_.groupedRecords = detail::makeScratchFile(scratch / "grouped.recipes");
        pool_ = files_.pool.get();
        detail::ScratchFile* lengths = files_.lengths.get();
        detail::ScratchFile* records = files_.records.get();
        const bool tensorOnly = tensorOnlySource(options_, result_);
        if (options_.enhanced && options_.grouping && result_.uniqueChunks > 1 && !tensorOnly) {
            groupUniqueDataByStructure(*files_.pool, *files_.lengths, *files_.records, *files_.groupedPool,
                                       *files_.groupedLengths, *files_.groupedRecords, scratch,
                                       entries_.size(), result_, progress_, relay_, cancel_);
            pool_ = files_.groupedPool.get();
            lengths = files_.groupedLengths.get();
            records = files_.groupedRecords.get();
        }
        result_.metadataBytes = metadataSize(*lengths, *records);
        if (result_.metadataBytes > options_.maxMetadataBytes)
            throw std::runtime_error("Gruppierte Metadaten ueberschreiten Limit.");

        const std::array<std::uint8_t, 4> tag = metadataTag(version_);
        files_.metadata->write(0, tag.data(), tag.size());
        files_.metadata->appendLE(result_.uniqueChunks, 8);
        lengths->copyTo(*files_.metadata, cancel_);
        records->copyTo(*files_.metadata, cancel_);
    }

    // Header, the pool's packs, the metadata packs and the trailer.
    void writeContainer() {
        Writer writer(archivePart_);
        const std::vector<std::uint8_t> header = buildHeaderV2(options_, entries_.size(), result_);
        writer.write(header.data(), header.size(), true);

        // While the pool's packs are written, the window's factor compares
        // the source bytes behind the packs written so far with the archive
        // bytes written so far; nothing is claimed before the first pack.
        // Packs are written whole and in order, each packSize long but the
        // last, so their count gives the pool bytes behind them.
        progress_.stage = static_cast<std::int32_t>(ProgressStage::compress);
        progress_.total = result_.uniqueBytes;
        progress_.done = 0;
        progress_.originalBytes = 0;
        progress_.item = "Einmalige Daten gemeinsam mit OXA-1 komprimieren";
        progress_.archiveBytes = writer.bytesWritten();
        report();
        const std::uint64_t poolBytes = pool_->size();
        const std::uint64_t packsBefore = progress_.codedPacks + progress_.storedPacks;
        const ProgressCallback poolRelay = [&](const Progress&) {
            const std::uint64_t packs = progress_.codedPacks + progress_.storedPacks - packsBefore;
            const unsigned __int128 covered = static_cast<unsigned __int128>(packs) * options_.packSize;
            const std::uint64_t written = covered >= poolBytes ? poolBytes : static_cast<std::uint64_t>(covered);
            progress_.originalBytes = representedSourceBytes(written, poolBytes, result_.originalBytes);
            report();
        };
        // Without the learning selector the metadata packs do not depend on
        // the pool's packs: they are coded beside the last of them.
        PacksCodedAhead metadataPacks(*files_.metadata, options_.packSize, options_, cancel_);
        result_.poolPackedBytes =
            writePacks(*pool_, writer, options_.packSize, progress_, poolRelay, cancel_, options_, result_,
                       &selector_, [&metadataPacks] { metadataPacks.start(); });

        // Every source byte is behind a written pack now; the metadata packs
        // only add archive bytes.
        progress_.stage = static_cast<std::int32_t>(ProgressStage::metadata);
        progress_.total = result_.metadataBytes;
        progress_.done = 0;
        progress_.originalBytes = result_.originalBytes;
        progress_.item = "Blocklaengen und Wiederherstellungslisten komprimieren";
        report();
        result_.metadataPackedBytes = metadataPacks.write(writer, progress_, relay_, result_, &selector_);

        finishArchive(writer, containerEndMarker(version_));
        result_.archiveBytes = writer.bytesWritten();
        result_.storedPacks = progress_.storedPacks;
        result_.codedPacks = progress_.codedPacks;
    }

    void discardWorkFiles() {
        discard(files_.pool);
        discard(files_.lengths);
        discard(files_.records);
        discard(files_.metadata);
        discard(files_.groupedPool);
        discard(files_.groupedLengths);
        discard(files_.groupedRecords);
        result_.sourceDigest = toHex(sha256Final(sourceDigest_));
        throwIfCancelled(cancel_);
    }

    // The finished work file read back in full; its end is not the
    // operation's end, so its last report comes as verification.
    void verifyArchive() {
        if (!options_.verify) return;
        Options readOptions = options_;
        readOptions.workFolder = scratchWork_.path();
        const Result check = readArchiveV2(
            archivePart_, nullptr, readOptions,
            [&](const Progress& inner) {
                Progress copy = inner;
                if (copy.stage == static_cast<std::int32_t>(ProgressStage::done))
                    copy.stage = static_cast<std::int32_t>(ProgressStage::verify);
                reportElapsed(copy, start_, callback_);
            },
            cancel_);
        if (check.sourceDigest != result_.sourceDigest)
            throw std::runtime_error("Verifizierte Quelldaten stimmen nicht ueberein.");
        result_.verified = true;
    }

    void saveSelector() {
        if (!learning_ || !selectorLoaded_ || options_.selectorPath.empty()) return;
        try {
            selector_.save(options_.selectorPath);
        } catch (const std::exception&) {
            // The profile only speeds up later runs; the archive stands.
        }
    }

    const Options& options_;
    const ProgressCallback& callback_;
    CancelFlag cancel_;
    const SteadyTime start_;
    Progress progress_;
    const ProgressCallback relay_ = [this](const Progress&) { report(); };
    fs::path target_;
    std::vector<ScanEntry> entries_;
    // Before every work file, so the files are closed before the folders go.
    WorkDirectory outputWork_;
    WorkDirectory scratchWork_;
    fs::path archivePart_;
    unsigned version_ = 0;
    Result result_;
    Sha256 sourceDigest_;
    advanced::OnlineSelector selector_;
    bool learning_ = false;
    bool selectorLoaded_ = true;
    WorkFiles files_;
    std::unique_ptr<DedupIndex> index_;
    // The pool the packs are written from: the unique data, or its grouping.
    detail::ScratchFile* pool_ = nullptr;
    std::vector<std::uint8_t> readBuffer_;
    std::vector<std::uint8_t> chunk_;
    ContentChunker chunker_;
};

}  // namespace

namespace detail {
EntryReadTrace lastEntryReadTrace() { return lastReadTrace; }
}  // namespace detail

Result compressDeduplicated(const fs::path& sourceIn, const fs::path& targetIn, const Options& options,
                            const ProgressCallback& callback, CancelFlag cancel) {
    validateOptions(options);
    throwIfCancelled(cancel);
    DedupRun run(options, callback, cancel);
    return run.run(sourceIn, targetIn);
}

}  // namespace oxa
