// oxa-bench filters FILE [block MiB] [rounds]: runs each filter of the table
// below forward and inverse over FILE cut into blocks (4 MiB by default, the
// default pack size), checks the round trip and prints MB/s per CPU second of
// the calling thread (one core) each way, the filtered size and peak memory.
// Add a row to kEntries to measure another filter or parameter.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "codecs/filters/filter_dispatch.h"
#include "codecs/filters/layout_filters.h"

namespace {

struct Entry {
    std::uint8_t filter;
    std::uint32_t parameter;
    const char* family;  // the goal that applies
};

constexpr Entry kEntries[] = {
    {0, 0, "copy"},     {2, 2, "layout"},   {2, 4, "layout"},  {2, 8, "layout"}, {3, 1, "layout"},
    {3, 4, "layout"},   {4, 2, "layout"},   {4, 8, "layout"},  {5, 0, "layout"}, {17, 4, "layout"},
    {17, 6, "layout"},  {17, 8, "layout"},  {20, 0, "layout"}, {9, 0, "byte"},   {10, 0, "byte"},
    {11, 0x5A, "byte"}, {12, 4, "byte"},    {6, 1, "number"},  {6, 4, "number"}, {6, 8, "number"},
    {15, 4, "number"},  {15, 20, "number"},
    // Periods, runs and text numbers; the block sort (bench/blocksort_bench.cpp
    // sets it beside bzip2 -9).
    {7, 0, "token"},    {13, 0, "token"},   {16, 0, "token"},  {8, 0, "sort"},   {19, 0, "sort"},
};

const char* pathName() {
    switch (oxa::advanced::detail::layoutPath()) {
        case oxa::advanced::detail::LayoutPath::avx2:
            return "avx2";
        case oxa::advanced::detail::LayoutPath::sse2:
            return "sse2";
        default:
            return "portable";
    }
}

}  // namespace

OXA_BENCH_ROW(filters) {
    if (argc < 2) {
        std::fprintf(stderr, "Aufruf: oxa-bench filters DATEI [Block-MiB] [Runden]\n");
        return 2;
    }
    const std::vector<std::uint8_t> data = oxa::bench::readWholeFile(argv[1]);
    const std::size_t blockBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4) << 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (blockBytes == 0 || rounds <= 0 || data.empty()) {
        std::fprintf(stderr, "oxa-bench filters: Datei leer, Blockgroesse 0 oder Runden nicht positiv.\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t at = 0; at < data.size(); at += blockBytes)
        blocks.emplace_back(data.begin() + at, data.begin() + std::min(data.size(), at + blockBytes));
    std::printf("filters: %s, %zu bytes in %zu block(s) of up to %zu MiB, best of %d, one core (%s loops)\n",
                argv[1], data.size(), blocks.size(), blockBytes >> 20, rounds, pathName());
    std::printf("  %-34s %-7s %12s %12s %12s  %s\n", "filter", "goal", "bytes out", "fwd MB/s", "inv MB/s",
                "round trip");
    const std::vector<std::uint8_t> noWindow;
    for (const Entry& e : kEntries) {
        std::vector<std::vector<std::uint8_t>> streams(blocks.size());
        bool same = true;
        std::uint64_t outBytes = 0;
        const double forward = oxa::bench::bestThreadSeconds(rounds, [&] {
            for (std::size_t b = 0; b < blocks.size(); ++b)
                streams[b] = oxa::advanced::applyFilter(e.filter, e.parameter, blocks[b], noWindow).bytes;
        });
        bool firstRound = true;
        const double inverse = oxa::bench::bestThreadSeconds(rounds, [&] {
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                const std::vector<std::uint8_t> back = oxa::advanced::decodeFilter(
                    e.filter, e.parameter, streams[b], blocks[b].size(), noWindow);
                if (firstRound && back != blocks[b]) same = false;
            }
            firstRound = false;
        });
        for (const auto& s : streams) outBytes += s.size();
        std::printf("  %-34s %-7s %12llu %12.0f %12.0f  %s\n",
                    oxa::advanced::filterName(e.filter, e.parameter).c_str(), e.family,
                    static_cast<unsigned long long>(outBytes),
                    oxa::bench::megabytesPerSecond(data.size(), forward),
                    oxa::bench::megabytesPerSecond(data.size(), inverse), same ? "identical" : "DIFFERENT");
    }
    std::printf("  goals: layout >= 2000 MB/s each way, number >= 80 MB/s; peak memory %.1f MiB\n",
                static_cast<double>(oxa::bench::peakMemoryBytes()) / (1 << 20));
    return 0;
}
