// oxa-bench ecc [MiB] [rounds]: correction words of one buffer on one core,
// created (the writer's batches, 4 MiB each, GPU asked first) and checked
// (recomputed and compared with the stored words), plus the symbol-by-symbol
// reference routine for comparison. Prints MB/s; goal: 500 MB/s per core for
// create and for check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench.h"
#include "wrappers/block_ecc.h"
#include "wrappers/protection_container.h"

namespace {

// 4,194,304 bytes per batch; at 4 bytes per 64 KiB block a full batch yields 64 words, 256 bytes.
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;

}  // namespace

OXA_BENCH_ROW(ecc) {
    using oxa::bench::bestSpeed;
    const auto [mib, rounds] = oxa::bench::sizeAndRounds(argc, argv, "ecc");
    const std::vector<std::uint8_t> data = oxa::bench::randomBuffer(mib << 20, 3);
    // Four bytes of stored word for each block that eccBlockCount counts in the buffer.
    const std::size_t wordBytes = 4 * oxa::protection::eccBlockCount(data.size());
    std::vector<std::uint8_t> stored(wordBytes), words;

    const double create = bestSpeed(data.size(), rounds, [&] {
        for (std::size_t at = 0; at < data.size(); at += kBatchBytes) {
            const std::size_t n = std::min(kBatchBytes, data.size() - at);
            oxa::protection::batchEccWords({data.data() + at, n}, 0, words);
            // The words of the batch at byte at go to at / 65536 * 4: the batch starting at 4 MiB
            // writes from offset 64 * 4 = 256.
            std::memcpy(stored.data() + at / 65536 * 4, words.data(), words.size());
        }
    });
    std::size_t mismatches = 0;
    const double check = bestSpeed(data.size(), rounds, [&] {
        mismatches = 0;
        for (std::size_t at = 0; at < data.size(); at += kBatchBytes) {
            const std::size_t n = std::min(kBatchBytes, data.size() - at);
            // Recomputes each batch with 1 in place of 0 and counts every 4-byte word that differs
            // from the stored one.
            oxa::protection::batchEccWords({data.data() + at, n}, 1, words);
            for (std::size_t b = 0; b < words.size(); b += 4)
                if (std::memcmp(words.data() + b, stored.data() + at / 65536 * 4 + b, 4) != 0) ++mismatches;
        }
    });
    std::uint32_t sum = 0;
    // The reference routine covers at most the first 32 MiB and runs a single round.
    const std::uint64_t referenceBytes = std::min<std::uint64_t>(data.size(), 32u << 20);
    const double reference = bestSpeed(referenceBytes, 1, [&] {
        for (std::size_t at = 0; at < referenceBytes; at += 65536)
            sum ^= oxa::protection::computeBlockEccReference(data.data() + at, 65536);
    });
    bool agree = mismatches == 0;
    std::uint32_t fastSum = 0;
    // The stored words of those same blocks are XORed and compared with the reference XOR, on top
    // of the zero mismatch count.
    for (std::size_t at = 0; at < referenceBytes; at += 65536)
        fastSum ^= oxa::protection::loadEccWord(stored.data() + at / 65536 * 4);
    agree = agree && fastSum == sum;

    std::printf("ecc: %llu MiB, best of %d rounds, one core\n", (unsigned long long)mib, rounds);
    std::printf("  %-34s %10.1f MB/s\n", "create (4 MiB batches)", create);
    std::printf("  %-34s %10.1f MB/s\n", "check (recompute and compare)", check);
    std::printf("  %-34s %10.1f MB/s\n", "reference (two lookups per symbol)", reference);
    std::printf("  words agree with the reference: %s\n", agree ? "yes" : "NO");
    std::printf("  peak memory: %.1f MiB\n", oxa::bench::peakMemoryBytes() / 1048576.0);
    // The exit status is 1 when the check found mismatches or the XOR differs from the reference.
    return agree ? 0 : 1;
}
