// oxa-bench coders FILE [rounds]: codes FILE with every entropy coder of the
// table below (blocks of at most 16 MiB, as the pack pipeline would), checks
// each round trip and prints the coded size and encode/decode MB/s per CPU
// second of one core; the 32-lane coder also decodes on a pool of 8 workers
// (wall clock). zstd -19, xz -9 and bzip2 -9 run on the same file beside.
// A coder is added by one line in codersTable().
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pool.h"
#include "bench/bench.h"
#include "bench/external_tool.h"
#include "codecs/rans_context.h"
#include "codecs/rans_order0.h"
#include "codecs/rans_parallel32.h"
#include "codecs/rans_segmented.h"
#include "codecs/rans_tables.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using oxa::advanced::detail::Par1LanePath;

struct CoderEntry {
    const char* name;
    std::function<Bytes(std::span<const std::uint8_t>)> encode;
    std::function<Bytes(std::span<const std::uint8_t>, std::uint64_t)> decode;
    // Run before the entry (for example to choose a lane decoder); may be empty.
    std::function<void()> prepare;
};

void useLanePath(Par1LanePath path) { oxa::advanced::detail::setPar1LanePath(path); }

std::vector<CoderEntry> codersTable() {
    using namespace oxa::advanced;
    const auto best = [] { useLanePath(detail::par1BestLanePath()); };
    return {
        {"ans-o0",
         [](auto in) { return encodeAnsO0(in); },
         [](auto s, auto n) { return decodeAnsO0(s, n); },
         {}},
        {"ans-ctx16",
         [](auto in) { return encodeContextAns(in, 4); },
         [](auto s, auto n) { return decodeContextAns(s, n, 4); },
         {}},
        {"ans-ctx256",
         [](auto in) { return encodeContextAns(in, 8); },
         [](auto s, auto n) { return decodeContextAns(s, n, 8); },
         {}},
        {"ans-seg16",
         [](auto in) { return encodeSegmentAns(in, 16); },
         [](auto s, auto n) { return decodeSegmentAns(s, n); },
         {}},
        {"ans-seg18",
         [](auto in) { return encodeSegmentAns(in, 18); },
         [](auto s, auto n) { return decodeSegmentAns(s, n); },
         {}},
        {"ans-par32", [](auto in) { return encodeParallelAns(in); },
         [](auto s, auto n) { return decodeParallelAns(s, n); }, best},
        {"par32-avx2", [](auto in) { return encodeParallelAns(in); },
         [](auto s, auto n) { return decodeParallelAns(s, n); }, [] { useLanePath(Par1LanePath::avx2); }},
        {"par32-port", [](auto in) { return encodeParallelAns(in); },
         [](auto s, auto n) { return decodeParallelAns(s, n); }, [] { useLanePath(Par1LanePath::portable); }},
    };
}

struct Measured {
    std::uint64_t codedBytes = 0;
    double encodeSeconds = 1e300;
    double decodeSeconds = 1e300;
    bool same = true;
};

// The coder's figures, timed on this thread's CPU clock, or on the wall clock
// for a coder that spreads its work over a pool.
Measured measure(const CoderEntry& coder, const Bytes& data, int rounds, bool wallClock) {
    const std::uint64_t blockBytes = oxa::advanced::kAnsMaxBlockBytes;
    const auto best = [&](auto&& body) {
        return wallClock ? oxa::bench::bestWallSeconds(rounds, body) : oxa::bench::bestThreadSeconds(rounds, body);
    };
    Measured m;
    std::vector<Bytes> coded;
    m.encodeSeconds = best([&] {
        coded.clear();
        for (std::uint64_t at = 0; at < data.size(); at += blockBytes)
            coded.push_back(
                coder.encode(std::span(data.data() + at, std::min(blockBytes, data.size() - at))));
    });
    for (const Bytes& block : coded) m.codedBytes += block.size();
    // The decoded blocks are kept as the coder returns them and compared
    // afterwards: copying them into one buffer inside the timed loop was a
    // third of the 32-lane decoder's wall-clock time on a pool of 8.
    std::vector<Bytes> parts;
    m.decodeSeconds = best([&] {
        parts.clear();
        std::uint64_t at = 0;
        for (const Bytes& block : coded) {
            const std::uint64_t n = std::min(blockBytes, data.size() - at);
            parts.push_back(coder.decode(block, n));
            at += n;
        }
    });
    std::uint64_t at = 0;
    for (const Bytes& part : parts) {
        m.same = m.same && part.size() <= data.size() - at &&
                 std::equal(part.begin(), part.end(), data.begin() + std::ptrdiff_t(at));
        at += part.size();
    }
    m.same = m.same && at == data.size();
    return m;
}

}  // namespace

OXA_BENCH_ROW(coders) {
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench coders DATEI [Runden]");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    if (data.empty()) throw std::runtime_error("Datei ist leer.");
    const double mb = static_cast<double>(data.size()) / 1e6;
    const auto ratio = [&](std::uint64_t bytes) { return double(bytes) / double(data.size()); };

    std::printf("coders: %s, %llu bytes, best of %d round(s); MB/s per CPU second of one core\n", argv[1],
                (unsigned long long)data.size(), rounds);
    std::printf("  %-12s %12s %8s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    bool allSame = true;
    for (const CoderEntry& coder : codersTable()) {
        if (coder.prepare) coder.prepare();
        const Measured m = measure(coder, data, rounds, false);
        allSame = allSame && m.same;
        std::printf("  %-12s %12llu %8.4f %10.1f %10.1f%s\n", coder.name, (unsigned long long)m.codedBytes,
                    ratio(m.codedBytes), mb / m.encodeSeconds, mb / m.decodeSeconds,
                    m.same ? "" : "  ROUND TRIP FAILED");
    }
    oxa::advanced::detail::setPar1LanePath(oxa::advanced::detail::par1BestLanePath());

    // The 32-lane coder on a pool of 8 workers: wall-clock MB/s.
    {
        auto pool = oxa::parallel::makePool(8);
        oxa::parallel::shutdownPoolGuard guard{pool};
        oxa::parallel::SavedPool saved = oxa::parallel::swapCurrentPool(pool, true, true);
        const CoderEntry par = codersTable()[5];
        const Measured m = measure(par, data, rounds, true);
        oxa::parallel::restoreCurrentPool(std::move(saved));
        allSame = allSame && m.same;
        std::printf("  %-12s %12llu %8.4f %10.1f %10.1f   (pool of 8, wall clock)\n", "par32 x8",
                    (unsigned long long)m.codedBytes, ratio(m.codedBytes), mb / m.encodeSeconds,
                    mb / m.decodeSeconds);
    }

    struct Tool {
        const char* program;
        std::vector<const char*> arguments;
        const char* label;
    };
    const std::vector<Tool> tools = {{"zstd", {"-19", "-c", "-q"}, "zstd -19"},
                                     {"xz", {"-9", "-c"}, "xz -9"},
                                     {"bzip2", {"-9", "-c"}, "bzip2 -9"}};
    for (const Tool& tool : tools) {
        const oxa::bench::ExternalRun e = oxa::bench::runExternalTool(tool.program, tool.arguments, argv[1]);
        if (!e.ran) {
            std::printf("  %-12s %12s\n", tool.label, "(not run)");
            continue;
        }
        std::printf("  %-12s %12llu %8.4f %10.1f %10s   (%.3f CPU s)\n", tool.label,
                    (unsigned long long)e.bytes, ratio(e.bytes), e.cpuSeconds > 0 ? mb / e.cpuSeconds : 0.0,
                    "", e.cpuSeconds);
    }
    std::printf("  peak memory: %.1f MiB\n", double(oxa::bench::peakMemoryBytes()) / 1048576.0);
    std::printf("  round trips: %s\n", allSame ? "identical" : "DIFFERENT");
    return allSame ? 0 : 1;
}
