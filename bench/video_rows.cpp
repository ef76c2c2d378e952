// oxa-bench video FILE...: the video stage on real files. Speeds are bytes of
// the file per CPU second of the calling thread (the stage runs on one), the
// best of three runs.
#include "bench/video_rows.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/scratch_file.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "media/video_analysis.h"
#include "media/video_record_container.h"
#include "media/video_record_encoder.h"

namespace oxa::bench {
namespace {

namespace fs = std::filesystem;
using namespace oxa::video;

constexpr int kRounds = 3;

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

const char* kindName(std::size_t kind) {
    static const char* const names[] = {"opaque", "avc", "hevc", "mjpeg", "table"};
    return kind < 5 ? names[kind] : "?";
}

double percent(std::uint64_t part, std::uint64_t whole) { return whole != 0 ? 100.0 * part / whole : 0; }

}  // namespace

bool printVideoRows(const fs::path& file) {
    const std::uint64_t size = fs::file_size(file);
    std::uint64_t analyzeBytes = 0;
    const VideoPlan plan = analyzeCounting(file, size, {}, analyzeBytes);
    std::printf("%s: %llu bytes\n", file.c_str(), static_cast<unsigned long long>(size));
    if (plan.container.empty()) {
        std::printf("  not handled by the video stage (analysis read %llu bytes)\n",
                    static_cast<unsigned long long>(analyzeBytes));
        return false;
    }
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

    char folderTemplate[] = "/tmp/oxa-bench-video-XXXXXX";
    if (::mkdtemp(folderTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = folderTemplate;
    const fs::path work = folder / "video-current.raw";

    // Records by mode and winner, with their source and encoded bytes.
    struct Tally {
        std::uint64_t records = 0, sourceBytes = 0, encodedBytes = 0;
    };
    std::map<std::string, Tally> byWinner;
    std::uint64_t streamBytes = 0;
    double prepareSeconds = 1e300;
    for (int round = 0; round < kRounds; ++round) {
        fs::remove(work);
        detail::ScratchFile out(work);
        std::map<std::string, Tally> seen;
        const double seconds = threadSecondsOf([&] {
            prepareObserved(file, plan, out, false, {},
                            [&](const RecordCut& cut, const EncodeReport& report, std::uint64_t encoded) {
                                Tally& t = seen[candidateName(report.winner)];
                                ++t.records;
                                t.sourceBytes += cut.end - cut.start;
                                t.encodedBytes += encoded;
                            });
        });
        if (seconds < prepareSeconds) prepareSeconds = seconds;
        byWinner = seen;
        streamBytes = out.size();
    }
    for (const auto& [winner, t] : byWinner)
        std::printf("  records %-15s %5llu  %12llu -> %12llu bytes (%.1f%%)\n", winner.c_str(),
                    static_cast<unsigned long long>(t.records),
                    static_cast<unsigned long long>(t.sourceBytes),
                    static_cast<unsigned long long>(t.encodedBytes), percent(t.encodedBytes, t.sourceBytes));

    detail::ScratchFile stream(work.string() + ".again");
    {
        detail::ScratchFile out(work.string() + ".once");
        prepare(file, plan, out, false, {});
        std::vector<std::uint8_t> bytes(out.size());
        out.readAt(0, bytes.data(), bytes.size());
        stream.write(0, bytes.data(), bytes.size());
    }
    std::uint64_t restored = 0;
    const double restoreSeconds = bestThreadSeconds(kRounds, [&] {
        restored = 0;
        restore(stream, size, [&](std::span<const std::uint8_t> bytes) { restored += bytes.size(); }, {});
    });
    if (restored != size) throw std::runtime_error("restore gave another size");

    std::printf("  VXA1 stream %llu bytes = %.2f%% of the file\n",
                static_cast<unsigned long long>(streamBytes), percent(streamBytes, size));
    std::printf("  prepare %.2f MB/s, restore %.2f MB/s (one core), peak memory %.1f MiB\n",
                megabytesPerSecond(size, prepareSeconds), megabytesPerSecond(size, restoreSeconds),
                static_cast<double>(peakMemoryBytes()) / 1048576.0);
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
        if (run.ran)
            std::printf("  %-16s %12llu bytes = %.2f%%\n", tool.label,
                        static_cast<unsigned long long>(run.bytes), percent(run.bytes, size));
        else
            std::printf("  %-16s not installed\n", tool.label);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return true;
}

}  // namespace oxa::bench

OXA_BENCH_ROW(video) {
    if (argc < 2) throw std::runtime_error("usage: oxa-bench video FILE...");
    for (int i = 1; i < argc; ++i) oxa::bench::printVideoRows(argv[i]);
    return 0;
}
