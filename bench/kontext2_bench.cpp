// oxa-bench kontext2 FILE [rounds]: "Kontext-2" on FILE beside gzip -9, bzip2 -9 and
// xz -9 (see block_coder_bench.h).
#include "bench/bench.h"
#include "bench/block_coder_bench.h"
#include "codecs/kontext2.h"

OXA_BENCH_ROW(kontext2) {
    const oxa::bench::BlockCoder coder{
        "kontext2", oxa::advanced::kContext2MaxBlockBytes,
        [](std::span<const std::uint8_t> block) { return oxa::advanced::encodeContext2(block); },
        [](std::span<const std::uint8_t> coded, std::uint64_t decodedSize) {
            return oxa::advanced::decodeContext2(coded, decodedSize);
        }};
    return oxa::bench::runBlockCoderRow(coder, argc, argv);
}
