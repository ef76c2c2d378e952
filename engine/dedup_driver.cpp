// compressDeduplicated: preparation, the per-entry chunking into the index
// and the work files, grouping, the metadata stream, the container with its
// two pack streams, verification read, publication and the learning profile.
#include "engine/dedup_driver.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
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
// Grouping is skipped for a source of tensor files only from this size on.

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

}  // namespace

namespace detail {
EntryReadTrace lastEntryReadTrace() { return lastReadTrace; }
}  // namespace detail

Result compressDeduplicated(const fs::path& sourceIn, const fs::path& targetIn, const Options& options,
                            const ProgressCallback& callback, CancelFlag cancel) {
    validateOptions(options);
    throwIfCancelled(cancel);
    const SteadyTime start = std::chrono::steady_clock::now();

    const fs::path source = checkedSourceFolder(sourceIn);
    const fs::path target = checkDestination(targetIn);
    if (isInside(target, source))
        throw std::runtime_error("Das Archiv muss ausserhalb des Quellverzeichnisses gespeichert werden.");

    Progress progress;
    auto report = [&] { reportElapsed(progress, start, callback); };
    const ProgressCallback relay = [&](const Progress&) { report(); };
    progress.stage = static_cast<std::int32_t>(ProgressStage::scan);
    progress.dedupValid = true;
    report();
    std::vector<ScanEntry> entries = scanSourceDirectory(source, options, progress, relay, cancel);
    if (progress.total > options.maxTotalBytes)
        throw std::runtime_error("Quelldaten ueberschreiten das konfigurierte Archivlimit.");

    // Declared before every work file, so the files are closed before the folders go.
    WorkDirectory outputWork = createWorkDirectory(target.parent_path());
    WorkDirectory scratchWork = createWorkDirectory(scratchParent(options, target));
    const fs::path archivePart = outputWork.path() / "archive.part";
    const fs::path& scratch = scratchWork.path();

    const unsigned version = containerVersion(options);
    Result result;
    result.outputPath = target;
    result.originalBytes = progress.total;
    result.fileCount = progress.fileCount;
    result.deduplicated = true;
    result.containerVersion = version;
    Sha256 sourceDigest;

    advanced::OnlineSelector selector;
    bool selectorLoaded = true;
    const bool learning = options.enhanced && options.learningSelector;
    if (learning) {
        try {
            selector.load(options.selectorPath);
        } catch (const std::exception&) {
            selectorLoaded = false;
        }
    }

    WorkFiles files;
    files.pool = detail::makeScratchFile(scratch / "unique.raw");
    files.lengths = detail::makeScratchFile(scratch / "lengths.raw");
    files.records = detail::makeScratchFile(scratch / "recipes.raw");
    files.metadata = detail::makeScratchFile(scratch / "metadata.raw");

    auto index = std::make_unique<DedupIndex>(scratch, *files.pool, progress.total, options.indexBytes,
                                              options.cacheBytes / 2, options.autoResources);
    result.indexOnDisk = progress.indexOnDisk = index->headsOnDisk();
    result.indexHeadBytes = index->headCount() * kHeadBytes;

    progress.stage = static_cast<std::int32_t>(ProgressStage::deduplicate);
    progress.originalBytes = 0;
    report();

    std::vector<std::uint8_t> readBuffer(kReadPieceBytes);
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunkBufferReserve);
    ContentChunker chunker;
    const ChunkRecordFiles recordFiles{*files.records, *files.lengths};

    const std::function<void()> reportNow = report;
    // Stages tick per record, block or few thousand tokens; the window shows
    // a report every 100 ms, so more than one per 50 ms is only copying.
    ReportThrottle tickReports;
    const advanced::Tick stageTick = [&] {
        throwIfCancelled(cancel);
        if (tickReports.due()) report();
    };
    const advanced::Tick cancelTick = [&] { throwIfCancelled(cancel); };
    // With the pool on, small files are read, hashed and cut ahead of the
    // loop; the loop then only records their chunks, in entry order, so the
    // archive is the same as when it reads every file itself. What it holds
    // comes out of the cache budget.
    lastReadTrace = {};
    std::unique_ptr<ReadAhead> readAhead;
    const std::uint64_t aheadBytes = readAheadBudget(options);
    if (const std::shared_ptr<parallel::Pool> pool = parallel::currentPool();
        options.parallel && pool && pool->threadCount() >= 2 && aheadBytes != 0)
        readAhead = std::make_unique<ReadAhead>(entries, pool, cancel, aheadBytes);
    StageSelection stages({options, result, progress, reportNow, stageTick, cancelTick, cancel, scratch,
                           readAhead ? aheadBytes : 0});

    for (std::size_t entryIndex = 0; entryIndex < entries.size(); ++entryIndex) {
        const ScanEntry& entry = entries[entryIndex];
        throwIfCancelled(cancel);
        progress.item = entry.name;
        checkEntryStillThere(entry);
        // Kind, data source and length, and the digest when a stage read the file.
        StageOutcome staged = stages.select(entry);
        appendEntryRecordHead(*files.records, staged.kind, entry.name, entry.size, entry.mtime,
                              staged.dataLength);
        hashEntryRecord(sourceDigest, entry.name, entry.isDirectory, entry.size, entry.mtime);
        if (entry.isDirectory) {
            result.directoryCount += 1;
            report();
            continue;
        }

        SourceFile file(entry, "Quelldatei nicht lesbar: ");
        std::unique_ptr<AheadFile> ahead = readAhead ? readAhead->take(entryIndex) : nullptr;
        const platform::OpenedFileStatus& opened = file.openedStatus();
        // Bytes read ahead stand for the file only when no stage read it.
        if (ahead && (staged.source != StageDataSource::file || ahead->status.device != opened.device ||
                      ahead->status.inode != opened.inode))
            ahead.reset();
        Digest digest{};
        if (ahead) {
            lastReadTrace.aheadFiles += 1;
            std::uint32_t begin = 0;
            std::uint64_t reported = 0;
            for (std::size_t i = 0; i < ahead->chunkEnds.size(); ++i) {
                const std::uint32_t end = ahead->chunkEnds[i];
                addHashedChunk(ahead->bytes.data() + begin, end - begin, ahead->chunkDigests[i], cancel, result,
                               options, *index, progress, recordFiles);
                begin = end;
                if (end - reported >= kReadPieceBytes) {
                    reported = end;
                    report();
                }
            }
            if (!file.unchangedSinceScan())
                throw std::runtime_error(kChangedWhileReadMessage + escapeForMessage(entry.name));
            digest = ahead->fileDigest;
        } else {
            lastReadTrace.loopFiles += 1;
            Sha256 fileDigest;
            chunker.reset();
            chunk.clear();
            const bool fromFile = staged.source == StageDataSource::file;
            for (std::uint64_t position = 0; position < staged.dataLength;) {
                throwIfCancelled(cancel);
                const std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(staged.dataLength - position, kReadPieceBytes));
                const std::uint8_t* piece = readBuffer.data();
                if (staged.source == StageDataSource::memory) {
                    piece = staged.bytes.data() + position;
                } else if (staged.source == StageDataSource::workFile) {
                    staged.workFile->readCached(position, readBuffer.data(), n);
                } else {
                    if (file.read(readBuffer.data(), n) != n)
                        throw std::runtime_error("Quelldatei nicht vollstaendig lesbar: " +
                                                 escapeForMessage(entry.name));
                    fileDigest.update(readBuffer.data(), n);
                }
                std::size_t at = 0;
                while (at < n) {
                    const std::size_t cut = chunker.findCut(piece + at, n - at);
                    const std::size_t take = cut == 0 ? n - at : cut;
                    chunk.insert(chunk.end(), piece + at, piece + at + take);
                    at += take;
                    if (cut != 0) addChunk(chunk, cancel, result, options, *index, progress, recordFiles);
                }
                position += n;
                report();
            }
            addChunk(chunk, cancel, result, options, *index, progress, recordFiles);
            // Progress counts source bytes, also for a stage's shorter output.
            checkedAdd(progress.done, entry.size - staged.dataLength);

            std::uint8_t extra = 0;
            if ((fromFile && file.read(&extra, 1) == 1) || !file.unchangedSinceScan())
                throw std::runtime_error(kChangedWhileReadMessage + escapeForMessage(entry.name));
            digest = staged.digest ? *staged.digest : sha256Final(fileDigest);
        }
        files.records->write(files.records->size(), digest.data(), digest.size());
        sourceDigest.update(digest.data(), digest.size());
        progress.filesDone += 1;
        report();
    }
    if (readAhead) lastReadTrace.peakAheadBytes = readAhead->peakHeldBytes();
    readAhead.reset();

    // The index is not needed past the last entry; its files go at once.
    std::vector<std::uint8_t>().swap(readBuffer);
    std::vector<std::uint8_t>().swap(chunk);
    const fs::path nodesFile = index->nodeFile().path();
    const fs::path headsFile = index->headFile().path();
    index.reset();
    removeWorkFile(nodesFile);
    removeWorkFile(headsFile);

    if (result.uniqueBytes > result.originalBytes ||
        result.structuredSavings > result.originalBytes - result.uniqueBytes ||
        result.reusedBytes != result.originalBytes - result.structuredSavings - result.uniqueBytes)
        throw std::runtime_error("Interne Deduplizierungssumme stimmt nicht.");

    auto metadataSize = [&](detail::ScratchFile& lengths, detail::ScratchFile& records) {
        std::uint64_t bytes = kMetadataPreambleBytes;
        checkedAdd(bytes, lengths.size());
        checkedAdd(bytes, records.size());
        return bytes;
    };
    result.metadataBytes = metadataSize(*files.lengths, *files.records);
    if (result.metadataBytes > options.maxMetadataBytes) throw std::runtime_error(kMetadataLimitMessage);

    files.groupedPool = detail::makeScratchFile(scratch / "grouped.raw");
    files.groupedLengths = detail::makeScratchFile(scratch / "grouped.lengths");
    files.groupedRecords = detail::makeScratchFile(scratch / "grouped.recipes");
    detail::ScratchFile* pool = files.pool.get();
    detail::ScratchFile* lengths = files.lengths.get();
    detail::ScratchFile* records = files.records.get();
    const bool tensorOnly = tensorOnlySource(options, result);
    if (options.enhanced && options.grouping && result.uniqueChunks > 1 && !tensorOnly) {
        groupUniqueDataByStructure(*files.pool, *files.lengths, *files.records, *files.groupedPool,
                                   *files.groupedLengths, *files.groupedRecords, scratch, entries.size(),
                                   result, progress, relay, cancel);
        pool = files.groupedPool.get();
        lengths = files.groupedLengths.get();
        records = files.groupedRecords.get();
    }
    result.metadataBytes = metadataSize(*lengths, *records);
    if (result.metadataBytes > options.maxMetadataBytes)
        throw std::runtime_error("Gruppierte Metadaten ueberschreiten Limit.");

    const std::array<std::uint8_t, 4> tag = metadataTag(version);
    files.metadata->write(0, tag.data(), tag.size());
    files.metadata->appendLE(result.uniqueChunks, 8);
    lengths->copyTo(*files.metadata, cancel);
    records->copyTo(*files.metadata, cancel);

    {
        Writer writer(archivePart);
        const std::vector<std::uint8_t> header = buildHeaderV2(options, entries.size(), result);
        writer.write(header.data(), header.size(), true);

        // While the pool's packs are written, the window's factor compares
        // the source bytes behind the packs written so far with the archive
        // bytes written so far; nothing is claimed before the first pack.
        // Packs are written whole and in order, each packSize long but the
        // last, so their count gives the pool bytes behind them.
        progress.stage = static_cast<std::int32_t>(ProgressStage::compress);
        progress.total = result.uniqueBytes;
        progress.done = 0;
        progress.originalBytes = 0;
        progress.item = "Einmalige Daten gemeinsam mit OXA-1 komprimieren";
        progress.archiveBytes = writer.bytesWritten();
        report();
        const std::uint64_t poolBytes = pool->size();
        const std::uint64_t packsBefore = progress.codedPacks + progress.storedPacks;
        const ProgressCallback poolRelay = [&](const Progress&) {
            const std::uint64_t packs = progress.codedPacks + progress.storedPacks - packsBefore;
            const unsigned __int128 covered = static_cast<unsigned __int128>(packs) * options.packSize;
            const std::uint64_t written = covered >= poolBytes ? poolBytes : static_cast<std::uint64_t>(covered);
            progress.originalBytes = representedSourceBytes(written, poolBytes, result.originalBytes);
            report();
        };
        // Without the learning selector the metadata packs do not depend on
        // the pool's packs: they are coded beside the last of them.
        PacksCodedAhead metadataPacks(*files.metadata, options.packSize, options, cancel);
        result.poolPackedBytes = writePacks(*pool, writer, options.packSize, progress, poolRelay, cancel, options,
                                            result, &selector, [&metadataPacks] { metadataPacks.start(); });

        // Every source byte is behind a written pack now; the metadata packs
        // only add archive bytes.
        progress.stage = static_cast<std::int32_t>(ProgressStage::metadata);
        progress.total = result.metadataBytes;
        progress.done = 0;
        progress.originalBytes = result.originalBytes;
        progress.item = "Blocklaengen und Wiederherstellungslisten komprimieren";
        report();
        result.metadataPackedBytes = metadataPacks.write(writer, progress, relay, result, &selector);

        finishArchive(writer, containerEndMarker(version));
        result.archiveBytes = writer.bytesWritten();
        result.storedPacks = progress.storedPacks;
        result.codedPacks = progress.codedPacks;
    }

    discard(files.pool);
    discard(files.lengths);
    discard(files.records);
    discard(files.metadata);
    discard(files.groupedPool);
    discard(files.groupedLengths);
    discard(files.groupedRecords);
    result.sourceDigest = toHex(sha256Final(sourceDigest));

    throwIfCancelled(cancel);
    if (options.verify) {
        Options readOptions = options;
        readOptions.workFolder = scratch;
        const Result check = readArchiveV2(
            archivePart, nullptr, readOptions,
            [&](const Progress& inner) {
                Progress copy = inner;
                // The read's own end is not the operation's end.
                if (copy.stage == static_cast<std::int32_t>(ProgressStage::done))
                    copy.stage = static_cast<std::int32_t>(ProgressStage::verify);
                reportElapsed(copy, start, callback);
            },
            cancel);
        if (check.sourceDigest != result.sourceDigest)
            throw std::runtime_error("Verifizierte Quelldaten stimmen nicht ueberein.");
        result.verified = true;
    }

    publishOutput(archivePart, target, cancel);

    if (learning && selectorLoaded && !options.selectorPath.empty()) {
        try {
            selector.save(options.selectorPath);
        } catch (const std::exception&) {
            // The profile only speeds up later runs; the archive stands.
        }
    }

    result.seconds = secondsSince(start);
    progress.stage = static_cast<std::int32_t>(ProgressStage::done);
    progress.total = progress.done = progress.originalBytes = result.originalBytes;
    progress.archiveBytes = result.archiveBytes;
    report();
    return result;
}

}  // namespace oxa
