// Bench rows for whole archives: compress a tree, extract, verify, protect or
// repair an archive once through the public operations, then print the Result
// figures, elapsed seconds and peak memory (in Maximum mode after one line per
// variant). Encrypted archives take their password from the environment
// variable that --password-env names. SIGINT, SIGTERM, SIGHUP and SIGQUIT
// cancel the operation: it cleans up after itself, "Vorgang abgebrochen." goes
// to stderr and the exit status is 130.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "accel/resource_planner.h"
#include "base/records.h"
#include "bench/bench.h"
#include "bench/maximum_rows.h"
#include "bench/shell_options.h"
#include "bench/stop_signal.h"
#include "codecs/search/codec_ids.h"
#include "engine/operations.h"

namespace {

// User and system seconds of every thread of the process so far.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void printResult(const oxa::Result& result, const oxa::Options& options, double seconds, double cpu) {
    std::printf("original bytes   %llu\n", static_cast<unsigned long long>(result.originalBytes));
    std::printf("archive bytes    %llu\n", static_cast<unsigned long long>(result.archiveBytes));
    if (result.archiveBytes > 0)
        std::printf("factor           %.5f\n",
                    static_cast<double>(result.originalBytes) / static_cast<double>(result.archiveBytes));
    std::printf("files            %llu\n", static_cast<unsigned long long>(result.fileCount));
    std::printf("directories      %llu\n", static_cast<unsigned long long>(result.directoryCount));
    if (result.deduplicated) {
        std::printf("unique bytes     %llu\n", static_cast<unsigned long long>(result.uniqueBytes));
        std::printf("reused bytes     %llu\n", static_cast<unsigned long long>(result.reusedBytes));
        std::printf("unique chunks    %llu\n", static_cast<unsigned long long>(result.uniqueChunks));
        std::printf("pool packed      %llu\n", static_cast<unsigned long long>(result.poolPackedBytes));
        std::printf("metadata packed  %llu\n", static_cast<unsigned long long>(result.metadataPackedBytes));
        std::printf("groups           %llu\n", static_cast<unsigned long long>(result.groupCount));
        std::printf("structured files %llu\n", static_cast<unsigned long long>(result.structuredFiles));
        std::printf("structured saved %llu\n", static_cast<unsigned long long>(result.structuredSavings));
        std::printf("format streams   %llu\n", static_cast<unsigned long long>(result.formatStreams));
        std::printf("tensor files     %llu\n", static_cast<unsigned long long>(result.tensorFiles));
        std::printf("tensor records   %llu\n", static_cast<unsigned long long>(result.tensorRecords));
        std::printf("tensor saved     %llu\n", static_cast<unsigned long long>(result.tensorSavings));
        std::printf("special files    text %llu pcm %llu raster %llu\n",
                    static_cast<unsigned long long>(result.specialFiles[0]),
                    static_cast<unsigned long long>(result.specialFiles[1]),
                    static_cast<unsigned long long>(result.specialFiles[2]));
        std::printf("codec uses      ");
        for (unsigned c = 0; c < oxa::kCodecCount; ++c)
            std::printf(" %s %llu", oxa::codecName(c), static_cast<unsigned long long>(result.codecUses[c]));
        std::printf("\n");
    }
    std::printf("stored blocks    %llu\n", static_cast<unsigned long long>(result.storedPacks));
    std::printf("coded blocks     %llu\n", static_cast<unsigned long long>(result.codedPacks));
    std::printf("container        %d\n", result.containerVersion);
    std::printf("encryption bytes %llu\n", static_cast<unsigned long long>(result.encryptionOverhead));
    std::printf("protected        %s\n", result.isProtected ? "ja" : "nein");
    std::printf("repaired symbols %llu\n", static_cast<unsigned long long>(result.repairedSymbols));
    std::printf("threads          %u\n", result.threads);
    std::printf("output           %s\n", result.outputPath.string().c_str());
    std::printf("verified         %s\n", result.verified ? "ja" : "nein");
    std::printf("source digest    %s\n", result.sourceDigest.c_str());
    std::printf("result seconds   %.3f\n", result.seconds);
    std::printf("elapsed seconds  %.3f\n", seconds);
    std::printf("cpu seconds      %.3f\n", cpu);
    std::printf("throughput       %.2f MB/s\n",
                oxa::bench::megabytesPerSecond(result.originalBytes, seconds));
    std::printf("peak memory      %llu bytes\n",
                static_cast<unsigned long long>(oxa::bench::peakMemoryBytes()));
    // The plan is made anew from the same settings: the operation's total
    // that its peak memory is measured against.
    if (options.autoResources)
        std::printf("memory budget    %llu bytes\n",
                    static_cast<unsigned long long>(oxa::applyResourcePlan(options).usableMemory));
    if (!result.resourceText.empty()) std::printf("resource plan    %s\n", result.resourceText.c_str());
}

// The exit status of a run that a signal cancelled, whichever of the four it
// was: the one a shell reports for a process ended by SIGINT, so that scripts
// see a single "cancelled" status.
constexpr int kCancelledStatus = 130;

// Runs one operation on the paths argv[1] (and argv[2] when two are
// needed), with the options that follow them, and prints its figures.
int runOperationRow(int argc, char** argv, int pathCount, const char* usage,
                    oxa::Result (*operation)(char** paths, const oxa::Options&, oxa::CancelFlag)) {
    if (argc < 1 + pathCount) {
        std::fprintf(stderr, "Aufruf: oxa-bench %s %s %s\n", argv[0], usage, oxa::bench::kShellOptionsUsage);
        return 2;
    }
    const oxa::CancelFlag cancel = oxa::bench::installStopSignals();
    const bool compress = std::strcmp(argv[0], "compress") == 0;
    const oxa::Options options = oxa::bench::parseShellOptions(argc, argv, 1 + pathCount, compress);
    oxa::Result result;
    const double cpuBefore = cpuSeconds();
    try {
        const double seconds =
            oxa::bench::elapsedSeconds([&] { result = operation(argv + 1, options, cancel); });
        printResult(result, options, seconds, cpuSeconds() - cpuBefore);
    } catch (const oxa::Cancelled& cancelled) {
        std::fprintf(stderr, "%s\n", cancelled.what());
        return kCancelledStatus;
    }
    return 0;
}

}  // namespace

OXA_BENCH_ROW(compress) {
    return runOperationRow(argc, argv, 2, "QUELLE ZIEL",
                           [](char** p, const oxa::Options& o, oxa::CancelFlag c) {
                               return oxa::bench::compressWithVariantRows(p[0], p[1], o, c);
                           });
}

OXA_BENCH_ROW(extract) {
    return runOperationRow(argc, argv, 2, "ARCHIV ZIEL (ein neuer Ordner)",
                           [](char** p, const oxa::Options& o, oxa::CancelFlag c) {
                               return oxa::extractArchive(p[0], p[1], o, {}, c);
                           });
}

OXA_BENCH_ROW(verify) {
    return runOperationRow(argc, argv, 1, "ARCHIV", [](char** p, const oxa::Options& o, oxa::CancelFlag c) {
        return oxa::verifyArchive(p[0], o, {}, c);
    });
}

OXA_BENCH_ROW(protect) {
    return runOperationRow(argc, argv, 2, "ARCHIV AUSGABE",
                           [](char** p, const oxa::Options& o, oxa::CancelFlag c) {
                               return oxa::protectArchive(p[0], p[1], o, {}, c);
                           });
}

OXA_BENCH_ROW(repair) {
    return runOperationRow(argc, argv, 2, "ARCHIV AUSGABE",
                           [](char** p, const oxa::Options& o, oxa::CancelFlag c) {
                               return oxa::repairArchive(p[0], p[1], o, {}, c);
                           });
}
