// Fuzz target: the OXA-1 decoder on hostile streams. The first two bytes give
// the decoded size (capped so that one input stays fast); the rest is the
// coded stream. A refusal is a runtime error; anything else must not happen.
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "codecs/oxa1.h"
#include "fuzz/declared_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t decodedSize = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::uint64_t claim = 0;
    if (decodedSize == 0xFFFF) {
        if (oxa::fuzz::takeWideClaim(rest, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeOxa1(rest, claim); });
        return 0;
    }
    try {
        (void)oxa::advanced::decodeOxa1(std::span<const std::uint8_t>(data + 2, size - 2), decodedSize);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
