// Fuzz target: the inverse filter dispatcher on hostile streams, and the
// round trip of every built filter. Byte 0 is the filter id (any value, so
// unknown ids are reached too), byte 1 the parameter, bytes 2-3 the decoded
// size (capped so one input stays fast); the rest is the stream. A refusal is
// a runtime error; the round trip of the same bytes must give them back.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/filters/filter_dispatch.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint8_t filter = data[0];
    const std::uint32_t parameter = data[1];
    const std::uint64_t decodedBytes = static_cast<std::uint64_t>(data[2]) | (std::uint64_t{data[3]} << 8);
    const std::vector<std::uint8_t> window;
    if (decodedBytes == 0xFFFF) {
        std::span<const std::uint8_t> rest(data + 4, size - 4);
        std::uint64_t claim = 0;
        if (!oxa::fuzz::takeWideClaim(rest, claim)) return 0;
        const std::vector<std::uint8_t> stream(rest.begin(), rest.end());
        oxa::fuzz::requireRefusal(
            [&] { oxa::advanced::decodeFilter(filter, parameter, stream, claim, window); });
        return 0;
    }
    const std::vector<std::uint8_t> stream(data + 4, data + size);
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
