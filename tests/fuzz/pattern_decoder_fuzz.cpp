// Fuzz target: the filter-14 decoder on hostile streams, and the round trip
// of the same bytes. Bytes 0-1 are the decoded size (little-endian, capped at
// 64 KiB so one input stays fast); the rest is the stream, which seeds make
// from real encoder output so that it carries the table digest.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "codecs/filters/pattern_filters.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t n = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    if (n == 0xFFFF) {
        std::span<const std::uint8_t> rest = stream;
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(rest, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeInternalPatterns(rest, claim); });
        return 0;
    }
    try {
        const std::vector<std::uint8_t> out = oxa::advanced::decodeInternalPatterns(stream, n);
        if (out.size() != n) std::abort();
    } catch (const std::runtime_error&) {
    }
    const std::vector<std::uint8_t> encoded = oxa::advanced::encodeInternalPatterns(stream);
    const std::vector<std::uint8_t> decoded = oxa::advanced::decodeInternalPatterns(encoded, stream.size());
    if (!std::equal(decoded.begin(), decoded.end(), stream.begin(), stream.end())) std::abort();
    return 0;
}
