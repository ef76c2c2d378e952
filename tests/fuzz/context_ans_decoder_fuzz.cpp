// Fuzz target: the context rANS decoder on hostile streams, and its round
// trip. Byte 0: bit 7 set = round trip of the rest, bit 0 picks 4 or 8
// context bits for both directions; bytes 1..2 give the decoded size (capped)
// and the rest is the stream. A refusal is a runtime error; anything else
// must not happen.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/rans_context.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t bits = (data[0] & 1) ? 8 : 4;
    const std::span<const std::uint8_t> rest(data + 3, size - 3);
    if (data[0] & 0x80) {
        if (rest.empty()) return 0;
        const auto stream = oxa::advanced::encodeContextAns(rest, int(bits));
        if (oxa::advanced::decodeContextAns(stream, rest.size(), bits) !=
            std::vector<std::uint8_t>(rest.begin(), rest.end()))
            std::abort();
        return 0;
    }
    const std::uint64_t decodedSize = data[1] | std::uint64_t{data[2]} << 8;
    if (decodedSize == 0xFFFF) {
        std::span<const std::uint8_t> stream = rest;
        std::uint64_t claim = 0;
        if (oxa::fuzz::takeWideClaim(stream, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeContextAns(stream, claim, bits); });
        return 0;
    }
    try {
        (void)oxa::advanced::decodeContextAns(rest, decodedSize, bits);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
