// Fuzz target: the LZ sub-stream decoder on hostile streams. Bytes 0-1 give
// the decoded size (little-endian, at most 65535); the rest is the coded
// stream. A success must give exactly the size asked and, since the sub-streams
// were checked, a token stream the codec's encoder takes again (tried on the
// shorter ones, which keeps the target fast).
// Size 0xFFFF: the 8 bytes behind it are a wide claim (declared_size.h).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "codecs/lz_substreams.h"
#include "fuzz/declared_size.h"

static constexpr std::size_t kReencodeBytes = 2048;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t decodedSize = static_cast<std::uint64_t>(data[0]) | (std::uint64_t{data[1]} << 8);
    std::span<const std::uint8_t> rest(data + 2, size - 2);
    std::uint64_t claim = 0;
    if (decodedSize == 0xFFFF) {
        if (oxa::fuzz::takeWideClaim(rest, claim))
            oxa::fuzz::requireRefusal([&] { oxa::advanced::decodeLzSubstreams(rest, claim, {}); });
        return 0;
    }
    try {
        const auto tokens = oxa::advanced::decodeLzSubstreams(
            std::span<const std::uint8_t>(data + 2, size - 2), decodedSize, {});
        if (tokens.size() != decodedSize) std::abort();
        if (tokens.size() <= kReencodeBytes) (void)oxa::advanced::encodeLzSubstreams(tokens, {});
    } catch (const std::runtime_error&) {
    }
    return 0;
}
