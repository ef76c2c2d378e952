// oxa-bench oxa1 FILE [rounds]: "OXA-1" on FILE beside gzip -9, bzip2 -9 and
// xz -9 (see block_coder_bench.h).
#include "bench/bench.h"
#include "bench/block_coder_bench.h"
#include "codecs/oxa1.h"

OXA_BENCH_ROW(oxa1) {
    const oxa::bench::BlockCoder coder{
        "oxa1", oxa::advanced::kOxa1MaxBlockBytes,
        [](std::span<const std::uint8_t> block) { return oxa::advanced::encodeOxa1(block); },
        [](std::span<const std::uint8_t> coded, std::uint64_t decodedSize) {
            return oxa::advanced::decodeOxa1(coded, decodedSize);
        }};
    return oxa::bench::runBlockCoderRow(coder, argc, argv);
}
