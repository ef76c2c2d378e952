// oxa-bench patterns FILE [block MiB] [rounds]: filters 14 and 18 forward and
// inverse over FILE cut into blocks (4 MiB by default, the default pack size),
// with the round trip checked; prints MB/s per CPU second of the calling
// thread (one core) each way, the filtered size and peak memory. Blocks that
// filter 18 refuses (empty result) count forward only.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "codecs/filters/pattern_filters.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row pairs a printed label with a forward filter and its inverse; the inverse takes the
// block's original size as its second argument, and both get a default-constructed FilterTick
// here.
struct Filter {
    const char* name;
    Bytes (*forward)(std::span<const std::uint8_t>, const oxa::advanced::FilterTick&);
    Bytes (*inverse)(std::span<const std::uint8_t>, std::uint64_t, const oxa::advanced::FilterTick&);
};

// Rows are measured and printed in this order, one table line per row.
const Filter kFilters[] = {
    {"Interne-Muster-v1 (14)", oxa::advanced::encodeInternalPatterns, oxa::advanced::decodeInternalPatterns},
    {"Interne-Muster+Delta (18)", oxa::advanced::encodeInternalPatternsDelta,
     oxa::advanced::decodeInternalPatternsDelta},
};

}  // namespace

OXA_BENCH_ROW(patterns) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: oxa-bench patterns DATEI [Block-MiB] [Runden]\n");
        return 2;
    }
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    // The block size argument is in MiB and is shifted into bytes: "2" gives 2 << 20 = 2097152,
    // and the default 4 gives 4194304. Text that strtoull cannot read yields 0, which the check
    // below rejects.
    const std::size_t blockBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4) << 20;
    // atoi turns unreadable text into 0, which the check below also rejects.
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (blockBytes == 0 || rounds <= 0 || data.empty()) {
        std::fprintf(stderr, "oxa-bench patterns: Datei leer, Blockgroesse 0 oder Runden nicht positiv.\n");
        return 2;
    }
    // The file is cut into consecutive blocks, and only the last one may be shorter: a 10 MiB file
    // with 4 MiB blocks gives blocks of 4, 4 and 2 MiB.
    std::vector<Bytes> blocks;
    for (std::size_t at = 0; at < data.size(); at += blockBytes)
        blocks.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + blockBytes));
    std::printf("patterns: %s, %zu bytes in %zu block(s) of up to %zu MiB, best of %d, one core\n", argv[1],
                data.size(), blocks.size(), blockBytes >> 20, rounds);
    std::printf("  %-28s %12s %12s %12s  %s\n", "filter", "bytes out", "fwd MB/s", "inv MB/s", "round trip");
    for (const Filter& f : kFilters) {
        std::vector<Bytes> streams(blocks.size());
        // Starting both at 1e300 lets the first round's time replace them through min, so each
        // keeps the best round.
        double forward = 1e300, inverse = 1e300;
        bool same = true;
        std::size_t refused = 0;
        std::uint64_t invertedBytes = 0;
        for (int round = 0; round < rounds; ++round) {
            double start = oxa::bench::threadCpuSeconds();
            // Every round overwrites streams, so the sizes summed after the loop come from the
            // last round's output.
            for (std::size_t b = 0; b < blocks.size(); ++b) streams[b] = f.forward(blocks[b], {});
            forward = std::min(forward, oxa::bench::threadCpuSeconds() - start);
            start = oxa::bench::threadCpuSeconds();
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                // An empty filter-18 result is a failed trial: nothing to invert.
                if (streams[b].empty()) {
                    // Refusals are counted in round 0 only, so each block is counted once and not
                    // once per round.
                    if (round == 0) ++refused;
                    continue;
                }
                // Only the blocks that are actually inverted count toward the inverse throughput,
                // so refused blocks do not inflate it.
                if (round == 0) invertedBytes += blocks[b].size();
                const Bytes back = f.inverse(streams[b], blocks[b].size(), {});
                // The comparison runs inside the timed loop only in round 0; when rounds > 1,
                // later rounds give a time without it, and min keeps the lower one.
                if (round == 0 && back != blocks[b]) same = false;
            }
            inverse = std::min(inverse, oxa::bench::threadCpuSeconds() - start);
        }
        std::uint64_t outBytes = 0;
        for (const Bytes& s : streams) outBytes += s.size();
        // Forward speed is taken over every input byte, while inverse speed is taken over
        // invertedBytes only.
        std::printf("  %-28s %12llu %12.0f %12.0f  %s", f.name, static_cast<unsigned long long>(outBytes),
                    oxa::bench::megabytesPerSecond(data.size(), forward),
                    oxa::bench::megabytesPerSecond(invertedBytes, inverse), same ? "identical" : "DIFFERENT");
        if (refused != 0) std::printf(" (%zu block(s) refused: intermediate limit)", refused);
        std::printf("\n");
    }
    // Peak memory is converted from bytes to MiB by dividing by 1 << 20.
    std::printf("  goal: >= 80 MB/s each way; peak memory %.1f MiB\n",
                static_cast<double>(oxa::bench::peakMemoryBytes()) / (1 << 20));
    return 0;
}
