// oxa-bench lz FILE [pack MiB] [rounds]: filter 1 (the streaming Dictionary
// encoder, greedy and lazy, and the one-shot encoder) and codec 6 on FILE cut
// into packs (default 4 MiB), each pack decoded against the stream window as
// the frame decoder would; MB/s per CPU second of this thread and the sizes,
// beside zstd -19 and xz -9 (compress and decompress) on the same file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "codecs/lz_dictionary.h"
#include "codecs/lz_substreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Best CPU seconds of `rounds` runs of body.
template <class Body>
double bestSeconds(int rounds, Body&& body) {
    double best = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const double start = oxa::bench::threadCpuSeconds();
        body();
        best = std::min(best, oxa::bench::threadCpuSeconds() - start);
    }
    return best;
}

struct External {
    bool ran = false;
    std::uint64_t bytes = 0;
    double seconds = 0;  // CPU seconds of the child
};

// Runs argv with the file `input` as standard input; standard output goes to
// `output` (or is only counted when output is null).
External runExternal(std::vector<const char*> argv, const char* input, const char* output) {
    External result;
    const int in = ::open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) return result;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ::close(in);
        return result;
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
        ::execvp(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in);
    ::close(pipeEnds[1]);
    if (child < 0) {
        ::close(pipeEnds[0]);
        return result;
    }
    std::FILE* sink = output ? std::fopen(output, "wb") : nullptr;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], buffer.data(), buffer.size());
        if (got > 0) {
            result.bytes += static_cast<std::uint64_t>(got);
            if (sink) std::fwrite(buffer.data(), 1, static_cast<size_t>(got), sink);
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    if (sink) std::fclose(sink);
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    result.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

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
        const std::uint64_t at = k * packBytes;
        const std::uint64_t back = std::min(at, oxa::advanced::kLzWindowBytes);
        return std::span<const std::uint8_t>(data).subspan(at - back, back);
    }
};

}  // namespace

OXA_BENCH_ROW(lz) {
    using namespace oxa::advanced;
    if (argc < 2) throw std::runtime_error("usage: oxa-bench lz FILE [pack MiB] [rounds]");
    const std::uint64_t packMiB = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    const Packs packs{data, std::min<std::uint64_t>(packMiB << 20, kLzMaxDictionaryBlockBytes)};
    const std::uint64_t n = packs.count();

    // Filter 1, streaming (the pack pipeline's coding), greedy and lazy.
    std::vector<Bytes> tokens(n), lazyTokens(n);
    std::uint64_t matched = 0;
    auto encodeStream = [&](bool lazy, std::vector<Bytes>& out) {
        Dictionary dictionary;
        for (std::uint64_t k = 0; k < n; ++k) {
            const Bytes pack(packs.pack(k).begin(), packs.pack(k).end());
            FilteredBlock block = encodeDictionaryBlock(dictionary, pack, {}, lazy, 1);
            if (!lazy) matched += block.matchedBytes;
            out[k] = std::move(block.bytes);
        }
    };
    // The pack copies are part of the timing; they cost < 1% of the encoder.
    const double encodeSeconds = bestSeconds(1, [&] { encodeStream(false, tokens); });
    const double lazySeconds = bestSeconds(1, [&] { encodeStream(true, lazyTokens); });
    // The one-shot encoder on each pack against its window (the search's trial).
    std::uint64_t oneShotBytes = 0;
    double oneShotSeconds = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        const Bytes pack(packs.pack(k).begin(), packs.pack(k).end());
        const Bytes window(packs.window(k).begin(), packs.window(k).end());
        oneShotSeconds +=
            bestSeconds(1, [&] { oneShotBytes += encodeReferenceLz(pack, window, {}).bytes.size(); });
    }

    // Decoding: only the decoder calls are timed, not the comparison.
    bool same = true;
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
        double best = 1e300;
        for (int round = 0; round < rounds; ++round) best = std::min(best, decodeAll(streams, tick));
        return best;
    };
    const double decodeSeconds = bestDecode(tokens, {});
    std::uint64_t ticks = 0;
    const Tick counting = [&] { ++ticks; };
    const double tickedSeconds = bestDecode(tokens, counting);
    const double lazyDecodeSeconds = bestDecode(lazyTokens, {});

    // Codec 6 on the greedy token streams.
    std::vector<Bytes> coded(n);
    const double codec6EncodeSeconds = bestSeconds(1, [&] {
        for (std::uint64_t k = 0; k < n; ++k) coded[k] = encodeLzSubstreams(tokens[k]);
    });
    const double codec6DecodeSeconds = bestSeconds(rounds, [&] {
        for (std::uint64_t k = 0; k < n; ++k)
            same = same && decodeLzSubstreams(coded[k], tokens[k].size()) == tokens[k];
    });
    std::uint64_t tokenBytes = 0, lazyBytes = 0, codedBytes = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
        tokenBytes += tokens[k].size();
        lazyBytes += lazyTokens[k].size();
        codedBytes += coded[k].size();
    }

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
    std::printf("  %-26s %12s %8s %10s %10.2f\n", "codec 6 + filter 1 decode", "", "", "",
                mbps(codec6DecodeSeconds + decodeSeconds));
    std::printf("  matched bytes %.1f%%\n", 100.0 * ratio(matched));

    const std::string packed = "/tmp/oxa-bench-lz-" + std::to_string(::getpid());
    const double mb = static_cast<double>(data.size()) / 1e6;
    struct Tool {
        const char* name;
        std::vector<const char*> compress;
        std::vector<const char*> decompress;
    };
    const std::vector<Tool> tools = {{"zstd -19", {"zstd", "-19", "-c", "-q"}, {"zstd", "-d", "-c", "-q"}},
                                     {"xz -9", {"xz", "-9", "-c"}, {"xz", "-d", "-c"}}};
    for (const Tool& tool : tools) {
        const External c = runExternal(tool.compress, argv[1], packed.c_str());
        const External d = c.ran ? runExternal(tool.decompress, packed.c_str(), nullptr) : External{};
        if (!c.ran || !d.ran) {
            std::printf("  %-26s %12s\n", tool.name, "(not run)");
            continue;
        }
        std::printf("  %-26s %12llu %8.4f %10.2f %10.2f\n", tool.name, (unsigned long long)c.bytes,
                    ratio(c.bytes), c.seconds > 0 ? mb / c.seconds : 0.0,
                    d.seconds > 0 ? mb / d.seconds : 0.0);
    }
    std::remove(packed.c_str());
    std::printf("  peak memory %.1f MiB; round trips: %s\n",
                double(oxa::bench::peakMemoryBytes()) / (1 << 20), same ? "identical" : "DIFFERENT");
    return same ? 0 : 1;
}
