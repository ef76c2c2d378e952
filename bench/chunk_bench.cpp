// oxa-bench chunk FILE [rounds]: the content-defined chunking of FILE alone,
// then the whole recording path of the deduplicated driver (chunking, SHA-256,
// the chunk index and its work files, the records), with the head table in
// memory and on disk, each in MB/s per CPU second of this one thread; the
// chunk statistics and the peak memory of the process.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/records.h"
#include "base/scratch_file.h"
#include "base/sha256.h"
#include "base/work_directory.h"
#include "bench/bench.h"
#include "engine/chunk_recording.h"
#include "engine/content_chunker.h"
#include "engine/dedup_index.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The driver reads files in pieces of this size.
constexpr std::size_t kReadPieceBytes = 1 << 20;

// Calls onCut(start, length) for every chunk of data, fed in read pieces.
template <class OnChunk>
void forEachChunk(const Bytes& data, OnChunk&& onChunk) {
    // One chunker is fed every piece in order, so a chunk can span a piece boundary; chunkStart
    // keeps where the open chunk began, possibly in an earlier piece.
    oxa::ContentChunker chunker;
    std::size_t chunkStart = 0;
    for (std::size_t piece = 0; piece < data.size(); piece += kReadPieceBytes) {
        const std::size_t end = std::min(data.size(), piece + kReadPieceBytes);
        for (std::size_t at = piece; at < end;) {
            // cut counts the bytes consumed from at up to the next cut; 0 means no cut in the rest
            // of this piece, leaving the chunk open for the next one.
            const std::size_t cut = chunker.findCut(data.data() + at, end - at);
            if (cut == 0) break;
            at += cut;
            // The length runs from chunkStart: a chunk opened at 1,048,000 and cut 900 bytes into
            // the second piece, which starts at 1,048,576, has length 1,476.
            onChunk(chunkStart, at - chunkStart);
            chunkStart = at;
        }
    }
    // The bytes after the last cut form a final chunk; empty data produces no chunk at all.
    if (chunkStart < data.size()) onChunk(chunkStart, data.size() - chunkStart);
}

// One recording pass: its thread CPU seconds, the counts gathered in result, and the index's
// headsOnDisk state after the pass.
struct IndexRun {
    double seconds = 0;
    oxa::Result result;
    bool headsOnDisk = false;
};

// The driver's recording path over data, with the work files in a fresh
// work folder under parent.
IndexRun recordAll(const Bytes& data, const std::filesystem::path& parent, std::uint64_t indexBytes) {
    // Each call works in a fresh work folder with new scratch files and a new index, so repeated
    // rounds start from the same empty state.
    const oxa::WorkDirectory work = oxa::createWorkDirectory(parent);
    auto pool = oxa::detail::makeScratchFile(work.path() / "unique.raw");
    auto records = oxa::detail::makeScratchFile(work.path() / "recipes.raw");
    auto lengths = oxa::detail::makeScratchFile(work.path() / "lengths.raw");
    oxa::Options options;
    options.indexBytes = indexBytes;
    IndexRun run;
    oxa::Progress progress;
    // The index gets the whole input length, the given indexBytes and half of options.cacheBytes.
    oxa::DedupIndex index(work.path(), *pool, data.size(), options.indexBytes, options.cacheBytes / 2,
                          options.autoResources);
    std::vector<std::uint8_t> buffer;
    // One buffer serves every chunk; each chunk is copied into it before addChunk.
    buffer.reserve(oxa::kChunkBufferReserve);
    // Only the chunking and addChunk loop is timed; creating the folder, the scratch files and the
    // index is not.
    run.seconds = oxa::bench::threadSecondsOf([&] {
        forEachChunk(data, [&](std::size_t start, std::size_t length) {
            buffer.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                          data.begin() + static_cast<std::ptrdiff_t>(start + length));
            oxa::addChunk(buffer, nullptr, run.result, options, index, progress, {*records, *lengths});
        });
    });
    // Read after recording, for the flag printed beside the on-disk row.
    run.headsOnDisk = index.headsOnDisk();
    return run;
}

}  // namespace

OXA_BENCH_ROW(chunk) {
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench chunk DATEI [Runden]");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    const std::filesystem::path parent = std::filesystem::temp_directory_path();

    // shortest starts at UINT64_MAX so the first chunk lowers it; with no chunks it is printed as
    // 0.
    std::uint64_t chunks = 0, shortest = UINT64_MAX, longest = 0;
    const double chunkSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        // Only the count is reset per round; shortest and longest come out the same in every round
        // because the data does not change.
        chunks = 0;
        forEachChunk(data, [&](std::size_t, std::size_t length) {
            ++chunks;
            shortest = std::min<std::uint64_t>(shortest, length);
            longest = std::max<std::uint64_t>(longest, length);
        });
    });
    const double hashSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        forEachChunk(data, [&](std::size_t start, std::size_t length) {
            // The volatile store of the digest's first byte gives each hash a use, so it cannot be
            // dropped as unused.
            volatile std::uint8_t sink = oxa::sha256(data.data() + start, length)[0];
            (void)sink;
        });
    });
    // The first run of each kind supplies the printed counts; indexBytes 0 is the heads-on-disk
    // variant.
    IndexRun inMemory = recordAll(data, parent, oxa::Options{}.indexBytes);
    IndexRun onDisk = recordAll(data, parent, 0);
    // Further rounds only lower the seconds, each on its own fresh folder, so each kind runs
    // rounds times in all.
    for (int round = 1; round < rounds; ++round) {
        inMemory.seconds =
            std::min(inMemory.seconds, recordAll(data, parent, oxa::Options{}.indexBytes).seconds);
        onDisk.seconds = std::min(onDisk.seconds, recordAll(data, parent, 0).seconds);
    }

    using oxa::bench::megabytesPerSecond;
    // The average is bytes over chunks: 10,000,000 bytes in 1,250 chunks prints 8000.
    std::printf("input %s: %zu bytes, %llu chunks (average %.0f, %llu..%llu bytes)\n", argv[1], data.size(),
                static_cast<unsigned long long>(chunks), chunks ? double(data.size()) / double(chunks) : 0.0,
                static_cast<unsigned long long>(chunks ? shortest : 0),
                static_cast<unsigned long long>(longest));
    std::printf("unique: %llu chunks, %llu bytes; reused %llu bytes\n",
                static_cast<unsigned long long>(inMemory.result.uniqueChunks),
                static_cast<unsigned long long>(inMemory.result.uniqueBytes),
                static_cast<unsigned long long>(inMemory.result.reusedBytes));
    std::printf("%-40s %10.1f MB/s\n", "chunking (cut rule only)",
                megabytesPerSecond(data.size(), chunkSeconds));
    std::printf("%-40s %10.1f MB/s\n", "chunking + SHA-256", megabytesPerSecond(data.size(), hashSeconds));
    std::printf("%-40s %10.1f MB/s\n", "index, heads in memory (addChunk path)",
                megabytesPerSecond(data.size(), inMemory.seconds));
    std::printf("%-40s %10.1f MB/s%s\n", "index, heads on disk (addChunk path)",
                megabytesPerSecond(data.size(), onDisk.seconds), onDisk.headsOnDisk ? "" : " (not on disk?)");
    // The whole input is held in memory, so the peak includes data.size().
    std::printf("peak memory %.1f MiB (the input is held in memory: %.1f MiB)\n",
                double(oxa::bench::peakMemoryBytes()) / 1048576.0, double(data.size()) / 1048576.0);
    return 0;
}
