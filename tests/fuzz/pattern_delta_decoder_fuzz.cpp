// Fuzz target: the filter-18 decoder (intermediate length, LZ tokens, then
// the pattern tokens) on hostile streams, and the round trip of the same
// bytes. Bytes 0-1 are the decoded size (little-endian, capped at 64 KiB);
// the rest is the stream. The round trip wraps the filter-14 stream as one
// LZ literal run: the full encoder's match finder sets up 16 MiB of buckets
// per call, and the dispatcher's target (filter_decoder) round-trips it.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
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
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeInternalPatternsDelta(rest, claim); });
        return 0;
    }
    try {
        const std::vector<std::uint8_t> out = oxa::advanced::decodeInternalPatternsDelta(stream, n);
        if (out.size() != n) std::abort();
    } catch (const std::runtime_error&) {
    }
    const std::vector<std::uint8_t> patterns = oxa::advanced::encodeInternalPatterns(stream);
    std::vector<std::uint8_t> encoded;
    oxa::appendLE(encoded, patterns.size(), oxa::advanced::kPatternLengthBytes);
    oxa::appendVarint(encoded, 2 * std::uint64_t{patterns.size()});
    encoded.insert(encoded.end(), patterns.begin(), patterns.end());
    const std::vector<std::uint8_t> decoded =
        oxa::advanced::decodeInternalPatternsDelta(encoded, stream.size());
    if (!std::equal(decoded.begin(), decoded.end(), stream.begin(), stream.end())) std::abort();
    return 0;
}
