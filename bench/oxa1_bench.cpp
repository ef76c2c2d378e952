// oxa-bench oxa1 FILE [rounds]: codes FILE with "OXA-1" (blocks of at most
// 16 MiB, as the pack pipeline would), checks the round trip, prints encode
// and decode MB/s and our size, and beside it the sizes and times of
// gzip -9, bzip2 -9 and xz -9 on the same file (bench/external_tool.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/external_tool.h"
#include "codecs/oxa1.h"

namespace {

using oxa::bench::ExternalRun;
using oxa::bench::runExternal;
using oxa::bench::threadSecondsOf;

// Binary mode keeps bytes untranslated; a file that cannot be opened throws, and an empty file
// gives an empty vector.
std::vector<std::uint8_t> readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot open ") + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

OXA_BENCH_ROW(oxa1) {
    if (argc < 2) throw std::runtime_error("usage: oxa-bench oxa1 FILE [rounds]");
    // A non-numeric rounds argument gives atoi 0, which max raises to 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const std::vector<std::uint8_t> data = readWholeFile(argv[1]);
    // The file is cut into blocks of at most kOxa1MaxBlockBytes; with 16 MiB blocks a 40 MiB file
    // gives blocks of 16, 16 and 8 MiB.
    const std::uint64_t blockBytes = oxa::advanced::kOxa1MaxBlockBytes;

    std::vector<std::vector<std::uint8_t>> coded;
    // Both start at 1e300 so that the first round's time is taken as the best so far.
    double encodeSeconds = 1e300, decodeSeconds = 1e300;
    bool same = true;
    for (int round = 0; round < rounds; ++round) {
        // coded is emptied each round, so after the loop it holds only the last round's blocks,
        // which the decode and the size count use.
        coded.clear();
        encodeSeconds =
            std::min(encodeSeconds, threadSecondsOf([&] {
                         for (std::uint64_t at = 0; at < data.size(); at += blockBytes) {
                             const std::uint64_t n = std::min<std::uint64_t>(blockBytes, data.size() - at);
                             coded.push_back(oxa::advanced::encodeOxa1(std::span(data.data() + at, n)));
                         }
                     }));
        std::vector<std::uint8_t> back;
        back.reserve(data.size());
        decodeSeconds =
            std::min(decodeSeconds, threadSecondsOf([&] {
                         std::uint64_t at = 0;
                         for (const auto& block : coded) {
                             // decodeOxa1 needs each block's raw length; it is recomputed with the
                             // same cut as the encoder, the last block taking the remainder.
                             const std::uint64_t n = std::min<std::uint64_t>(blockBytes, data.size() - at);
                             const std::vector<std::uint8_t> part = oxa::advanced::decodeOxa1(block, n);
                             back.insert(back.end(), part.begin(), part.end());
                             at += n;
                         }
                     }));
        // Once any round's output differs from the input, same stays false.
        same = same && back == data;
    }
    std::uint64_t ours = 0;
    for (const auto& block : coded) ours += block.size();

    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("oxa1: %s, %llu bytes, best of %d round(s); MB/s per CPU second\n", argv[1],
                (unsigned long long)data.size(), rounds);
    std::printf("  %-8s %12s %8s %10s %10s\n", "coder", "bytes", "ratio", "enc MB/s", "dec MB/s");
    const auto ratio = [&](std::uint64_t bytes) {
        return data.empty() ? 0.0 : double(bytes) / double(data.size());
    };
    std::printf("  %-8s %12llu %8.4f %10.2f %10.2f\n", "oxa1", (unsigned long long)ours, ratio(ours),
                oxa::bench::megabytesPerSecond(data.size(), encodeSeconds),
                oxa::bench::megabytesPerSecond(data.size(), decodeSeconds));
    // Each external compressor runs once on the same file; its rate uses CPU seconds, and the wall
    // time is printed beside it.
    for (const char* program : {"gzip", "bzip2", "xz"}) {
        const ExternalRun e = runExternal(program, argv[1]);
        if (!e.ran) {
            std::printf("  %-8s %12s\n", program, "(not run)");
            continue;
        }
        std::printf("  %-8s %12llu %8.4f %10.2f %10s   (-9: %.3f CPU s, %.3f s wall)\n", program,
                    (unsigned long long)e.bytes, ratio(e.bytes), e.seconds > 0 ? mb / e.seconds : 0.0, "",
                    e.seconds, e.wallSeconds);
    }
    std::printf("  round trip: %s\n", same ? "identical" : "DIFFERENT");
    // The exit status is 1 when the round trip differed.
    return same ? 0 : 1;
}
