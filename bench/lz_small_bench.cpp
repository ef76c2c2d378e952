// oxa-bench lz_small FILE [rounds]: the one-shot LZ encoder without a
// reference on the first n bytes of FILE, n from 256 B to 4 MiB, as the
// special stages' channel trials call it: many calls on small inputs, one
// after another on this thread. Prints per size the calls, microseconds per
// call and MB/s per CPU second of this thread, the token bytes and a digest
// of the tokens (equal digests: equal bytes, e.g. before and after a change
// of the encoder).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "bench/bench.h"
#include "codecs/lz_dictionary.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t fnv1a(const Bytes& bytes, std::uint64_t hash) {
    for (const std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ULL;
    return hash;
}

}  // namespace

OXA_BENCH_ROW(lz_small) {
    using namespace oxa::advanced;
    if (argc < 2) throw std::runtime_error("Aufruf: oxa-bench lz_small DATEI [Runden]");
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const Bytes data = oxa::bench::readWholeFile(argv[1]);
    const Bytes noReference;
    std::printf("%10s %8s %12s %10s %12s %18s\n", "bytes", "calls", "us/call", "MB/s", "tokens", "digest");
    for (std::uint64_t n = 256; n <= (std::uint64_t{4} << 20) && n <= data.size(); n *= 4) {
        // About 16 MiB of input per size, at least 4 calls; the input of each
        // call is one of two neighbouring slices, so that consecutive calls
        // see different bytes.
        const std::uint64_t calls = std::max<std::uint64_t>(4, (std::uint64_t{16} << 20) / n);
        const std::uint64_t second = std::min<std::uint64_t>(n / 2, data.size() - n);
        const Bytes slices[2] = {Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)),
                                 Bytes(data.begin() + static_cast<std::ptrdiff_t>(second),
                                       data.begin() + static_cast<std::ptrdiff_t>(second + n))};
        std::uint64_t tokenBytes = 0;
        std::uint64_t digest = 0xcbf29ce484222325ULL;
        const double seconds = oxa::bench::bestThreadSeconds(rounds, [&] {
            tokenBytes = 0;
            digest = 0xcbf29ce484222325ULL;
            for (std::uint64_t k = 0; k < calls; ++k) {
                const Bytes tokens = encodeReferenceLz(slices[k % 2], noReference, {}).bytes;
                tokenBytes += tokens.size();
                if (k < 2) digest = fnv1a(tokens, digest);
            }
        });
        std::printf("%10llu %8llu %12.2f %10.2f %12llu %18llx\n", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(calls), seconds * 1e6 / double(calls),
                    oxa::bench::megabytesPerSecond(n * calls, seconds), static_cast<unsigned long long>(tokenBytes),
                    static_cast<unsigned long long>(digest));
    }
    return 0;
}
