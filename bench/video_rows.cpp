// oxa-bench video FILE...: the video stage on real files. Speeds are bytes of
// the file per CPU second of the calling thread (the stage runs on one), the
// best of three runs. Beside it: the general-purpose compressors on the file
// and a mode-0 archive of the file alone with the stage on and off.
#include "bench/video_rows.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/scratch_file.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "engine/operations.h"
#include "media/video/video_analysis.h"
#include "media/video/video_record_container.h"
#include "media/video/video_record_encoder.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;
using namespace oxa::video;

constexpr int kRounds = 3;

// Maps the candidate that won a record to its label in the per-winner table and in the MJPEG
// record lines. The transport-stream candidate prints as "packets", and a value outside the switch
// gives "?".
const char* candidateName(VideoCandidate candidate) {
    switch (candidate) {
        case VideoCandidate::copy:
            return "copy";
        case VideoCandidate::transportStream:
            return "packets";
        case VideoCandidate::sharedModels:
            return "shared-models";
        case VideoCandidate::plain:
            return "plain";
        case VideoCandidate::nalSplit:
            return "nal-split";
        case VideoCandidate::deltaOfDelta:
            return "delta-of-delta";
    }
    return "?";
}

// Here k is a region kind minus one, in the same order as regionCount and regionBytes. So index 0
// prints "opaque", and an index from 5 up prints "?".
const char* kindName(std::size_t kind) {
    static const char* const names[] = {"opaque", "avc", "hevc", "mjpeg", "table"};
    return kind < 5 ? names[kind] : "?";
}

// Gives part as a percentage of whole, e.g. 250 of 1000 gives 25. A whole of 0 gives 0, so an
// empty file or record prints 0 instead of dividing by zero.
double percent(std::uint64_t part, std::uint64_t whole) { return whole != 0 ? 100.0 * part / whole : 0; }

// The Motion-JPEG share of one encoded record: the frames that commands 3
// and 4 rebuild, and the packed bytes of the channels their recipes come from
// (the recipe channel holds nothing else).
struct FrameShare {
    std::uint64_t frames = 0, frameBytes = 0, recipeBlockBytes = 0;
};

// A recipe-mode record starts with its mode byte and a little-endian two-byte channel count. After
// the recipe head come the packed command channel and then each data channel. An empty record, or
// one in any other mode, gives all zeros.
FrameShare frameShareOf(const std::vector<std::uint8_t>& encoded) {
    FrameShare share;
    if (encoded.empty() || encoded[0] != static_cast<std::uint8_t>(VideoRecordMode::recipe)) return share;
    const std::uint64_t channelCount = loadLE(encoded.data() + 1, 2);
    advanced::Cursor cursor(encoded, kVideoRecipeHeadBytes);
    // The same budget variable is handed to every unpack of this record, the command channel first
    // and then each data channel in order.
    std::uint64_t budget = kMaxVideoRecipeBytes;
    const std::vector<std::uint8_t> commandBytes = unpackVideoChannel(cursor, budget, {});
    std::vector<std::uint64_t> blockBytes;
    for (std::uint64_t c = 0; c < channelCount; ++c) {
        // A channel's packed size is how far the cursor moves while unpacking it; the unpacked
        // bytes themselves are discarded.
        const std::uint64_t before = cursor.pos;
        unpackVideoChannel(cursor, budget, {});
        blockBytes.push_back(cursor.pos - before);
    }
    std::vector<bool> recipeChannel(channelCount, false);
    advanced::Cursor commands(commandBytes);
    // Each command is a byte followed by the varints n and a. A table layout carries three more
    // bytes and an MJPEG command one more varint, and both must be consumed so the next command
    // starts in the right place. Only the MJPEG commands count: n is added as frame bytes and a
    // names the recipe channel.
    while (!commands.atEnd()) {
        const std::uint8_t command = readByte(commands);
        const std::uint64_t n = readVarint(commands);
        const std::uint64_t a = readVarint(commands);
        if (command == static_cast<std::uint8_t>(VideoRecipeCommand::tableLayout)) {
            takeBytes(commands, 3);
        } else if (command == static_cast<std::uint8_t>(VideoRecipeCommand::mjpegFrame) ||
                   command == static_cast<std::uint8_t>(VideoRecipeCommand::mjpegSharedFrame)) {
            readVarint(commands);
            ++share.frames;
            share.frameBytes += n;
            // A channel index at or past the count is not marked. Several frames naming one
            // channel mark it once, so its packed bytes are counted once.
            if (a < channelCount) recipeChannel[a] = true;
        }
    }
    // Adds the packed sizes of the marked channels, e.g. marked channels of 100 and 40 packed
    // bytes give 140.
    for (std::uint64_t c = 0; c < channelCount; ++c)
        if (recipeChannel[c]) share.recipeBlockBytes += blockBytes[c];
    return share;
}

// A tool that ran prints its output bytes, the percentage of the file size and its CPU seconds.
// Otherwise it prints one notice line instead.
void printTool(const char* label, bool ran, std::uint64_t bytes, double cpuSeconds, std::uint64_t size) {
    if (ran)
        std::printf("  %-22s %12llu bytes = %6.2f%%  %7.2f s CPU\n", label,
                    static_cast<unsigned long long>(bytes), percent(bytes, size), cpuSeconds);
    else
        std::printf("  %-22s not installed or failed\n", label);
}

// A program that writes an archive file (7zz, zpaq): run through the shell
// on a fresh archive name in folder; the archive's size is the figure.
void runArchiver(const char* label, const char* program, const std::string& command, const fs::path& archive,
                 std::uint64_t size) {
    // Removes any leftover archive first, so the archiver starts a new archive and the size read
    // afterwards comes from this run alone.
    std::error_code ignored;
    fs::remove(archive, ignored);
    // The shell's command -v checks that the program can be found. If it cannot, the row says so
    // and the archiver is never started.
    const std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
        printTool(label, false, 0, 0, size);
        return;
    }
    // RUSAGE_CHILDREN covers children that have been waited for. So the difference around system()
    // is the CPU time of the shell and the archiver it ran.
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const int status = std::system(command.c_str());
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    // Adds user and system time, whole seconds plus microseconds. For example, 1 s 500000 µs user
    // and 0 s 250000 µs system gives 1.75 s.
    const auto seconds = [](const rusage& u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    };
    // A run counts only with exit status 0 and the archive present afterwards, and the archive's
    // size is the figure reported.
    printTool(label, status == 0 && fs::exists(archive), status == 0 ? fs::file_size(archive, ignored) : 0,
              seconds(after) - seconds(before), size);
    fs::remove(archive, ignored);
}

// Wraps the path in single quotes for the shell. Each quote inside the path becomes close, escaped
// quote, reopen, so a'b becomes 'a'\''b'.
std::string quoted(const fs::path& path) {
    std::string text = "'";
    for (const char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// A mode-0 archive of a folder holding only the file, as the window makes it
// without protection and without the verification read.
void printModeZero(const fs::path& file, const fs::path& folder, std::uint64_t size) {
    // The file sits alone in a subfolder, so each archive holds only this file.
    const fs::path tree = folder / "tree";
    fs::create_directories(tree);
    const fs::path copy = tree / file.filename();
    std::error_code linkError;
    // A hard link avoids copying the data. If linking fails, for example across file systems, the
    // file is copied instead.
    fs::create_hard_link(file, copy, linkError);
    if (linkError) fs::copy_file(file, copy);
    // Builds two archives whose options differ only in videoStage, the stage on first. Each is
    // timed in wall seconds, and its counters of video files, records and saved bytes are printed.
    for (const bool stage : {true, false}) {
        Options options;
        options.mode = 0;
        options.protect = false;
        options.verify = false;
        options.videoStage = stage;
        const fs::path archive = folder / (stage ? "on.oxa" : "off.oxa");
        const double start = nowSeconds();
        const Result result = compressDirectory(tree, archive, options, {}, nullptr);
        const double seconds = nowSeconds() - start;
        std::printf(
            "  %-22s %12llu bytes = %6.2f%%  %7.2f s wall, video files %llu, records %llu, saved %llu\n",
            stage ? "oxa mode 0 stage on" : "oxa mode 0 stage off",
            static_cast<unsigned long long>(result.archiveBytes), percent(result.archiveBytes, size), seconds,
            static_cast<unsigned long long>(result.videoFiles),
            static_cast<unsigned long long>(result.videoRecords),
            static_cast<unsigned long long>(result.videoSavings));
        std::error_code ignored;
        fs::remove(archive, ignored);
    }
    // Only the tree is removed here; the caller removes the folder.
    fs::remove_all(tree);
}

}  // namespace

// Runs in order: analysis and plan lines, kRounds timed prepares, the per-winner table, an untimed
// prepare whose stream is scanned for MJPEG frames, then kRounds timed restores with a size check.
// Unless stageOnly is set, the comparisons follow. The temporary folder is removed on both normal
// returns.
bool printVideoRows(const fs::path& file, bool stageOnly) {
    const std::uint64_t size = fs::file_size(file);
    std::uint64_t analyzeBytes = 0;
    // analyzeCounting reports the bytes the analysis read in analyzeBytes. An empty container name
    // means the stage declines the file, and false is returned before any folder is made.
    const VideoPlan plan = analyzeCounting(file, size, {}, analyzeBytes);
    std::printf("%s: %llu bytes\n", file.c_str(), static_cast<unsigned long long>(size));
    if (plan.container.empty()) {
        std::printf("  not handled by the video stage (analysis read %llu bytes)\n",
                    static_cast<unsigned long long>(analyzeBytes));
        return false;
    }
    // Both arrays are indexed by region kind minus one, matching kindName.
    std::array<std::uint64_t, 5> regionCount{};
    std::array<std::uint64_t, 5> regionBytes{};
    for (const VideoRegion& r : plan.regions) {
        const std::size_t k = static_cast<std::size_t>(r.kind) - 1;
        ++regionCount[k];
        regionBytes[k] += r.length;
    }
    std::printf("  container %s, media units %llu, analysis read %llu bytes (%.3f%% of the file)\n",
                plan.container.c_str(), static_cast<unsigned long long>(plan.mediaUnits),
                static_cast<unsigned long long>(analyzeBytes), percent(analyzeBytes, size));
    for (std::size_t k = 0; k < 5; ++k)
        if (regionCount[k] != 0)
            std::printf("  regions %-7s %8llu  %12llu bytes (%.1f%%)\n", kindName(k),
                        static_cast<unsigned long long>(regionCount[k]),
                        static_cast<unsigned long long>(regionBytes[k]), percent(regionBytes[k], size));

    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array; afterwards
    // it holds the new folder's name.
    char folderTemplate[] = "/tmp/oxa-bench-video-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) throw std::runtime_error("Temporaerer Ordner nicht anlegbar.");
    const fs::path folder = folderTemplate;
    const fs::path work = folder / "video-current.raw";

    // Records by mode and winner, with their source and encoded bytes.
    struct Tally {
        std::uint64_t records = 0, sourceBytes = 0, encodedBytes = 0;
    };
    std::map<std::string, Tally> byWinner;
    std::vector<std::string> frameRecords;  // per record with MJPEG frames: count and winner
    std::uint64_t streamBytes = 0;
    // Starts far above any real time, so the first round replaces it and the minimum over the
    // rounds remains.
    double prepareSeconds = 1e300;
    // Each round prepares into a freshly removed scratch file with its own tallies. Only the last
    // round's tallies, MJPEG lines and stream size are kept, while the time is the lowest of all
    // rounds.
    for (int round = 0; round < kRounds; ++round) {
        fs::remove(work);
        detail::ScratchFile out(work);
        std::map<std::string, Tally> seen;
        std::vector<std::string> seenFrameRecords;
        // threadSecondsOf measures CPU time of the calling thread. The observer runs once per
        // record cut with the winning candidate and the encoded size.
        const double seconds = threadSecondsOf([&] {
            prepareObserved(file, plan, out, false, {},
                            [&](const RecordCut& cut, const EncodeReport& report, std::uint64_t encoded) {
                                Tally& t = seen[candidateName(report.winner)];
                                ++t.records;
                                t.sourceBytes += cut.end - cut.start;
                                t.encodedBytes += encoded;
                                // Counts the MJPEG frame regions in this cut. A record without any
                                // adds no MJPEG line.
                                std::size_t frameCount = 0;
                                for (const VideoRegion& r : cut.regions)
                                    frameCount += r.kind == VideoRegionKind::mjpegFrame ? 1 : 0;
                                if (frameCount != 0)
                                    seenFrameRecords.push_back(std::to_string(frameCount) +
                                                               " frames: " + candidateName(report.winner));
                            });
        });
        if (seconds < prepareSeconds) prepareSeconds = seconds;
        byWinner = seen;
        frameRecords = seenFrameRecords;
        streamBytes = out.size();
    }
    for (const auto& [winner, t] : byWinner)
        std::printf("  records %-15s %5llu  %12llu -> %12llu bytes (%.1f%%)\n", winner.c_str(),
                    static_cast<unsigned long long>(t.records),
                    static_cast<unsigned long long>(t.sourceBytes),
                    static_cast<unsigned long long>(t.encodedBytes), percent(t.encodedBytes, t.sourceBytes));

    // Prepares the stream once more, untimed, and copies it whole through a buffer of the stream's
    // size into stream. The ".once" file is scoped to the block, while stream stays for the scan
    // and the restores below.
    detail::ScratchFile stream(work.string() + ".again");
    {
        detail::ScratchFile out(work.string() + ".once");
        prepare(file, plan, out, false, {});
        std::vector<std::uint8_t> bytes(out.size());
        out.readAt(0, bytes.data(), bytes.size());
        stream.write(0, bytes.data(), bytes.size());
    }
    for (std::size_t r = 0; r < frameRecords.size(); ++r)
        std::printf("  MJPEG record %zu: %s\n", r + 1, frameRecords[r].c_str());
    // The frames' share of the stream: the VXA1 head, then per record u32
    // source length, u32 encoded length and the encoding.
    FrameShare frames;
    // Skips the VXA1 head, then reads each record head and takes the encoded length from its bytes
    // 4 to 7. The next record starts after the head plus that length, e.g. head bytes plus 100 for
    // a 100-byte encoding. The walk stops once no full head remains.
    for (std::uint64_t at = kVxaHeaderBytes; at + kVxaRecordHeadBytes <= stream.size();) {
        std::uint8_t head[kVxaRecordHeadBytes];
        stream.readAt(at, head, sizeof head);
        std::vector<std::uint8_t> encoded(loadLE(head + 4, 4));
        stream.readAt(at + kVxaRecordHeadBytes, encoded.data(), encoded.size());
        const FrameShare share = frameShareOf(encoded);
        frames.frames += share.frames;
        frames.frameBytes += share.frameBytes;
        frames.recipeBlockBytes += share.recipeBlockBytes;
        at += kVxaRecordHeadBytes + encoded.size();
    }
    // Printed only when the analysis found MJPEG frame regions. It sets frames rebuilt by commands
    // against the frame regions found, and frame bytes against their recipe channels' packed
    // bytes.
    if (regionCount[static_cast<std::size_t>(VideoRegionKind::mjpegFrame) - 1] != 0)
        std::printf("  MJPEG frames recoded %llu of %llu, %llu -> %llu bytes of recipe channels (%.2f%%)\n",
                    static_cast<unsigned long long>(frames.frames),
                    static_cast<unsigned long long>(
                        regionCount[static_cast<std::size_t>(VideoRegionKind::mjpegFrame) - 1]),
                    static_cast<unsigned long long>(frames.frameBytes),
                    static_cast<unsigned long long>(frames.recipeBlockBytes),
                    percent(frames.recipeBlockBytes, frames.frameBytes));
    std::uint64_t restored = 0;
    // Each of the kRounds runs resets the counter, and the sink adds up every byte restore hands
    // back.
    const double restoreSeconds = bestThreadSeconds(kRounds, [&] {
        restored = 0;
        restore(stream, size, [&](std::span<const std::uint8_t> bytes) { restored += bytes.size(); }, {});
    });
    // A restored size that differs from the file's size throws, which ends the whole bench run.
    if (restored != size) throw std::runtime_error("Wiederherstellung ergab eine andere Groesse.");

    std::printf("  VXA1 stream %llu bytes = %.2f%% of the file\n",
                static_cast<unsigned long long>(streamBytes), percent(streamBytes, size));
    // Speeds are the file size over the best CPU time, of prepare and of restore.
    std::printf("  prepare %.2f MB/s, restore %.2f MB/s (one core), peak memory %.1f MiB\n",
                megabytesPerSecond(size, prepareSeconds), megabytesPerSecond(size, restoreSeconds),
                static_cast<double>(peakMemoryBytes()) / 1048576.0);
    // With stageOnly the comparison tools and the mode-0 archives are skipped, but the folder is
    // still removed.
    if (stageOnly) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return true;
    }
    const struct {
        const char* program;
        std::vector<const char*> arguments;
        const char* label;
    } tools[] = {
        {"xz", {"-9e", "-c", "-T1"}, "xz -9e"},
        {"zstd", {"-19", "--long", "-c", "-T1"}, "zstd -19 --long"},
    };
    for (const auto& tool : tools) {
        const ExternalRun run = runExternalTool(tool.program, tool.arguments, file.c_str());
        printTool(tool.label, run.ran, run.bytes, run.cpuSeconds, size);
    }
    const fs::path sevenZip = folder / "bench.7z";
    // -mmt1 keeps 7zz to one thread, and all its output is discarded.
    runArchiver("7zz a -mx9", "7zz",
                "7zz a -mx9 -mmt1 -bd -bb0 " + quoted(sevenZip) + " " + quoted(file) + " >/dev/null 2>&1",
                sevenZip, size);
    const fs::path zpaq = folder / "bench.zpaq";
    runArchiver("zpaq -m4", "zpaq",
                "zpaq a " + quoted(zpaq) + " " + quoted(file) + " -m4 -t1 >/dev/null 2>&1", zpaq, size);
    printModeZero(file, folder, size);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return true;
}

}  // namespace oxa::bench

// An optional --stage-only comes first, followed by one or more files; no file throws.
// printVideoRows's result is ignored, so a declined file prints its lines and the next file
// follows.
OXA_BENCH_ROW(video) {
    const bool stageOnly = argc > 1 && std::string(argv[1]) == "--stage-only";
    const int first = stageOnly ? 2 : 1;
    if (argc <= first) throw std::runtime_error("Aufruf: oxa-bench video [--stage-only] DATEI...");
    for (int i = first; i < argc; ++i) oxa::bench::printVideoRows(argv[i], stageOnly);
    return 0;
}
