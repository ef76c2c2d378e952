// The shared body of the block coder rows: codes FILE in blocks of at most
// the coder's block size (as the pack pipeline would), checks the round trip,
// prints encode and decode MB/s per CPU second, our size and peak memory, and
// beside them the sizes and times of gzip -9, bzip2 -9 and xz -9 on the same
// file (bench/external_tool.h).
#include "bench/block_coder_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/external_tool.h"

namespace oxa::bench {

int runBlockCoderRow(const BlockCoder& coder, int argc, char** argv) {
    if (argc < 2)
        throw std::runtime_error(std::string("Aufruf: oxa-bench ") + coder.name + " DATEI [Runden]");
    // A missing or non-numeric round count is raised to at least one round.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::vector<std::uint8_t> data = readWholeFile(argv[1]);
    // blockBytes must be positive; with 0 the encode loop would never advance.
    const std::uint64_t blockBytes = coder.maxBlockBytes;

    std::vector<std::vector<std::uint8_t>> coded;
    double encodeSeconds = 1e300, decodeSeconds = 1e300;
    bool same = true;
    for (int round = 0; round < rounds; ++round) {
        // coded is cleared each round, so only the last round's blocks are decoded and counted in
        // ours.
        coded.clear();
        encodeSeconds = std::min(encodeSeconds, threadSecondsOf([&] {
                                     for (std::uint64_t at = 0; at < data.size(); at += blockBytes) {
                                         const std::uint64_t n =
                                             std::min<std::uint64_t>(blockBytes, data.size() - at);
                                         coded.push_back(coder.encode(std::span(data.data() + at, n)));
                                     }
                                 }));
        // back is reserved outside the timed lambda, so growing it is not counted as decode time.
        std::vector<std::uint8_t> back;
        back.reserve(data.size());
        decodeSeconds = std::min(decodeSeconds, threadSecondsOf([&] {
                                     std::uint64_t at = 0;
                                     for (const auto& block : coded) {
                                         // decode needs each block's original length, which is
                                         // recomputed with the same arithmetic the encode loop
                                         // used.
                                         const std::uint64_t n =
                                             std::min<std::uint64_t>(blockBytes, data.size() - at);
                                         const std::vector<std::uint8_t> part = coder.decode(block, n);
                                         back.insert(back.end(), part.begin(), part.end());
                                         at += n;
                                     }
                                 }));
        // One round that does not reproduce the file keeps the result DIFFERENT.
        same = same && back == data;
    }
    // Our size is the plain sum of the coded blocks, with nothing added between them.
    std::uint64_t ours = 0;
    for (const auto& block : coded) ours += block.size();

    std::printf("%s: %s, %llu bytes, best of %d round(s); MB/s per CPU second\n", coder.name, argv[1],
                (unsigned long long)data.size(), rounds);
    std::printf("  %-8s %12s %8s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    // The ratio is coded size over original size, so smaller is better; an empty file gives 0.
    const auto ratio = [&](std::uint64_t bytes) {
        return data.empty() ? 0.0 : double(bytes) / double(data.size());
    };
    std::printf("  %-8s %12llu %8.4f %10.2f %10.2f\n", coder.name, (unsigned long long)ours, ratio(ours),
                megabytesPerSecond(data.size(), encodeSeconds),
                megabytesPerSecond(data.size(), decodeSeconds));
    for (const char* program : {"gzip", "bzip2", "xz"}) {
        // Each tool compresses the same file at -9. Its MB/s uses the tool's CPU seconds, and its
        // decode column stays blank.
        const ExternalRun e = runExternalTool(program, {"-9", "-c"}, argv[1]);
        if (!e.ran) {
            // A tool that could not be run gets a placeholder line instead of figures, and the
            // other tools are still tried.
            std::printf("  %-8s %12s\n", program, "(not run)");
            continue;
        }
        std::printf("  %-8s %12llu %8.4f %10.2f %10s   (-9: %.3f CPU s, %.3f s wall)\n", program,
                    (unsigned long long)e.bytes, ratio(e.bytes), megabytesPerSecond(data.size(), e.cpuSeconds), "",
                    e.cpuSeconds, e.wallSeconds);
    }
    std::printf("  peak memory: %.1f MiB\n", static_cast<double>(peakMemoryBytes()) / (1024.0 * 1024.0));
    std::printf("  round trip: %s\n", same ? "identical" : "DIFFERENT");
    // The exit status depends only on the round trip, not on how our coder compares with the
    // external tools.
    return same ? 0 : 1;
}

}  // namespace oxa::bench
