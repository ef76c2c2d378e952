// Fuzz target: the block-sort decoders on hostile streams, and the round trip
// of the same bytes. Byte 0 bit 0 picks filter 8 (decodeBwtMtf) or filter 19
// (through decodeFilter, so its length rule and the run-length stage run
// too); bytes 1-3 are the decoded size, capped at one block and a short
// second one, which keeps an input to milliseconds; the rest is
// the stream. A refusal is a runtime error; a success has exactly n bytes.
// Size field 0xFFFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/filters/block_sort.h"
#include "codecs/filters/filter_dispatch.h"
#include "fuzz/declared_size.h"

namespace {
constexpr std::uint64_t kMaxDecodedBytes = oxa::advanced::kBwtBlockBytes + 512;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const bool withRunLengths = (data[0] & 1) != 0;
    const std::uint64_t claimed =
        static_cast<std::uint64_t>(data[1]) | (std::uint64_t{data[2]} << 8) | (std::uint64_t{data[3]} << 16);
    const std::uint64_t n = claimed % (kMaxDecodedBytes + 1);
    const std::vector<std::uint8_t> window;
    const std::uint8_t filter = withRunLengths ? 19 : 8;
    if (claimed == 0xFFFFFF) {
        std::span<const std::uint8_t> rest(data + 4, size - 4);
        std::uint64_t claim = 0;
        if (!oxa::fuzz::takeWideClaim(rest, claim)) return 0;
        const std::vector<std::uint8_t> stream(rest.begin(), rest.end());
        oxa::fuzz::requireRefusal([&] {
            if (withRunLengths)
                oxa::advanced::decodeFilter(filter, 0, stream, claim, window);
            else
                oxa::advanced::decodeBwtMtf(stream, claim);
        });
        return 0;
    }
    const std::vector<std::uint8_t> stream(data + 4, data + size);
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
