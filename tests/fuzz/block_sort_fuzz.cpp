// Fuzz target: the block-sort decoders on hostile streams, and the round trip
// of the same bytes. Byte 0 bit 0 picks filter 8 (decodeBwtMtf) or filter 19
// (through decodeFilter, so its length rule and the run-length stage run
// too); bytes 1-3 are the decoded size, capped at one block and a short
// second one, which keeps an input to milliseconds; the rest is
// the stream. A refusal is a runtime error; a success has exactly n bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "codecs/filters/block_sort.h"
#include "codecs/filters/filter_dispatch.h"

namespace {
constexpr std::uint64_t kMaxDecodedBytes = oxa::advanced::kBwtBlockBytes + 512;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool withRunLengths = (data[0] & 1) != 0;
    const std::uint64_t claimed =
        static_cast<std::uint64_t>(data[1]) | (std::uint64_t{data[2]} << 8) | (std::uint64_t{data[3]} << 16);
    const std::uint64_t n = claimed % (kMaxDecodedBytes + 1);
    const std::vector<std::uint8_t> stream(data + 4, data + size);
    const std::vector<std::uint8_t> window;
    const std::uint8_t filter = withRunLengths ? 19 : 8;
    try {
        const std::vector<std::uint8_t> out = withRunLengths
                                                  ? oxa::advanced::decodeFilter(filter, 0, stream, n, window)
                                                  : oxa::advanced::decodeBwtMtf(stream, n);
        if (out.size() != n) std::abort();
    } catch (const std::runtime_error&) {
    }
    const oxa::advanced::FilteredBlock block = oxa::advanced::applyFilter(filter, 0, stream, window);
    if (oxa::advanced::decodeFilter(filter, 0, block.bytes, stream.size(), window) != stream) std::abort();
    return 0;
}
