// oxa-bench lz FILE [pack MiB] [rounds]: filter 1 (the streaming Dictionary
// encoder, greedy and lazy, and the one-shot encoder) and codec 6 on FILE cut
// into packs (default 4 MiB), each pack decoded against the stream window as
// the frame decoder would; MB/s per CPU second of this thread and the sizes,
// beside zstd -19 and xz -9 (compress and decompress) on the same file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/external_tool.h"
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Cuts the whole input into consecutive packs of packBytes; count() rounds up, so 10 MiB in 4 MiB
// packs gives 3 packs, the last one 2 MiB, and an empty file gives 0 packs.
struct Packs {
    const Bytes& data;
    std::uint64_t packBytes;
    std::uint64_t count() const { return (data.size() + packBytes - 1) / packBytes; }
    std::span<const std::uint8_t> pack(std::uint64_t k) const {
        const std::uint64_t at = k * packBytes;
        return std::span<const std::uint8_t>(data).subspan(at, std::min(packBytes, data.size() - at));
    }
    // The frame decoder's window of pack k: the stream's last 16 MiB before it.
    std::span<const std::uint8_t> window(std::uint64_t k) const {
        // The window ends where pack k starts and reaches back at most kLzWindowBytes; pack 0 gets
        // an empty window. With 4 MiB packs, pack 5 starts at 20 MiB and its window is the last
        // min(20 MiB, kLzWindowBytes) bytes before that.
        const std::uint64_t at = k * packBytes;
        const std::uint64_t back = std::min(at, oxa::advanced::kLzWindowBytes);
        return std::span<const std::uint8_t>(data).subspan(at - back, back);
    }
};

}  // namespace

OXA_BENCH_ROW(lz) {
    using namespace oxa::advanced;
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench lz DATEI [Block-MiB] [Runden]");
    // A missing or non-numeric argument gives atoi 0, which max raises to 1; the pack size is then
    // capped by the dictionary encoder's largest block.
    const std::uint64_t packMiB = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    const Packs packs{data, std::min<std::uint64_t>(packMiB << 20, kLzMaxDictionaryBlockBytes)};
    const std::uint64_t n = packs.count();

    // Filter 1, streaming (the pack pipeline's coding), greedy and lazy.
    std::vector<Bytes> tokens(n), lazyTokens(n);
    std::uint64_t matched = 0;
    // One Dictionary lives across all packs of a pass, so packs must be encoded in order: each
    // pack is coded with the history left by the ones before it.
    auto encodeStream = [&](bool lazy, std::vector<Bytes>& out) {
        Dictionary dictionary;
        for (std::uint64_t k = 0; k < n; ++k) {
            const Bytes pack(packs.pack(k).begin(), packs.pack(k).end());
            FilteredBlock block = encodeDictionaryBlock(dictionary, pack, {}, lazy, 1);
            // Matched bytes are counted only on the greedy pass, so the lazy pass does not add to
            // the percentage printed at the end.
            if (!lazy) matched += block.matchedBytes;
            out[k] = std::move(block.bytes);
        }
    };
    // The pack copies are part of the timing; they cost < 1% of the encoder.
    const double encodeSeconds = oxa::bench::bestThreadSeconds(1, [&] { encodeStream(false, tokens); });
    const double lazySeconds = oxa::bench::bestThreadSeconds(1, [&] { encodeStream(true, lazyTokens); });
    // The one-shot encoder on each pack against its window (the search's trial).
    std::uint64_t oneShotBytes = 0;
    double oneShotSeconds = 0;
    // Each pack is timed on its own and the times are summed; the copies of pack and window are
    // made outside the timed call.
    for (std::uint64_t k = 0; k < n; ++k) {
        const Bytes pack(packs.pack(k).begin(), packs.pack(k).end());
        const Bytes window(packs.window(k).begin(), packs.window(k).end());
        oneShotSeconds +=
            oxa::bench::bestThreadSeconds(1, [&] { oneShotBytes += encodeReferenceLz(pack, window, {}).bytes.size(); });
    }

    // Decoding: only the decoder calls are timed, not the comparison.
    bool same = true;
    // Each pack is decoded against its window taken from the original data, not from earlier
    // decoded output, so a wrong pack cannot spoil the packs after it; one mismatch anywhere turns
    // same false for good.
    auto decodeAll = [&](const std::vector<Bytes>& streams, const Tick& tick) {
        double seconds = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
            const double start = oxa::bench::threadCpuSeconds();
            const Bytes out = decodeDictionaryDelta(streams[k], packs.pack(k).size(), packs.window(k), tick);
            seconds += oxa::bench::threadCpuSeconds() - start;
            same = same && std::equal(out.begin(), out.end(), packs.pack(k).begin());
        }
        return seconds;
    };
    auto bestDecode = [&](const std::vector<Bytes>& streams, const Tick& tick) {
        // Starting at 1e300 makes the first round's time the best so far; the result is the
        // fastest whole pass, not a sum over rounds.
        double best = 1e300;
        for (int round = 0; round < rounds; ++round) best = std::min(best, decodeAll(streams, tick));
        return best;
    };
    const double decodeSeconds = bestDecode(tokens, {});
    // ticks counts tick calls over all rounds of the ticking pass; the table divides by rounds, so
    // 3 rounds with 1200 calls print 400 per pass.
    std::uint64_t ticks = 0;
    const Tick counting = [&] { ++ticks; };
    const double tickedSeconds = bestDecode(tokens, counting);
    const double lazyDecodeSeconds = bestDecode(lazyTokens, {});

    // Codec 6 on the greedy token streams.
    std::vector<Bytes> coded(n);
    // Codec 6 codes the greedy token streams; its decode check compares against those tokens, and
    // that comparison falls inside the timed call.
    const double codec6EncodeSeconds = oxa::bench::bestThreadSeconds(1, [&] {
        for (std::uint64_t k = 0; k < n; ++k) coded[k] = encodeLzSubstreams(tokens[k]);
    });
    const double codec6DecodeSeconds = oxa::bench::bestThreadSeconds(rounds, [&] {
        for (std::uint64_t k = 0; k < n; ++k)
            same = same && decodeLzSubstreams(coded[k], tokens[k].size()) == tokens[k];
    });
    std::uint64_t tokenBytes = 0, lazyBytes = 0, codedBytes = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        tokenBytes += tokens[k].size();
        lazyBytes += lazyTokens[k].size();
        codedBytes += coded[k].size();
    }

    // All speeds are in bytes of the original input, so codec 6's rate is per input byte although
    // it codes token bytes; ratio returns 0 for an empty file instead of dividing by zero.
    const auto mbps = [&](double seconds) { return oxa::bench::megabytesPerSecond(data.size(), seconds); };
    const auto ratio = [&](std::uint64_t bytes) {
        return data.empty() ? 0.0 : double(bytes) / double(data.size());
    };
    std::printf(
        "lz: %s, %llu bytes in %llu packs of %llu MiB, decode best of %d; MB/s of input per CPU second\n",
        argv[1], (unsigned long long)data.size(), (unsigned long long)n, (unsigned long long)packMiB, rounds);
    std::printf("  %-26s %12s %8s %10s %10s\n", "coding", "bytes", "ratio", "enc MB/s", "dec MB/s");
    std::printf("  %-26s %12llu %8.4f %10.2f %10.2f\n", "filter 1 (greedy)", (unsigned long long)tokenBytes,
                ratio(tokenBytes), mbps(encodeSeconds), mbps(decodeSeconds));
    std::printf("  %-26s %12s %8s %10s %10.2f   (%llu tick calls per pass)\n", "filter 1, ticking decoder",
                "", "", "", mbps(tickedSeconds), (unsigned long long)(ticks / std::max(1, rounds)));
    std::printf("  %-26s %12llu %8.4f %10.2f %10.2f\n", "filter 1 (lazy)", (unsigned long long)lazyBytes,
                ratio(lazyBytes), mbps(lazySeconds), mbps(lazyDecodeSeconds));
    std::printf("  %-26s %12llu %8.4f %10.2f %10s\n", "filter 1 (one-shot)", (unsigned long long)oneShotBytes,
                ratio(oneShotBytes), mbps(oneShotSeconds), "");
    std::printf("  %-26s %12llu %8.4f %10.2f %10.2f   (of the input; tokens -> sub-streams and back)\n",
                "codec 6 on filter 1", (unsigned long long)codedBytes, ratio(codedBytes),
                mbps(codec6EncodeSeconds), mbps(codec6DecodeSeconds));
    // A full restore runs codec 6 and then filter 1, so the best times of the two decoders are
    // added.
    std::printf("  %-26s %12s %8s %10s %10.2f\n", "codec 6 + filter 1 decode", "", "", "",
                mbps(codec6DecodeSeconds + decodeSeconds));
    std::printf("  matched bytes %.1f%%\n", 100.0 * ratio(matched));

    // The process id keeps concurrent runs from sharing one temporary file; the file is removed
    // after both tools have run.
    const std::string packed = "/tmp/oxa-bench-lz-" + std::to_string(::getpid());
    const double mb = static_cast<double>(data.size()) / 1e6;
    struct Tool {
        const char* name;
        const char* program;
        std::vector<const char*> compress;
        std::vector<const char*> decompress;
    };
    const std::vector<Tool> tools = {{"zstd -19", "zstd", {"-19", "-c", "-q"}, {"-d", "-c", "-q"}},
                                     {"xz -9", "xz", {"-9", "-c"}, {"-d", "-c"}}};
    for (const Tool& tool : tools) {
        using oxa::bench::ExternalRun;
        const ExternalRun c = oxa::bench::runExternalTool(tool.program, tool.compress, argv[1], packed.c_str());
        // Decompression runs only when compression ran, and it reads the file the compressor
        // wrote.
        const ExternalRun d =
            c.ran ? oxa::bench::runExternalTool(tool.program, tool.decompress, packed.c_str()) : ExternalRun{};
        // A tool that did not run in either direction gets a "(not run)" line instead of figures.
        if (!c.ran || !d.ran) {
            std::printf("  %-26s %12s\n", tool.name, "(not run)");
            continue;
        }
        // Rates come from the tool's CPU seconds; a zero time prints 0.0 rather than dividing by
        // zero.
        std::printf("  %-26s %12llu %8.4f %10.2f %10.2f\n", tool.name, (unsigned long long)c.bytes,
                    ratio(c.bytes), c.cpuSeconds > 0 ? mb / c.cpuSeconds : 0.0,
                    d.cpuSeconds > 0 ? mb / d.cpuSeconds : 0.0);
    }
    std::remove(packed.c_str());
    std::printf("  peak memory %.1f MiB; round trips: %s\n",
                double(oxa::bench::peakMemoryBytes()) / (1 << 20), same ? "identical" : "DIFFERENT");
    // The exit status is 1 when any filter or codec round trip differed.
    return same ? 0 : 1;
}
