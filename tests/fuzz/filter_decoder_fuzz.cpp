// Fuzz target: the inverse filter dispatcher on hostile streams, and the
// round trip of every built filter. Byte 0 is the filter id (any value, so
// unknown ids are reached too), byte 1 the parameter, bytes 2-3 the decoded
// size (capped so one input stays fast); the rest is the stream. A refusal is
// a runtime error; the round trip of the same bytes must give them back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "codecs/filters/filter_dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t filter = data[0];
    const std::uint32_t parameter = data[1];
    const std::uint64_t decodedBytes = static_cast<std::uint64_t>(data[2]) | (std::uint64_t{data[3]} << 8);
    const std::vector<std::uint8_t> stream(data + 4, data + size);
    const std::vector<std::uint8_t> window;
    try {
        const std::vector<std::uint8_t> out =
            oxa::advanced::decodeFilter(filter, parameter, stream, decodedBytes, window);
        if (out.size() != decodedBytes) std::abort();
    } catch (const std::runtime_error&) {
    }
    if (filter <= oxa::advanced::kMaxFilterId) {
        try {
            const oxa::advanced::FilteredBlock block =
                oxa::advanced::applyFilter(filter, parameter, stream, window);
            if (oxa::advanced::decodeFilter(filter, parameter, block.bytes, stream.size(), window) != stream)
                std::abort();
        } catch (const std::runtime_error&) {
            // Parameters that the forward transform refuses.
        }
    }
    return 0;
}
