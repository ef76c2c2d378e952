// Fuzz target: the segmented rANS decoder on hostile streams, and its round
// trip. Byte 2, bit 7 set: round trip of the rest (bit 6 picks segments of
// 2^16 or 2^18 bytes); else bytes 0..2 (low 19 bits) give the decoded size,
// so that streams of several segments are reachable; the rest is the stream.
// Size field 0x7FFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/rans_segmented.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[2] & 0x80) {
        if (rest.empty()) return 0;
        const auto stream = oxa::advanced::encodeSegmentAns(rest, (data[2] & 0x40) ? 18 : 16);
        if (oxa::advanced::decodeSegmentAns(stream, rest.size()) !=
            std::vector<std::uint8_t>(rest.begin(), rest.end()))
            std::abort();
        return 0;
    }
    const std::uint64_t decodedSize =
        (data[0] | std::uint64_t{data[1]} << 8 | std::uint64_t{data[2]} << 16) & 0x7FFFF;
    if (decodedSize == 0x7FFFF) {
        std::span<const std::uint8_t> stream = rest;
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(stream, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeSegmentAns(stream, claim); });
        return 0;
    }
    try {
        (void)oxa::advanced::decodeSegmentAns(rest, decodedSize);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
