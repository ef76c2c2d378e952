// oxa-bench blocksort FILE [rounds]: the block-sorting filter (8) forward and
// inverse over FILE, its rotation sort alone, and beside them the CPU time of
// bzip2 -9 on the same bytes; then 16 MiB of zeros, of a period-3 pattern and
// of random bytes, each with its time per byte against FILE's; then filters
// 7, 13, 16 and 19 each way over FILE in 4 MiB blocks. MB/s per CPU second of
// the calling thread (one core); every round trip is checked.
#include <stdlib.h>
#include <unistd.h>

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
#include "codecs/filters/block_sort.h"
#include "codecs/filters/filter_dispatch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using oxa::bench::megabytesPerSecond;

// 16 << 20 is 16,777,216 bytes for each synthetic input, a fixed size whatever FILE's size, so
// only the time per byte is set against FILE's.
constexpr std::size_t kDegenerateBytes = std::size_t{16} << 20;
// 4 << 20 is 4,194,304 bytes; a 10 MiB FILE gives the filter table blocks of 4, 4 and 2 MiB.
constexpr std::size_t kFilterBlockBytes = std::size_t{4} << 20;

// Best-of-rounds thread CPU seconds for one input; same holds only when the inverse gave the input
// back.
struct SortFigures {
    double forwardSeconds = 0;  // filter 8 forward (sort and move-to-front)
    double sortSeconds = 0;     // the rotation sort alone
    double inverseSeconds = 0;
    bool same = false;
};

// Times three passes in this order: forward into stream, the rotation sort alone, then the inverse
// of that same stream, so the inverse depends on the forward pass having run first.
SortFigures measureBlockSort(const Bytes& data, int rounds) {
    SortFigures f;
    Bytes stream;
    // Each round frees the last result first, so rounds reuse its memory as
    // a long-running process would instead of faulting in fresh pages.
    f.forwardSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        stream = Bytes();
        stream = oxa::advanced::encodeBwtMtf(data);
    });
    oxa::advanced::BlockSortScratch scratch;
    // Output area handed to sortBlockRotations, sized for one full block, the largest m the loop
    // below can pass.
    Bytes last(oxa::advanced::kBwtBlockBytes);
    // Adds up what every sort call returns over all rounds, so the sort results take part in
    // f.same.
    std::uint64_t sink = 0;
    f.sortSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        for (std::size_t at = 0; at < data.size(); at += oxa::advanced::kBwtBlockBytes) {
            // Only the last block can be short: data of two and a half blocks gives the third call
            // half a block.
            const std::size_t m = std::min<std::size_t>(oxa::advanced::kBwtBlockBytes, data.size() - at);
            sink += oxa::advanced::sortBlockRotations(std::span(data).subspan(at, m), last.data(), scratch);
        }
    });
    Bytes back;
    f.inverseSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        // Freed before decoding, for the same reason as the forward result above.
        back = Bytes();
        back = oxa::advanced::decodeBwtMtf(stream, data.size());
    });
    // The sink comparison makes the outcome depend on the timed sort results; the round trip of
    // back against data is what decides it.
    f.same = back == data && sink != ~std::uint64_t{0};
    return f;
}

// Writes bytes to a fresh temporary file for the external tool; "" on failure.
std::string temporaryCopy(const Bytes& bytes) {
    // mkstemp replaces the six X characters in place and creates the file, so path afterwards
    // names that file.
    char path[] = "/tmp/oxa-bench-blocksort-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "";
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop resumes at done; an error or a zero-byte
    // write ends it early.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A short copy is removed and "" returned, so bzip2 never runs on a truncated file.
    if (done != bytes.size()) {
        ::unlink(path);
        return "";
    }
    return path;
}

void printSortRow(const char* name, std::size_t bytes, const SortFigures& f, double textSecondsPerByte,
                  const oxa::bench::ExternalRun& bzip2) {
    // Seconds per byte set against FILE's: 0.5 s on 16 MiB is about 2.98e-8, 0.1 s on an 8 MiB
    // FILE about 1.19e-8, printed as 2.50x; a zero FILE time prints 1.00x.
    const double perByte = f.forwardSeconds / static_cast<double>(bytes);
    std::printf("  %-16s %10zu %9.1f %9.1f %9.1f %8.3f %7.2fx", name, bytes,
                megabytesPerSecond(bytes, f.forwardSeconds), megabytesPerSecond(bytes, f.sortSeconds),
                megabytesPerSecond(bytes, f.inverseSeconds), f.forwardSeconds,
                textSecondsPerByte > 0 ? perByte / textSecondsPerByte : 1.0);
    // bzip2's figure is the child process's user and system time, shown beside the filter's thread
    // CPU time.
    if (bzip2.ran) {
        std::printf(" %9.3f %9.1f", bzip2.cpuSeconds,
                    megabytesPerSecond(bytes, bzip2.cpuSeconds));
    } else {
        std::printf(" %9s", "(not run)");
    }
    std::printf("  %s\n", f.same ? "ok" : "DIFFERENT");
}

}  // namespace

OXA_BENCH_ROW(blocksort) {
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench blocksort DATEI [Runden]");
    // No round count gives 3; a non-numeric or negative one parses to 0 or less and is raised to
    // 1.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    // An empty file is refused before any division by data.size().
    if (data.empty()) throw std::runtime_error("Datei ist leer.");
    bool allSame = true;

    std::printf("blocksort: %s, %zu bytes, best of %d, MB/s per CPU second of one core\n", argv[1],
                data.size(), rounds);
    std::printf("  %-16s %10s %9s %9s %9s %8s %8s %9s %9s\n", "input", "bytes", "fwd MB/s", "sort MB/s",
                "inv MB/s", "fwd s", "x FILE", "bzip2 s", "bzip2MB/s");
    const SortFigures text = measureBlockSort(data, rounds);
    allSame = allSame && text.same;
    // FILE's forward time per byte is the baseline of every x FILE column, so FILE's own row
    // prints 1.00x.
    const double textPerByte = text.forwardSeconds / static_cast<double>(data.size());
    // FILE already exists on disk, so bzip2 reads it directly; the synthetic inputs below need a
    // temporary copy first.
    printSortRow("FILE", data.size(), text, textPerByte, oxa::bench::runExternalTool("bzip2", {"-9", "-c"}, argv[1]));

    Bytes period3(kDegenerateBytes);
    // Repeats a, b, c: index 4 gets b because 4 % 3 = 1.
    for (std::size_t i = 0; i < period3.size(); ++i) period3[i] = static_cast<std::uint8_t>("abc"[i % 3]);
    const struct {
        const char* name;
        Bytes bytes;
    } degenerate[] = {
        {"zeros 16 MiB", Bytes(kDegenerateBytes, 0)},
        {"period-3 16 MiB", period3},
        {"random 16 MiB", oxa::bench::randomBuffer(kDegenerateBytes, 1)},
    };
    for (const auto& input : degenerate) {
        const SortFigures f = measureBlockSort(input.bytes, rounds);
        allSame = allSame && f.same;
        // Left default, with ran false, when no temporary copy could be written, so that row
        // prints (not run).
        oxa::bench::ExternalRun bzip2;
        const std::string copy = temporaryCopy(input.bytes);
        if (!copy.empty()) {
            bzip2 = oxa::bench::runExternalTool("bzip2", {"-9", "-c"}, copy.c_str());
            ::unlink(copy.c_str());
        }
        printSortRow(input.name, input.bytes.size(), f, textPerByte, bzip2);
    }

    std::vector<Bytes> blocks;
    // Copies FILE into separate blocks of at most kFilterBlockBytes each, only the last one
    // shorter.
    for (std::size_t at = 0; at < data.size(); at += kFilterBlockBytes)
        blocks.emplace_back(
            data.begin() + static_cast<std::ptrdiff_t>(at),
            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kFilterBlockBytes)));
    std::printf("filters over FILE in blocks of %zu MiB:\n", kFilterBlockBytes >> 20);
    std::printf("  %-26s %12s %9s %9s\n", "filter", "bytes out", "fwd MB/s", "inv MB/s");
    const Bytes noWindow;
    for (const std::uint8_t filter : {7, 8, 13, 16, 19}) {
        std::vector<Bytes> coded(blocks.size());
        const double forward = oxa::bench::bestThreadSeconds(rounds, [&] {
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                // The previous round's result is freed first, as in measureBlockSort.
                coded[b] = Bytes();
                coded[b] = oxa::advanced::applyFilter(filter, 0, blocks[b], noWindow).bytes;
            }
        });
        bool same = true;
        const double inverse = oxa::bench::bestThreadSeconds(rounds, [&] {
            // The decode stands before && same, so every block is still decoded in every round
            // after a mismatch; in the other order the short-circuit would skip the remaining
            // decodes and shorten the measured time.
            for (std::size_t b = 0; b < blocks.size(); ++b)
                same = oxa::advanced::decodeFilter(filter, 0, coded[b], blocks[b].size(), noWindow) ==
                           blocks[b] &&
                       same;
        });
        std::uint64_t out = 0;
        for (const Bytes& c : coded) out += c.size();
        allSame = allSame && same;
        // Both speeds are taken over FILE's size, not over the coded size out.
        std::printf("  %-26s %12llu %9.1f %9.1f  %s\n", oxa::advanced::filterName(filter, 0).c_str(),
                    (unsigned long long)out, megabytesPerSecond(data.size(), forward),
                    megabytesPerSecond(data.size(), inverse), same ? "ok" : "DIFFERENT");
    }
    std::printf("  peak memory %.1f MiB\n", double(oxa::bench::peakMemoryBytes()) / (1 << 20));
    // Any differing round trip in any of the three tables makes the exit status 1.
    return allSame ? 0 : 1;
}
